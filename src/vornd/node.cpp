/*
 * Prepares and probes the host for the daemon: the devfs ruleset, IP forwarding, Linux emulation,
 * racct and the egress interface. Each step catches its own library's error type, logs what the
 * failure means for containers, and answers with a fallback (false, no interface, or a plain
 * return) instead of throwing. A host that lacks a feature therefore does not stop the caller,
 * while exceptions of other types still pass through. The overloads without a runner or route
 * supply the system's own and forward to the ones that take them.
 */
#include "vornd/node.hpp"

#include "vorn-agent/rctl.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::daemon::host {

namespace {

// What the start-up probes say. A FreeBSD host is told the FreeBSD commands; the Linux stand-ins
// are told what the stand-in does and how to do the same there.
#if defined(VORN_HOST_FREEBSD)
constexpr const char* kForwardingOff =
    "net.inet.ip.forwarding=0: containers will have NO OUTBOUND connectivity (published ports "
    "still answer, which makes this easy to misdiagnose). Run `sysrc gateway_enable=YES` and "
    "`sysctl net.inet.ip.forwarding=1`.";
constexpr const char* kRacctOn = "kern.racct.enable=1; rctl(8) resource limits are enforced";
constexpr const char* kRacctOff =
    "kern.racct.enable=0: rctl(8) rules cannot be installed, so containers and tasks with "
    "--memory or --cpus are REFUSED on this node. Add kern.racct.enable=1 to /boot/loader.conf "
    "and reboot to enable resource limits.";
#else
// Both branches define the same three names, so the probes below log them without a conditional of
// their own. A message added to one branch is needed in the other as well.
constexpr const char* kForwardingOff =
    "net.inet.ip.forwarding=0: containers will have NO OUTBOUND connectivity (published ports "
    "still answer, which makes this easy to misdiagnose). On the host stand-in run `vorn-hostsim "
    "ctl sysctl net.inet.ip.forwarding=1`; a simulated host made with `vorn-hostsim ctl init "
    "--netns` (as make run makes as root) starts with forwarding on.";
constexpr const char* kRacctOn =
    "kern.racct.enable=1; rctl(8) rules are installed (the host stand-in stores them and does not "
    "enforce them)";
constexpr const char* kRacctOff =
    "kern.racct.enable=0: rctl(8) rules cannot be installed, so containers and tasks with "
    "--memory or --cpus are REFUSED on this node. On the host stand-in run `vorn-hostsim ctl "
    "sysctl kern.racct.enable=1` and restart vornd (make run does so at every start; the "
    "stand-in stores rules and does not enforce them).";
#endif

}  // namespace

// `devfs` is held by reference across the await, so it must outlive the coroutine; the same holds
// for the reference parameters of the other steps here.
boost::asio::awaitable<void> install_devfs_ruleset(const runtime::Devfs& devfs) {
  const auto ruleset = runtime::kContainerDevfsRuleset;
  try {
    const auto outcome = co_await devfs.ensure_ruleset(ruleset);
    VORN_INFO(kTarget)
        .field("ruleset", ruleset)
        .field("outcome", logging::Display{std::string(runtime::outcome_name(outcome))})
        .message("Vorn devfs ruleset ready");
  } catch (const runtime::DevfsError& e) {
    // The error ends here as a log record. The caller gets a normal return either way and cannot
    // tell from it whether the ruleset is in place.
    VORN_ERROR(kTarget)
        .field("ruleset", ruleset)
        .field("error", e.message())
        .message(
            "could not install the Vorn devfs ruleset; jails will fail to mount /dev (vornd must "
            "run as root)");
  }
}

boost::asio::awaitable<void> probe_ip_forwarding(const platform::Sysctl& sysctl) {
  std::uint64_t value = 0;
  try {
    value = co_await sysctl.get_u64("net.inet.ip.forwarding");
  } catch (const Error& e) {
    VORN_WARN(kTarget)
        .field("error", e.message())
        .message(
            "cannot determine whether IP forwarding is enabled; container egress may not work");
    // A value that could not be read is reported as unknown, not as off, so the advice in
    // kForwardingOff is not given on a guess.
    co_return;
  }
  // Only exactly 1 counts as on; any other value that was read takes the warning.
  if (value == 1) {
    VORN_DEBUG(kTarget).message("net.inet.ip.forwarding=1; container egress can be routed");
  } else {
    VORN_WARN(kTarget).message(kForwardingOff);
  }
}

// The answer rests on whether the sysctl can be read at all. Its text is only logged, so any value
// that was read gives true, and any Error gives false.
boost::asio::awaitable<bool> probe_linux_emulation(const platform::Sysctl& sysctl) {
  std::string release;
  try {
    release = co_await sysctl.get("compat.linux.osrelease");
  } catch (const Error& e) {
    VORN_INFO(kTarget)
        .field("reason", e.message())
        .message("linuxulator not available; only freebsd/* images can run (kldload linux)");
    co_return false;
  }
  VORN_INFO(kTarget)
      .field("osrelease", release)
      .message("linuxulator available; linux/* images may be selected");
  co_return true;
}

// False covers both racct being off and a failed query; only the log tells them apart.
// `sysctl_program` is taken by value so that the coroutine owns the string while it is suspended.
boost::asio::awaitable<bool> probe_racct(CommandRunner& runner, std::string sysctl_program) {
  bool enabled = false;
  try {
    enabled = co_await agent::racct_enabled_at(runner, std::move(sysctl_program));
  } catch (const agent::RctlError& e) {
    VORN_WARN(kTarget)
        .field("error", e.message())
        .message(
            "cannot determine whether racct is enabled; assuming it is off, so --memory and "
            "--cpus will be refused");
    co_return false;
  }
  if (enabled) {
    VORN_INFO(kTarget).message(kRacctOn);
  } else {
    VORN_WARN(kTarget).message(kRacctOff);
  }
  co_return enabled;
}

boost::asio::awaitable<bool> probe_racct() {
  // The local keeps the runner alive while the inner probe, which holds only a reference to it, is
  // awaited. Returning the inner awaitable without awaiting it here would end the runner's
  // guaranteed lifetime too early.
  const auto runner = counted_system_runner();
  co_return co_await probe_racct(*runner, platform::tool_path("/sbin/sysctl"));
}

// Returns the configured interface if there is one, else that of the default route. No value means
// either that the lookup failed or that the host has no default route, and each case logs its own
// warning.
boost::asio::awaitable<std::optional<std::string>> egress_interface(const Config& config,
                                                                    const net::Route& route) {
  // A configured name wins outright: it is returned as it stands, without asking the routing table
  // or checking that such an interface exists.
  if (config.egress_if) {
    VORN_INFO(kTarget)
        .field("egress_if", *config.egress_if)
        .message("using the configured egress interface");
    co_return config.egress_if;
  }
  std::optional<std::string> found;
  try {
    found = co_await route.default_egress_interface();
  } catch (const net::RouteError& e) {
    VORN_WARN(kTarget)
        .field("error", e.message())
        .message(
            "cannot determine the egress interface; containers will have no outbound "
            "connectivity. Set egress_if in vornd.toml.");
    co_return std::nullopt;
  }
  if (!found) {
    VORN_WARN(kTarget).message(
        "no default route on this host: containers will have NO OUTBOUND connectivity because no "
        "NAT rule can be generated. Set egress_if in vornd.toml if this node reaches other "
        "networks through a specific interface.");
    co_return std::nullopt;
  }
  VORN_INFO(kTarget)
      .field("egress_if", *found)
      .message("egress interface taken from the default route (set egress_if to override)");
  co_return found;
}

boost::asio::awaitable<std::optional<std::string>> egress_interface(const Config& config) {
  // A temporary returned by system() lives to the end of this full expression, so awaiting within
  // it keeps the `route` reference valid until the lookup is done.
  co_return co_await egress_interface(config, net::Route::system());
}

}  // namespace vorn::daemon::host
