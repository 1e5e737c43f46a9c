#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/filters/list.hpp"
#include "vorn-api/render/cluster.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/server/body.hpp"
#include "vorn-api/types/swarm.hpp"

namespace vorn::api::routes::secrets {

namespace {

constexpr std::string_view kSecretsTarget = "vorn_api::routes::secrets";

}  // namespace

boost::asio::awaitable<Answer> list(Call& call) {
  const NameFilters filters = name_filters(param(call.query(), "filters"), "secrets");
  const std::vector<core::Secret> found = co_await call.backend().list_secrets();
  std::vector<types::SecretResponse> out;
  out.reserve(found.size());
  for (const auto& object : found) {
    if (!filters.matches(object.spec.annotations.name)) continue;
    out.push_back(render::cluster::secret(object));
  }
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> create(Call& call) {
  auto body = json_body_sized<types::SecretSpecWire>(call.request, kMaxObjectBodyBytes);
  core::SecretSpec spec = converted(convert::cluster::secret_spec(std::move(body)));
  const std::string name = spec.annotations.name;
  const std::string id = co_await call.backend().create_secret(std::move(spec));
  VORN_INFO(kSecretsTarget)
      .field("secret", logging::display(id))
      .field("name", logging::display(name))
      .message("secret created");
  co_return json_answer(201, types::IdResponse{id});
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string id = call.path_value();
  const core::Secret found = co_await call.backend().inspect_secret(id);
  co_return json_answer(200, render::cluster::secret(found));
}

boost::asio::awaitable<Answer> remove(Call& call) {
  const std::string id = call.path_value();
  co_await call.backend().remove_secret(id);
  VORN_INFO(kSecretsTarget).field("secret", logging::display(id)).message("secret removed");
  co_return Answer::empty(204);
}

boost::asio::awaitable<Answer> update([[maybe_unused]] Call& call) {
  co_return BackendError::not_implemented(
      "secrets are immutable; rotate by creating a new secret, updating the services that use "
      "it, and removing the old one")
      .to_answer();
}

}  // namespace vorn::api::routes::secrets
