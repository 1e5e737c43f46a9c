// The cleartext guard: pf refuses VXLAN on the encrypted ports (4790-4999) unless it came
// through IPsec, and plain VXLAN (port 4789) from any address but the plain networks' other
// nodes. It sets the enc(4) substrate up once an encrypted network is recorded, loads the
// "vorn/guard" anchor while an overlay network is recorded (again when what it keeps out
// changes) and flushes it when the last one goes. It never fails its caller: failures are logged
// and the next pass retries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-core/net.hpp"

namespace vorn::daemon::overlay_manager {

inline constexpr std::string_view kGuardTarget = "vornd::guard";
inline constexpr std::string_view kGuardAnchor = "vorn/guard";
inline constexpr std::string_view kGuardAssignment = "net.enc.in.ipsec_filter_mask=2";
inline constexpr std::string_view kGuardEncIface = "enc0";

class GuardError : public Error {
 public:
  enum class Kind { CommandFailed, Spawn, Pf, Ifconfig };
  static GuardError command_failed(std::string_view command, std::string_view stderr_text,
                                   std::optional<int> exit_code);
  static GuardError spawn(std::string_view command, const std::exception& source);
  // The pf or ifconfig wrapper's error, its text unchanged.
  static GuardError wrap(Kind kind, const Error& inner);
  Kind kind() const noexcept { return kind_; }

 private:
  GuardError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// The port of every plain network's VTEPs.
inline constexpr std::uint16_t kPlainVxlanPort = 4789;

// What the guard keeps out: cleartext on the encrypted ports while an encrypted network is
// recorded; while a plain one is, plain VXLAN from any address but `members`, the underlay
// addresses of the other nodes of the plain networks (pf sees no VNI, so a member of one plain
// network may send on another's; the VTEP takes only the VNIs it was made for).
struct GuardWanted {
  bool encrypted = false;
  bool plain = false;
  std::set<core::Ipv4Addr> members;
  friend bool operator==(const GuardWanted&, const GuardWanted&) = default;
};

// While encrypted: guard_rules' two inbound lines and the outbound block (with only the inbound
// pair, every frame flooded to the blackhole remote, broadcast and unknown unicast, would leave an
// encrypted network's VTEP in clear; IPsec runs before pf's output hook, so protected packets meet
// pf as ESP). While plain: a pass of the members' plain VXLAN, then its block. Empty when neither.
std::string guard_anchor_rules(std::string_view underlay_if, const GuardWanted& wanted);

enum class SubstrateState { Untried, Ready, Failed };

struct GuardState {
  bool installed = false;
  SubstrateState substrate = SubstrateState::Untried;
  GuardWanted loaded;  // what the installed anchor keeps out
};

class Guard {
 public:
  Guard(std::string sysctl, std::string pfctl, std::string ifconfig,
        std::shared_ptr<CommandRunner> runner)
      : sysctl_(std::move(sysctl)),
        pfctl_(std::move(pfctl)),
        ifconfig_(std::move(ifconfig)),
        runner_(std::move(runner)) {}
  // /sbin/sysctl, /sbin/pfctl, /sbin/ifconfig (through platform::tool_path) over the host
  // network runner.
  static std::shared_ptr<Guard> system();

  // The only entry point of the IPsec reconciler: install (or load again) what `wanted` asks,
  // remove when it asks nothing. A new underlay name alone does not load the anchor again.
  boost::asio::awaitable<void> reconcile(GuardWanted wanted, std::string underlay_if);

  // Each throws GuardError.
  boost::asio::awaitable<void> ensure_substrate();
  boost::asio::awaitable<void> install(std::string underlay_if, GuardWanted wanted);
  boost::asio::awaitable<void> remove();

  // A copy of the flags (the mutex is never held across a tool run).
  GuardState state() const;

 private:
  std::string sysctl_;
  std::string pfctl_;
  std::string ifconfig_;
  std::shared_ptr<CommandRunner> runner_;
  mutable std::mutex mutex_;
  GuardState state_;
};

}  // namespace vorn::daemon::overlay_manager
