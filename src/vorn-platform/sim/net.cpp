#include "vorn-platform/sim/net.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <system_error>

namespace vorn::platform::sim {

namespace {

constexpr std::uint32_t kUp = 0x1, kBroadcast = 0x2, kLoopback = 0x8, kRunning = 0x40,
                        kPromisc = 0x100, kSimplex = 0x800, kMulticast = 0x8000;

NetAnswer net_ok(std::string out = {}) { return {0, std::move(out), {}}; }
NetAnswer net_fail(std::string err, std::string out = {}) {
  return {1, std::move(out), std::move(err)};
}
NetAnswer net_usage(const std::string& tool, const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += " " + a;
  return {2, {}, fmt::format("{}: unsupported arguments:{}\n", tool, text)};
}
NetAnswer no_iface(const std::string& name) {
  return net_fail(fmt::format("ifconfig: interface {} does not exist\n", name));
}
NetAnswer jail_missing(const std::string& tool, const std::string& jail) {
  return net_fail(fmt::format("{}: jail \"{}\" not found\n", tool, jail));
}
// The kernel's refusal of a change, as ifconfig reports a failed ioctl.
NetAnswer kernel_refused(const char* ioctl, const std::system_error& e) {
  return net_fail(fmt::format("ifconfig: ioctl {}: {}\n", ioctl, e.code().message()));
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}
std::string ipv4_text(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}
std::uint32_t mask_of(int len) { return len == 0 ? 0 : ~std::uint32_t{0} << (32 - len); }

std::optional<std::uint32_t> parse_number(const std::string& text, std::uint32_t max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto v = std::stoull(text);
  if (v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool valid_mac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2 ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i])))
      return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// FreeBSD's lo0 is Linux's lo; every other name is the same on both.
std::string linux_name(const std::string& name) { return name == "lo0" ? "lo" : name; }

// Only interfaces of these families are links in the kernel; enc0 and refused vxlans are not.
bool in_kernel(const Json& iface) {
  const std::string family = iface.value("family", "");
  return family != "enc" && iface.value("kernel", true);
}

// Interfaces in the order of their index, as FreeBSD lists them: a stack's own (lo0, enc0, the
// machine's links) first.
std::vector<std::string> ordered(const Json& ifaces) {
  std::vector<std::pair<std::pair<bool, long>, std::string>> byindex;
  for (const auto& [name, iface] : ifaces.items())
    byindex.emplace_back(std::pair{!iface.value("local", false), iface.value("index", 0L)}, name);
  std::sort(byindex.begin(), byindex.end());
  std::vector<std::string> out;
  for (auto& [index, name] : byindex) out.push_back(std::move(name));
  return out;
}

}  // namespace

std::uint32_t freebsd_flags(const Json& iface, bool member) {
  const std::string family = iface.value("family", "");
  std::uint32_t bits = 0;
  if (family == "lo") {
    bits = kLoopback | kMulticast;
  } else if (family != "enc") {
    bits = kBroadcast | kSimplex | kMulticast;
  }
  if (iface.value("up", false)) {
    bits |= kUp;
    if (!iface.value("refused", false)) bits |= kRunning;
  }
  if (member) bits |= kPromisc;
  return bits;
}

std::string render_freebsd_flags(std::uint32_t bits) {
  static const std::pair<std::uint32_t, const char*> names[] = {
      {0x1, "UP"},           {0x2, "BROADCAST"}, {0x4, "DEBUG"},       {0x8, "LOOPBACK"},
      {0x10, "POINTOPOINT"}, {0x40, "RUNNING"},  {0x80, "NOARP"},      {0x100, "PROMISC"},
      {0x200, "ALLMULTI"},   {0x400, "OACTIVE"}, {0x800, "SIMPLEX"},   {0x1000, "LINK0"},
      {0x2000, "LINK1"},     {0x4000, "LINK2"},  {0x8000, "MULTICAST"}};
  std::string list;
  for (const auto& [bit, name] : names) {
    if (!(bits & bit)) continue;
    if (!list.empty()) list += ',';
    list += name;
  }
  return fmt::format("{:x}<{}>", bits, list);
}

NetModel::NetModel(Json state, std::vector<NetJail> jails, NetKernel* kernel)
    : state_(std::move(state)), jails_(std::move(jails)), kernel_(kernel) {
  if (!state_.is_object()) state_ = Json::object();
  if (!state_.contains("stacks")) state_["stacks"] = Json::object();
  for (std::size_t i = 0; i < jails_.size(); ++i) {
    jail_by_name_.emplace(jails_[i].name, i);
    jail_by_jid_.emplace(std::to_string(jails_[i].jid), i);
  }
  // A jail that is gone takes its stack with it (its interfaces went back with its deletion).
  std::vector<std::string> gone;
  for (const auto& [key, value] : state_["stacks"].items()) {
    if (key != "host" && !jail_by_jid_.contains(key)) gone.push_back(key);
  }
  for (const auto& key : gone) state_["stacks"].erase(key);
}

Json& NetModel::stack(const std::string& key) {
  Json& s = state_["stacks"][key];
  if (!s.is_object()) {
    s = Json{{"ifaces", Json::object()}, {"neighbours", Json::object()}, {"default", nullptr}};
    if (key != "host") {
      Json lo = new_iface("lo", 0, true);
      lo["up"] = true;
      lo["mtu"] = 16384;
      lo["inet"] = Json::array({Json{{"addr", "127.0.0.1"}, {"len", 8}}});
      s["ifaces"]["lo0"] = lo;
    }
  }
  return s;
}

std::optional<std::string> NetModel::jail_key(const std::string& jail, bool& dying) const {
  // The first jail named so or with that jid.
  std::optional<std::size_t> first;
  if (const auto it = jail_by_name_.find(jail); it != jail_by_name_.end()) first = it->second;
  if (const auto it = jail_by_jid_.find(jail); it != jail_by_jid_.end()) {
    first = first ? std::min(*first, it->second) : it->second;
  }
  if (!first) return std::nullopt;
  dying = jails_[*first].dying;
  return std::to_string(jails_[*first].jid);
}

std::string NetModel::ns_of(const std::string& key) const {
  if (key == "host") return "";
  const auto it = jail_by_jid_.find(key);
  return it == jail_by_jid_.end() ? "" : jails_[it->second].net_pin.value_or("");
}

void NetModel::seed(const std::vector<SeedIface>& host) {
  Json& ifaces = stack("host")["ifaces"];
  if (!ifaces.contains("enc0")) {
    Json enc = new_iface("enc", 0, true);
    enc["mtu"] = 1536;
    ifaces["enc0"] = enc;
  }
  for (const auto& seed : host) {
    const std::string name = seed.loopback ? "lo0" : seed.name;
    if (ifaces.contains(name)) continue;
    Json iface = new_iface(seed.loopback ? "lo" : "phys", 0, true);
    iface["up"] = seed.up;
    iface["mtu"] = seed.mtu;
    iface["mac"] = seed.mac;
    for (const auto& [addr, len] : seed.inet)
      iface["inet"].push_back(Json{{"addr", addr}, {"len", len}});
    ifaces[name] = iface;
  }
}

void NetModel::prune() {
  if (!kernel_) return;
  std::vector<std::string> lost;
  for (auto& [key, s] : state_["stacks"].items()) {
    // The kernel is the truth for what exists and how it is set; the state keeps the rest.
    std::map<std::string, SeedIface> links;
    try {
      for (auto& link : kernel_->links(ns_of(key))) links[link.name] = std::move(link);
    } catch (const std::system_error&) {
      // A jail's namespace that is no longer pinned took its links with it.
      if (key == "host") throw;
      lost.push_back(key);
      continue;
    }
    std::vector<std::string> gone;
    for (auto& [name, iface] : s["ifaces"].items()) {
      if (!in_kernel(iface)) continue;
      const auto it = links.find(linux_name(name));
      if (it == links.end()) {
        gone.push_back(name);
        continue;
      }
      // lo0 keeps FreeBSD's MTU: Linux's loopback has another.
      if (iface.value("family", "") != "lo") iface["mtu"] = it->second.mtu;
      if (!it->second.mac.empty()) iface["mac"] = it->second.mac;
      if (!iface.value("refused", false)) iface["up"] = it->second.up;
    }
    for (const auto& name : gone) s["ifaces"].erase(name);
    for (auto& [name, iface] : s["ifaces"].items()) {
      Json kept = Json::array();
      for (const auto& m : iface.value("members", Json::array()))
        if (s["ifaces"].contains(m.get<std::string>())) kept.push_back(m);
      iface["members"] = kept;
      if (iface.contains("member_of") &&
          !s["ifaces"].contains(iface["member_of"].get<std::string>()))
        iface.erase("member_of");
    }
  }
  for (const auto& key : lost) state_["stacks"].erase(key);
}

void NetModel::drop_all() {
  for (auto& [key, s] : state_["stacks"].items()) {
    std::vector<std::string> made;
    for (const auto& [name, iface] : s["ifaces"].items()) {
      if (!iface.value("local", false)) made.push_back(name);
    }
    for (const auto& name : made) {
      if (kernel_ && in_kernel(s["ifaces"][name])) {
        try {
          kernel_->destroy(ns_of(key), linux_name(name));
        } catch (const std::system_error&) {
          // The other end of an epair destroyed already took it.
        }
      }
      s["ifaces"].erase(name);
    }
    if (kernel_) {
      for (const auto& [ip, entry] : s["neighbours"].items()) {
        try {
          kernel_->del_neighbour(ns_of(key), linux_name(entry["iface"].get<std::string>()), ip);
        } catch (const std::system_error&) {
          // Its link went with the links above.
        }
      }
    }
    s["neighbours"] = Json::object();
    s["default"] = nullptr;
    for (auto& [name, iface] : s["ifaces"].items()) {
      iface["members"] = Json::array();
      iface.erase("member_of");
    }
  }
}

std::string NetModel::fresh_mac(std::uint8_t last) {
  static std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> byte(0, 255);
  return fmt::format("58:9c:fc:{:02x}:{:02x}:{:02x}", byte(gen), byte(gen), last);
}

Json NetModel::new_iface(const std::string& family, std::uint32_t unit, bool local) {
  // A stack's own interfaces are numbered apart, so that what the stand-ins make is numbered
  // alike whatever links the machine has.
  const char* counter = local ? "next_local_index" : "next_index";
  const long index = state_.value(counter, 1L);
  state_[counter] = index + 1;
  return Json{{"family", family},
              {"local", local},
              {"unit", unit},
              {"index", index},
              {"up", false},
              {"mtu", 1500},
              {"mac", fresh_mac(static_cast<std::uint8_t>(index))},
              {"inet", Json::array()},
              {"groups", Json::array()},
              {"members", Json::array()}};
}

void NetModel::insert(const std::string& key, const std::string& name, Json iface) {
  stack(key)["ifaces"][name] = std::move(iface);
}

std::uint32_t NetModel::lowest_free_unit(const std::string& family) const {
  std::vector<std::uint32_t> used;
  for (const auto& [key, s] : state_["stacks"].items()) {
    for (const auto& [name, iface] : s["ifaces"].items()) {
      if (iface.value("family", "") == family) used.push_back(iface.value("unit", 0u));
    }
  }
  std::uint32_t unit = 0;
  while (std::find(used.begin(), used.end(), unit) != used.end()) ++unit;
  return unit;
}

std::string NetModel::render(const std::string& key, const std::string& name) const {
  const Json& ifaces = state_["stacks"][key]["ifaces"];
  const Json& iface = ifaces[name];
  const std::string family = iface.value("family", "");
  const bool member = iface.contains("member_of");
  std::string out =
      fmt::format("{}: flags={} metric 0 mtu {}\n", name,
                  render_freebsd_flags(freebsd_flags(iface, member)), iface.value("mtu", 1500u));
  if (iface.contains("description")) {
    out += fmt::format("\tdescription: {}\n", iface["description"].get<std::string>());
  }
  if (family != "lo" && family != "enc") out += fmt::format("\tether {}\n", iface.value("mac", ""));
  for (const auto& a : iface["inet"]) {
    const auto addr = *parse_ipv4(a["addr"].get<std::string>());
    const int len = a["len"].get<int>();
    if (family == "lo") {
      out += fmt::format("\tinet {} netmask 0x{:08x}\n", ipv4_text(addr), mask_of(len));
    } else {
      out += fmt::format("\tinet {} netmask 0x{:08x} broadcast {}\n", ipv4_text(addr), mask_of(len),
                         ipv4_text(addr | ~mask_of(len)));
    }
  }
  if (family == "bridge") {
    out +=
        "\tid 00:00:00:00:00:00 priority 32768 hellotime 2 fwddelay 15\n"
        "\tmaxage 20 holdcnt 6 proto rstp maxaddr 2000 timeout 1200\n"
        "\troot id 00:00:00:00:00:00 priority 32768 ifcost 0 port 0\n";
    // The newest member first, as the bridge keeps its list.
    const Json& members = iface["members"];
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      const std::string m = it->get<std::string>();
      out += fmt::format(
          "\tmember: {} flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
          "\t        ifmaxaddr 0 port {} priority 128 path cost 2000\n",
          m, ifaces.contains(m) ? ifaces[m].value("index", 0L) : 0L);
    }
  }
  std::string groups;
  if (family != "phys") groups = family;
  for (const auto& g : iface["groups"])
    groups += (groups.empty() ? "" : " ") + g.get<std::string>();
  if (!groups.empty()) out += fmt::format("\tgroups: {}\n", groups);
  if (family == "vxlan") {
    const Json& vx = iface["vxlan"];
    out += fmt::format("\tvxlan vni {} local {}:{} remote {}:{}\n", vx["vni"].get<std::uint32_t>(),
                       vx["local"].get<std::string>(), vx["local_port"].get<int>(),
                       vx["remote"].get<std::string>(), vx["remote_port"].get<int>());
  }
  return out;
}

NetAnswer NetModel::show(const std::string& key, const std::string& name) const {
  const Json& s = state_["stacks"];
  if (!s.contains(key) || !s[key]["ifaces"].contains(name)) return no_iface(name);
  return net_ok(render(key, name));
}

NetAnswer NetModel::ifconfig(const std::vector<std::string>& args) {
  stack("host");
  if (args.empty()) return net_usage("ifconfig", args);
  if (args == std::vector<std::string>{"-a", "inet"}) {
    std::string out;
    for (const auto& name : ordered(state_["stacks"]["host"]["ifaces"])) {
      if (!state_["stacks"]["host"]["ifaces"][name]["inet"].empty()) out += render("host", name);
    }
    return net_ok(out);
  }
  if (args.size() == 2 && args[0] == "-g") {
    std::string out;
    const Json& ifaces = state_["stacks"]["host"]["ifaces"];
    for (const auto& name : ordered(ifaces)) {
      const Json& iface = ifaces[name];
      const bool in = iface.value("family", "") == args[1] ||
                      std::find(iface["groups"].begin(), iface["groups"].end(), args[1]) !=
                          iface["groups"].end();
      if (in) out += name + "\n";
    }
    return net_ok(out);
  }
  if (args.size() >= 3 && args[0] == "-j") {
    bool dying = false;
    const auto key = jail_key(args[1], dying);
    if (!key || dying) return jail_missing("ifconfig", args[1]);
    stack(*key);
    std::vector<std::string> rest(args.begin() + 2, args.end());
    if (rest.size() == 1) return show(*key, rest[0]);
    if (rest.size() >= 2 && rest[1] == "vnet") return net_usage("ifconfig", args);
    return change(*key, rest);
  }
  if (args.size() >= 2 && args[1] == "create") return create(args);
  if (args.size() == 1) return show("host", args[0]);
  return change("host", args);
}

NetAnswer NetModel::create(const std::vector<std::string>& args) {
  const std::string& family = args[0];
  if (family == "epair" && args.size() == 2) {
    const auto unit = lowest_free_unit("epair");
    const std::string a = fmt::format("epair{}a", unit), b = fmt::format("epair{}b", unit);
    if (kernel_) {
      try {
        kernel_->create_veth("", a, b);
      } catch (const std::system_error& e) {
        return kernel_refused("SIOCIFCREATE2", e);
      }
    }
    Json ea = new_iface("epair", unit), eb = new_iface("epair", unit);
    ea["side"] = "a";
    eb["side"] = "b";
    ea["mac"] = fmt::format("02:{}:0a", std::string(ea["mac"]).substr(3, 11));
    eb["mac"] = fmt::format("02:{}:0b", std::string(ea["mac"]).substr(3, 11));
    if (kernel_) {
      ea["mac"] = kernel_->mac_of("", a);
      eb["mac"] = kernel_->mac_of("", b);
    }
    insert("host", a, ea);
    insert("host", b, eb);
    return net_ok(a + "\n");
  }
  if (family == "bridge" && (args.size() == 2 || (args.size() == 4 && args[2] == "name"))) {
    const auto unit = lowest_free_unit("bridge");
    const std::string auto_name = fmt::format("bridge{}", unit);
    const std::string wanted = args.size() == 4 ? args[3] : auto_name;
    const bool taken = wanted != auto_name && stack("host")["ifaces"].contains(wanted);
    const std::string name = taken ? auto_name : wanted;
    if (kernel_) {
      try {
        kernel_->create_bridge("", name);
      } catch (const std::system_error& e) {
        return kernel_refused("SIOCIFCREATE2", e);
      }
    }
    Json bridge = new_iface("bridge", unit);
    if (kernel_) bridge["mac"] = kernel_->mac_of("", name);
    insert("host", name, bridge);
    // The clone is made before it is renamed: a taken name leaves it under its own.
    if (taken)
      return net_fail("ifconfig: ioctl SIOCSIFNAME (set name): File exists\n", name + "\n");
    return net_ok(name + "\n");
  }
  if (family == "vxlan" && args.size() >= 2) {
    NetKernel::Vxlan vx;
    bool has_vni = false, has_local = false, has_remote = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word == "-vxlanlearn") {
        vx.learning = false;
        continue;
      }
      if (i + 1 >= args.size()) return net_usage("ifconfig", args);
      const std::string& value = args[++i];
      if (word == "vxlanid") {
        const auto v = parse_number(value, (1u << 24) - 1);
        if (!v) return net_fail(fmt::format("ifconfig: invalid vxlan vni: {}\n", value));
        vx.vni = *v;
        has_vni = true;
      } else if (word == "vxlanlocal" || word == "vxlanremote") {
        if (!parse_ipv4(value)) return net_fail(fmt::format("ifconfig: {}: bad address\n", value));
        (word == "vxlanlocal" ? vx.local : vx.remote) = value;
        (word == "vxlanlocal" ? has_local : has_remote) = true;
      } else if (word == "vxlanlocalport" || word == "vxlanremoteport") {
        const auto p = parse_number(value, 65535);
        if (!p || *p == 0) return net_fail(fmt::format("ifconfig: invalid port: {}\n", value));
        (word == "vxlanlocalport" ? vx.local_port : vx.remote_port) =
            static_cast<std::uint16_t>(*p);
      } else {
        return net_usage("ifconfig", args);
      }
    }
    if (!has_vni || !has_local || !has_remote) return net_usage("ifconfig", args);
    const auto unit = lowest_free_unit("vxlan");
    const std::string name = fmt::format("vxlan{}", unit);
    Json iface = new_iface("vxlan", unit);
    iface["mtu"] = 1450;
    iface["vxlan"] = Json{{"vni", vx.vni},
                          {"local", vx.local},
                          {"remote", vx.remote},
                          {"local_port", vx.local_port},
                          {"remote_port", vx.remote_port},
                          {"learn", vx.learning}};
    if (kernel_) {
      // Linux refuses a second device with the same VNI and port outright; FreeBSD makes the
      // clone and refuses it only when it is brought up: such a clone is kept in the state.
      try {
        kernel_->create_vxlan("", name, vx);
      } catch (const std::system_error&) {
        iface["kernel"] = false;
      }
      if (iface.value("kernel", true)) {
        try {
          // FreeBSD leaves room for the encapsulation; Linux does so only over a lower device.
          kernel_->set_mtu("", name, 1450);
          iface["mac"] = kernel_->mac_of("", name);
        } catch (const std::system_error& e) {
          kernel_->destroy("", name);
          return kernel_refused("SIOCSIFMTU (set mtu)", e);
        }
      }
    }
    insert("host", name, iface);
    return net_ok(name + "\n");
  }
  return net_usage("ifconfig", args);
}

bool NetModel::vxlan_collides(const std::string& key, const std::string& name) const {
  const Json& ifaces = state_["stacks"][key]["ifaces"];
  const Json& mine = ifaces[name]["vxlan"];
  for (const auto& [other, iface] : ifaces.items()) {
    if (other == name || iface.value("family", "") != "vxlan") continue;
    if (!iface.value("up", false) || iface.value("refused", false)) continue;
    const Json& vx = iface["vxlan"];
    if (vx["vni"] == mine["vni"] && vx["local"] == mine["local"] &&
        vx["local_port"] == mine["local_port"])
      return true;
  }
  return false;
}

NetAnswer NetModel::change(const std::string& key, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  Json& ifaces = stack(key)["ifaces"];
  if (!ifaces.contains(name)) return no_iface(name);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const auto is = [&](std::initializer_list<const char*> form) {
    if (form.size() != rest.size()) return false;
    std::size_t i = 0;
    for (const char* word : form) {
      if (*word && rest[i] != word) return false;
      ++i;
    }
    return true;
  };
  if (is({"up"})) return up(key, name);
  if (is({"down"})) {
    if (kernel_ && in_kernel(ifaces[name])) kernel_->set_up(ns_of(key), linux_name(name), false);
    ifaces[name]["up"] = false;
    ifaces[name].erase("refused");
    return net_ok();
  }
  if (is({"destroy"})) return destroy(key, name);
  if (is({"name", ""})) return rename(key, name, rest[1]);
  if (is({"mtu", ""})) return set_mtu(key, name, rest[1]);
  if (is({"inet", ""})) return add_inet(key, name, rest[1]);
  if (is({"inet", "", "alias"})) return add_inet(key, name, rest[1], true);
  if (is({"inet", "", "-alias"})) return remove_inet(key, name, rest[1]);
  if (is({"addm", ""}) && key == "host") return addm(name, rest[1]);
  if (is({"deletem", ""}) && key == "host") return deletem(name, rest[1]);
  if (is({"vnet", ""}) && key == "host") return move_to_jail(name, rest[1]);
  if (is({"description", ""})) {
    if (rest[1].empty()) {
      ifaces[name].erase("description");
    } else {
      ifaces[name]["description"] = rest[1];
    }
    return net_ok();
  }
  if (is({"group", ""})) {
    const std::string& g = rest[1];
    if (g.empty() || std::isdigit(static_cast<unsigned char>(g.back())))
      return net_fail("ifconfig: setifgroup: group names may not end in a digit\n");
    Json& groups = ifaces[name]["groups"];
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    return net_ok();
  }
  if (is({"ether", ""})) {
    if (!valid_mac(rest[1])) return net_fail("ifconfig: malformed link-level address\n");
    if (kernel_ && in_kernel(ifaces[name])) {
      try {
        kernel_->set_mac(ns_of(key), linux_name(name), lower(rest[1]));
      } catch (const std::system_error& e) {
        return kernel_refused("(SIOCSIFLLADDR)", e);
      }
    }
    ifaces[name]["mac"] = lower(rest[1]);
    return net_ok();
  }
  return net_usage("ifconfig", args);
}

NetAnswer NetModel::up(const std::string& key, const std::string& name) {
  Json& iface = stack(key)["ifaces"][name];
  const bool vxlan = iface.value("family", "") == "vxlan";
  if (iface.value("up", false)) return net_ok();
  iface["up"] = true;
  iface.erase("refused");
  if (vxlan && (vxlan_collides(key, name) || !iface.value("kernel", true))) {
    iface["refused"] = true;
    return net_ok();
  }
  if (kernel_ && in_kernel(iface)) {
    try {
      kernel_->set_up(ns_of(key), linux_name(name), true);
    } catch (const std::system_error& e) {
      if (vxlan) {
        iface["refused"] = true;
        return net_ok();
      }
      iface["up"] = false;
      return kernel_refused("(SIOCSIFFLAGS)", e);
    }
  }
  return net_ok();
}

namespace {

// An interface that is destroyed or leaves its stack takes that stack's link-layer entries on it
// along, as the kernel purges them when it detaches the interface; a record left behind would
// read back as installed for a new interface of the same name.
void drop_neighbours_on(Json& stack, const std::string& name) {
  if (!stack.contains("neighbours") || !stack["neighbours"].is_object()) return;
  Json& table = stack["neighbours"];
  for (auto it = table.begin(); it != table.end();) {
    if (it->is_object() && it->value("iface", "") == name) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

NetAnswer NetModel::destroy(const std::string& key, const std::string& name) {
  Json& ifaces = stack(key)["ifaces"];
  const Json iface = ifaces[name];
  const std::string family = iface.value("family", "");
  if (iface.value("local", false)) return net_fail("ifconfig: SIOCIFDESTROY: Invalid argument\n");
  if (kernel_ && in_kernel(iface)) {
    try {
      kernel_->destroy(ns_of(key), linux_name(name));
    } catch (const std::system_error& e) {
      return kernel_refused("SIOCIFDESTROY", e);
    }
  }
  // Either end of an epair takes the other with it, wherever it is.
  std::vector<std::pair<std::string, std::string>> gone{{key, name}};
  if (family == "epair") {
    for (auto& [k, s] : state_["stacks"].items()) {
      for (const auto& [n, other] : s["ifaces"].items()) {
        if (n != name && other.value("family", "") == "epair" &&
            other.value("unit", 0u) == iface.value("unit", 0u))
          gone.emplace_back(k, n);
      }
    }
  }
  for (const auto& [k, n] : gone) {
    Json& s = state_["stacks"][k]["ifaces"];
    if (s[n].contains("member_of")) {
      Json& members = s[s[n]["member_of"].get<std::string>()]["members"];
      members.erase(std::remove(members.begin(), members.end(), n), members.end());
    }
    for (const auto& m : s[n].value("members", Json::array()))
      s[m.get<std::string>()].erase("member_of");
    s.erase(n);
    drop_neighbours_on(state_["stacks"][k], n);
  }
  return net_ok();
}

NetAnswer NetModel::rename(const std::string& key, const std::string& name, const std::string& to) {
  Json& ifaces = stack(key)["ifaces"];
  if (to == name) return net_ok();
  if (ifaces.contains(to) || to.empty() || to.size() > 15)
    return net_fail("ifconfig: ioctl SIOCSIFNAME (set name): File exists\n");
  Json iface = ifaces[name];
  if (iface.value("local", false))
    return net_fail("ifconfig: ioctl SIOCSIFNAME (set name): Invalid argument\n");
  if (kernel_ && in_kernel(iface)) {
    try {
      kernel_->rename(ns_of(key), linux_name(name), to);
    } catch (const std::system_error& e) {
      return kernel_refused("SIOCSIFNAME (set name)", e);
    }
  }
  ifaces.erase(name);
  for (auto& [n, other] : ifaces.items()) {
    if (other.value("member_of", "") == name) other["member_of"] = to;
    for (auto& m : other["members"])
      if (m == name) m = to;
  }
  ifaces[to] = iface;
  return net_ok(to + "\n");
}

NetAnswer NetModel::set_mtu(const std::string& key, const std::string& name,
                            const std::string& value) {
  Json& ifaces = stack(key)["ifaces"];
  Json& iface = ifaces[name];
  const auto mtu = parse_number(value, 0xffffffffu);
  if (!mtu) return net_fail("ifconfig: mtu: bad value\n");
  if (iface.contains("member_of"))
    return net_fail("ifconfig: ioctl SIOCSIFMTU (set mtu): Operation not supported\n");
  if (*mtu < 72 || *mtu > 65535 || iface.value("family", "") == "enc")
    return net_fail("ifconfig: ioctl SIOCSIFMTU (set mtu): Invalid argument\n");
  std::vector<std::string> targets;
  for (const auto& m : iface["members"]) targets.push_back(m.get<std::string>());
  targets.push_back(name);
  if (kernel_) {
    try {
      for (const auto& t : targets) kernel_->set_mtu(ns_of(key), linux_name(t), *mtu);
    } catch (const std::system_error& e) {
      return kernel_refused("SIOCSIFMTU (set mtu)", e);
    }
  }
  // A bridge's MTU is its members'.
  for (const auto& t : targets) ifaces[t]["mtu"] = *mtu;
  return net_ok();
}

NetAnswer NetModel::add_inet(const std::string& key, const std::string& name,
                             const std::string& cidr, bool alias) {
  Json& iface = stack(key)["ifaces"][name];
  const auto slash = cidr.find('/');
  const auto addr = parse_ipv4(cidr.substr(0, slash));
  if (!addr) return net_fail(fmt::format("ifconfig: {}: bad value\n", cidr));
  int len = (*addr >> 24) < 128 ? 8 : (*addr >> 24) < 192 ? 16 : 24;
  if (slash != std::string::npos) {
    const auto l = parse_number(cidr.substr(slash + 1), 32);
    if (!l) return net_fail(fmt::format("ifconfig: {}: bad value\n", cidr));
    len = static_cast<int>(*l);
  }
  if (iface.value("family", "") == "enc")
    return net_fail("ifconfig: ioctl (SIOCAIFADDR): Invalid argument\n");
  // Without "alias" the new address takes the place of the first one.
  Json& inet = iface["inet"];
  const Json entry{{"addr", ipv4_text(*addr)}, {"len", len}};
  if (kernel_) {
    try {
      if (!inet.empty() && !alias) {
        kernel_->del_address(ns_of(key), linux_name(name), inet[0]["addr"].get<std::string>(),
                             inet[0]["len"].get<int>());
      }
      kernel_->add_address(ns_of(key), linux_name(name), ipv4_text(*addr), len);
    } catch (const std::system_error& e) {
      return kernel_refused("(SIOCAIFADDR)", e);
    }
  }
  if (inet.empty() || alias) {
    inet.push_back(entry);
  } else {
    inet[0] = entry;
  }
  return net_ok();
}

NetAnswer NetModel::remove_inet(const std::string& key, const std::string& name,
                                const std::string& text) {
  Json& inet = stack(key)["ifaces"][name]["inet"];
  const auto addr = parse_ipv4(text);
  if (!addr) return net_fail(fmt::format("ifconfig: {}: bad value\n", text));
  for (auto it = inet.begin(); it != inet.end(); ++it) {
    if ((*it)["addr"] != ipv4_text(*addr)) continue;
    if (kernel_) {
      try {
        kernel_->del_address(ns_of(key), linux_name(name), ipv4_text(*addr),
                             (*it)["len"].get<int>());
      } catch (const std::system_error& e) {
        return kernel_refused("(SIOCDIFADDR)", e);
      }
    }
    inet.erase(it);
    return net_ok();
  }
  return net_fail("ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n");
}

NetAnswer NetModel::addm(const std::string& bridge, const std::string& member) {
  Json& ifaces = stack("host")["ifaces"];
  if (ifaces[bridge].value("family", "") != "bridge")
    return net_fail(fmt::format("ifconfig: BRDGADD {}: Invalid argument\n", member));
  if (!ifaces.contains(member))
    return net_fail(fmt::format("ifconfig: BRDGADD {}: No such file or directory\n", member));
  Json& m = ifaces[member];
  if (m.value("member_of", "") == bridge)
    return net_fail(fmt::format("ifconfig: BRDGADD {}: already a member\n", member));
  if (m.contains("member_of") || m.value("family", "") == "bridge" || m.value("local", false))
    return net_fail(fmt::format("ifconfig: BRDGADD {}: Device busy\n", member));
  Json& b = ifaces[bridge];
  // The first member gives the bridge its MTU; later ones take the bridge's.
  const bool first = b["members"].empty();
  const auto mtu = (first ? m : b)["mtu"].get<std::uint32_t>();
  if (kernel_) {
    try {
      kernel_->set_mtu("", linux_name(first ? bridge : member), mtu);
      kernel_->set_master("", linux_name(member), linux_name(bridge));
    } catch (const std::system_error& e) {
      return net_fail(fmt::format("ifconfig: BRDGADD {}: {}\n", member, e.code().message()));
    }
  }
  b["mtu"] = mtu;
  m["mtu"] = mtu;
  m["member_of"] = bridge;
  b["members"].push_back(member);
  return net_ok();
}

NetAnswer NetModel::deletem(const std::string& bridge, const std::string& member) {
  Json& ifaces = stack("host")["ifaces"];
  if (!ifaces.contains(member) || ifaces[member].value("member_of", "") != bridge)
    return net_fail(fmt::format("ifconfig: BRDGDEL {}: not a bridge member\n", member));
  if (kernel_) {
    try {
      kernel_->set_master("", linux_name(member), "");
    } catch (const std::system_error& e) {
      return net_fail(fmt::format("ifconfig: BRDGDEL {}: {}\n", member, e.code().message()));
    }
  }
  ifaces[member].erase("member_of");
  Json& members = ifaces[bridge]["members"];
  members.erase(std::remove(members.begin(), members.end(), member), members.end());
  return net_ok();
}

NetAnswer NetModel::move_to_jail(const std::string& name, const std::string& jail) {
  bool dying = false;
  const auto key = jail_key(jail, dying);
  if (!key || dying) return jail_missing("ifconfig", jail);
  if (kernel_ && ns_of(*key).empty()) return net_fail("ifconfig: SIOCSIFVNET: Invalid argument\n");
  Json& ifaces = stack("host")["ifaces"];
  Json iface = ifaces[name];
  if (iface.value("local", false) || stack(*key)["ifaces"].contains(name))
    return net_fail("ifconfig: SIOCSIFVNET: Invalid argument\n");
  if (iface.contains("member_of")) {
    const auto d = deletem(iface["member_of"].get<std::string>(), name);
    if (d.exit != 0) return d;
    iface.erase("member_of");
  }
  if (kernel_ && in_kernel(iface)) {
    try {
      kernel_->move("", linux_name(name), ns_of(*key));
    } catch (const std::system_error& e) {
      return kernel_refused("SIOCSIFVNET", e);
    }
  }
  // A move takes the addresses and brings the interface down, as Linux does.
  iface["up"] = false;
  iface["inet"] = Json::array();
  iface["home"] = "host";
  ifaces.erase(name);
  drop_neighbours_on(stack("host"), name);
  insert(*key, name, iface);
  return net_ok();
}

void NetModel::return_jail_interfaces(int jid) {
  const std::string key = std::to_string(jid);
  if (!state_["stacks"].contains(key)) return;
  Json moved = state_["stacks"][key]["ifaces"];
  for (auto& [name, iface] : moved.items()) {
    if (!iface.contains("home")) continue;
    const std::string home = iface["home"].get<std::string>();
    if (kernel_ && in_kernel(iface)) {
      try {
        kernel_->move(ns_of(key), linux_name(name), ns_of(home));
      } catch (const std::system_error&) {
        continue;  // gone with the jail already
      }
    }
    iface.erase("home");
    iface["up"] = false;
    iface["inet"] = Json::array();
    // A name the host has taken meanwhile cannot be given back (the kernel refused the move).
    if (stack(home)["ifaces"].contains(name)) continue;
    insert(home, name, iface);
  }
  state_["stacks"].erase(key);
}

NetAnswer NetModel::route(const std::vector<std::string>& args) {
  if (args.size() != 5 || args[0] != "-j" || args[2] != "add" || args[3] != "default")
    return net_usage("route", args);
  bool dying = false;
  const auto key = jail_key(args[1], dying);
  if (!key || dying) return jail_missing("route", args[1]);
  const std::string& gw_text = args[4];
  const auto gw = parse_ipv4(gw_text);
  if (!gw) return net_fail(fmt::format("route: bad address: {}\n", gw_text));
  Json& s = stack(*key);
  const std::string prefix = fmt::format("add net default: gateway {}", gw_text);
  if (!s["default"].is_null()) {
    return net_fail("route: writing to routing socket: File exists\n",
                    prefix + " fib 0: route already in table\n");
  }
  bool on_link = false;
  for (const auto& [name, iface] : s["ifaces"].items()) {
    if (!iface.value("up", false)) continue;
    for (const auto& a : iface["inet"]) {
      const auto mask = mask_of(a["len"].get<int>());
      if ((*parse_ipv4(a["addr"].get<std::string>()) & mask) == (*gw & mask)) on_link = true;
    }
  }
  if (!on_link) {
    return net_fail("route: writing to routing socket: Network is unreachable\n",
                    prefix + " fib 0: Network is unreachable\n");
  }
  if (kernel_) {
    try {
      kernel_->add_default_route(ns_of(*key), gw_text);
    } catch (const std::system_error& e) {
      return net_fail(fmt::format("route: writing to routing socket: {}\n", e.code().message()),
                      prefix + fmt::format(" fib 0: {}\n", e.code().message()));
    }
  }
  s["default"] = gw_text;
  return net_ok(prefix + "\n");
}

NetAnswer NetModel::arp(const std::vector<std::string>& args) {
  Json& s = stack("host");
  if (args.size() < 2) return net_usage("arp", args);
  const auto ip = parse_ipv4(args[1]);
  if (!ip) return net_fail(fmt::format("arp: {}: Unknown host\n", args[1]));
  const std::string ip_text = ipv4_text(*ip);
  Json& table = s["neighbours"];
  if (args.size() == 3 && args[0] == "-s") {
    if (!valid_mac(args[2]))
      return net_fail(fmt::format("arp: invalid Ethernet address '{}'\n", args[2]));
    std::optional<std::string> on;
    for (const auto& name : ordered(s["ifaces"])) {
      for (const auto& a : s["ifaces"][name]["inet"]) {
        const auto mask = mask_of(a["len"].get<int>());
        if (!on && (*parse_ipv4(a["addr"].get<std::string>()) & mask) == (*ip & mask)) on = name;
      }
    }
    if (!on)
      return net_fail(fmt::format("arp: cannot intuit interface index and type for {}\n", ip_text));
    if (kernel_) {
      try {
        kernel_->set_neighbour("", linux_name(*on), ip_text, lower(args[2]));
      } catch (const std::system_error& e) {
        return net_fail(fmt::format("arp: writing to routing socket: {}\n", e.code().message()));
      }
    }
    table[ip_text] = Json{{"mac", lower(args[2])}, {"iface", *on}};
    return net_ok();
  }
  if (args.size() == 2 && args[0] == "-n") {
    if (!table.contains(ip_text))
      return net_fail({}, fmt::format("{} ({}) -- no entry\n", ip_text, ip_text));
    return net_ok(fmt::format("? ({}) at {} on {} permanent [ethernet]\n", ip_text,
                              table[ip_text]["mac"].get<std::string>(),
                              table[ip_text]["iface"].get<std::string>()));
  }
  if (args.size() == 2 && args[0] == "-d") {
    if (!table.contains(ip_text))
      return net_fail("arp: writing to routing socket: No such file or directory\n");
    if (kernel_) {
      try {
        kernel_->del_neighbour("", linux_name(table[ip_text]["iface"].get<std::string>()), ip_text);
      } catch (const std::system_error&) {
        // The kernel forgot it already (its link went); the entry goes all the same.
      }
    }
    table.erase(ip_text);
    return net_ok(fmt::format("{} ({}) deleted\n", ip_text, ip_text));
  }
  return net_usage("arp", args);
}

}  // namespace vorn::platform::sim
