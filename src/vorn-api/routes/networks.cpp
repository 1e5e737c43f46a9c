/*
 * Serves the network endpoints: each handler reads what it needs from the Call (path value, query
 * or JSON body), awaits the backend and turns the result into an Answer. A body is parsed and
 * converted before the backend is asked to change anything, and refusals leave the handler as
 * exceptions rather than as answers. Creation and removal are logged only once the backend has
 * returned.
 */
#include <fmt/format.h>

#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/render/cluster.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::api::routes::networks {

namespace {

constexpr std::string_view kNetworksTarget = "vorn_api::routes::networks";

}  // namespace

boost::asio::awaitable<Answer> list(Call& call) {
  const Query query = call.query();
  refuse_filters(query, "networks");
  const std::vector<NetworkSummary> found = co_await call.backend().list_networks();
  std::vector<types::NetworkResponse> out;
  out.reserve(found.size());
  for (const auto& n : found) {
    // The container list is left empty here; inspect is the handler that fills it in.
    out.push_back(render::cluster::network_document(n.network, n.gateway, {}));
  }
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> create(Call& call) {
  auto body = json_body<types::NetworkCreateBody>(call.request);
  core::NetworkSpec spec = converted(convert::cluster::network_spec(std::move(body)));
  // The listing is fetched only when the new network asks to be ingress, so that an ordinary
  // create makes one backend call instead of two.
  if (spec.ingress) {
    const std::vector<NetworkSummary> existing = co_await call.backend().list_networks();
    for (const auto& n : existing) {
      if (n.network.spec.ingress) {
        throw BackendError::invalid(fmt::format(
            "network {} is already the cluster's ingress network: there can be only one",
            vorn::quoted(n.network.spec.annotations.name)));
      }
    }
  }
  // Copied before the spec is moved into the backend call, because the log line still needs the
  // name.
  const std::string name = spec.annotations.name;
  const CreatedNetwork created = co_await call.backend().create_network(std::move(spec));
  VORN_INFO(kNetworksTarget)
      .field("network", logging::display(created.id))
      .field("name", logging::display(name))
      .message("network created");
  co_return json_answer(201,
                        types::NetworkCreateResponse{created.id, created.warning.value_or("")});
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string id = call.path_value();
  const NetworkDetail found = co_await call.backend().inspect_network(id);
  co_return json_answer(
      200, render::cluster::network_document(found.network, found.gateway, found.containers));
}

boost::asio::awaitable<Answer> remove(Call& call) {
  const std::string id = call.path_value();
  co_await call.backend().remove_network(id);
  VORN_INFO(kNetworksTarget).field("network", logging::display(id)).message("network removed");
  co_return Answer::empty(204);
}

boost::asio::awaitable<Answer> connect(Call& call) {
  const std::string id = call.path_value();
  auto body = json_body<types::NetworkConnectBody>(call.request);
  NetworkConnectOptions options = converted(convert::cluster::network_connect(std::move(body)));
  // Logged before the call because the call takes the options by move; the line therefore tells of
  // an attempt and is written even when the backend then throws.
  VORN_INFO(kNetworksTarget)
      .field("network", logging::display(id))
      .field("container", logging::display(options.container))
      .field("aliases", static_cast<std::uint64_t>(options.aliases.size()))
      .message("attaching a container to a network");
  co_await call.backend().connect_network(id, std::move(options));
  co_return Answer::empty(200);
}

boost::asio::awaitable<Answer> disconnect(Call& call) {
  const std::string id = call.path_value();
  auto body = json_body<types::NetworkDisconnectBody>(call.request);
  auto request = converted(convert::cluster::network_disconnect(std::move(body)));
  // `request` pairs the container with the force switch and is moved away by the call, so the log
  // line has to come first.
  VORN_INFO(kNetworksTarget)
      .field("network", logging::display(id))
      .field("container", logging::display(request.first))
      .field("force", request.second)
      .message("detaching a container from a network");
  co_await call.backend().disconnect_network(id, std::move(request));
  co_return Answer::empty(200);
}

}  // namespace vorn::api::routes::networks
