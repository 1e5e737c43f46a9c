/*
 * Answers the requests on configs. Apart from update, which refuses at once, a handler takes its
 * input from the Call, awaits one backend operation and turns the outcome into an Answer. Specs
 * pass through the convert layer on the way in, and stored configs through render::cluster on the
 * way out. Nothing is kept between requests.
 */
#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/filters/list.hpp"
#include "vorn-api/render/cluster.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/server/body.hpp"
#include "vorn-api/types/swarm.hpp"

namespace vorn::api::routes::configs {

namespace {

constexpr std::string_view kConfigsTarget = "vorn_api::routes::configs";

}  // namespace

boost::asio::awaitable<Answer> list(Call& call) {
  const NameFilters filters = name_filters(param(call.query(), "filters"), "configs");
  const std::vector<core::Config> found = co_await call.backend().list_configs();
  std::vector<types::ConfigResponse> out;
  out.reserve(found.size());
  for (const auto& object : found) {
    // `list_configs` takes no filter, so the names are matched here, after the full list has
    // arrived.
    if (!filters.matches(object.spec.annotations.name)) continue;
    out.push_back(render::cluster::config(object));
  }
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> create(Call& call) {
  auto body = json_body_sized<types::ConfigSpecWire>(call.request, kMaxObjectBodyBytes);
  core::ConfigSpec spec = converted(convert::cluster::config_spec(std::move(body)));
  // Copied before the spec is moved into the backend call, because the log entry below still needs
  // the name.
  const std::string name = spec.annotations.name;
  const std::string id = co_await call.backend().create_config(std::move(spec));
  VORN_INFO(kConfigsTarget)
      .field("config", logging::display(id))
      .field("name", logging::display(name))
      .message("config created");
  co_return json_answer(201, types::IdResponse{id});
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string id = call.path_value();
  const core::Config found = co_await call.backend().inspect_config(id);
  co_return json_answer(200, render::cluster::config(found));
}

boost::asio::awaitable<Answer> remove(Call& call) {
  const std::string id = call.path_value();
  co_await call.backend().remove_config(id);
  // Reached only if the backend call did not throw, so a failed removal is not logged as done.
  VORN_INFO(kConfigsTarget).field("config", logging::display(id)).message("config removed");
  co_return Answer::empty(204);
}

// The refusal is returned as an answer, not thrown, and the backend is never asked.
boost::asio::awaitable<Answer> update([[maybe_unused]] Call& call) {
  co_return BackendError::not_implemented(
      "configs are immutable; rotate by creating a new config, updating the services that use "
      "it, and removing the old one")
      .to_answer();
}

}  // namespace vorn::api::routes::configs
