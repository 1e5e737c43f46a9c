#include <fmt/format.h>

#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/render/cluster.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/types/service.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::api::routes::services {

namespace {

constexpr std::string_view kServicesTarget = "vorn_api::routes::services";

std::optional<std::vector<std::string>> warnings_or_null(std::vector<std::string> warnings) {
  if (warnings.empty()) return std::nullopt;
  return warnings;
}

}  // namespace

boost::asio::awaitable<Answer> list(Call& call) {
  const Query query = call.query();
  const convert::cluster::ServiceFilters filters =
      converted(convert::cluster::service_filters(param(query, "filters")));
  const bool status = flag(query, "status");
  const std::vector<ServiceSummary> found = co_await call.backend().list_services();
  std::vector<types::ServiceResponse> out;
  out.reserve(found.size());
  for (const auto& s : found) {
    if (!filters.matches(s.service)) continue;
    std::optional<render::cluster::TaskCounts> counts;
    if (status) counts = render::cluster::TaskCounts{s.running, s.desired, s.completed};
    out.push_back(render::cluster::service(s.service, counts));
  }
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> create(Call& call) {
  auto body = json_body<types::ServiceSpecWire>(call.request);
  core::ServiceSpec spec = converted(convert::cluster::service_spec(std::move(body)));
  const std::string name = spec.annotations.name;
  auto auth = registry_auth(call.headers());
  ServiceCreateOptions options{std::move(spec), std::move(auth)};
  CreatedWithWarnings created = co_await call.backend().create_service(std::move(options));
  VORN_INFO(kServicesTarget)
      .field("service", logging::display(created.id))
      .field("name", logging::display(name))
      .message("service created");
  co_return json_answer(
      201, types::ServiceCreateResponse{created.id, warnings_or_null(std::move(created.warnings))});
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string id = call.path_value();
  const ServiceDetail found = co_await call.backend().inspect_service(id);
  co_return json_answer(200, render::cluster::service(found.service));
}

boost::asio::awaitable<Answer> update(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  const std::uint64_t version =
      converted(convert::cluster::object_version(param(query, "version")));
  bool rollback = false;
  if (const auto value = param(query, "rollback")) {
    if (*value != "previous") {
      throw BackendError::invalid(fmt::format(
          "invalid rollback {}: the only supported value is \"previous\"", vorn::quoted(*value)));
    }
    rollback = true;
  }
  auto body = json_body<types::ServiceSpecWire>(call.request);
  core::ServiceSpec spec = converted(convert::cluster::service_spec(std::move(body)));
  auto auth = registry_auth(call.headers());
  ServiceUpdateOptions options{std::move(spec), std::move(auth), rollback};
  std::vector<std::string> warnings =
      co_await call.backend().update_service(id, version, std::move(options));
  VORN_INFO(kServicesTarget)
      .field("service", logging::display(id))
      .field("rollback", rollback)
      .message("service updated");
  co_return json_answer(200, types::ServiceUpdateResponse{warnings_or_null(std::move(warnings))});
}

boost::asio::awaitable<Answer> remove(Call& call) {
  const std::string id = call.path_value();
  co_await call.backend().remove_service(id);
  VORN_INFO(kServicesTarget).field("service", logging::display(id)).message("service removed");
  co_return Answer::empty(200);
}

}  // namespace vorn::api::routes::services
