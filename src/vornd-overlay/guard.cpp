#include "vornd-overlay/guard.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-net/ifconfig.hpp"
#include "vorn-net/pf.hpp"
#include "vorn-net/pf_rules.hpp"
#include "vorn-net/runner.hpp"
#include "vorn-platform/platform.hpp"
#include "vornd-overlay/underlay.hpp"

namespace vorn::daemon::overlay_manager {

GuardError GuardError::command_failed(std::string_view command, std::string_view stderr_text,
                                      std::optional<int> exit_code) {
  return GuardError(Kind::CommandFailed,
                    fmt::format("guard: `{}` failed (exit {}); stderr: {}", command,
                                optional_exit_text(exit_code), stderr_text));
}

GuardError GuardError::spawn(std::string_view command, const std::exception& source) {
  return GuardError(Kind::Spawn,
                    fmt::format("guard: failed to spawn `{}`: {}", command, source.what()),
                    std::make_exception_ptr(Error(source.what())));
}

GuardError GuardError::wrap(Kind kind, const Error& inner) {
  return GuardError(kind, inner.message(), inner.cause());
}

std::string guard_anchor_rules(std::string_view underlay_if, const GuardWanted& wanted) {
  std::string text;
  if (wanted.encrypted) {
    text += net::guard_rules(underlay_if) +
            fmt::format("block out log quick on {} proto udp from any to any port 4790:4999\n",
                        underlay_if);
  }
  if (!wanted.plain) return text;
  if (!wanted.members.empty()) {
    std::vector<std::string> members;
    for (const auto& member : wanted.members) members.push_back(member.to_string());
    const std::string from =
        members.size() == 1 ? members.front() : fmt::format("{{ {} }}", fmt::join(members, ", "));
    text += fmt::format("pass in quick on {} proto udp from {} to any port {} no state\n",
                        underlay_if, from, kPlainVxlanPort);
  }
  return text + fmt::format("block in log quick on {} proto udp from any to any port {}\n",
                            underlay_if, kPlainVxlanPort);
}

std::shared_ptr<Guard> Guard::system() {
  return std::make_shared<Guard>(platform::tool_path("/sbin/sysctl"),
                                 platform::tool_path("/sbin/pfctl"),
                                 platform::tool_path("/sbin/ifconfig"), counted_system_runner());
}

GuardState Guard::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

boost::asio::awaitable<void> Guard::ensure_substrate() {
  std::vector<std::string> args{std::string(kGuardAssignment)};
  const std::string command = sysctl_ + " " + std::string(kGuardAssignment);
  CommandOutput output;
  try {
    output = co_await runner_->run(tool_spec(sysctl_, std::move(args)));
  } catch (const RunError& e) {
    throw GuardError::spawn(command, e);
  }
  std::optional<GuardError> failed;
  if (!output.success()) failed = GuardError::command_failed(command, output.err, output.exit_code);
  // enc0 is brought up even after a failed sysctl: the next pass then has one step less to do.
  std::optional<GuardError> enc;
  try {
    co_await net::Ifconfig(ifconfig_, runner_).up(kGuardEncIface);
  } catch (const Error& e) {
    enc = GuardError::wrap(GuardError::Kind::Ifconfig, e);
  }
  if (failed) throw *failed;
  if (enc) throw *enc;
  std::lock_guard lock(mutex_);
  if (state_.substrate != SubstrateState::Ready) {
    VORN_INFO(kGuardTarget)
        .field("assignment", std::string(kGuardAssignment))
        .field("iface", std::string(kGuardEncIface))
        .message(
            "enc0/IPsec substrate ready: decapsulated packets are now presented to pf on enc0 "
            "(node-wide, left in place when the last encrypted network leaves)");
  }
  state_.substrate = SubstrateState::Ready;
}

boost::asio::awaitable<void> Guard::install(std::string underlay_if, GuardWanted wanted) {
  try {
    co_await net::PfCtl(pfctl_, runner_)
        .load_anchor(kGuardAnchor, guard_anchor_rules(underlay_if, wanted));
  } catch (const Error& e) {
    throw GuardError::wrap(GuardError::Kind::Pf, e);
  }
  GuardWanted before;
  {
    std::lock_guard lock(mutex_);
    if (state_.installed) before = state_.loaded;
    state_.installed = true;
    state_.loaded = wanted;
  }
  if (wanted.encrypted && !before.encrypted) {
    VORN_INFO(kGuardTarget)
        .field("anchor", std::string(kGuardAnchor))
        .field("underlay_if", underlay_if)
        .message(
            "overlay cleartext guard installed: VXLAN on encrypted ports must now arrive "
            "ESP-encapsulated");
  }
  if (wanted.plain && (!before.plain || before.members != wanted.members)) {
    VORN_INFO(kGuardTarget)
        .field("anchor", std::string(kGuardAnchor))
        .field("underlay_if", underlay_if)
        .field("members", static_cast<std::uint64_t>(wanted.members.size()))
        .message(
            "overlay guard loaded: plain VXLAN is taken from the plain networks' other nodes only");
  }
}

boost::asio::awaitable<void> Guard::remove() {
  try {
    co_await net::PfCtl(pfctl_, runner_).flush_anchor(kGuardAnchor);
  } catch (const Error& e) {
    throw GuardError::wrap(GuardError::Kind::Pf, e);
  }
  {
    std::lock_guard lock(mutex_);
    state_.installed = false;
    state_.loaded = GuardWanted{};
  }
  VORN_INFO(kGuardTarget)
      .field("anchor", std::string(kGuardAnchor))
      .message("overlay cleartext guard removed: no overlay network left on this node");
}

boost::asio::awaitable<void> Guard::reconcile(GuardWanted wanted, std::string underlay_if) {
  if (!wanted.encrypted && !wanted.plain) {
    if (!state().installed) co_return;
    try {
      co_await remove();
    } catch (const GuardError& e) {
      VORN_WARN(kGuardTarget)
          .field("error", e.message())
          .message("cannot remove the overlay cleartext guard; the next pass will retry");
    }
    co_return;
  }
  if (wanted.encrypted && state().substrate != SubstrateState::Ready) {
    try {
      co_await ensure_substrate();
    } catch (const GuardError& e) {
      std::lock_guard lock(mutex_);
      if (state_.substrate != SubstrateState::Failed) {
        VORN_WARN(kGuardTarget)
            .field("error", e.message())
            .message(
                "cannot set up the enc0/IPsec substrate; the cleartext guard is inert without it "
                "and every pass will retry");
      }
      state_.substrate = SubstrateState::Failed;
    }
  }
  if (const GuardState now = state(); now.installed && now.loaded == wanted) co_return;
  try {
    co_await install(std::move(underlay_if), std::move(wanted));
  } catch (const GuardError& e) {
    VORN_WARN(kGuardTarget)
        .field("error", e.message())
        .message(
            "cannot install the overlay cleartext guard; encrypted networks are unprotected until "
            "the next pass retries");
  }
}

}  // namespace vorn::daemon::overlay_manager
