#include "vorn-cli/cmd/ca.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "vorn-base/error.hpp"

namespace vorn::cli::cmd::ca {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoRoot =
    "the daemon reported no root CA certificate; is this node a swarm manager?";

asio::awaitable<api::cluster::Swarm> fetch_swarm(const Host& host) {
  co_return co_await get_json<api::cluster::Swarm>(host, "/swarm");
}

std::size_t count_of(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + word.size()))
    ++count;
  return count;
}

}  // namespace

nlohmann::json rotated_spec(const nlohmann::json& spec) {
  nlohmann::json changed = spec.is_object() ? spec : nlohmann::json::object();
  auto ca_config = changed.find("CAConfig");
  if (ca_config == changed.end())
    ca_config = changed.emplace("CAConfig", nlohmann::json::object()).first;
  if (!ca_config->is_object()) throw Error("the swarm spec's CAConfig is not a JSON object");
  std::uint64_t next = 1;
  const auto previous = ca_config->find("ForceRotate");
  if (previous != ca_config->end()) {
    // Only a whole number that is not negative counts; anything else starts again at 1. The
    // largest counter cannot grow and starts again too.
    std::optional<std::uint64_t> count;
    if (previous->is_number_unsigned()) {
      count = previous->get<std::uint64_t>();
    } else if (previous->is_number_integer() && previous->get<std::int64_t>() >= 0) {
      count = static_cast<std::uint64_t>(previous->get<std::int64_t>());
    }
    if (count && *count < std::numeric_limits<std::uint64_t>::max()) next = *count + 1;
  }
  (*ca_config)["ForceRotate"] = next;
  return changed;
}

bool converged(const api::cluster::Swarm& swarm, std::string_view old_root) {
  const std::string& root = swarm.tls_info.trust_root;
  return count_of(root, "BEGIN CERTIFICATE") == 1 && !swarm.root_rotation_in_progress &&
         root != old_root;
}

asio::awaitable<void> show_root(const Host& host, Streams& streams) {
  const api::cluster::Swarm swarm = co_await fetch_swarm(host);
  if (swarm.tls_info.trust_root.empty()) throw Error(std::string(kNoRoot));
  streams.out(swarm.tls_info.trust_root);
}

asio::awaitable<void> rotate_ca(const Host& host, const RotateArgs& args, Streams& streams,
                                Clock& clock) {
  const api::cluster::Swarm before = co_await fetch_swarm(host);
  if (before.tls_info.trust_root.empty()) throw Error(std::string(kNoRoot));
  const std::string& old_root = before.tls_info.trust_root;
  const nlohmann::json spec = rotated_spec(before.spec);
  const std::pair<std::string, std::string> version[] = {
      {"version", std::to_string(before.version.index)}};
  const std::string path = "/swarm/update" + query(version);
  std::string body = spec.dump();
  HttpResponse answer = co_await request(host, Method::Post, path, std::move(body));
  std::move(answer).ensure_success();
  if (!args.quiet)
    streams.out(
        "Root CA rotation started: a new root was minted and cross-signed;\n"
        "every node's certificate is being re-issued under it, live.\n");
  if (args.detach) co_return;

  for (std::uint32_t unfinished = 0;;) {
    const api::cluster::Swarm now = co_await fetch_swarm(host);
    if (converged(now, old_root)) {
      if (!args.quiet)
        streams.out(
            "Root CA rotation complete: the old root is no longer trusted.\n"
            "Both join tokens were regenerated; print them with 'vorn swarm join-token'.\n");
      streams.out(now.tls_info.trust_root);
      co_return;
    }
    ++unfinished;
    if (unfinished % kStillRotatingEvery == 0 && !args.quiet)
      streams.out(
          "still rotating: waiting for every node to hold a certificate from the new root ('vorn "
          "node ls'; a node that will never return holds the rotation open until 'vorn node rm "
          "--force <node>')\n");
    co_await clock.sleep(kRotatePoll);
  }
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams, const CaArgs& args,
                                      Clock& clock) {
  if (args.command) {
    co_await rotate_ca(host, *args.command, streams, clock);
  } else if (args.rotate) {
    const RotateArgs flags{args.detach, args.quiet};
    co_await rotate_ca(host, flags, streams, clock);
  } else {
    co_await show_root(host, streams);
  }
  co_return 0;
}

}  // namespace vorn::cli::cmd::ca
