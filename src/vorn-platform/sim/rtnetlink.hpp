// A small rtnetlink client (Linux only): the link, address, route and neighbour requests the
// network stand-ins make, each in a chosen network namespace. Requests are acknowledged one at a
// time; a refusal throws std::system_error with the kernel's errno.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/sim/net.hpp"

namespace vorn::platform::rtnl {

// One link as the kernel lists it.
struct LinkInfo {
  int index = 0;
  std::string name;
  std::string kind;  // IFLA_INFO_KIND: "bridge", "veth", "vxlan", "" for physical links and lo
  std::uint32_t mtu = 0;
  std::uint32_t flags = 0;  // IFF_*
  int master = 0;
  std::string mac;  // "aa:bb:..", empty without a link-layer address
};

struct AddrInfo {
  int index = 0;
  std::string addr;
  int len = 0;
};

// One forwarding entry of a link (bridge family), as the kernel dumps it.
struct FdbInfo {
  std::string mac;
  std::string dst;          // the remote of a vxlan entry; empty without one
  std::uint16_t state = 0;  // NUD_*
  std::uint8_t flags = 0;   // NTF_*
};

struct RouteInfo {
  std::string gateway;  // empty for a route without one
  int oif = 0;
  int dst_len = 0;
};

// A NETLINK_ROUTE socket opened inside the network namespace `ns` (a pinned namespace path; ""
// is this thread's own).
class Socket {
 public:
  explicit Socket(const std::string& ns = "");
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Every link, or with `master` the ports of the bridge with that index alone.
  std::vector<LinkInfo> links(int master = 0);
  std::optional<LinkInfo> link(const std::string& name);
  // The IPv4 addresses of the link with the index `index`, or with 0 of every link.
  std::vector<AddrInfo> addresses(int index = 0);
  std::vector<RouteInfo> routes();

  void create_bridge(const std::string& name);
  void create_veth(const std::string& a, const std::string& b);
  void create_vxlan(const std::string& name, const sim::NetKernel::Vxlan& vx);
  void destroy(const std::string& name);
  void rename(const std::string& from, const std::string& to);
  void set_up(const std::string& name, bool up);
  void set_mtu(const std::string& name, std::uint32_t mtu);
  void set_mac(const std::string& name, const std::string& mac);
  void set_master(const std::string& name, const std::string& bridge);
  void set_group(const std::string& name, std::uint32_t group);
  // Moves the link into the namespace `to_ns` ("" is this thread's own).
  void move(const std::string& name, const std::string& to_ns);
  void add_address(const std::string& name, const std::string& addr, int len);
  void del_address(const std::string& name, const std::string& addr, int len);
  void add_default_route(const std::string& gateway);
  void set_neighbour(const std::string& name, const std::string& addr, const std::string& mac);
  void del_neighbour(const std::string& name, const std::string& addr);
  // A forwarding entry of a vxlan link: frames for `mac` go to the VTEP `dst` (appended, so
  // the all-zero address can name several).
  void add_fdb(const std::string& name, const std::string& mac, const std::string& dst);
  void del_fdb(const std::string& name, const std::string& mac, const std::string& dst);
  // The one entry of `mac` on a vxlan link, made only when it has none (EEXIST otherwise).
  void create_fdb(const std::string& name, const std::string& mac, const std::string& dst);
  // The entry of `mac` on a vxlan link with every remote it has (ENOENT without one).
  void remove_fdb(const std::string& name, const std::string& mac);
  // The forwarding entries the kernel lists for the link `name` (its own and its bridge's).
  std::vector<FdbInfo> fdb(const std::string& name);

 private:
  int index_of(const std::string& name);
  // Sends one request and waits for its acknowledgement.
  void request(std::vector<char> message);
  // Sends one request and hands every answer message to `each` until the closing one (the end of
  // a dump, or an acknowledgement, whose error it throws).
  template <typename F>
  void dump(std::vector<char> message, F each);
  UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

// The real back end of the network model: every change made with rtnetlink.
std::unique_ptr<sim::NetKernel> kernel();

// Runs `use` on this process's socket in the namespace `ns`, one caller at a time. The socket is
// opened on first use and again once another namespace is pinned at that path (or, for "", the
// calling thread is in another one); one whose request failed is not used again.
void with_socket(const std::string& ns, const std::function<void(Socket&)>& use);

// Opens `path` (a network namespace file) and makes it this thread's namespace while the guard
// lives.
class NamespaceGuard {
 public:
  explicit NamespaceGuard(const std::string& path);
  ~NamespaceGuard();
  NamespaceGuard(const NamespaceGuard&) = delete;
  NamespaceGuard& operator=(const NamespaceGuard&) = delete;

 private:
  UniqueFd saved_;
};

}  // namespace vorn::platform::rtnl
