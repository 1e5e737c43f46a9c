// The cleartext guard: pf refuses VXLAN on the encrypted ports (4790-4999) unless it came
// through IPsec. It sets the enc(4) substrate up once, loads the "vorn/guard" anchor while an
// encrypted network is recorded and flushes it when the last one goes. It never fails its
// caller: failures are logged and the next pass retries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"

namespace vorn::daemon::overlay {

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

// guard_rules' two inbound lines and the outbound block: with only the inbound pair, every frame
// flooded to the blackhole remote (broadcast, unknown unicast) would leave an encrypted network's
// VTEP in clear. IPsec runs before pf's output hook, so protected packets meet pf as ESP.
std::string guard_anchor_rules(std::string_view underlay_if);

enum class SubstrateState { Untried, Ready, Failed };

struct GuardState {
  bool installed = false;
  SubstrateState substrate = SubstrateState::Untried;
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

  // The only entry point of the IPsec reconciler: install when `encrypted`, remove otherwise.
  boost::asio::awaitable<void> reconcile(bool encrypted, std::string underlay_if);

  // Each throws GuardError.
  boost::asio::awaitable<void> ensure_substrate();
  boost::asio::awaitable<void> install(std::string underlay_if);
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

}  // namespace vorn::daemon::overlay
