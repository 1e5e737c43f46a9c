// The ARP helper child and its protocol. Only a process attached to a jail can change the jail's
// link-layer table, and the daemon does not attach itself: it runs its own executable again with
// the single argument "__jail-arp". The child reads one request on standard input, attaches,
// works through the routing socket, answers on standard output and exits. `ArpHelper` is the
// parent's side and the production JailArp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-overlay/dataplane/arp.hpp"
#include "vorn-overlay/dataplane/lltable.hpp"
#include "vorn-overlay/dataplane/runner.hpp"

namespace vorn::overlay::arphelper {

using arp::ArpError;
using core::Ipv4Addr;
using core::MacAddr;
using lltable::LlEntry;
using lltable::LlError;

inline constexpr std::string_view kChildArg = "__jail-arp";
inline constexpr std::string_view kRequestWord = "vorn-arp-request";
inline constexpr std::string_view kResponseWord = "vorn-arp-response";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::chrono::seconds kTimeLimit{10};

struct Request {
  std::string jail;
  std::vector<std::pair<Ipv4Addr, MacAddr>> adds;
  std::vector<Ipv4Addr> dels;

  static Request for_batch(std::string jail, const arp::ArpBatch& batch);
  friend bool operator==(const Request&, const Request&) = default;
};

struct Installed {
  friend bool operator==(const Installed&, const Installed&) = default;
};
struct Removed {
  friend bool operator==(const Removed&, const Removed&) = default;
};
struct Absent {
  friend bool operator==(const Absent&, const Absent&) = default;
};
struct Failed {
  std::optional<std::int32_t> errno_value;
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Outcome = std::variant<Installed, Removed, Absent, Failed>;

enum class Op { add, del };

struct EntryResult {
  Op op = Op::add;
  Ipv4Addr addr;
  std::optional<MacAddr> mac;
  Outcome outcome;
  friend bool operator==(const EntryResult&, const EntryResult&) = default;
};

struct Fatal {
  std::string stage;  // "attach", "socket" or "table"
  std::optional<std::int32_t> errno_value;
  std::string message;
  friend bool operator==(const Fatal&, const Fatal&) = default;
};

struct Response {
  std::vector<EntryResult> results;
  std::vector<LlEntry> entries;
  std::optional<Fatal> fatal;
  std::optional<std::int32_t> jid;

  // The fatal error first ("stage: message"), then every failed result's message.
  std::vector<std::string> failures() const;
  friend bool operator==(const Response&, const Response&) = default;
};

class ProtocolError : public Error {
 public:
  enum class Kind { banner, line, no_jail, truncated };
  static ProtocolError banner(std::string_view side, std::string_view expected,
                              std::string_view found);
  static ProtocolError line(std::string_view side, std::size_t number, std::string_view reason,
                            std::string_view text);
  static ProtocolError no_jail();
  static ProtocolError truncated(std::size_t lines);
  Kind kind() const noexcept { return kind_; }

 private:
  ProtocolError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// Control characters become spaces, the ends are trimmed; nothing left is "(no diagnostic)".
std::string one_line(std::string_view text);
std::string render_errno(std::optional<std::int32_t> value);
// "-" is absent; otherwise a signed 32-bit decimal number.
std::optional<std::optional<std::int32_t>> parse_errno(std::string_view text);

// Throw ProtocolError.
Request parse_request(std::string_view text);
std::string render_request(const Request& request);
Response parse_response(std::string_view text);
std::string render_response(const Response& response);

Fatal fatal(std::string_view stage, const LlError& error);
Failed failure(const LlError& error);

// What the child does to the kernel, replaceable in tests.
struct ChildOps {
  std::function<std::int32_t(std::string_view)> resolve_jid;  // throws LlError
  std::function<std::error_code(std::int32_t)> attach;
  std::function<tl::expected<std::unique_ptr<platform::RouteChannel>, std::error_code>()>
      open_socket;
  std::function<std::vector<LlEntry>()> table;  // throws LlError
  std::int32_t pid = 0;

  static ChildOps system();
};

Response execute(const Request& request, const ChildOps& ops = ChildOps::system());

// The child: reads the request on stdin, executes it, answers on stdout; returns 0 or 1.
int child_main();
// child_main over given streams and operations (for tests).
int child_main_with(std::string_view input, std::string& out, std::string& err,
                    const ChildOps& ops);

// The launcher: runs the child for one request at a time.
class ArpHelper final : public arp::JailArp {
 public:
  ArpHelper(std::string program, std::vector<std::string> args, std::chrono::nanoseconds timeout,
            std::shared_ptr<CommandRunner> runner)
      : program_(std::move(program)),
        args_(std::move(args)),
        timeout_(timeout),
        runner_(std::move(runner)) {}

  // This executable, ["__jail-arp"], 10 seconds, real child processes.
  static tl::expected<ArpHelper, std::error_code> from_current_exe();

  // Throws arp::ArpError.
  boost::asio::awaitable<Response> run(Request request) const;

  boost::asio::awaitable<arp::ArpApplied> apply(std::string jail, arp::ArpBatch batch) override;
  boost::asio::awaitable<std::vector<arp::ArpEntry>> list(std::string jail) override;
  boost::asio::awaitable<std::vector<arp::ArpEntry>> list_owned(
      std::string jail, std::vector<Ipv4Addr> own_addresses) override;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::overlay::arphelper
