// The simulated host's own network namespace and its wiring: `ctl init --netns`, `ctl exec`, a
// switch namespace several roots can join, and a root's underlay link `em0` on it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>

#include "net.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/sim/rtnetlink.hpp"

namespace hostsim {

namespace fs = std::filesystem;
namespace rtnl = vorn::platform::rtnl;

namespace {

constexpr const char* kSwitchBridge = "sw0";
constexpr const char* kSwitchAddress = "192.0.2.1";
constexpr const char* kBridgedToNftables = "/proc/sys/net/bridge/bridge-nf-call-iptables";

// Makes this process's network namespace a fresh one and pins it at `pin` (an empty file bind
// mounted over by the namespace). The process keeps the namespace until it exits, so this is only
// done by a ctl run that ends right after.
void pin_fresh_namespace(const fs::path& pin) {
  if (::unshare(CLONE_NEWNET) != 0) {
    throw std::system_error(errno, std::generic_category(), "unshare(CLONE_NEWNET)");
  }
  (void)vorn::write_file(pin, "", vorn::Durability::none);
  if (::mount("/proc/thread-self/ns/net", pin.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    const int err = errno;
    fs::remove(pin);
    throw std::system_error(err, std::generic_category(),
                            "pin network namespace at " + pin.string());
  }
  rtnl::Socket().set_up("lo", true);
}

void write_proc(const char* path, const char* value) {
  if (!vorn::write_file(path, value, vorn::Durability::none)) {
    throw std::runtime_error(fmt::format("cannot write {}", path));
  }
}

}  // namespace

Outcome ctl_netns_init(const fs::path& root) {
  if (has_netns(root)) return ok();
  if (!fs::exists(root / "host.json")) init_state(root);
  pin_fresh_namespace(netns_pin(root));
  // Forwarding is per namespace: the root routes for its jails as a FreeBSD host with
  // net.inet.ip.forwarding=1 does.
  write_proc("/proc/sys/net/ipv4/ip_forward", "1");
  // pf's translation rules are mirrored into nftables for the packets the host routes. Where the
  // machine has br_netfilter loaded, frames a bridge only forwards (a peer's connection crossing
  // an overlay bridge from its VTEP to a task's epair) would meet them too, and the routing
  // mesh's source NAT would rewrite connections that are not this host's to answer.
  if (fs::exists(kBridgedToNftables)) write_proc(kBridgedToNftables, "0");
  StateLock lock(root);
  Json sysctl = read_state(root, "sysctl", Json::object());
  sysctl["net.inet.ip.forwarding"] = "1";
  write_state(root, "sysctl", sysctl);
  // A fresh namespace has only lo: what a state-mode model knew is no longer there.
  std::error_code ec;
  fs::remove(root / "net.json", ec);
  fs::remove_all(root / "net.d", ec);
  write_state(root, "routes", Json{{"default", nullptr}});
  return ok();
}

Outcome ctl_exec(const fs::path& root, const std::vector<std::string>& args) {
  std::size_t i = 1;
  std::optional<std::string> hostname;
  if (i + 1 < args.size() && args[i] == "--hostname") {
    hostname = args[i + 1];
    i += 2;
  }
  if (i >= args.size() || args[i] != "--" || i + 1 >= args.size()) {
    return fail(2, "usage: vorn-hostsim ctl exec [--hostname H] -- PROG ARGS...\n");
  }
  if (!has_netns(root)) {
    return fail(1,
                fmt::format("ctl exec: {} has no network namespace of its own: run `vorn-hostsim "
                            "ctl init --netns` first\n",
                            root.string()));
  }
  {
    const vorn::UniqueFd fd(::open(netns_pin(root).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::setns(fd.get(), CLONE_NEWNET) != 0) {
      return fail(1, fmt::format("ctl exec: cannot enter {}: {}\n", netns_pin(root).string(),
                                 std::strerror(errno)));
    }
  }
  if (hostname) {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(hostname->data(), hostname->size()) != 0) {
      return fail(1, fmt::format("ctl exec: cannot set hostname {}: {}\n", *hostname,
                                 std::strerror(errno)));
    }
  }
  std::vector<char*> argv;
  for (std::size_t k = i + 1; k < args.size(); ++k)
    argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return fail(127, fmt::format("ctl exec: {}: {}\n", args[i + 1], std::strerror(errno)));
}

Outcome ctl_switch(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail(2, "usage: vorn-hostsim ctl switch PATH\n");
  const fs::path pin = args[1];
  if (fs::exists(pin)) return ok();
  pin_fresh_namespace(pin);
  rtnl::Socket sw;
  sw.create_bridge(kSwitchBridge);
  sw.add_address(kSwitchBridge, kSwitchAddress, 24);
  sw.set_up(kSwitchBridge, true);
  return ok();
}

Outcome ctl_underlay(const fs::path& root, const std::vector<std::string>& args) {
  if (args.size() != 3 || args[2].find('/') == std::string::npos) {
    return fail(2, "usage: vorn-hostsim ctl underlay SWITCH ADDR/LEN\n");
  }
  if (!has_netns(root)) {
    return fail(1, fmt::format("ctl underlay: {} has no network namespace of its own: run "
                               "`vorn-hostsim ctl init --netns` first\n",
                               root.string()));
  }
  const std::string sw = args[1];
  const std::string addr = args[2].substr(0, args[2].find('/'));
  const int len = std::stoi(args[2].substr(args[2].find('/') + 1));
  // The switch side of each root's link, named after the root so that roots never collide.
  const std::string port =
      fmt::format("sw{:08x}", static_cast<std::uint32_t>(std::hash<std::string>{}(root.string())));
  {
    rtnl::NamespaceGuard inside(netns_pin(root).string());
    rtnl::Socket host;
    if (!host.link("em0")) {
      host.create_veth("em0", port);
      host.move(port, sw);
    }
    host.add_address("em0", addr, len);
    host.set_up("em0", true);
    bool has_default = false;
    for (const auto& r : host.routes()) has_default = has_default || r.dst_len == 0;
    if (!has_default) host.add_default_route(kSwitchAddress);
  }
  rtnl::Socket on_switch(sw);
  on_switch.set_master(port, kSwitchBridge);
  on_switch.set_up(port, true);
  StateLock lock(root);
  write_state(root, "routes",
              Json{{"default", Json{{"interface", "em0"}, {"gateway", kSwitchAddress}}}});
  return ok();
}

}  // namespace hostsim
