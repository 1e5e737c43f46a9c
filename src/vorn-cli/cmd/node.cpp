#include "vorn-cli/cmd/node.hpp"

#include <fmt/format.h>

#include <utility>

#include "vorn-cli/api/swarm.hpp"
#include "vorn-cli/api/value.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/cmd/each.hpp"
#include "vorn-cli/cmd/inspect.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/format.hpp"

namespace vorn::cli::cmd::node {

namespace asio = boost::asio;
using api::cluster::Node;
using api::cluster::NodeSpec;

namespace {

std::string node_path(const std::string& id) { return each::object_path("/nodes", id); }

// The answering node's ID, or nothing when GET /info fails in any way.
asio::awaitable<std::optional<std::string>> self_id(const Host& host) {
  try {
    const auto info = co_await get_json<api::cluster::SystemInfo>(host, "/info");
    co_return info.swarm.node_id;
  } catch (...) {
    co_return std::nullopt;
  }
}

std::string manager_cell(const std::optional<api::cluster::ManagerStatus>& status) {
  if (!status) return "";
  if (status->leader) return "Leader";
  return capitalize(status->reachability);
}

}  // namespace

asio::awaitable<std::string> resolve_self(const Host& host, std::string reference) {
  if (reference != "self") co_return reference;
  auto id = co_await self_id(host);
  co_return id ? std::move(*id) : reference;
}

asio::awaitable<void> update(const Host& host, const std::string& reference,
                             const std::function<void(NodeSpec&)>& change) {
  const std::string id = co_await resolve_self(host, reference);
  const Node node = co_await get_json<Node>(host, node_path(id));
  NodeSpec spec = node.spec;
  change(spec);
  const std::pair<std::string, std::string> version[] = {
      {"version", std::to_string(node.version.index)}};
  co_await post_ok(host, node_path(id) + "/update" + query(version), &spec);
}

void apply(NodeSpec& spec, const UpdateArgs& args) {
  for (const auto& label : args.label_add) {
    auto [key, value] = parse_label(label);
    spec.labels.insert_or_assign(std::move(key), std::move(value));
  }
  for (const auto& key : args.label_rm) spec.labels.erase(key);
  if (args.availability) spec.availability = *args.availability;
  if (args.role) spec.role = *args.role;
}

asio::awaitable<std::uint8_t> set_role(const Host& host, Streams& streams,
                                       const std::vector<std::string>& nodes,
                                       const std::string& role) {
  std::uint8_t status = 0;
  for (const auto& name : nodes) {
    try {
      const std::function<void(NodeSpec&)> set = [&](NodeSpec& spec) { spec.role = role; };
      co_await update(host, name, set);
      streams.out(role == "manager"
                      ? fmt::format("Node {} promoted to a manager in the swarm.\n", name)
                      : fmt::format("Manager {} demoted in the swarm.\n", name));
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      status = 1;
    }
  }
  co_return status;
}

asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams, const InspectArgs& args) {
  std::vector<nlohmann::json> documents;
  std::string views;
  std::uint8_t status = 0;
  for (const auto& name : args.nodes) {
    try {
      const std::string id = co_await resolve_self(host, name);
      auto document = co_await get_json<nlohmann::json>(host, node_path(id));
      if (args.pretty) {
        views += pretty(api::from_value<Node>(std::move(document)));
      } else {
        documents.push_back(std::move(document));
      }
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      status = 1;
    }
  }
  streams.out(args.pretty ? views : cmd::inspect::render(documents) + "\n");
  co_return status;
}

asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args) {
  const std::pair<std::string, std::string> force[] = {{"force", args.force ? "true" : "false"}};
  const std::string suffix = query(force);
  const auto remove_one = [&](const std::string& name) -> asio::awaitable<void> {
    const std::string id = co_await resolve_self(host, name);
    co_await delete_ok(host, node_path(id) + suffix);
  };
  co_return co_await each::for_each(streams, args.nodes, remove_one);
}

std::string render(const std::vector<Node>& nodes, const std::string& self_id, const LsArgs& args) {
  if (args.quiet) {
    std::string out;
    for (const auto& n : nodes) out += n.id + "\n";
    return out;
  }
  Table table({"ID", "HOSTNAME", "STATUS", "AVAILABILITY", "MANAGER STATUS", "ENGINE VERSION"});
  for (const auto& n : nodes) {
    table.push({!self_id.empty() && n.id == self_id ? n.id + " *" : n.id, n.description.hostname,
                capitalize(n.status.state), capitalize(n.spec.availability),
                manager_cell(n.manager_status), n.description.engine.engine_version});
  }
  return table.render();
}

std::string pretty(const Node& node) {
  std::string out;
  out += fmt::format("ID:\t\t\t{}\n", node.id);
  out += fmt::format("Hostname:\t\t{}\n", node.description.hostname);
  if (!node.spec.labels.empty()) {
    out += "Labels:\n";
    for (const auto& [key, value] : node.spec.labels) out += fmt::format(" - {}={}\n", key, value);
  }
  out += "Status:\n";
  out += fmt::format(" State:\t\t\t{}\n", capitalize(node.status.state));
  out += fmt::format(" Availability:\t\t{}\n", capitalize(node.spec.availability));
  out += fmt::format(" Address:\t\t{}\n", node.status.addr);
  if (const auto& m = node.manager_status) {
    out += "Manager Status:\n";
    out += fmt::format(" Address:\t\t{}\n", m->addr);
    out += fmt::format(" Raft Status:\t\t{}\n", capitalize(m->reachability));
    out += fmt::format(" Leader:\t\t{}\n", m->leader ? "Yes" : "No");
  }
  out += "Platform:\n";
  out += fmt::format(" Operating System:\t{}\n", node.description.platform.os);
  out += fmt::format(" Architecture:\t\t{}\n", node.description.platform.architecture);
  out += "Resources:\n";
  out += fmt::format(" CPUs:\t\t\t{}\n", node.description.resources.nano_cpus / 1'000'000'000);
  out += fmt::format(" Memory:\t\t{}\n", human_size(node.description.resources.memory_bytes));
  out += fmt::format("Engine Version:\t\t{}\n", node.description.engine.engine_version);
  return out;
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                      const NodeCommand& command) {
  if (const auto* ls = std::get_if<LsArgs>(&command)) {
    const auto nodes = co_await get_json<std::vector<Node>>(host, "/nodes");
    const auto self = co_await self_id(host);
    streams.out(render(nodes, self.value_or(""), *ls));
    co_return 0;
  }
  if (const auto* a = std::get_if<InspectArgs>(&command))
    co_return co_await inspect(host, streams, *a);
  if (const auto* a = std::get_if<UpdateArgs>(&command)) {
    const std::function<void(NodeSpec&)> change = [&](NodeSpec& spec) { apply(spec, *a); };
    co_await update(host, a->node, change);
    streams.out(a->node + "\n");
    co_return 0;
  }
  if (const auto* a = std::get_if<RmArgs>(&command)) co_return co_await remove(host, streams, *a);
  if (const auto* a = std::get_if<Promote>(&command))
    co_return co_await set_role(host, streams, a->args.nodes, "manager");
  co_return co_await set_role(host, streams, std::get<Demote>(command).args.nodes, "worker");
}

}  // namespace vorn::cli::cmd::node
