/*
 * Serves the node endpoints: listing and inspecting render the backend's node records, while
 * update and remove pass a change to the backend and log it once that call has returned. An
 * exception from a conversion or from the backend skips the log line and the empty 200 answer.
 */
#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/render/cluster.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/types/swarm.hpp"

namespace vorn::api::routes::nodes {

namespace {

constexpr std::string_view kNodesTarget = "vorn_api::routes::nodes";

std::string_view role_word(core::NodeRole role) {
  return role == core::NodeRole::Manager ? "manager" : "worker";
}

std::string_view availability_word(core::Availability availability) {
  switch (availability) {
    case core::Availability::Active:
      return "active";
    case core::Availability::Pause:
      return "pause";
    case core::Availability::Drain:
      return "drain";
  }
  // Not reached for the three values above; it gives the function a result for a value outside
  // them.
  return "active";
}

}  // namespace

boost::asio::awaitable<Answer> list(Call& call) {
  const Query query = call.query();
  refuse_filters(query, "nodes");
  const std::vector<NodeSummary> found = co_await call.backend().list_nodes();
  std::vector<types::NodeResponse> out;
  out.reserve(found.size());
  for (const auto& n : found) out.push_back(render::cluster::node(n.node));
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string id = call.path_value();
  const NodeDetail found = co_await call.backend().inspect_node(id);
  co_return json_answer(200, render::cluster::node(found.node));
}

boost::asio::awaitable<Answer> update(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  // `param` yields nothing for a missing or blank version, so object_version decides what that
  // means, and it does so before the body is parsed.
  const std::uint64_t version =
      converted(convert::cluster::object_version(param(query, "version")));
  auto body = json_body<types::NodeSpecWire>(call.request);
  NodeSpecUpdate update = converted(convert::cluster::node_spec_update(std::move(body)));
  // Both words are taken while `update` is still whole, since the call moves it away. They view
  // string literals, so they remain valid across the suspension.
  const std::string_view role = role_word(update.role);
  const std::string_view availability = availability_word(update.availability);
  co_await call.backend().update_node(id, version, std::move(update));
  VORN_INFO(kNodesTarget)
      .field("node", logging::display(id))
      .field("role", logging::display(role))
      .field("availability", logging::display(availability))
      .message("node spec updated");
  co_return Answer::empty(200);
}

boost::asio::awaitable<Answer> remove(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  // "force=1" gives true; "force=0", a blank value or no force at all gives false.
  const bool force = flag(query, "force");
  co_await call.backend().remove_node(id, force);
  VORN_INFO(kNodesTarget)
      .field("node", logging::display(id))
      .field("force", force)
      .message("node removed from the cluster");
  co_return Answer::empty(200);
}

}  // namespace vorn::api::routes::nodes
