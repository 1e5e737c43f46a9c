#include "vorn-cli/cmd/swarm.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/api/node.hpp"
#include "vorn-cli/api/swarm.hpp"
#include "vorn-cli/cmd/each.hpp"

namespace vorn::cli::cmd::swarm {

namespace asio = boost::asio;
using api::cluster::Swarm;

namespace {

constexpr std::string_view kUnknownManager = "<manager-ip>:2377";

// POST /swarm/update with the specification as read and the version, plus the rotation flag.
asio::awaitable<void> rotate(const Host& host, std::string flag) {
  const Swarm swarm = co_await get_json<Swarm>(host, "/swarm");
  const std::pair<std::string, std::string> pairs[] = {
      {"version", std::to_string(swarm.version.index)}, {std::move(flag), "true"}};
  co_await post_ok(host, "/swarm/update" + query(pairs), &swarm.spec);
}

// Reads up to and including the first line feed, a byte at a time so that nothing after the
// line is taken from a shared input.
std::string read_line_from(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("could not read the unlock key from stdin",
                  std::make_exception_ptr(Error(std::system_category().message(errno))));
    }
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

std::string join_hint(std::string_view role, std::string_view token, std::string_view address) {
  return fmt::format(
      "To add a {} to this swarm, run the following command:\n\n    vorn swarm join --token {} "
      "{}\n\n",
      role, token, address);
}

std::string init_message(std::string_view node_id, std::string_view worker_token,
                         std::string_view address) {
  return fmt::format(
      "Swarm initialized: current node ({}) is now a manager.\n\n{}To add a manager to this "
      "swarm, run 'vorn swarm join-token manager' and follow the instructions.\n\n",
      node_id, join_hint("worker", worker_token, address));
}

std::string unlock_key_message(std::string_view key) {
  return fmt::format(
      "To unlock a swarm manager after it restarts, run the following command:\n\n    vorn swarm "
      "unlock\n\nPlease remember the following key, as it will not be shown again:\n\n    "
      "{}\n\n",
      key);
}

asio::awaitable<std::string> manager_addr(const Host& host, const std::string& node_id) {
  if (node_id.empty()) co_return std::string(kUnknownManager);
  try {
    const auto node =
        co_await get_json<api::cluster::Node>(host, each::object_path("/nodes", node_id));
    if (node.manager_status && !node.manager_status->addr.empty())
      co_return node.manager_status->addr;
    if (!node.status.addr.empty()) co_return node.status.addr;
  } catch (...) {
    // The hint is still useful with a placeholder address.
  }
  co_return std::string(kUnknownManager);
}

asio::awaitable<std::string> current_unlock_key(const Host& host) {
  const auto answer = co_await get_json<api::cluster::UnlockKeyResponse>(host, "/swarm/unlockkey");
  co_return answer.unlock_key;
}

asio::awaitable<std::string> read_key_line() {
  const auto read_line = [] { return read_line_from(STDIN_FILENO); };
  std::string line = co_await run_blocking(read_line, "read the unlock key");
  if (!is_valid_utf8(line)) {
    throw Error("could not read the unlock key from stdin",
                std::make_exception_ptr(Error("stream did not contain valid UTF-8")));
  }
  std::string key(trim_whitespace(line));
  if (key.empty()) throw Error("no unlock key given: pass --key, or pipe one line of stdin");
  co_return key;
}

asio::awaitable<void> init(const Host& host, const InitArgs& args, Streams& streams) {
  const api::cluster::SwarmInitBody body{args.listen_addr.value_or(""),
                                         args.advertise_addr.value_or(""), args.force_new_cluster,
                                         args.autolock};
  auto response = co_await request(host, Method::Post, "/swarm/init", encode_json(body));
  response = std::move(response).ensure_success();
  const auto node_id = decode_json<std::string>(response.body, "/swarm/init");
  const Swarm swarm = co_await get_json<Swarm>(host, "/swarm");
  const std::string address = co_await manager_addr(host, node_id);
  streams.out(init_message(node_id, swarm.join_tokens.worker, address));
  if (args.autolock) streams.out(unlock_key_message(co_await current_unlock_key(host)));
}

asio::awaitable<void> join(const Host& host, const JoinArgs& args, Streams& streams) {
  const api::cluster::SwarmJoinBody body{
      args.listen_addr.value_or(""), args.advertise_addr.value_or(""), {args.manager}, args.token};
  auto response = co_await request(host, Method::Post, "/swarm/join", encode_json(body));
  std::move(response).ensure_success();
  std::string role = "worker";
  try {
    const auto info = co_await get_json<api::cluster::SystemInfo>(host, "/info");
    if (info.swarm.control_available) role = "manager";
  } catch (...) {
    // The join itself succeeded; only the role word is unknown.
  }
  streams.out(fmt::format("This node joined a swarm as a {}.", role));
  streams.out("\n");
}

asio::awaitable<void> leave(const Host& host, const LeaveArgs& args, Streams& streams) {
  const std::pair<std::string, std::string> force[] = {{"force", args.force ? "true" : "false"}};
  co_await post_empty_ok(host, "/swarm/leave" + query(force));
  streams.out("Node left the swarm.");
  streams.out("\n");
}

asio::awaitable<void> update(const Host& host, const UpdateArgs& args, Streams& streams) {
  if (!args.autolock) throw Error("nothing to update: pass --autolock=true|false");
  const Swarm swarm = co_await get_json<Swarm>(host, "/swarm");
  nlohmann::json spec = swarm.spec;
  if (spec.is_null()) spec = nlohmann::json::object();
  if (!spec.is_object()) throw Error("the daemon's swarm specification is not a JSON object");
  spec["EncryptionConfig"] = nlohmann::json{{"AutoLockManagers", *args.autolock}};
  const std::pair<std::string, std::string> version[] = {
      {"version", std::to_string(swarm.version.index)}};
  co_await post_ok(host, "/swarm/update" + query(version), &spec);
  if (*args.autolock) streams.out(unlock_key_message(co_await current_unlock_key(host)));
}

asio::awaitable<void> join_token(const Host& host, const JoinTokenArgs& args, Streams& streams) {
  const bool manager = args.role == "manager";
  if (args.rotate) {
    co_await rotate(host, manager ? "rotateManagerToken" : "rotateWorkerToken");
    if (!args.quiet) streams.out(fmt::format("Successfully rotated {} join token.\n\n", args.role));
  }
  const Swarm swarm = co_await get_json<Swarm>(host, "/swarm");
  const std::string& token = manager ? swarm.join_tokens.manager : swarm.join_tokens.worker;
  if (args.quiet) {
    streams.out(token);
    streams.out("\n");
    co_return;
  }
  const auto info = co_await get_json<api::cluster::SystemInfo>(host, "/info");
  const std::string address = co_await manager_addr(host, info.swarm.node_id);
  streams.out(join_hint(args.role, token, address));
}

asio::awaitable<void> unlock(const Host& host, const UnlockArgs& args, Streams&) {
  api::cluster::UnlockKeyBody body;
  if (args.key) {
    body.unlock_key = *args.key;
  } else {
    body.unlock_key = co_await read_key_line();
  }
  auto response = co_await request(host, Method::Post, "/swarm/unlock", encode_json(body));
  std::move(response).ensure_success();
}

asio::awaitable<void> unlock_key(const Host& host, const UnlockKeyArgs& args, Streams& streams) {
  if (args.rotate) {
    co_await rotate(host, "rotateManagerUnlockKey");
    if (!args.quiet) {
      streams.out("Successfully rotated manager unlock key.\n");
      streams.out("\n");
    }
  }
  const std::string key = co_await current_unlock_key(host);
  if (args.quiet) {
    streams.out(key);
    streams.out("\n");
  } else {
    streams.out(unlock_key_message(key));
  }
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                      const SwarmCommand& command) {
  if (const auto* a = std::get_if<InitArgs>(&command)) co_await init(host, *a, streams);
  if (const auto* a = std::get_if<JoinArgs>(&command)) co_await join(host, *a, streams);
  if (const auto* a = std::get_if<LeaveArgs>(&command)) co_await leave(host, *a, streams);
  if (const auto* a = std::get_if<UpdateArgs>(&command)) co_await update(host, *a, streams);
  if (const auto* a = std::get_if<JoinTokenArgs>(&command)) co_await join_token(host, *a, streams);
  if (const auto* a = std::get_if<UnlockArgs>(&command)) co_await unlock(host, *a, streams);
  if (const auto* a = std::get_if<UnlockKeyArgs>(&command)) co_await unlock_key(host, *a, streams);
  co_return 0;
}

}  // namespace vorn::cli::cmd::swarm
