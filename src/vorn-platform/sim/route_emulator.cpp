#include "vorn-platform/sim/route_emulator.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "vorn-platform/jail_calls.hpp"
#include "vorn-platform/route_layout.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vorn-platform/sim/net_store.hpp"
#include "vorn-platform/sim/rtnetlink.hpp"

namespace vorn::platform::sim {

namespace rt = route;
using Json = nlohmann::json;

namespace {

constexpr std::uint32_t kRtfUp = 0x1;
constexpr std::int32_t kRtfDone = 0x40;

std::optional<std::uint32_t> emu_ipv4_of(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string emu_ipv4_text(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

std::uint32_t emu_mask_of(int len) { return len <= 0 ? 0 : len >= 32 ? ~0u : ~0u << (32 - len); }

std::uint32_t dst_of(std::span<const std::uint8_t> msg) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | msg[rt::kHeaderSize + 4 + static_cast<std::size_t>(i)];
  return v;
}

std::uint8_t type_of(const Json& iface) {
  const std::string family = iface.value("family", "");
  if (family == "bridge") return rt::kIftBridge;
  if (family == "lo") return rt::kIftLoop;
  return rt::kIftEther;
}

std::string linux_link(const std::string& name) { return name == "lo0" ? "lo" : name; }

std::optional<std::array<std::uint8_t, 6>> mac_bytes(const std::string& text) {
  std::array<std::uint8_t, 6> out{};
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) !=
      6) {
    return std::nullopt;
  }
  for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v[i]);
  return out;
}

void put_sin(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t addr) {
  out[at] = rt::kSockaddrInSize;
  out[at + 1] = rt::kAfInet;
  for (int i = 0; i < 4; ++i) {
    out[at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(addr >> (24 - 8 * i));
  }
}

void put_sdl(std::vector<std::uint8_t>& out, std::size_t at, unsigned index, std::uint8_t type,
             const std::optional<std::array<std::uint8_t, 6>>& mac) {
  out[at] = rt::kSockaddrDlSize;
  out[at + 1] = rt::kAfLink;
  rt::store<std::uint16_t>(out, at + rt::kDlOffIndex, static_cast<std::uint16_t>(index));
  out[at + rt::kDlOffType] = type;
  if (mac) {
    out[at + rt::kDlOffAlen] = 6;
    std::memcpy(out.data() + at + rt::kDlOffData, mac->data(), 6);
  }
}

std::string mac_text(std::span<const std::uint8_t> six) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", six[0], six[1], six[2], six[3],
                     six[4], six[5]);
}

}  // namespace

std::optional<Json> take_route_fault(const std::filesystem::path& root,
                                     const std::string& subject) {
  return take_fault(root, "route-socket", subject);
}

namespace {

// The pinned namespace of the jail this process is attached to, looked up once: a helper child
// names an interface per dumped row, each through a stack of its own, and reading the jail table
// for every one of them cost more than the rest of its run. A jail keeps its namespace for life.
struct AttachedNamespace {
  std::mutex mutex;
  std::filesystem::path root;
  int jid = 0;
  std::optional<std::string> ns;
};

std::string attached_namespace(const std::filesystem::path& root, int jid) {
  static AttachedNamespace cache;
  const std::lock_guard hold(cache.mutex);
  if (cache.ns && cache.root == root && cache.jid == jid) return *cache.ns;
  std::string ns;
  std::optional<std::pair<std::string, Json>> jail;
  try {
    jail = find_jail_by_jid(root, jid);
  } catch (const std::exception&) {
    // A record that does not parse names no namespace.
  }
  if (jail && jail->second.contains("net_pin") && jail->second["net_pin"].is_string())
    ns = jail->second["net_pin"].get<std::string>();
  cache.root = root;
  cache.jid = jid;
  cache.ns = ns;
  return ns;
}

}  // namespace

tl::expected<RouteStack, std::error_code> RouteStack::current() {
  const auto root = hostsim_root();
  if (!root) return tl::unexpected(std::error_code(EAFNOSUPPORT, std::generic_category()));
  std::string key = "host";
  std::string ns;
  if (const auto jid = attached_jail()) {
    key = std::to_string(*jid);
    ns = attached_namespace(*root, *jid);
  }
  std::error_code ec;
  const bool real = std::filesystem::exists(*root / "netns", ec);
  return RouteStack(*root, std::move(key), std::move(ns), real);
}

namespace {

// Which version of net.json was read: a rename over it brings a new inode, a change in place a
// new size or modification time.
struct NetFileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t sec = 0;
  long nsec = 0;
  friend bool operator==(const NetFileVersion&, const NetFileVersion&) = default;
};

std::optional<NetFileVersion> net_file_version(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat((root / "net.json").c_str(), &st) != 0) return std::nullopt;
  return NetFileVersion{st.st_dev, st.st_ino, st.st_size,
                        static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

// Neighbour changes made through this process's routing sockets and not yet written to net.json:
// by root, by stack, by address the entry or none (withdrawn).
using UnwrittenNeighbours =
    std::map<std::filesystem::path,
             std::map<std::string, std::map<std::string, std::optional<Json>>>>;

// The stacks of the simulated network this process read or wrote since net.json last changed
// (each changes it), shared by every stack of the process, with the changes not yet written
// applied.
struct NetFileCache {
  std::mutex mutex;
  std::filesystem::path root;
  std::optional<NetFileVersion> version;
  std::shared_ptr<Json> net;
  std::set<std::string> loaded;
  UnwrittenNeighbours unwritten;
  // Counts the documents read: the interfaces' kernel indexes are known for one of them.
  std::atomic<std::uint64_t> generation{0};
};

// The kernel's index of each interface name of a stack, for the document last read: a dump names
// the interface of every row and each entry's messages look its interface up, and asking the
// kernel each time cost more than the rest of the work. A stand-in that makes, renames or moves
// an interface writes net.json, which is then read again.
struct IndexMemo {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::map<std::pair<std::string, std::string>, unsigned> by_name;  // by stack and name
};

IndexMemo& index_memo() {
  static IndexMemo memo;
  return memo;
}

NetFileCache& net_file_cache() {
  static NetFileCache cache;
  return cache;
}

// Applies one root's changes to a document: a stack that is gone (its jail was removed) takes
// none, and an entry whose interface is gone is withdrawn, as the interface's removal does.
void apply_unwritten(Json& net, const UnwrittenNeighbours& unwritten,
                     const std::filesystem::path& root) {
  const auto changes = unwritten.find(root);
  if (changes == unwritten.end()) return;
  const auto stacks = net.find("stacks");
  if (stacks == net.end() || !stacks->is_object()) return;
  for (const auto& [key, entries] : changes->second) {
    const auto stack = stacks->find(key);
    if (stack == stacks->end() || !stack->is_object()) continue;
    Json& table = (*stack)["neighbours"];
    if (!table.is_object()) table = Json::object();
    const Json* ifaces = stack->contains("ifaces") ? &(*stack)["ifaces"] : nullptr;
    for (const auto& [ip, entry] : entries) {
      const bool on_link = entry && ifaces != nullptr && ifaces->is_object() &&
                           ifaces->contains(entry->value("iface", ""));
      if (on_link) {
        table[ip] = *entry;
      } else {
        table.erase(ip);
      }
    }
  }
}

// The cached stack `key`, read again when the network changed; under the cache's lock. Read
// without the root's lock (every writer takes that lock before this one): again while a change
// is being made or when one landed during the read, so that the stack is one version.
void refresh(NetFileCache& cache, const std::filesystem::path& root, const std::string& key) {
  for (;;) {
    const auto version = net_file_version(root);
    if (!version || cache.version != version || cache.root != root || !cache.net) {
      cache.root = root;
      cache.version = version;
      cache.net = std::make_shared<Json>(Json{{"stacks", Json::object()}});
      cache.loaded.clear();
      ++cache.generation;
    }
    if (cache.loaded.contains(key)) return;
    if (change_in_progress(root)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    auto stack = read_net_stack(root, key);
    if (change_in_progress(root) || net_file_version(root) != version) continue;
    if (cache.net.use_count() > 1) cache.net = std::make_shared<Json>(*cache.net);
    if (stack) (*cache.net)["stacks"][key] = std::move(*stack);
    cache.loaded.insert(key);
    apply_unwritten(*cache.net, cache.unwritten, root);
    return;
  }
}

}  // namespace

std::shared_ptr<const Json> RouteStack::read_net() const {
  auto& cache = net_file_cache();
  const std::lock_guard hold(cache.mutex);
  refresh(cache, root_, key_);
  return cache.net;
}

void RouteStack::write_back() const {
  auto& cache = net_file_cache();
  {
    const std::lock_guard hold(cache.mutex);
    if (cache.unwritten.empty()) return;
  }
  // The root lock first, as every writer takes it; the file is read again under it, so changes
  // another stand-in made meanwhile are kept.
  for (;;) {
    std::filesystem::path root;
    {
      const std::lock_guard hold(cache.mutex);
      if (cache.unwritten.empty()) return;
      root = cache.unwritten.begin()->first;
    }
    RootLock lock(root);
    const std::lock_guard hold(cache.mutex);
    const auto changes = cache.unwritten.find(root);
    if (changes == cache.unwritten.end()) continue;
    Json net{{"stacks", Json::object()}};
    for (const auto& [key, entries] : changes->second) {
      if (auto stack = read_net_stack(root, key)) net["stacks"][key] = std::move(*stack);
    }
    apply_unwritten(net, cache.unwritten, root);
    std::map<std::string, Json> tables;
    for (const auto& [key, stack] : net["stacks"].items()) tables[key] = stack["neighbours"];
    write_net_neighbours(root, tables);
    cache.unwritten.erase(changes);
    // What was read under the lock is the new version of these stacks.
    cache.root = root;
    cache.version = net_file_version(root);
    cache.loaded.clear();
    for (const auto& [key, stack] : net["stacks"].items()) cache.loaded.insert(key);
    cache.net = std::make_shared<Json>(std::move(net));
    ++cache.generation;
  }
}

namespace {

// The stack `key` of a net.json document, or null.
const Json* stack_in(const Json& net, const std::string& key) {
  const auto stacks = net.find("stacks");
  if (stacks == net.end() || !stacks->is_object()) return nullptr;
  const auto stack = stacks->find(key);
  return stack == stacks->end() ? nullptr : &*stack;
}

}  // namespace

Json RouteStack::load() const {
  const auto net = read_net();
  const Json* stack = stack_in(*net, key_);
  return stack ? *stack : Json{{"ifaces", Json::object()}};
}

unsigned RouteStack::index_of(const std::string& name, const Json& iface) const {
  if (real_) {
    auto& memo = index_memo();
    const std::uint64_t generation = net_file_cache().generation.load();
    const std::lock_guard hold(memo.mutex);
    if (memo.generation != generation) {
      memo.by_name.clear();
      memo.generation = generation;
    }
    const auto known = memo.by_name.find({key_, name});
    if (known != memo.by_name.end()) return known->second;
    if (const unsigned index = ::if_nametoindex(linux_link(name).c_str()); index != 0) {
      memo.by_name.emplace(std::pair{key_, name}, index);
      return index;
    }
  }
  return iface.value("index", 0u);
}

std::optional<std::string> RouteStack::name_of(unsigned index) const {
  const auto net = read_net();
  const Json* stack = stack_in(*net, key_);
  if (stack == nullptr || !stack->is_object()) return std::nullopt;
  const auto ifaces = stack->find("ifaces");
  if (ifaces == stack->end() || !ifaces->is_object()) return std::nullopt;
  for (const auto& [name, iface] : ifaces->items()) {
    if (index_of(name, iface) == index) return name;
  }
  return std::nullopt;
}

std::vector<std::vector<std::uint8_t>> RouteStack::answer(std::span<const std::uint8_t> msg) {
  auto out = answer_kept(msg);
  write_back();
  return out;
}

namespace {

const Json& ifaces_of(const Json& stack) {
  static const Json empty = Json::object();
  return stack.contains("ifaces") && stack["ifaces"].is_object() ? stack["ifaces"] : empty;
}

}  // namespace

RouteStack::Answer RouteStack::answer_get(std::vector<std::uint8_t>& reply, const Json& stack,
                                          std::uint32_t dst, std::size_t msg_size) const {
  for (const auto& [name, iface] : ifaces_of(stack).items()) {
    for (const auto& a : iface.value("inet", Json::array())) {
      const auto own = emu_ipv4_of(a.value("addr", ""));
      const int len = a.value("len", 32);
      if (!own || (*own & emu_mask_of(len)) != (dst & emu_mask_of(len))) continue;
      rt::store<std::int32_t>(reply, rt::kOffAddrs, rt::kRtaDst | rt::kRtaGateway);
      rt::store<std::int32_t>(reply, rt::kOffFlags, static_cast<std::int32_t>(kRtfUp) | kRtfDone);
      put_sdl(reply, rt::kHeaderSize + rt::kSockaddrInSize, index_of(name, iface), type_of(iface),
              std::nullopt);
      return {0, rt::kHeaderSize + rt::kSockaddrInSize + rt::padded(rt::kSockaddrDlSize)};
    }
  }
  if (stack.contains("default") && stack["default"].is_string()) {
    const auto gw = emu_ipv4_of(stack["default"].get<std::string>());
    rt::store<std::int32_t>(reply, rt::kOffAddrs, rt::kRtaDst | rt::kRtaGateway);
    rt::store<std::int32_t>(reply, rt::kOffFlags,
                            static_cast<std::int32_t>(kRtfUp) | rt::kRtfGateway | kRtfDone);
    put_sin(reply, rt::kHeaderSize + rt::kSockaddrInSize, gw.value_or(0));
    return {0, rt::kHeaderSize + 2 * rt::kSockaddrInSize};
  }
  return {ESRCH, msg_size};
}

tl::expected<std::optional<Json>, int> RouteStack::change_neighbour(
    std::span<const std::uint8_t> msg, const Json& stack, std::uint32_t dst,
    const std::optional<Json>& fault) const {
  const std::uint8_t type = msg[rt::kOffType];
  const Json& ifaces = ifaces_of(stack);
  const std::string ip = emu_ipv4_text(dst);
  for (const auto& [name, iface] : ifaces.items()) {
    for (const auto& a : iface.value("inet", Json::array())) {
      if (a.value("addr", "") == ip) return tl::unexpected(type == rt::kDelete ? EPERM : EEXIST);
    }
  }
  const auto neighbours = stack.find("neighbours");
  const Json* existing =
      neighbours != stack.end() && neighbours->is_object() && neighbours->contains(ip)
          ? &(*neighbours)[ip]
          : nullptr;
  const std::size_t gw = rt::kHeaderSize + rt::kSockaddrInSize;
  const unsigned index = rt::load<std::uint16_t>(msg, gw + rt::kDlOffIndex);
  if (type == rt::kAdd) {
    std::optional<std::string> on;
    for (const auto& [name, iface] : ifaces.items()) {
      if (index_of(name, iface) == index) on = name;
    }
    if (index == 0 || !on || msg[gw + 1] != rt::kAfLink) return tl::unexpected(EINVAL);
    const std::string mac = mac_text(msg.subspan(gw + rt::kDlOffData, 6));
    if (real_) {
      try {
        rtnl::with_socket(ns_, [&](rtnl::Socket& s) { s.set_neighbour(linux_link(*on), ip, mac); });
      } catch (const std::system_error& e) {
        return tl::unexpected(e.code().value());
      }
    }
    Json entry{{"mac", mac}, {"iface", *on}};
    if (fault && fault->contains("expire")) entry["expire"] = fault->value("expire", 0);
    return std::optional<Json>(std::move(entry));
  }
  if (type != rt::kDelete) return tl::unexpected(EOPNOTSUPP);
  if (existing == nullptr) return tl::unexpected(ENOENT);
  if (real_) {
    try {
      const std::string on = linux_link(existing->value("iface", ""));
      rtnl::with_socket(ns_, [&](rtnl::Socket& s) { s.del_neighbour(on, ip); });
    } catch (const std::system_error&) {
      // The kernel forgot it already (its link went); the entry goes all the same.
    }
  }
  return std::optional<Json>();
}

std::vector<std::vector<std::uint8_t>> RouteStack::answer_kept(std::span<const std::uint8_t> msg) {
  std::vector<std::uint8_t> reply(rt::kMessageBuffer, 0);
  std::copy(msg.begin(), msg.end(), reply.begin());
  rt::store<std::int32_t>(reply, rt::kOffPid, static_cast<std::int32_t>(::getpid()));
  const std::uint8_t type = msg.size() > rt::kOffType ? msg[rt::kOffType] : 0;
  std::vector<std::vector<std::uint8_t>> out;
  auto finish = [&](int code, std::size_t length) {
    rt::store<std::int32_t>(reply, rt::kOffErrno, code);
    reply.resize(length);
    rt::store<std::uint16_t>(reply, rt::kOffMsglen, static_cast<std::uint16_t>(length));
    out.push_back(std::move(reply));
    return out;
  };
  if (msg.size() < rt::kGetLength)
    return finish(EINVAL, msg.size() < rt::kHeaderSize ? rt::kHeaderSize : msg.size());
  const std::uint32_t dst = dst_of(msg);
  const char* label = type == rt::kGet ? "RTM_GET" : type == rt::kAdd ? "RTM_ADD" : "RTM_DELETE";
  const auto fault = take_route_fault(root_, fmt::format("{} {}", label, emu_ipv4_text(dst)));
  if (fault) {
    if (const int delay = fault->value("delay_ms", 0); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    // Routing changes of the stack that reach every routing socket: a message of another type.
    for (int i = 0; i < fault->value("foreign", 0); ++i) {
      std::vector<std::uint8_t> other(rt::kHeaderSize, 0);
      rt::store<std::uint16_t>(other, rt::kOffMsglen, rt::kHeaderSize);
      other[rt::kOffVersion] = rt::kVersion;
      other[rt::kOffType] = 0xe;  // RTM_NEWADDR
      out.push_back(std::move(other));
    }
    if (const int code = fault->value("rtm_errno", 0); code != 0) return finish(code, msg.size());
  }

  auto& cache = net_file_cache();
  const std::lock_guard hold(cache.mutex);
  refresh(cache, root_, key_);
  const Json none{{"ifaces", Json::object()}};
  const Json* found = stack_in(*cache.net, key_);
  const Json& stack = found != nullptr && found->is_object() ? *found : none;
  if (type == rt::kGet) {
    const Answer got = answer_get(reply, stack, dst, msg.size());
    return finish(got.code, got.length);
  }
  if (msg.size() < rt::kWithGatewayLength) return finish(EINVAL, msg.size());
  auto change = change_neighbour(msg, stack, dst, fault);
  if (!change) return finish(change.error(), msg.size());
  std::optional<Json> entry = std::move(*change);
  const std::string ip = emu_ipv4_text(dst);
  // Kept for the socket's close rather than written now: a helper child installs a jail's
  // entries one message each, and writing the whole simulated network for every one of them
  // made a thousand entries cost as much as the rest of the pass. This process sees them at
  // once.
  if (cache.net.use_count() > 1) cache.net = std::make_shared<Json>(*cache.net);
  Json& table = (*cache.net)["stacks"][key_]["neighbours"];
  if (!table.is_object()) table = Json::object();
  if (entry) {
    table[ip] = *entry;
  } else {
    table.erase(ip);
  }
  cache.unwritten[root_][key_][ip] = std::move(entry);
  return finish(0, msg.size());
}

std::vector<std::uint8_t> RouteStack::dump_records(const Json& stack) const {
  std::vector<std::uint8_t> out;
  constexpr std::size_t kRecord = rt::kHeaderSize + rt::kSockaddrInSize + 56;
  auto record = [&](std::uint32_t addr, unsigned index, std::uint8_t type,
                    const std::optional<std::array<std::uint8_t, 6>>& mac, std::int32_t flags,
                    std::uint64_t expire) {
    std::vector<std::uint8_t> r(kRecord, 0);
    rt::store<std::uint16_t>(r, rt::kOffMsglen, kRecord);
    r[rt::kOffVersion] = rt::kVersion;
    r[rt::kOffType] = rt::kGet;
    rt::store<std::int32_t>(r, rt::kOffFlags, flags);
    rt::store<std::int32_t>(r, rt::kOffAddrs, rt::kRtaDst | rt::kRtaGateway);
    rt::store<std::uint64_t>(r, rt::kOffExpire, expire);
    put_sin(r, rt::kHeaderSize, addr);
    put_sdl(r, rt::kHeaderSize + rt::kSockaddrInSize, index, type, mac);
    out.insert(out.end(), r.begin(), r.end());
  };
  constexpr std::int32_t kStatic =
      static_cast<std::int32_t>(kRtfUp) | rt::kRtfHost | rt::kRtfLlinfo | rt::kRtfStatic;
  const Json ifaces = stack.value("ifaces", Json::object());
  // An interface's own addresses come first, pinned, as the kernel lists them.
  for (const auto& [name, iface] : ifaces.items()) {
    if (type_of(iface) == rt::kIftLoop) continue;
    for (const auto& a : iface.value("inet", Json::array())) {
      if (const auto own = emu_ipv4_of(a.value("addr", ""))) {
        record(*own, index_of(name, iface), type_of(iface), mac_bytes(iface.value("mac", "")),
               kStatic | rt::kRtfPinned, 0);
      }
    }
  }
  const Json neighbours = stack.value("neighbours", Json::object());
  for (const auto& [ip, entry] : neighbours.items()) {
    const auto addr = emu_ipv4_of(ip);
    if (!addr) continue;
    const std::string on = entry.value("iface", "");
    const Json iface = ifaces.value(on, Json::object());
    const auto mac = entry.contains("mac") && entry["mac"].is_string()
                         ? mac_bytes(entry["mac"].get<std::string>())
                         : std::nullopt;
    record(*addr, index_of(on, iface), type_of(iface), mac, kStatic,
           entry.value("expire", std::uint64_t{0}));
  }
  return out;
}

int RouteStack::sysctl(std::span<const int> mib, void* old, std::size_t* oldlen) {
  if (!std::equal(mib.begin(), mib.end(), rt::kLlinfoMib.begin(), rt::kLlinfoMib.end())) {
    return ENOENT;
  }
  const auto records = dump_records(load());
  if (old == nullptr) {
    *oldlen = records.size();
    return 0;
  }
  if (const auto fault = take_route_fault(root_, "llinfo");
      fault && fault->value("enomem", false)) {
    return ENOMEM;
  }
  if (*oldlen < records.size()) return ENOMEM;
  std::memcpy(old, records.data(), records.size());
  *oldlen = records.size();
  return 0;
}

EmulatedRouteChannel::~EmulatedRouteChannel() {
  try {
    stack_.write_back();
  } catch (const std::exception&) {
    // Kept for the next write-back; the kernel's table has the entries already.
  }
}

tl::expected<std::size_t, std::error_code> EmulatedRouteChannel::write(
    std::span<const std::uint8_t> msg) {
  for (auto& m : stack_.answer_kept(msg)) pending_.push_back(std::move(m));
  return msg.size();
}

tl::expected<std::size_t, std::error_code> EmulatedRouteChannel::read(
    std::span<std::uint8_t> buffer) {
  // A kernel socket would block here; nothing more will come, so the read ends the exchange.
  if (pending_.empty()) return tl::unexpected(std::error_code(EAGAIN, std::generic_category()));
  auto msg = std::move(pending_.front());
  pending_.pop_front();
  const std::size_t n = std::min(msg.size(), buffer.size());
  std::memcpy(buffer.data(), msg.data(), n);
  return n;
}

}  // namespace vorn::platform::sim
