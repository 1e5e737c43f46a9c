#include "vorn-platform/sim/rtnetlink.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

namespace vorn::platform::rtnl {

namespace {

[[noreturn]] void rtnl_fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// A netlink message under construction: the header, the family's fixed part, then attributes
// (nested ones closed by `end`).
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
  }
  template <typename T>
  T* fixed() {
    const auto at = buf_.size();
    buf_.resize(at + NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf_.data() + at);
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    const auto at = buf_.size();
    buf_.resize(at + RTA_ALIGN(RTA_LENGTH(len)));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    if (len > 0) std::memcpy(RTA_DATA(rta), data, len);
  }
  void attr_str(std::uint16_t type, const std::string& s) { attr(type, s.c_str(), s.size() + 1); }
  template <typename T>
  void attr_val(std::uint16_t type, T value) {
    attr(type, &value, sizeof(value));
  }
  std::size_t begin(std::uint16_t type) {
    const auto at = buf_.size();
    attr(type, nullptr, 0);
    return at;
  }
  void end(std::size_t at) {
    reinterpret_cast<rtattr*>(buf_.data() + at)->rta_len =
        static_cast<unsigned short>(buf_.size() - at);
  }
  std::vector<char> done() {
    header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
    return std::move(buf_);
  }

 private:
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<char> buf_;
};

std::array<std::uint8_t, 6> parse_mac(const std::string& text) {
  std::array<std::uint8_t, 6> mac{};
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    rtnl_fail(EINVAL, "bad link-layer address " + text);
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
  return mac;
}

in_addr parse_inet(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) rtnl_fail(EINVAL, "bad address " + text);
  return a;
}

std::string inet_text(const void* data) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, data, buf, sizeof buf);
  return buf;
}

// The attributes after a message's fixed part of `fixed` bytes.
template <typename F>
void each_attr(const nlmsghdr* h, std::size_t fixed, F f) {
  auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(h)) +
                                              NLMSG_ALIGN(fixed));
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(fixed));
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) f(rta);
}

LinkInfo link_of(const nlmsghdr* h) {
  const auto* ifi = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(h));
  LinkInfo link;
  link.index = ifi->ifi_index;
  link.flags = ifi->ifi_flags;
  each_attr(h, sizeof(ifinfomsg), [&](const rtattr* rta) {
    const auto* data = reinterpret_cast<const char*>(RTA_DATA(rta));
    switch (rta->rta_type) {
      case IFLA_IFNAME:
        link.name = data;
        break;
      case IFLA_MTU:
        std::memcpy(&link.mtu, data, sizeof link.mtu);
        break;
      case IFLA_MASTER:
        std::memcpy(&link.master, data, sizeof link.master);
        break;
      case IFLA_ADDRESS:
        if (RTA_PAYLOAD(rta) == 6) {
          const auto* b = reinterpret_cast<const std::uint8_t*>(data);
          link.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2],
                                 b[3], b[4], b[5]);
        }
        break;
      case IFLA_LINKINFO: {
        auto* inner = reinterpret_cast<const rtattr*>(RTA_DATA(rta));
        int len = static_cast<int>(RTA_PAYLOAD(rta));
        for (; RTA_OK(inner, len); inner = RTA_NEXT(inner, len)) {
          if (inner->rta_type == IFLA_INFO_KIND)
            link.kind = reinterpret_cast<const char*>(RTA_DATA(inner));
        }
        break;
      }
      default:
        break;
    }
  });
  return link;
}

int open_ns(const std::string& path) {
  const int fd =
      ::open(path.empty() ? "/proc/thread-self/ns/net" : path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) rtnl_fail(errno, "open network namespace " + path);
  return fd;
}

}  // namespace

NamespaceGuard::NamespaceGuard(const std::string& path) {
  if (path.empty()) return;
  saved_.reset(open_ns(""));
  const UniqueFd target(open_ns(path));
  if (::setns(target.get(), CLONE_NEWNET) != 0) {
    const int err = errno;
    saved_.reset();
    rtnl_fail(err, "enter network namespace " + path);
  }
}

NamespaceGuard::~NamespaceGuard() {
  if (!saved_) return;
  [[maybe_unused]] const int rc = ::setns(saved_.get(), CLONE_NEWNET);
}

Socket::Socket(const std::string& ns) {
  NamespaceGuard inside(ns);
  fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd_) rtnl_fail(errno, "netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    fd_.reset();
    rtnl_fail(err, "bind netlink socket");
  }
}

template <typename F>
void Socket::dump(std::vector<char> message, F each) {
  auto* h = reinterpret_cast<nlmsghdr*>(message.data());
  h->nlmsg_seq = ++seq_;
  if (::send(fd_.get(), message.data(), message.size(), 0) < 0) rtnl_fail(errno, "netlink send");
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const auto n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      rtnl_fail(errno, "netlink receive");
    }
    int len = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(r, len);
         r = NLMSG_NEXT(r, len)) {
      if (r->nlmsg_seq != seq_) continue;
      if (r->nlmsg_type == NLMSG_DONE) return;
      if (r->nlmsg_type == NLMSG_ERROR) {
        const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(r));
        if (e->error == 0) return;
        rtnl_fail(-e->error, "netlink request");
      }
      each(r);
    }
  }
}

void Socket::request(std::vector<char> message) {
  // An acknowledged request is answered by one error message (0: done) and nothing else.
  reinterpret_cast<nlmsghdr*>(message.data())->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  dump(std::move(message), [](const nlmsghdr*) {});
}

std::vector<LinkInfo> Socket::links(int master) {
  Message m(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  m.fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  // The kernel lists a bridge's ports alone when asked for them.
  if (master > 0) m.attr_val<std::uint32_t>(IFLA_MASTER, static_cast<std::uint32_t>(master));
  std::vector<LinkInfo> out;
  dump(m.done(), [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    LinkInfo link = link_of(h);
    if (master <= 0 || link.master == master) out.push_back(std::move(link));
  });
  return out;
}

std::optional<LinkInfo> Socket::link(const std::string& name) {
  // The one link asked for by name, not a dump of all of them: the stand-ins look a link up for
  // every request they make.
  Message m(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  m.fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  m.attr_str(IFLA_IFNAME, name);
  std::optional<LinkInfo> found;
  try {
    dump(m.done(), [&](const nlmsghdr* h) {
      if (h->nlmsg_type == RTM_NEWLINK) found = link_of(h);
    });
  } catch (const std::system_error& e) {
    // A name no link can have is refused as invalid.
    if (e.code().value() != ENODEV && e.code().value() != EINVAL) throw;
  }
  if (found && found->index <= 0) found.reset();
  return found;
}

std::vector<AddrInfo> Socket::addresses(int index) {
  Message m(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  auto* wanted = m.fixed<ifaddrmsg>();
  wanted->ifa_family = AF_INET;
  // A kernel that checks dump requests strictly lists the one link's alone; any other lists them
  // all, and the others are left out here.
  wanted->ifa_index = static_cast<std::uint32_t>(std::max(index, 0));
  // (The kernel walks every link for a dump it does not filter.) The check is this request's
  // alone: the socket's other dumps keep the forms a lenient kernel takes.
  int strict = index > 0 ? 1 : 0;
  if (strict != 0 &&
      ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict) != 0) {
    strict = 0;
  }
  struct Lenient {
    int fd;
    bool on;
    ~Lenient() {
      const int off = 0;
      if (on) ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &off, sizeof off);
    }
  } lenient{fd_.get(), strict != 0};
  std::vector<AddrInfo> out;
  dump(m.done(), [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET) return;
    if (index > 0 && static_cast<int>(ifa->ifa_index) != index) return;
    AddrInfo a{static_cast<int>(ifa->ifa_index), {}, ifa->ifa_prefixlen};
    each_attr(h, sizeof(ifaddrmsg), [&](const rtattr* rta) {
      if (rta->rta_type == IFA_LOCAL || (rta->rta_type == IFA_ADDRESS && a.addr.empty()))
        a.addr = inet_text(RTA_DATA(rta));
    });
    out.push_back(a);
  });
  return out;
}

std::vector<RouteInfo> Socket::routes() {
  Message m(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  m.fixed<rtmsg>()->rtm_family = AF_INET;
  std::vector<RouteInfo> out;
  dump(m.done(), [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_table != RT_TABLE_MAIN) return;
    RouteInfo r;
    r.dst_len = rt->rtm_dst_len;
    each_attr(h, sizeof(rtmsg), [&](const rtattr* rta) {
      if (rta->rta_type == RTA_GATEWAY) r.gateway = inet_text(RTA_DATA(rta));
      if (rta->rta_type == RTA_OIF) std::memcpy(&r.oif, RTA_DATA(rta), sizeof r.oif);
    });
    out.push_back(r);
  });
  return out;
}

int Socket::index_of(const std::string& name) {
  const auto found = link(name);
  if (!found) rtnl_fail(ENODEV, "no link " + name);
  return found->index;
}

void Socket::create_bridge(const std::string& name) {
  Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  m.fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  m.attr_str(IFLA_IFNAME, name);
  const auto info = m.begin(IFLA_LINKINFO);
  m.attr_str(IFLA_INFO_KIND, "bridge");
  m.end(info);
  request(m.done());
}

void Socket::create_veth(const std::string& a, const std::string& b) {
  Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  m.fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  m.attr_str(IFLA_IFNAME, a);
  const auto info = m.begin(IFLA_LINKINFO);
  m.attr_str(IFLA_INFO_KIND, "veth");
  const auto data = m.begin(IFLA_INFO_DATA);
  const auto peer = m.begin(VETH_INFO_PEER);
  m.fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  m.attr_str(IFLA_IFNAME, b);
  m.end(peer);
  m.end(data);
  m.end(info);
  request(m.done());
}

void Socket::create_vxlan(const std::string& name, const sim::NetKernel::Vxlan& vx) {
  Message m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  m.fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  m.attr_str(IFLA_IFNAME, name);
  const auto info = m.begin(IFLA_LINKINFO);
  m.attr_str(IFLA_INFO_KIND, "vxlan");
  const auto data = m.begin(IFLA_INFO_DATA);
  m.attr_val<std::uint32_t>(IFLA_VXLAN_ID, vx.vni);
  const in_addr local = parse_inet(vx.local);
  const in_addr remote = parse_inet(vx.remote);
  m.attr(IFLA_VXLAN_LOCAL, &local, sizeof local);
  m.attr(IFLA_VXLAN_GROUP, &remote, sizeof remote);
  // Linux sends to and listens on one port: the local one, which the VNI collision concerns.
  m.attr_val<std::uint16_t>(IFLA_VXLAN_PORT, htons(vx.local_port));
  m.attr_val<std::uint8_t>(IFLA_VXLAN_LEARNING, vx.learning ? 1 : 0);
  m.end(data);
  m.end(info);
  request(m.done());
}

void Socket::destroy(const std::string& name) {
  Message m(RTM_DELLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = index_of(name);
  request(m.done());
}

void Socket::rename(const std::string& from, const std::string& to) {
  const auto l = link(from);
  if (!l) rtnl_fail(ENODEV, "no link " + from);
  // Linux renames only a link that is down.
  const bool was_up = l->flags & IFF_UP;
  if (was_up) set_up(from, false);
  Message m(RTM_NEWLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = l->index;
  m.attr_str(IFLA_IFNAME, to);
  request(m.done());
  if (was_up) set_up(to, true);
}

void Socket::set_up(const std::string& name, bool up) {
  Message m(RTM_NEWLINK, 0);
  auto* ifi = m.fixed<ifinfomsg>();
  ifi->ifi_index = index_of(name);
  ifi->ifi_flags = up ? IFF_UP : 0;
  ifi->ifi_change = IFF_UP;
  request(m.done());
}

void Socket::set_mtu(const std::string& name, std::uint32_t mtu) {
  Message m(RTM_NEWLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = index_of(name);
  m.attr_val<std::uint32_t>(IFLA_MTU, mtu);
  request(m.done());
}

void Socket::set_mac(const std::string& name, const std::string& mac) {
  const auto bytes = parse_mac(mac);
  Message m(RTM_NEWLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = index_of(name);
  m.attr(IFLA_ADDRESS, bytes.data(), bytes.size());
  request(m.done());
}

void Socket::set_master(const std::string& name, const std::string& bridge) {
  const int master = bridge.empty() ? 0 : index_of(bridge);
  Message m(RTM_NEWLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = index_of(name);
  m.attr_val<std::uint32_t>(IFLA_MASTER, static_cast<std::uint32_t>(master));
  request(m.done());
}

void Socket::set_group(const std::string& name, std::uint32_t group) {
  Message m(RTM_NEWLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = index_of(name);
  m.attr_val<std::uint32_t>(IFLA_GROUP, group);
  request(m.done());
}

void Socket::move(const std::string& name, const std::string& to_ns) {
  const UniqueFd ns(open_ns(to_ns));
  Message m(RTM_NEWLINK, 0);
  m.fixed<ifinfomsg>()->ifi_index = index_of(name);
  m.attr_val<std::uint32_t>(IFLA_NET_NS_FD, static_cast<std::uint32_t>(ns.get()));
  request(m.done());
}

namespace {
std::vector<char> address_message(std::uint16_t type, std::uint16_t flags, int index,
                                  const std::string& addr, int len) {
  Message m(type, flags);
  auto* ifa = m.fixed<ifaddrmsg>();
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(len);
  ifa->ifa_index = static_cast<unsigned>(index);
  const in_addr a = parse_inet(addr);
  m.attr(IFA_LOCAL, &a, sizeof a);
  m.attr(IFA_ADDRESS, &a, sizeof a);
  if (len < 31) {
    in_addr b = a;
    b.s_addr = htonl(ntohl(a.s_addr) | (len == 0 ? 0xffffffffu : ~(~0u << (32 - len))));
    m.attr(IFA_BROADCAST, &b, sizeof b);
  }
  return m.done();
}
}  // namespace

void Socket::add_address(const std::string& name, const std::string& addr, int len) {
  request(address_message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index_of(name), addr, len));
}

void Socket::del_address(const std::string& name, const std::string& addr, int len) {
  request(address_message(RTM_DELADDR, 0, index_of(name), addr, len));
}

void Socket::add_default_route(const std::string& gateway) {
  Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  auto* rt = m.fixed<rtmsg>();
  rt->rtm_family = AF_INET;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = RTPROT_STATIC;
  rt->rtm_scope = RT_SCOPE_UNIVERSE;
  rt->rtm_type = RTN_UNICAST;
  const in_addr gw = parse_inet(gateway);
  m.attr(RTA_GATEWAY, &gw, sizeof gw);
  request(m.done());
}

void Socket::set_neighbour(const std::string& name, const std::string& addr,
                           const std::string& mac) {
  const auto bytes = parse_mac(mac);
  Message m(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE);
  auto* nd = m.fixed<ndmsg>();
  nd->ndm_family = AF_INET;
  nd->ndm_ifindex = index_of(name);
  nd->ndm_state = NUD_PERMANENT;
  const in_addr a = parse_inet(addr);
  m.attr(NDA_DST, &a, sizeof a);
  m.attr(NDA_LLADDR, bytes.data(), bytes.size());
  request(m.done());
}

void Socket::del_neighbour(const std::string& name, const std::string& addr) {
  Message m(RTM_DELNEIGH, 0);
  auto* nd = m.fixed<ndmsg>();
  nd->ndm_family = AF_INET;
  nd->ndm_ifindex = index_of(name);
  const in_addr a = parse_inet(addr);
  m.attr(NDA_DST, &a, sizeof a);
  request(m.done());
}

namespace {
std::vector<char> fdb_message(std::uint16_t type, std::uint16_t flags, int index,
                              const std::string& mac, const std::string& dst) {
  const auto bytes = parse_mac(mac);
  Message m(type, flags);
  auto* nd = m.fixed<ndmsg>();
  nd->ndm_family = AF_BRIDGE;
  nd->ndm_ifindex = index;
  nd->ndm_state = NUD_PERMANENT | NUD_NOARP;
  nd->ndm_flags = NTF_SELF;
  m.attr(NDA_LLADDR, bytes.data(), bytes.size());
  const in_addr a = parse_inet(dst);
  m.attr(NDA_DST, &a, sizeof a);
  return m.done();
}
}  // namespace

void Socket::add_fdb(const std::string& name, const std::string& mac, const std::string& dst) {
  request(fdb_message(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_APPEND, index_of(name), mac, dst));
}

void Socket::del_fdb(const std::string& name, const std::string& mac, const std::string& dst) {
  request(fdb_message(RTM_DELNEIGH, 0, index_of(name), mac, dst));
}

void Socket::create_fdb(const std::string& name, const std::string& mac, const std::string& dst) {
  request(fdb_message(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, index_of(name), mac, dst));
}

void Socket::remove_fdb(const std::string& name, const std::string& mac) {
  // Without a destination the driver takes the whole entry.
  const auto bytes = parse_mac(mac);
  Message m(RTM_DELNEIGH, 0);
  auto* nd = m.fixed<ndmsg>();
  nd->ndm_family = AF_BRIDGE;
  nd->ndm_ifindex = index_of(name);
  nd->ndm_state = NUD_PERMANENT | NUD_NOARP;
  nd->ndm_flags = NTF_SELF;
  m.attr(NDA_LLADDR, bytes.data(), bytes.size());
  request(m.done());
}

std::vector<FdbInfo> Socket::fdb(const std::string& name) {
  const int index = index_of(name);
  Message m(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  m.fixed<ndmsg>()->ndm_family = AF_BRIDGE;
  std::vector<FdbInfo> out;
  dump(m.done(), [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* nd = reinterpret_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_ifindex != index) return;
    FdbInfo entry{{}, {}, nd->ndm_state, nd->ndm_flags};
    each_attr(h, sizeof(ndmsg), [&](const rtattr* rta) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(RTA_DATA(rta));
      if (rta->rta_type == NDA_LLADDR && RTA_PAYLOAD(rta) == 6) {
        entry.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3],
                                b[4], b[5]);
      } else if (rta->rta_type == NDA_DST && RTA_PAYLOAD(rta) == 4) {
        entry.dst = inet_text(b);
      }
    });
    out.push_back(std::move(entry));
  });
  return out;
}

namespace {

sim::SeedIface seed_of(const LinkInfo& l, const std::vector<AddrInfo>& addrs) {
  sim::SeedIface seed{l.name, l.mac, l.mtu, (l.flags & IFF_UP) != 0, (l.flags & IFF_LOOPBACK) != 0,
                      {}};
  for (const auto& a : addrs)
    if (a.index == l.index) seed.inet.emplace_back(a.addr, a.len);
  return seed;
}

// One socket per namespace for the life of the stand-in's run.
class NetlinkKernel final : public sim::NetKernel {
 public:
  std::vector<sim::SeedIface> links(const std::string& ns) override {
    auto& s = sock(ns);
    const auto addrs = s.addresses();
    std::vector<sim::SeedIface> out;
    for (const auto& l : s.links()) out.push_back(seed_of(l, addrs));
    return out;
  }
  std::vector<std::string> ports(const std::string& ns, const std::string& bridge) override {
    auto& s = sock(ns);
    const auto b = s.link(bridge);
    std::vector<std::string> out;
    if (!b) return out;
    for (const auto& l : s.links(b->index)) out.push_back(l.name);
    return out;
  }
  std::optional<sim::SeedIface> link(const std::string& ns, const std::string& name) override {
    auto& s = sock(ns);
    const auto l = s.link(name);
    if (!l) return std::nullopt;
    return seed_of(*l, s.addresses(l->index));
  }
  void create_bridge(const std::string& ns, const std::string& name) override {
    sock(ns).create_bridge(name);
  }
  void create_veth(const std::string& ns, const std::string& a, const std::string& b) override {
    sock(ns).create_veth(a, b);
  }
  void create_vxlan(const std::string& ns, const std::string& name, const Vxlan& vx) override {
    sock(ns).create_vxlan(name, vx);
  }
  void destroy(const std::string& ns, const std::string& name) override { sock(ns).destroy(name); }
  void rename(const std::string& ns, const std::string& from, const std::string& to) override {
    sock(ns).rename(from, to);
  }
  void set_up(const std::string& ns, const std::string& name, bool up) override {
    sock(ns).set_up(name, up);
  }
  void set_mtu(const std::string& ns, const std::string& name, std::uint32_t mtu) override {
    sock(ns).set_mtu(name, mtu);
  }
  void set_mac(const std::string& ns, const std::string& name, const std::string& mac) override {
    sock(ns).set_mac(name, mac);
  }
  std::string mac_of(const std::string& ns, const std::string& name) override {
    const auto l = sock(ns).link(name);
    return l ? l->mac : std::string();
  }
  void set_master(const std::string& ns, const std::string& name,
                  const std::string& bridge) override {
    sock(ns).set_master(name, bridge);
  }
  void set_group(const std::string& ns, const std::string& name, std::uint32_t group) override {
    sock(ns).set_group(name, group);
  }
  void add_address(const std::string& ns, const std::string& name, const std::string& addr,
                   int len) override {
    sock(ns).add_address(name, addr, len);
  }
  void del_address(const std::string& ns, const std::string& name, const std::string& addr,
                   int len) override {
    sock(ns).del_address(name, addr, len);
  }
  void move(const std::string& from_ns, const std::string& name,
            const std::string& to_ns) override {
    sock(from_ns).move(name, to_ns);
  }
  void add_default_route(const std::string& ns, const std::string& gateway) override {
    sock(ns).add_default_route(gateway);
  }
  void set_neighbour(const std::string& ns, const std::string& name, const std::string& addr,
                     const std::string& mac) override {
    sock(ns).set_neighbour(name, addr, mac);
  }
  void del_neighbour(const std::string& ns, const std::string& name,
                     const std::string& addr) override {
    sock(ns).del_neighbour(name, addr);
  }

 private:
  Socket& sock(const std::string& ns) {
    auto& s = sockets_[ns];
    if (!s) s = std::make_unique<Socket>(ns);
    return *s;
  }
  std::map<std::string, std::unique_ptr<Socket>> sockets_;
};

}  // namespace

std::unique_ptr<sim::NetKernel> kernel() { return std::make_unique<NetlinkKernel>(); }

namespace {

// Which namespace a socket was opened in: the namespace file's identity. A socket keeps its
// namespace alive, so no later namespace can take the same number while the socket is kept.
struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const NamespaceId&, const NamespaceId&) = default;
};

NamespaceId namespace_id(const std::string& ns) {
  struct stat st {};
  const char* path = ns.empty() ? "/proc/thread-self/ns/net" : ns.c_str();
  if (::stat(path, &st) != 0) rtnl_fail(errno, "open network namespace " + ns);
  return NamespaceId{st.st_dev, st.st_ino};
}

struct KeptSocket {
  NamespaceId id;
  std::unique_ptr<Socket> socket;
};

struct KeptSockets {
  std::mutex mutex;
  std::map<std::string, KeptSocket> by_path;
};

KeptSockets& kept_sockets() {
  static KeptSockets kept;
  return kept;
}

}  // namespace

void with_socket(const std::string& ns, const std::function<void(Socket&)>& use) {
  auto& kept = kept_sockets();
  const std::lock_guard hold(kept.mutex);
  const NamespaceId id = namespace_id(ns);
  auto& entry = kept.by_path[ns];
  if (!entry.socket || !(entry.id == id)) {
    entry.socket.reset();
    entry.socket = std::make_unique<Socket>(ns);
    entry.id = id;
    // Sockets of namespaces no longer pinned where they were would keep them alive for nothing.
    for (auto it = kept.by_path.begin(); it != kept.by_path.end();) {
      struct stat st {};
      const bool same = it->first == ns || it->first.empty() ||
                        (::stat(it->first.c_str(), &st) == 0 && st.st_dev == it->second.id.dev &&
                         st.st_ino == it->second.id.ino);
      it = same ? std::next(it) : kept.by_path.erase(it);
    }
  }
  try {
    use(*entry.socket);
  } catch (...) {
    // A request that failed may have left answers of its own behind: the next caller gets a new
    // socket.
    entry.socket.reset();
    throw;
  }
}

}  // namespace vorn::platform::rtnl
