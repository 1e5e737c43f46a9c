// ifconfig, route and arp: argument checks, the mode of the root and the state file around
// vorn-platform's network model, which holds FreeBSD's rules and, in a root with its own
// namespace, makes the real links.
#include "net.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "tools.hpp"
#include "vorn-base/file.hpp"
#include "vorn-platform/sim/net.hpp"
#include "vorn-platform/sim/net_store.hpp"
#include "vorn-platform/sim/rtnetlink.hpp"

namespace hostsim {

namespace fs = std::filesystem;
namespace sim = vorn::platform::sim;

fs::path netns_pin(const fs::path& root) { return root / "netns"; }

bool has_netns(const fs::path& root) {
  std::error_code ec;
  return fs::exists(netns_pin(root), ec);
}

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// A root with its own namespace changes real links: run anywhere but inside that namespace, a
// stand-in would change the machine's own, so it refuses before it touches anything.
std::optional<Outcome> outside_netns(const fs::path& root, const std::string& tool) {
  if (!has_netns(root) || same_file(netns_pin(root), "/proc/thread-self/ns/net")) {
    return std::nullopt;
  }
  return fail(2, fmt::format("{}: {} has a network namespace of its own and this process is not "
                             "in it: run the network tools through `vorn-hostsim ctl exec -- "
                             "PROG ARGS...`\n",
                             tool, root.string()));
}

std::string sys_class_net(const std::string& name, const char* what) {
  std::ifstream in(fs::path("/sys/class/net") / name / what);
  std::string value;
  std::getline(in, value);
  return value;
}

// The machine's links as a state-mode root first sees them (never changed in the kernel).
std::vector<sim::SeedIface> machine_links() {
  std::vector<sim::SeedIface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const auto find = [&](const std::string& name) -> sim::SeedIface& {
    for (auto& s : out)
      if (s.name == name) return s;
    sim::SeedIface s;
    s.name = name;
    const std::string mtu = sys_class_net(name, "mtu");
    s.mtu = mtu.empty() ? 1500 : static_cast<std::uint32_t>(std::stoul(mtu));
    s.mac = sys_class_net(name, "address");
    out.push_back(s);
    return out.back();
  };
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    auto& seed = find(it->ifa_name);
    seed.up = (it->ifa_flags & IFF_UP) != 0;
    seed.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char addr[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, addr, sizeof addr);
    int len = 0;
    if (it->ifa_netmask != nullptr) {
      len = __builtin_popcount(
          reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    }
    seed.inet.emplace_back(addr, len);
  }
  ::freeifaddrs(list);
  return out;
}

// Runs `op` on the model of `root` under the state lock and stores what it changed.
template <typename F>
Outcome with_net_model(const fs::path& root, const std::string& tool,
                       const std::vector<std::string>& args, F op) {
  if (auto refusal = outside_netns(root, tool)) return *refusal;
  const auto kernel = has_netns(root) ? vorn::platform::rtnl::kernel() : nullptr;
  sim::NetAnswer answer;
  std::vector<sim::NetModel::DoomedLink> doomed;
  {
    StateLock lock(root);
    sim::NetFiles files(root);
    sim::NetModel model(files, kernel.get());
    if (kernel) {
      model.seed_from_kernel();
    } else if (model.fresh()) {
      model.seed(machine_links());
    }
    answer = op(model);
    // A run that changed nothing (a show, a refusal) writes nothing.
    files.store(model);
    doomed = model.take_doomed_links();
  }
  for (const auto& link : doomed) {
    try {
      kernel->destroy(link.ns, link.name);
    } catch (const std::system_error& e) {
      // Gone already (its jail's namespace took the other end with it) is what was asked.
      if (e.code() != std::errc::no_such_device) {
        answer = sim::NetAnswer{
            1, "", fmt::format("ifconfig: ioctl SIOCIFDESTROY: {}\n", e.code().message())};
      }
    }
  }
  if (answer.exit == 2) return unsupported(tool, args);
  return Outcome{answer.exit, answer.out, answer.err};
}

}  // namespace

Outcome run_ifconfig(const fs::path& root, const std::vector<std::string>& args) {
  return with_net_model(root, "ifconfig", args,
                        [&](sim::NetModel& model) { return model.ifconfig(args); });
}

Outcome run_net_route(const fs::path& root, const std::vector<std::string>& args) {
  if (args == std::vector<std::string>{"-n", "get", "default"}) {
    if (auto refusal = outside_netns(root, "route")) return *refusal;
    return run_route(root, args);
  }
  return with_net_model(root, "route", args,
                        [&](sim::NetModel& model) { return model.route(args); });
}

Outcome run_arp(const fs::path& root, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "-f") {
    // The file is read whole before the state is: /dev/stdin is read once.
    const auto read = vorn::read_file(args[1], 16 * 1024 * 1024);
    if (!read) {
      return fail(1, fmt::format("arp: cannot open {}: {}\n", args[1], read.error().message()));
    }
    const std::string& text = *read;
    return with_net_model(root, "arp", args,
                          [&](sim::NetModel& model) { return model.arp_file(text); });
  }
  return with_net_model(root, "arp", args, [&](sim::NetModel& model) { return model.arp(args); });
}

namespace net {

namespace {

// The model of `root` with the kernel of its namespace (entered for the call), or the state
// model alone.
template <typename F>
void on_net_model(const fs::path& root, F op, const std::function<void()>& then = {}) {
  std::optional<vorn::platform::rtnl::NamespaceGuard> inside;
  if (has_netns(root)) inside.emplace(netns_pin(root).string());
  const auto kernel = inside ? vorn::platform::rtnl::kernel() : nullptr;
  std::vector<sim::NetModel::DoomedLink> doomed;
  {
    StateLock lock(root);
    sim::NetFiles files(root);
    sim::NetModel model(files, kernel.get());
    op(model);
    // Nothing is written when nothing changed (a jail without a network stack of its own).
    files.store(model);
    doomed = model.take_doomed_links();
    if (then) then();
  }
  for (const auto& link : doomed) {
    try {
      kernel->destroy(link.ns, link.name);
    } catch (const std::system_error&) {
      // Gone already, with the namespace of the jail that held its other end.
    }
  }
}

}  // namespace

void return_jail_interfaces(const fs::path& root, int jid, const std::function<void()>& then) {
  on_net_model(
      root, [&](sim::NetModel& model) { model.return_jail_interfaces(jid); }, then);
}

Json keep_over_reset(const fs::path& root) {
  if (!fs::exists(root / "host.json")) return nullptr;
  on_net_model(root, [&](sim::NetModel& model) { model.drop_all(); });
  if (!has_netns(root)) return nullptr;
  StateLock lock(root);
  return Json{{"routes", read_state(root, "routes", Json{{"default", nullptr}})}};
}

std::optional<Outcome> drop_for_reboot(const fs::path& root) {
  on_net_model(root, [&](sim::NetModel& model) { model.drop_all(); });
  return clear_pf_for_reboot(root);
}

void restore_after_reset(const fs::path& root, const Json& kept) {
  if (kept.is_null()) return;
  StateLock lock(root);
  write_state(root, "routes", kept["routes"]);
  Json sysctl = read_state(root, "sysctl", Json::object());
  sysctl["net.inet.ip.forwarding"] = "1";
  write_state(root, "sysctl", sysctl);
}

}  // namespace net

}  // namespace hostsim
