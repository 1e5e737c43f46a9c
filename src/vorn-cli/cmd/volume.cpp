/*
 * Carries out the volume verbs. The type held by the command variant selects the branch: listing
 * and creating make one request and print the result, while removal goes to the loop shared with
 * other verbs, whose result becomes the exit status.
 */
#include "vorn-cli/cmd/volume.hpp"

#include <utility>

#include "vorn-cli/cmd/each.hpp"
#include "vorn-cli/cmd/parse.hpp"

namespace vorn::cli::cmd::volume {

namespace asio = boost::asio;

api::CreateVolumeBody create_body(const CreateArgs& args) {
  api::CreateVolumeBody body;
  for (const auto& label : args.label) {
    auto [key, value] = parse_label(label);
    // Overwrites an earlier value, so a=1 followed by a=2 sends a=2; a plain insert would keep the
    // first.
    body.labels.insert_or_assign(std::move(key), std::move(value));
  }
  // An empty name or driver is left out of the encoded body.
  body.name = args.name.value_or("");
  body.driver = args.driver.value_or("");
  return body;
}

std::string render(const std::vector<api::Volume>& volumes, const LsArgs& args) {
  if (args.quiet) {
    std::string out;
    for (const auto& v : volumes) out += v.name + "\n";
    return out;
  }
  Table table({"DRIVER", "VOLUME NAME"});
  for (const auto& v : volumes) table.push({v.driver, v.name});
  return table.render();
}

asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args) {
  const std::pair<std::string, std::string> force[] = {{"force", args.force ? "true" : "false"}};
  const std::string suffix = query(force);
  // Awaited here because the callee only views suffix, which lives in this coroutine's frame.
  co_return co_await each::remove(host, streams, "/volumes", args.volumes, suffix);
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                      const VolumeCommand& command) {
  if (const auto* ls = std::get_if<LsArgs>(&command)) {
    const auto reply = co_await get_json<api::VolumeListResponse>(host, "/volumes");
    streams.out(render(reply.volumes, *ls));
    co_return 0;
  }
  if (const auto* create = std::get_if<CreateArgs>(&command)) {
    const api::CreateVolumeBody body = create_body(*create);
    const auto reply = co_await post_json<api::Volume>(host, "/volumes/create", &body);
    // Falls back to the requested name when the reply has none.
    streams.out((reply.name.empty() ? body.name : reply.name) + "\n");
    co_return 0;
  }
  co_return co_await remove(host, streams, std::get<RmArgs>(command));
}

}  // namespace vorn::cli::cmd::volume
