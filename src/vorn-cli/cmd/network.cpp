#include "vorn-cli/cmd/network.hpp"

#include <utility>

#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/cmd/each.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/format.hpp"

namespace vorn::cli::cmd::network {

namespace asio = boost::asio;

api::CreateNetworkBody create_body(const CreateArgs& args) {
  api::CreateNetworkBody body;
  for (const auto& label : args.label) {
    auto [key, value] = parse_label(label);
    body.labels.insert_or_assign(std::move(key), std::move(value));
  }
  for (const auto& opt : args.opt) {
    auto [key, value] = parse_label(opt);
    if (key != "encrypted") {
      throw Error::format(
          "invalid driver option {}: encrypted is the only driver option Vorn reads",
          vorn::quoted(key));
    }
    body.options.insert_or_assign(std::move(key), value.empty() ? "true" : std::move(value));
  }
  const std::string subnet = args.subnet.value_or("");
  const std::string gateway = args.gateway.value_or("");
  if (!subnet.empty() || !gateway.empty()) body.ipam = api::Ipam{{{subnet, gateway}}};
  body.name = args.name;
  body.driver = args.driver.value_or("");
  return body;
}

std::string render(const std::vector<api::Network>& networks, const LsArgs& args) {
  if (args.quiet) {
    std::string out;
    for (const auto& n : networks) out += id_cell(n.id, args.no_trunc) + "\n";
    return out;
  }
  Table table({"NETWORK ID", "NAME", "DRIVER", "SCOPE"});
  for (const auto& n : networks)
    table.push({id_cell(n.id, args.no_trunc), n.name, n.driver, n.scope});
  return table.render();
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                      const NetworkCommand& command) {
  if (const auto* ls = std::get_if<LsArgs>(&command)) {
    const auto networks = co_await get_json<std::vector<api::Network>>(host, "/networks");
    streams.out(render(networks, *ls));
    co_return 0;
  }
  if (const auto* create = std::get_if<CreateArgs>(&command)) {
    const api::CreateNetworkBody body = create_body(*create);
    const auto reply =
        co_await post_json<api::CreateNetworkResponse>(host, "/networks/create", &body);
    if (!reply.warning.empty()) streams.error(reply.warning);
    streams.out((reply.id.empty() ? body.name : reply.id) + "\n");
    co_return 0;
  }
  if (const auto* inspect = std::get_if<InspectArgs>(&command))
    co_return co_await each::inspect(host, streams, "/networks", inspect->networks);
  co_return co_await each::remove(host, streams, "/networks", std::get<RmArgs>(command).networks);
}

}  // namespace vorn::cli::cmd::network
