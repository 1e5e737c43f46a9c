#include "vorn-cli/cmd/containers.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "vorn-cli/api/container.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/cmd/each.hpp"

namespace vorn::cli::cmd::containers {

namespace asio = boost::asio;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

asio::awaitable<std::uint8_t> post_each(const Host& host, Streams& streams,
                                        const std::vector<std::string>& names,
                                        std::string_view action, const Pairs& pairs) {
  const std::string suffix = std::string("/") + std::string(action) + query(pairs);
  const auto post_one = [&](const std::string& name) {
    return post_empty_ok(host, each::object_path("/containers", name) + suffix);
  };
  co_return co_await each::for_each(streams, names, post_one);
}

}  // namespace

asio::awaitable<std::uint8_t> stop(const Host& host, Streams& streams, const StopArgs& args) {
  Pairs pairs;
  if (args.time) pairs.emplace_back("t", std::to_string(*args.time));
  co_return co_await post_each(host, streams, args.containers, "stop", pairs);
}

asio::awaitable<std::uint8_t> kill(const Host& host, Streams& streams, const KillArgs& args) {
  Pairs pairs;
  if (args.signal) pairs.emplace_back("signal", *args.signal);
  co_return co_await post_each(host, streams, args.containers, "kill", pairs);
}

asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args) {
  const Pairs pairs{{"force", args.force ? "true" : "false"},
                    {"v", args.volumes ? "true" : "false"}};
  co_return co_await each::remove(host, streams, "/containers", args.containers, query(pairs));
}

asio::awaitable<std::uint8_t> wait(const Host& host, Streams& streams, const WaitArgs& args) {
  bool failed = false;
  std::uint8_t last = 0;
  for (const auto& name : args.containers) {
    try {
      const auto reply = co_await post_empty_json<api::WaitResponse>(
          host, each::object_path("/containers", name) + "/wait");
      if (reply.error && !reply.error->message.empty()) {
        streams.error(fmt::format("Error response from daemon: {}", reply.error->message));
        failed = true;
        continue;
      }
      streams.out(fmt::format("{}\n", reply.status_code));
      last = exit_code(reply.status_code);
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      failed = true;
    }
  }
  co_return failed ? 1 : last;
}

}  // namespace vorn::cli::cmd::containers
