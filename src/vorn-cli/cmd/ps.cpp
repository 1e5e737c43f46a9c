/*
 * Fetches the container list from the daemon and prints it as a table or, when quiet, as one ID
 * cell per line. execute does the request and reads the clock, then passes both results to render,
 * which does no I/O and so gives the same text for the same input.
 */
#include "vorn-cli/cmd/ps.hpp"

#include <limits>
#include <utility>

#include "vorn-cli/format.hpp"

namespace vorn::cli::cmd::ps {

namespace {

std::int64_t age(std::int64_t now, std::int64_t created) {
  std::int64_t r = 0;
  // The difference can exceed the range only upwards when created is negative and only downwards
  // otherwise, so the sign picks the limit to stop at.
  if (!__builtin_sub_overflow(now, created, &r)) return r;
  return created < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
}

std::string names_cell(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    // Strips all leading slashes, so "//alias" is shown as "alias".
    std::string_view n = name;
    while (n.starts_with('/')) n.remove_prefix(1);
    out += n;
  }
  return out;
}

}  // namespace

std::string render(const std::vector<api::ContainerSummary>& containers, const PsArgs& args,
                   std::int64_t now) {
  if (args.quiet) {
    std::string out;
    for (const auto& c : containers) out += id_cell(c.id, args.no_trunc) + "\n";
    return out;
  }
  Table table(
      {"CONTAINER ID", "IMAGE", "COMMAND", "CREATED", "STATUS", "PORTS", "PLATFORM", "NAMES"});
  for (const auto& c : containers) {
    table.push({id_cell(c.id, args.no_trunc), c.image, command_cell(c.command, args.no_trunc),
                human_duration(age(now, c.created)) + " ago",
                c.status.empty() ? capitalize(c.state) : c.status, display_ports(c.ports),
                c.platform, names_cell(c.names)});
  }
  return table.render();
}

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const PsArgs& args) {
  // The parameter is sent in both cases, as "false" when not asked for.
  const std::pair<std::string, std::string> all[] = {{"all", args.all ? "true" : "false"}};
  const std::string path = "/containers/json" + query(all);
  const auto containers = co_await get_json<std::vector<api::ContainerSummary>>(host, path);
  streams.out(render(containers, args, now_unix()));
  co_return 0;
}

}  // namespace vorn::cli::cmd::ps
