/*
 * Answers ifconfig, route and arp command lines from a JSON model of network stacks, one for the
 * host and one a jail, keyed by the jail's jid as text. The model starts either from a whole
 * document, held in state_, or from a NetSource whose records are read when first asked for; read_
 * and units_read_ then keep what was read, and changes() gives the difference. The command methods
 * resolve a stack key, look the interface up with find() and change its record in place. With a
 * NetKernel the same changes are made to Linux links, and stored records are matched against those
 * links as they are read. An index of units, kept in step by index_unit(), finds the free numbers
 * and the other end of an epair.
 */
#include "vorn-platform/sim/net.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <system_error>

namespace vorn::platform::sim {

namespace {

// The bits have FreeBSD's values, since they are printed in hex by render_freebsd_flags(), whose
// table must agree with them.
constexpr std::uint32_t kUp = 0x1, kBroadcast = 0x2, kLoopback = 0x8, kRunning = 0x40,
                        kPromisc = 0x100, kSimplex = 0x800, kMulticast = 0x8000;

// The three fields are exit status, standard output and standard error. Status 0 is done, 1 a
// refusal as the tool words it, 2 a command line the model does not take. A refusal can still
// carry output, as create_bridge() needs.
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
// Length 0 is a case of its own because shifting a 32-bit value by 32 is undefined. The length
// must be 0 to 32; 24 gives 0xffffff00.
std::uint32_t mask_of(int len) { return len == 0 ? 0 : ~std::uint32_t{0} << (32 - len); }

// Takes decimal digits alone, so a sign or a space is refused. Ten digits at most keep std::stoull
// from overflowing, and the comparison with max does the rest: "4294967296" has ten digits but is
// over 0xffffffff.
std::optional<std::uint32_t> parse_number(const std::string& text, std::uint32_t max) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto v = std::stoull(text);
  if (v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Wants two digits to a byte: of the 17 characters, those at index 2, 5, 8, 11 and 14 are colons
// and the others hex digits. A short form such as "2:0:0:0:0:1" is refused.
bool valid_mac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2 ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i])))
      return false;
  }
  return true;
}

// The cast matters: std::tolower is undefined for a negative char.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// FreeBSD's lo0 is Linux's lo; every other name is the same on both.
std::string linux_name(const std::string& name) { return name == "lo0" ? "lo" : name; }

// Only interfaces of these families are links in the kernel; enc0 and refused vxlans are not.
bool in_kernel(const Json& iface) {
  // A record without "kernel" counts as a link; create_vxlan() writes false there when the kernel
  // would not make the device.
  const std::string family = iface.value("family", "");
  return family != "enc" && iface.value("kernel", true);
}

// Interfaces in the order of their index, as FreeBSD lists them: a stack's own (lo0, enc0, the
// machine's links) first.
std::vector<std::string> ordered(const Json& ifaces) {
  // The sort key is (not local, index, name), and false sorts before true. The flag has to come
  // first because the two kinds are numbered by separate counters: a local interface with index 2
  // still stands before a made one with index 1.
  std::vector<std::pair<std::pair<bool, long>, std::string>> byindex;
  for (const auto& [name, iface] : ifaces.items())
    byindex.emplace_back(std::pair{!iface.value("local", false), iface.value("index", 0L)}, name);
  std::sort(byindex.begin(), byindex.end());
  std::vector<std::string> out;
  for (auto& [index, name] : byindex) out.push_back(std::move(name));
  return out;
}

}  // namespace

// Turns a group name into a number for the kernel, the same in each run because it depends on the
// name alone. The last step maps the hash to 1 to 0x7ffffffe, so the result is never 0, Linux's
// default group, and fits a signed 32-bit value. Two names can share a number.
std::uint32_t link_group_number(std::string_view name) {
  std::uint32_t hash = 2166136261U;  // FNV-1a
  for (const char c : name) {
    // Through unsigned char, so that bytes above 0x7f hash alike whether char is signed or not.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  return 1 + hash % 0x7ffffffeU;
}

// Derives the flags from the family and the record, with `member` told by the caller. A bridge
// that is up gives 0x1 + 0x2 + 0x40 + 0x800 + 0x8000 = 0x8843, and an up epair end in a bridge
// 0x8943. A vxlan that was refused is UP without RUNNING, 0x8803.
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

// Prints the bits in hex without a prefix, then the names in rising order of their bits: 0x8843
// becomes "8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>" and 0 becomes "0<>". A bit that is not in
// the table shows in the number alone.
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

// Starts from a whole document and the list of jails; source_ stays unset, so the lookups below
// work on state_ alone.
NetModel::NetModel(Json state, std::vector<NetJail> jails)
    : state_(std::move(state)), jails_(std::move(jails)) {
  // Noted before a null state is replaced by an object, after which the two could not be told
  // apart.
  fresh_ = state_.is_null();
  if (!state_.is_object()) state_ = Json::object();
  if (!state_.contains("stacks")) state_["stacks"] = Json::object();
  for (std::size_t i = 0; i < jails_.size(); ++i) {
    // emplace keeps the first of two jails with one name. The maps hold positions in jails_, which
    // jail_of() compares.
    jail_by_name_.emplace(jails_[i].name, i);
    jail_by_jid_.emplace(std::to_string(jails_[i].jid), i);
  }
  // A jail that is gone takes its stack with it (its interfaces went back with its deletion).
  std::vector<std::string> gone;
  // The keys are gathered first because drop_stack() erases from the object this loop walks.
  for (const auto& [key, value] : state_["stacks"].items()) {
    if (key != "host" && !jail_by_jid_.contains(key)) gone.push_back(key);
  }
  for (const auto& key : gone) drop_stack(key);
  // Makes the index now if the document came without one; an index already there stays as it is.
  units();
}

// Starts from a source of records. Nothing but the metadata is read here; stacks, interfaces and
// units follow when has_stack(), find() and unit_holders() first need them.
NetModel::NetModel(NetSource& source, NetKernel* kernel) : source_(&source), kernel_(kernel) {
  Json meta = source.meta();
  fresh_ = meta.is_null();
  state_ = meta.is_object() ? std::move(meta) : Json::object();
  state_.erase("stacks");
  // The index is the source's own records.
  state_.erase("units");
  // Copied after "stacks" and "units" are taken out and before the empty "stacks" is put in, so
  // that changes() compares the same fields and sees no difference in a run that changed none.
  read_["meta"] = state_;
  read_["stacks"] = Json::object();
  state_["stacks"] = Json::object();
}

namespace {

// A null "default" stands for no default route; route() tests for it.
Json new_stack_record() {
  return Json{{"ifaces", Json::object()}, {"neighbours", Json::object()}, {"default", nullptr}};
}

}  // namespace

// Tells whether the stack exists and, over a source, brings its own record into state_ on the
// first call. Its interfaces are not read here but one at a time by find(). A stack that was
// dropped in this run is not read again, though the source still has it.
bool NetModel::has_stack(const std::string& key) {
  if (state_["stacks"].contains(key)) return true;
  if (!source_ || dropped_.contains(key) || read_["stacks"].contains(key)) return false;
  auto own = source_->stack(key);
  if (!own) return false;
  // A stack whose jail is gone, or whose namespace went, goes with it.
  if (key != "host" && (!jail_with_jid(key) || (kernel_ && kernel_links(key) == nullptr))) {
    // drop_stack() also takes the interfaces of the vanished stack out of the unit index, so that
    // their units are free again.
    drop_stack(key);
    return false;
  }
  // "rest" is the stack's record as stored, kept for changes() to compare with; "ifaces" fills up
  // as find() reads.
  read_["stacks"][key] = Json{{"rest", *own}, {"ifaces", Json::object()}};
  Json s = new_stack_record();
  if (own->contains("neighbours") && (*own)["neighbours"].is_object())
    s["neighbours"] = (*own)["neighbours"];
  if (own->contains("default")) s["default"] = (*own)["default"];
  state_["stacks"][key] = std::move(s);
  return true;
}

// Returns the stack, making it if there is none, so callers that must not create one ask
// has_stack() first. The reference points into state_ and is dead once drop_stack() runs for the
// key.
Json& NetModel::stack(const std::string& key) {
  if (has_stack(key)) return state_["stacks"][key];
  if (source_) {
    // Nothing of it is stored: the run holds all of it.
    read_["stacks"][key] = Json{{"rest", nullptr}, {"ifaces", Json::object()}};
    // Marks the stack as completely held, so that find() and all_ifaces() do not ask the source
    // about it.
    whole_.insert(key);
  }
  Json& s = state_["stacks"][key] = new_stack_record();
  // A jail's stack begins with its loopback up and addressed. The host's interfaces come from
  // seed() instead. This lo0 is local and so needs no entry in the unit index.
  if (key != "host") {
    Json lo = new_iface("lo", 0, true);
    lo["up"] = true;
    lo["mtu"] = 16384;
    lo["inet"] = Json::array({Json{{"addr", "127.0.0.1"}, {"len", 8}}});
    s["ifaces"]["lo0"] = lo;
  }
  return s;
}

namespace {
// Declared ahead of its body, which stands further down, because find() needs it.
void drop_neighbours_on(Json& stack, const std::string& name);
}  // namespace

// Returns the record, or null when there is no such interface. It looks in state_ first, then,
// unless the run has already settled the name, in the source, then among the host's kernel links
// when adopting. The pointer leads into state_, so a change through it changes the model, and it
// must not be used after the interface is erased.
Json* NetModel::find(const std::string& key, const std::string& name) {
  if (!has_stack(key)) return nullptr;
  Json& ifaces = state_["stacks"][key]["ifaces"];
  if (const auto it = ifaces.find(name); it != ifaces.end()) return &*it;
  if (!source_ || whole_.contains(key)) return nullptr;
  Json& seen = read_["stacks"][key]["ifaces"];
  // Read before: missing then, or removed by this run since.
  if (seen.contains(name)) return nullptr;
  auto record = source_->iface(key, name);
  // The record is kept as it was stored, before reconcile() alters it, so changes() notices what
  // the kernel corrected. A null marks a name looked for and not found, which is then not asked
  // for again.
  seen[name] = record ? *record : Json(nullptr);
  if (!record) return key == "host" && adopting_ ? adopt_host_link(name) : nullptr;
  // A record that is no link, such as enc0 or a refused vxlan, skips the comparison, as the kernel
  // would say it does not exist.
  if (kernel_ && in_kernel(*record) && !reconcile(key, name, *record)) {
    // The kernel no longer has it (the other end of an epair destroyed elsewhere took it): it
    // goes from the state, and with it the stack's link-layer entries on it, which the kernel
    // purged with it.
    index_unit(key, name, *record, false);
    drop_neighbours_on(state_["stacks"][key], name);
    return nullptr;
  }
  return &(ifaces[name] = std::move(*record));
}

// With a kernel a stored name is not proof enough, so the record is read and matched against the
// link. Without one the list of names will do and no record is read.
bool NetModel::has(const std::string& key, const std::string& name) {
  return kernel_ ? find(key, name) != nullptr : listed(key, name);
}

// Tells whether the model or the source holds the name, without reading the record or asking the
// kernel. A name that was read but is no longer in state_ was removed by this run and does not
// count.
bool NetModel::listed(const std::string& key, const std::string& name) {
  if (!has_stack(key)) return false;
  if (state_["stacks"][key]["ifaces"].contains(name)) return true;
  if (!source_ || whole_.contains(key) || read_["stacks"][key]["ifaces"].contains(name))
    return false;
  // The stored names are fetched once for a stack. The set can stay as it was: added interfaces
  // are found in state_ above, and removed ones were read first by find(), which the check on
  // read_ catches.
  auto listed = listed_.find(key);
  if (listed == listed_.end()) {
    const auto names = source_->iface_names(key);
    listed = listed_.emplace(key, std::set<std::string>(names.begin(), names.end())).first;
  }
  return listed->second.contains(name);
}

// Returns the interfaces of the stack with none left unread, which a loop over them needs; going
// through state_ directly would miss those not read yet. It makes the stack if there is none.
Json& NetModel::all_ifaces(const std::string& key) {
  if (key == "host" && kernel_ && !links_.contains(key)) {
    // A run that reads every interface reads every link: one dump serves them all (and takes
    // the namespace's own links the stack does not hold yet).
    auto links = kernel_->links("");
    if (adopting_) {
      // Cleared before seeding, because seed() inserts through find(), which would otherwise adopt
      // the same link by itself.
      adopting_ = false;
      seed(links);
    }
    // The links are moved from here, so seed() must have read them before.
    std::map<std::string, SeedIface> by_name;
    for (auto& link : links) by_name.emplace(link.name, std::move(link));
    links_.emplace(key, std::move(by_name));
  }
  Json& s = stack(key);
  if (source_ && !whole_.contains(key)) {
    // The result is not needed: find() places the record in state_, or leaves it out if its link
    // is gone.
    for (const auto& name : source_->iface_names(key)) find(key, name);
    whole_.insert(key);
  }
  return s["ifaces"];
}

// Removes the record and its entry in the unit index, the index first because it needs the family
// and unit from the record. Going through find() also leaves the stored record in read_, from
// which changes() learns of the removal. Bridge membership and link-layer entries are left to the
// caller.
void NetModel::erase_iface(const std::string& key, const std::string& name) {
  Json* iface = find(key, name);
  if (iface == nullptr) return;
  index_unit(key, name, *iface, false);
  state_["stacks"][key]["ifaces"].erase(name);
}

// Forgets a stack with its interfaces and frees their units. It leaves kernel links alone.
void NetModel::drop_stack(const std::string& key) {
  if (source_) {
    // The units its interfaces hold: those the run holds, and those it has not read (a record
    // the run read and no longer holds was taken out of the index when it went).
    const Json none = Json::object();
    const Json& held = state_["stacks"].contains(key) ? state_["stacks"][key]["ifaces"] : none;
    for (const auto& [name, iface] : held.items()) index_unit(key, name, iface, false);
    const Json& seen = read_["stacks"].contains(key) ? read_["stacks"][key]["ifaces"] : none;
    if (!whole_.contains(key)) {
      for (const auto& name : source_->iface_names(key)) {
        // Those held were dealt with in the loop above, and those seen but not held left the index
        // when they went, so neither is read a second time.
        if (held.contains(name) || seen.contains(name)) continue;
        if (const auto record = source_->iface(key, name)) index_unit(key, name, *record, false);
      }
    }
  } else {
    // The document needs no records for this: holders name their stack, so the lists are filtered
    // by key. One epair end in the host and one in the dropped jail leaves the host's holder.
    Json& index = units();
    for (auto& [family, by_unit] : index.items()) {
      for (auto& [unit, holders] : by_unit.items()) {
        Json kept = Json::array();
        for (const auto& holder : holders)
          if (holder[0] != key) kept.push_back(holder);
        holders = std::move(kept);
      }
    }
    // Emptied units go in a pass of their own, with an iterator that survives the erasing.
    for (auto& [family, by_unit] : index.items()) {
      for (auto it = by_unit.begin(); it != by_unit.end();)
        it = it->empty() ? by_unit.erase(it) : ++it;
    }
  }
  state_["stacks"].erase(key);
  if (source_) {
    read_["stacks"].erase(key);
    whole_.erase(key);
    listed_.erase(key);
    links_.erase(key);
    // Keeps has_stack() from reading the stored stack back and tells changes() to report it. The
    // caches were cleared above so that a new stack with this key starts from nothing.
    dropped_.insert(key);
  }
}

std::vector<std::string> NetModel::stack_keys() {
  if (source_) return source_->stack_keys();
  std::vector<std::string> keys;
  for (const auto& [key, s] : state_["stacks"].items()) keys.push_back(key);
  return keys;
}

// The document's index, as family, then unit, then a list of [stack key, interface name]. For an
// epair split between host and jail 3, "epair" / "0" holds [["host","epair0a"],["3","epair0b"]].
// Over a source units_ plays this part instead.
Json& NetModel::units() {
  if (state_.contains("units") && state_["units"].is_object()) return state_["units"];
  // A document from before the index: made once from every stack.
  state_["units"] = Json::object();
  for (const auto& key : stack_keys()) {
    if (!has_stack(key)) continue;
    for (const auto& [name, iface] : all_ifaces(key).items()) index_unit(key, name, iface, true);
  }
  return state_["units"];
}

// Returns the list of holders for a change in place, making an empty one if the unit has none.
// Over a source the first call reads the stored list into units_ and keeps a copy in units_read_;
// changes() relies on the two having the same units.
Json& NetModel::unit_holders(const std::string& family, std::uint32_t unit) {
  const std::string number = std::to_string(unit);
  if (!source_) {
    Json& holders = units()[family][number];
    if (!holders.is_array()) holders = Json::array();
    return holders;
  }
  Json& by_unit = units_[family];
  if (const auto it = by_unit.find(number); it != by_unit.end()) return *it;
  auto stored = source_->unit(family, unit);
  units_read_[family][number] = stored ? *stored : Json(nullptr);
  return by_unit[number] = stored && stored->is_array() ? std::move(*stored) : Json::array();
}

// Adds or removes one holder of a unit. The record must still carry the family and unit it was
// indexed with.
void NetModel::index_unit(const std::string& key, const std::string& name, const Json& iface,
                          bool add) {
  // Local interfaces are not indexed, so the units they are given do not block those of made ones.
  if (iface.value("local", false)) return;
  const std::string family = iface.value("family", "");
  const std::uint32_t unit = iface.value("unit", 0u);
  Json& holders = unit_holders(family, unit);
  const Json holder = Json::array({key, name});
  if (add) {
    // Adding does not look for the same holder first; insert() removes the old entry before it
    // adds.
    holders.push_back(holder);
  } else if (const auto it = std::find(holders.begin(), holders.end(), holder);
             it != holders.end()) {
    holders.erase(it);
  }
  // Over a source an empty unit stays, so that the run does not read it again.
  if (source_ || !holders.empty()) return;
  // The document drops a unit with its last holder, and the family with its last unit.
  Json& by_unit = units()[family];
  by_unit.erase(std::to_string(unit));
  if (by_unit.empty()) units().erase(family);
}

// Lists the interfaces with this unit as pairs of stack key and name, copied out, so a caller may
// change the index while it walks them.
std::vector<std::pair<std::string, std::string>> NetModel::holding_unit(const std::string& family,
                                                                        std::uint32_t unit) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!source_) {
    // Looked up with find() rather than unit_holders(), which would leave an empty list behind in
    // the document.
    const Json& index = units();
    const auto by_unit = index.find(family);
    if (by_unit == index.end()) return out;
    const auto holders = by_unit->find(std::to_string(unit));
    if (holders == by_unit->end()) return out;
    for (const auto& holder : *holders)
      out.emplace_back(holder[0].get<std::string>(), holder[1].get<std::string>());
    return out;
  }
  for (const auto& holder : unit_holders(family, unit))
    out.emplace_back(holder[0].get<std::string>(), holder[1].get<std::string>());
  return out;
}

// Collects the numbers taken in a family, without reading interface records.
std::set<std::uint32_t> NetModel::units_in_use(const std::string& family) {
  std::set<std::uint32_t> used;
  // Over a source what is stored, then what the run changed (a unit it emptied is free); the
  // document's index holds no empty unit.
  if (source_) {
    for (const auto unit : source_->units_of(family)) used.insert(unit);
  }
  const Json& index = source_ ? units_ : units();
  if (const auto by_unit = index.find(family); by_unit != index.end()) {
    for (const auto& [unit, holders] : by_unit->items()) {
      const auto number = static_cast<std::uint32_t>(std::stoul(unit));
      // An emptied list overrides what is stored: with units 0 and 1 stored and 0 destroyed in
      // this run, the result is {1}, and 0 can be given out again.
      if (holders.empty()) {
        used.erase(number);
      } else {
        used.insert(number);
      }
    }
  }
  return used;
}

// Returns the links of a namespace by their Linux names, dumped once and then served from links_.
// Null means that a jail's namespace is gone; that answer is cached too. A failure for the host is
// passed on, since the host's namespace cannot have gone away.
const std::map<std::string, SeedIface>* NetModel::kernel_links(const std::string& key) {
  auto it = links_.find(key);
  if (it == links_.end()) {
    std::optional<std::map<std::string, SeedIface>> links;
    try {
      links.emplace();
      for (auto& link : kernel_->links(ns_of(key))) (*links)[link.name] = std::move(link);
    } catch (const std::system_error&) {
      // A jail's namespace that is no longer pinned took its links with it.
      if (key == "host") throw;
      links.reset();
    }
    it = links_.emplace(key, std::move(links)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Finds one link by its Linux name. A jail's links are dumped together, while the host's are asked
// for singly until all_ifaces() has made a dump, so a command on one interface does not list the
// whole machine. A missing link is remembered as well.
const SeedIface* NetModel::kernel_link(const std::string& key, const std::string& linux) {
  if (key != "host" || links_.contains(key)) {
    const auto* links = kernel_links(key);
    if (links == nullptr) return nullptr;
    const auto it = links->find(linux);
    return it == links->end() ? nullptr : &it->second;
  }
  auto it = host_links_.find(linux);
  if (it == host_links_.end()) it = host_links_.emplace(linux, kernel_->link("", linux)).first;
  return it->second ? &*it->second : nullptr;
}

// Brings a stored record in line with its link, in place, and returns false if the link is gone,
// in which case find() drops the record.
bool NetModel::reconcile(const std::string& key, const std::string& name, Json& iface) {
  // The kernel is the truth for what exists and how it is set; the state keeps the rest.
  const SeedIface* link = kernel_link(key, linux_name(name));
  if (link == nullptr) return false;
  // lo0 keeps FreeBSD's MTU: Linux's loopback has another.
  if (iface.value("family", "") != "lo") iface["mtu"] = link->mtu;
  if (!link->mac.empty()) iface["mac"] = link->mac;
  // A refused vxlan counts as up in FreeBSD's terms though its link is not, so the record's own
  // value stands.
  if (!iface.value("refused", false)) iface["up"] = link->up;
  // A member or bridge the kernel lost is no longer one; one that is not a link is asked for. A
  // bridge's members are asked for together, as the kernel's list of its ports.
  std::set<std::string> ports;
  // The kernel is asked for ports only if the record names members; an interface without them
  // costs no call.
  if (!iface.value("members", Json::array()).empty()) {
    const auto listed =
        key == "host" ? kernel_->ports("", linux_name(name)) : std::vector<std::string>{};
    ports.insert(listed.begin(), listed.end());
  }
  // Tried in order: the bridge's ports, the link by name, then the model itself. The last is for
  // members without a link, such as a vxlan the kernel refused.
  const auto exists = [&](const std::string& other) {
    return ports.contains(linux_name(other)) || kernel_link(key, linux_name(other)) != nullptr ||
           has(key, other);
  };
  Json kept = Json::array();
  for (const auto& m : iface.value("members", Json::array()))
    if (exists(m.get<std::string>())) kept.push_back(m);
  iface["members"] = kept;
  if (iface.contains("member_of") && !exists(iface["member_of"].get<std::string>()))
    iface.erase("member_of");
  return true;
}

// Finds a jail by name or jid.
std::optional<NetJail> NetModel::jail_of(const std::string& name_or_jid) const {
  if (!source_) {
    std::optional<std::size_t> first;
    if (const auto it = jail_by_name_.find(name_or_jid); it != jail_by_name_.end())
      first = it->second;
    // One jail's name can be another's jid. The one earlier in the list then wins: with jid 7
    // named "3" listed before jid 3, asking for "3" gives jid 7.
    if (const auto it = jail_by_jid_.find(name_or_jid); it != jail_by_jid_.end()) {
      first = first ? std::min(*first, it->second) : it->second;
    }
    if (!first) return std::nullopt;
    return jails_[*first];
  }
  const auto seen = jails_seen_.find(name_or_jid);
  if (seen != jails_seen_.end()) return seen->second;
  auto found = source_->jail(name_or_jid);
  // The stack's lookup by jid that follows needs no second one.
  if (found) jails_seen_.emplace("#" + std::to_string(found->jid), found);
  // A failed lookup is stored too, so a missing jail is asked for once.
  return jails_seen_[name_or_jid] = std::move(found);
}

// Finds a jail by jid alone, for a stack key, where a jail that merely has that number as its name
// must not match. The "#" keeps these answers apart from those of jail_of() in the same cache.
std::optional<NetJail> NetModel::jail_with_jid(const std::string& key) const {
  if (!source_) {
    const auto it = jail_by_jid_.find(key);
    if (it == jail_by_jid_.end()) return std::nullopt;
    return jails_[it->second];
  }
  const std::string by_jid = "#" + key;
  auto seen = jails_seen_.find(by_jid);
  if (seen == jails_seen_.end()) {
    std::optional<NetJail> found;
    // At most nine digits, so std::stoi cannot overflow an int; a key that is no number finds no
    // jail.
    if (!key.empty() && key.size() < 10 && key.find_first_not_of("0123456789") == std::string::npos)
      found = source_->jail_by_jid(std::stoi(key));
    seen = jails_seen_.emplace(by_jid, std::move(found)).first;
  }
  return seen->second;
}

// The key is the jid as text, so a jail named either way leads to the same stack. `dying` is set
// only when the jail is found; callers turn a dying jail away as if it were missing.
std::optional<std::string> NetModel::jail_key(const std::string& jail, bool& dying) const {
  const auto found = jail_of(jail);
  if (!found) return std::nullopt;
  dying = found->dying;
  return std::to_string(found->jid);
}

// The namespace for calls to kernel_. A jail's is its net_pin, found through the cached lookup by
// jid.
std::string NetModel::ns_of(const std::string& key) const {
  if (key == "host") return "";
  const auto jail = jail_with_jid(key);
  return jail ? jail->net_pin.value_or("") : "";
}

// Builds the record of a link the machine already has. It is local, so it is numbered apart,
// cannot be destroyed, renamed or moved, and survives drop_all(). The link's own MAC replaces the
// one new_iface() made up.
Json NetModel::seed_record(const SeedIface& seed) {
  Json iface = new_iface(seed.loopback ? "lo" : "phys", 0, true);
  iface["up"] = seed.up;
  iface["mtu"] = seed.mtu;
  iface["mac"] = seed.mac;
  for (const auto& [addr, len] : seed.inet)
    iface["inet"].push_back(Json{{"addr", addr}, {"len", len}});
  return iface;
}

// Gives the host stack its enc0 and the links in `host`. Names already listed are passed over, so
// seeding again keeps existing records and adds what is new.
void NetModel::seed(const std::vector<SeedIface>& host) {
  stack("host");
  // Every seed is a link of the kernel's or the machine's: a record so named is its own.
  if (!listed("host", "enc0")) {
    Json enc = new_iface("enc", 0, true);
    enc["mtu"] = 1536;
    insert("host", "enc0", enc);
  }
  for (const auto& seed : host) {
    const std::string name = seed.loopback ? "lo0" : seed.name;
    if (listed("host", name)) continue;
    insert("host", name, seed_record(seed));
  }
}

// Fills the host stack from the kernel, with enc0 as the sign that it was done before. On later
// runs it merely turns adopting on: find() then takes in a new link when it is named, and
// all_ifaces() the rest.
void NetModel::seed_from_kernel() {
  // The first seed takes every link of the kernel and makes enc0; later ones what a run names.
  if (find("host", "enc0") == nullptr) return seed(kernel_->links(""));
  adopting_ = true;
}

// Takes one kernel link into the host stack when a command names it.
Json* NetModel::adopt_host_link(const std::string& name) {
  const SeedIface* link = kernel_link("host", linux_name(name));
  // The seed names the loopback lo0 and every other link as the kernel does.
  if (link == nullptr || link->loopback != (name == "lo0")) return nullptr;
  Json iface = seed_record(*link);
  index_unit("host", name, iface, true);
  return &(state_["stacks"]["host"]["ifaces"][name] = std::move(iface));
}

// Clears what was made and leaves each stack with its local interfaces, which keep their
// addresses. Members, neighbours and default routes are reset.
void NetModel::drop_all() {
  for (const auto& key : stack_keys()) {
    if (!has_stack(key)) continue;
    // Names first: erase_iface() below changes the object this loop reads.
    std::vector<std::string> made;
    for (const auto& [name, iface] : all_ifaces(key).items()) {
      if (!iface.value("local", false)) made.push_back(name);
    }
    Json& s = state_["stacks"][key];
    for (const auto& name : made) {
      if (kernel_ && in_kernel(s["ifaces"][name])) {
        try {
          // For an epair with both ends held, the first call takes the second link along, so the
          // second call may fail and the loop must go on.
          kernel_->destroy(ns_of(key), linux_name(name));
        } catch (const std::system_error&) {
          // The other end of an epair destroyed already took it.
        }
      }
      erase_iface(key, name);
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
    // What remains may still name a bridge or members that were just erased.
    for (auto& [name, iface] : s["ifaces"].items()) {
      iface["members"] = Json::array();
      iface.erase("member_of");
    }
  }
}

// Compares what the run holds with what it read and returns the difference. With a whole document
// there is no source to update and the result is empty.
NetChanges NetModel::changes() const {
  NetChanges out;
  if (!source_) return out;
  Json meta = state_;
  meta.erase("stacks");
  if (meta != read_["meta"]) out.meta = meta;
  for (const auto& [family, by_unit] : units_.items()) {
    for (const auto& [unit, holders] : by_unit.items()) {
      const Json& was = units_read_.at(family).at(unit);
      const bool was_held = was.is_array() && !was.empty();
      // An emptied unit counts as a change only if something was stored for it. One that was taken
      // and freed within the run, or merely looked up, is passed over; one that was held is sent
      // without a value, to be removed.
      if (holders.empty() ? !was_held : holders == was) continue;
      out.units.push_back({family, static_cast<std::uint32_t>(std::stoul(unit)),
                           holders.empty() ? std::nullopt : std::optional<Json>(holders)});
    }
  }
  out.dropped_stacks.assign(dropped_.begin(), dropped_.end());
  const Json none = Json::object();
  for (const auto& [key, s] : state_["stacks"].items()) {
    const Json& was = read_["stacks"].contains(key) ? read_["stacks"][key] : none;
    Json own{{"neighbours", s["neighbours"]}, {"default", s["default"]}};
    // A record without an interface name is the stack's own. A stack new in this run has a null
    // "rest", which never equals `own`, so it is written.
    if (was.value("rest", Json()) != own) out.records.push_back({key, std::nullopt, own});
    const Json& read_ifaces = was.contains("ifaces") ? was["ifaces"] : none;
    for (const auto& [name, iface] : s["ifaces"].items()) {
      if (!read_ifaces.contains(name) || read_ifaces[name] != iface)
        out.records.push_back({key, name, iface});
    }
    // Interfaces that were read and are no longer held are removals, sent without a value. A null
    // was already missing when it was read, so there is nothing to remove.
    for (const auto& [name, iface] : read_ifaces.items()) {
      if (!iface.is_null() && !s["ifaces"].contains(name))
        out.records.push_back({key, name, std::nullopt});
    }
  }
  return out;
}

// A fixed prefix, two random bytes and the given last byte. Since new_iface() passes the low byte
// of the index, interfaces numbered one after another differ even if the random bytes agree.
std::string NetModel::fresh_mac(std::uint8_t last) {
  static std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> byte(0, 255);
  return fmt::format("58:9c:fc:{:02x}:{:02x}:{:02x}", byte(gen), byte(gen), last);
}

// Makes a record, down and without addresses, but does not put it anywhere; insert() does. Calling
// it uses up an index for good, even if the creation then fails, and the counter is part of the
// metadata that changes() compares.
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

// Puts a record in the stack, making the stack if needed and replacing a record of the same name.
// The old one must leave the unit index before the new one enters, or its unit would stay taken by
// an interface that no longer has it.
void NetModel::insert(const std::string& key, const std::string& name, Json iface) {
  stack(key);
  if (Json* old = find(key, name)) index_unit(key, name, *old, false);
  index_unit(key, name, iface, true);
  state_["stacks"][key]["ifaces"][name] = std::move(iface);
}

// The first gap counting from 0: with 0, 1 and 3 in use it returns 2.
std::uint32_t NetModel::lowest_free_unit(const std::string& family) {
  const std::set<std::uint32_t> used = units_in_use(family);
  std::uint32_t unit = 0;
  while (used.contains(unit)) ++unit;
  return unit;
}

// Prints one interface as ifconfig does. It must exist, as the result of find() is used unchecked;
// show() and the listings see to that.
std::string NetModel::render(const std::string& key, const std::string& name) {
  const Json& iface = *find(key, name);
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
      const Json* member = find(key, m);
      out += fmt::format(
          "\tmember: {} flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
          "\t        ifmaxaddr 0 port {} priority 128 path cost 2000\n",
          m, member ? member->value("index", 0L) : 0L);
    }
  }
  std::string groups;
  // The family is shown as the first group, although the record's "groups" holds just those added
  // by command.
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

NetAnswer NetModel::show(const std::string& key, const std::string& name) {
  if (find(key, name) == nullptr) return no_iface(name);
  return net_ok(render(key, name));
}

// Sorts a command line to the method that answers it. The tests run from the special forms to the
// general one, so their order matters: whatever is left is taken as a change to the interface
// named first.
NetAnswer NetModel::ifconfig(const std::vector<std::string>& args) {
  stack("host");
  if (args.empty()) return net_usage("ifconfig", args);
  if (args == std::vector<std::string>{"-a", "inet"}) {
    std::string out;
    const Json& ifaces = all_ifaces("host");
    for (const auto& name : ordered(ifaces)) {
      if (!ifaces[name]["inet"].empty()) out += render("host", name);
    }
    return net_ok(out);
  }
  if (args.size() == 2 && args[0] == "-g") {
    std::string out;
    const Json& ifaces = all_ifaces("host");
    for (const auto& name : ordered(ifaces)) {
      const Json& iface = ifaces[name];
      // The family counts as a group here as well, in line with what render() prints. A group
      // without interfaces gives empty output and status 0.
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
    // Makes the jail's stack, with its lo0, the first time the jail is addressed.
    stack(*key);
    std::vector<std::string> rest(args.begin() + 2, args.end());
    if (rest.size() == 1) return show(*key, rest[0]);
    // Interfaces are moved from the host alone.
    if (rest.size() >= 2 && rest[1] == "vnet") return net_usage("ifconfig", args);
    // `rest` starts with the interface name, the form change() expects: "-j 3 epair0b up" becomes
    // change("3", {"epair0b", "up"}).
    return change(*key, rest);
  }
  // Tested before the forms that follow, because the first word is then a family and not an
  // existing interface.
  if (args.size() >= 2 && args[1] == "create") return create(args);
  if (args.size() == 1) return show("host", args[0]);
  return change("host", args);
}

// An epair takes no options, a bridge at most a name, a vxlan its settings; other forms are
// answered as usage errors.
NetAnswer NetModel::create(const std::vector<std::string>& args) {
  const std::string& family = args[0];
  if (family == "epair" && args.size() == 2) return create_epair();
  if (family == "bridge" && (args.size() == 2 || (args.size() == 4 && args[2] == "name"))) {
    return create_bridge(args);
  }
  if (family == "vxlan" && args.size() >= 2) return create_vxlan(args);
  return net_usage("ifconfig", args);
}

// Makes both ends in the host stack with one unit and prints the name of the "a" end alone; the
// "b" end has the same number.
NetAnswer NetModel::create_epair() {
  std::set<std::uint32_t> used = units_in_use("epair");
  std::uint32_t unit = 0;
  while (used.contains(unit)) ++unit;
  std::string a = fmt::format("epair{}a", unit), b = fmt::format("epair{}b", unit);
  // A unit whose links an earlier destroy has not taken out of the kernel yet is skipped; as
  // many of those can be pending as runs go on at once, fewer than kPendingDestroys.
  constexpr int kPendingDestroys = 256;
  // Without a kernel the loop does not run and the index alone decides. With one, a name the
  // kernel still has means the next free unit: if epair0a waits to be destroyed, unit 0 is added
  // to `used` and epair1a is tried. Other errors end it at once.
  for (int tries = 0; kernel_; ++tries) {
    try {
      kernel_->create_veth("", a, b);
      break;
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists || tries + 1 == kPendingDestroys) {
        return kernel_refused("SIOCIFCREATE2", e);
      }
    }
    used.insert(unit);
    while (used.contains(unit)) ++unit;
    a = fmt::format("epair{}a", unit);
    b = fmt::format("epair{}b", unit);
  }
  Json ea = new_iface("epair", unit), eb = new_iface("epair", unit);
  ea["side"] = "a";
  eb["side"] = "b";
  // Takes the four middle bytes: 58:9c:fc:12:34:01 becomes 02:9c:fc:12:34:0a. The "b" end is
  // derived from this one, so the two differ in the last byte alone. With a kernel the links' real
  // addresses replace both.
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

// Makes a bridge under its automatic name or the one asked for. A renamed bridge still holds its
// unit: after "create name lan" took unit 0, the next one is bridge1.
NetAnswer NetModel::create_bridge(const std::vector<std::string>& args) {
  const auto unit = lowest_free_unit("bridge");
  const std::string auto_name = fmt::format("bridge{}", unit);
  const std::string wanted = args.size() == 4 ? args[3] : auto_name;
  const bool taken = wanted != auto_name && has("host", wanted);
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
  // Also done when the name was taken: the bridge exists then, so the failing answer prints the
  // name it was left with.
  insert("host", name, bridge);
  // The clone is made before it is renamed: a taken name leaves it under its own.
  if (taken) return net_fail("ifconfig: ioctl SIOCSIFNAME (set name): File exists\n", name + "\n");
  return net_ok(name + "\n");
}

// Reads the settings, word and value in turn, then makes the vxlan. Nothing is created until they
// have all been checked.
NetAnswer NetModel::create_vxlan(const std::vector<std::string>& args) {
  NetKernel::Vxlan vx;
  bool has_vni = false, has_local = false, has_remote = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& word = args[i];
    // The one word without a value, so it must be handled before the next argument is taken as
    // one.
    if (word == "-vxlanlearn") {
      vx.learning = false;
      continue;
    }
    if (i + 1 >= args.size()) return net_usage("ifconfig", args);
    const std::string& value = args[++i];
    if (word == "vxlanid") {
      // A VNI has 24 bits, so 16777215 is the highest accepted.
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
      (word == "vxlanlocalport" ? vx.local_port : vx.remote_port) = static_cast<std::uint16_t>(*p);
    } else {
      return net_usage("ifconfig", args);
    }
  }
  // VNI and both addresses are required; ports and learning keep the defaults of NetKernel::Vxlan
  // when not given.
  if (!has_vni || !has_local || !has_remote) return net_usage("ifconfig", args);
  const auto unit = lowest_free_unit("vxlan");
  const std::string name = fmt::format("vxlan{}", unit);
  Json iface = new_iface("vxlan", unit);
  // 1500 less the 50 bytes VXLAN adds over IPv4: 20 for IP, 8 for UDP, 8 for VXLAN and 14 for the
  // inner Ethernet header.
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
      // From here on in_kernel() is false for it, so later commands change the record alone, and
      // up() marks it refused.
      iface["kernel"] = false;
    }
    if (iface.value("kernel", true)) {
      try {
        // FreeBSD leaves room for the encapsulation; Linux does so only over a lower device.
        kernel_->set_mtu("", name, 1450);
        iface["mac"] = kernel_->mac_of("", name);
      } catch (const std::system_error& e) {
        // The link is taken down again, since no record was inserted that could lead to it later.
        kernel_->destroy("", name);
        return kernel_refused("SIOCSIFMTU (set mtu)", e);
      }
    }
  }
  insert("host", name, iface);
  return net_ok(name + "\n");
}

// Tells whether another vxlan of the same stack is running with this VNI, local address and local
// port. Those that are down or were refused themselves do not stand in the way. The unit index
// supplies the candidates, so other interfaces need not be read.
bool NetModel::vxlan_collides(const std::string& key, const std::string& name) {
  const Json mine = (*find(key, name))["vxlan"];
  std::vector<std::string> others;
  for (const auto unit : units_in_use("vxlan")) {
    for (const auto& [stack, other] : holding_unit("vxlan", unit))
      if (stack == key && other != name) others.push_back(other);
  }
  for (const auto& other : others) {
    const Json* found = find(key, other);
    if (found == nullptr) continue;
    const Json& iface = *found;
    if (iface.value("family", "") != "vxlan") continue;
    if (!iface.value("up", false) || iface.value("refused", false)) continue;
    const Json& vx = iface["vxlan"];
    if (vx["vni"] == mine["vni"] && vx["local"] == mine["local"] &&
        vx["local_port"] == mine["local_port"])
      return true;
  }
  return false;
}

// Carries out one change to an existing interface; args[0] is its name and the rest the command.
NetAnswer NetModel::change(const std::string& key, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  Json* found = find(key, name);
  if (found == nullptr) return no_iface(name);
  Json& iface = *found;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Matches the command by word count and word for word, an empty word standing for one argument
  // of whatever value. The count is what separates "inet X" from "inet X alias".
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
    if (kernel_ && in_kernel(iface)) kernel_->set_up(ns_of(key), linux_name(name), false);
    iface["up"] = false;
    // Lets a refused vxlan be tried afresh at the next "up".
    iface.erase("refused");
    return net_ok();
  }
  if (is({"destroy"})) return destroy(key, name);
  if (is({"name", ""})) return rename(key, name, rest[1]);
  if (is({"mtu", ""})) return set_mtu(key, name, rest[1]);
  if (is({"inet", ""})) return add_inet(key, name, rest[1]);
  if (is({"inet", "", "alias"})) return add_inet(key, name, rest[1], true);
  if (is({"inet", "", "-alias"})) return remove_inet(key, name, rest[1]);
  // Bridge membership and moves exist for the host alone; in a jail these commands fall through to
  // the usage error.
  if (is({"addm", ""}) && key == "host") return addm(name, rest[1]);
  if (is({"deletem", ""}) && key == "host") return deletem(name, rest[1]);
  if (is({"vnet", ""}) && key == "host") return move_to_jail(name, rest[1]);
  if (is({"description", ""})) {
    if (rest[1].empty()) {
      iface.erase("description");
    } else {
      iface["description"] = rest[1];
    }
    return net_ok();
  }
  if (is({"group", ""})) {
    const std::string& g = rest[1];
    if (g.empty() || std::isdigit(static_cast<unsigned char>(g.back())))
      return net_fail("ifconfig: setifgroup: group names may not end in a digit\n");
    Json& groups = iface["groups"];
    // Adding a group twice succeeds without a second entry.
    if (std::find(groups.begin(), groups.end(), g) != groups.end()) return net_ok();
    if (kernel_ && in_kernel(iface)) {
      try {
        // The kernel gets a number in place of the name. Linux keeps one group for a link, while
        // the record lists every name added.
        kernel_->set_group(ns_of(key), linux_name(name), link_group_number(g));
      } catch (const std::system_error& e) {
        return kernel_refused("(SIOCAIFGROUP)", e);
      }
    }
    groups.push_back(g);
    return net_ok();
  }
  if (is({"ether", ""})) {
    if (!valid_mac(rest[1])) return net_fail("ifconfig: malformed link-level address\n");
    if (kernel_ && in_kernel(iface)) {
      try {
        kernel_->set_mac(ns_of(key), linux_name(name), lower(rest[1]));
      } catch (const std::system_error& e) {
        return kernel_refused("(SIOCSIFLLADDR)", e);
      }
    }
    // Stored in lower case, as handed to the kernel, so that the address reads the same however it
    // was typed.
    iface["mac"] = lower(rest[1]);
    return net_ok();
  }
  return net_usage("ifconfig", args);
}

// Brings the interface up. One already up is left alone, and that includes a refused vxlan, which
// needs a "down" first.
NetAnswer NetModel::up(const std::string& key, const std::string& name) {
  Json& iface = *find(key, name);
  const bool vxlan = iface.value("family", "") == "vxlan";
  if (iface.value("up", false)) return net_ok();
  iface["up"] = true;
  iface.erase("refused");
  if (vxlan && (vxlan_collides(key, name) || !iface.value("kernel", true))) {
    // As on FreeBSD the command succeeds and the interface is UP, but it does not run:
    // freebsd_flags() leaves RUNNING out.
    iface["refused"] = true;
    return net_ok();
  }
  if (kernel_ && in_kernel(iface)) {
    try {
      kernel_->set_up(ns_of(key), linux_name(name), true);
    } catch (const std::system_error& e) {
      // A kernel refusal of a vxlan is treated like a collision. For other families the record
      // goes back to down and the error is reported.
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

// Removes an interface, for an epair with its other end, and unties both from bridges, members and
// link-layer entries. Local interfaces are refused.
NetAnswer NetModel::destroy(const std::string& key, const std::string& name) {
  // A copy, because the record itself is erased below.
  const Json iface = *find(key, name);
  const std::string family = iface.value("family", "");
  if (iface.value("local", false)) return net_fail("ifconfig: SIOCIFDESTROY: Invalid argument\n");
  if (kernel_ && in_kernel(iface) && family == "epair") {
    // An epair's link is noted in doomed_ instead of being destroyed here, so for a while the
    // kernel has a link the model no longer knows; create_epair() steps over such names. One end
    // is enough, as Linux removes a veth pair together.
    doomed_.push_back(DoomedLink{ns_of(key), linux_name(name)});
  } else if (kernel_ && in_kernel(iface)) {
    try {
      kernel_->destroy(ns_of(key), linux_name(name));
    } catch (const std::system_error& e) {
      return kernel_refused("SIOCIFDESTROY", e);
    }
  }
  // Either end of an epair takes the other with it, wherever it is.
  std::vector<std::pair<std::string, std::string>> gone{{key, name}};
  if (family == "epair") {
    // The shared unit leads to the other end: destroying epair0a in the host also yields epair0b
    // in jail 3.
    for (auto& holder : holding_unit("epair", iface.value("unit", 0u))) {
      if (holder != gone[0]) gone.push_back(std::move(holder));
    }
  }
  for (const auto& [k, n] : gone) {
    Json* record = find(k, n);
    // The other end may have been dropped by find() already, if its link was gone.
    if (record == nullptr) continue;
    if (record->contains("member_of")) {
      if (Json* bridge = find(k, (*record)["member_of"].get<std::string>())) {
        Json& members = (*bridge)["members"];
        members.erase(std::remove(members.begin(), members.end(), n), members.end());
      }
    }
    // For a bridge this frees its members, which could otherwise not join another one.
    for (const auto& m : record->value("members", Json::array()))
      if (Json* member = find(k, m.get<std::string>())) member->erase("member_of");
    erase_iface(k, n);
    drop_neighbours_on(stack(k), n);
  }
  return net_ok();
}

// Moves the record to a new name in the same stack. The unit stays in the record, so a renamed
// epair end is still found by destroy() from the other end.
NetAnswer NetModel::rename(const std::string& key, const std::string& name, const std::string& to) {
  if (to == name) return net_ok();
  // Linux holds at most 15 characters in an interface name.
  if (to.empty() || to.size() > 15 || has(key, to))
    return net_fail("ifconfig: ioctl SIOCSIFNAME (set name): File exists\n");
  // Copied before erase_iface() removes the original; the copy is what goes back in under the new
  // name.
  Json iface = *find(key, name);
  if (iface.value("local", false))
    return net_fail("ifconfig: ioctl SIOCSIFNAME (set name): Invalid argument\n");
  if (kernel_ && in_kernel(iface)) {
    try {
      kernel_->rename(ns_of(key), linux_name(name), to);
    } catch (const std::system_error& e) {
      return kernel_refused("SIOCSIFNAME (set name)", e);
    }
  }
  erase_iface(key, name);
  // Its bridge and its members know it by the new name.
  if (iface.contains("member_of")) {
    if (Json* bridge = find(key, iface["member_of"].get<std::string>())) {
      for (auto& m : (*bridge)["members"])
        if (m == name) m = to;
    }
  }
  for (const auto& m : iface["members"]) {
    if (Json* member = find(key, m.get<std::string>())) (*member)["member_of"] = to;
  }
  insert(key, to, std::move(iface));
  return net_ok(to + "\n");
}

NetAnswer NetModel::set_mtu(const std::string& key, const std::string& name,
                            const std::string& value) {
  Json& iface = *find(key, name);
  const auto mtu = parse_number(value, 0xffffffffu);
  if (!mtu) return net_fail("ifconfig: mtu: bad value\n");
  // A member's MTU is set through its bridge, so that the two stay equal.
  if (iface.contains("member_of"))
    return net_fail("ifconfig: ioctl SIOCSIFMTU (set mtu): Operation not supported\n");
  if (*mtu < 72 || *mtu > 65535 || iface.value("family", "") == "enc")
    return net_fail("ifconfig: ioctl SIOCSIFMTU (set mtu): Invalid argument\n");
  std::vector<std::string> targets;
  // For a bridge the list is its members and then itself; for other interfaces just the one name.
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
  for (const auto& t : targets)
    if (Json* target = find(key, t)) (*target)["mtu"] = *mtu;
  return net_ok();
}

NetAnswer NetModel::add_inet(const std::string& key, const std::string& name,
                             const std::string& cidr, bool alias) {
  Json& iface = *find(key, name);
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
  // Written by ipv4_text(), so that remove_inet() can compare addresses as text.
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

// Takes the address without a prefix; the length the kernel call needs comes from the record. An
// address that is not set is an error.
NetAnswer NetModel::remove_inet(const std::string& key, const std::string& name,
                                const std::string& text) {
  Json& inet = (*find(key, name))["inet"];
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

// Makes an interface a member of a host bridge. The tie is kept on both sides, "member_of" in the
// member and "members" in the bridge, and both must change together.
NetAnswer NetModel::addm(const std::string& bridge, const std::string& member) {
  Json& b = *find("host", bridge);
  if (b.value("family", "") != "bridge")
    return net_fail(fmt::format("ifconfig: BRDGADD {}: Invalid argument\n", member));
  Json* found = find("host", member);
  if (found == nullptr)
    return net_fail(fmt::format("ifconfig: BRDGADD {}: No such file or directory\n", member));
  Json& m = *found;
  // Tested before the busy case, which would also catch it, to give the repeated request its own
  // message.
  if (m.value("member_of", "") == bridge)
    return net_fail(fmt::format("ifconfig: BRDGADD {}: already a member\n", member));
  // Busy means a member of another bridge, a bridge itself, or one of the machine's own links.
  if (m.contains("member_of") || m.value("family", "") == "bridge" || m.value("local", false))
    return net_fail(fmt::format("ifconfig: BRDGADD {}: Device busy\n", member));
  // The first member gives the bridge its MTU; later ones take the bridge's.
  const bool first = b["members"].empty();
  // A bridge at 1500 whose first member has 9000 goes to 9000; a second member at 1500 is then
  // raised to 9000 too.
  const auto mtu = (first ? m : b)["mtu"].get<std::uint32_t>();
  if (kernel_) {
    try {
      // The MTU is set before joining, and just on the side that has to follow the other.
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

// Undoes addm() on both sides. The member keeps the MTU it had in the bridge.
NetAnswer NetModel::deletem(const std::string& bridge, const std::string& member) {
  Json* m = find("host", member);
  if (m == nullptr || m->value("member_of", "") != bridge)
    return net_fail(fmt::format("ifconfig: BRDGDEL {}: not a bridge member\n", member));
  if (kernel_) {
    try {
      kernel_->set_master("", linux_name(member), "");
    } catch (const std::system_error& e) {
      return net_fail(fmt::format("ifconfig: BRDGDEL {}: {}\n", member, e.code().message()));
    }
  }
  m->erase("member_of");
  if (Json* b = find("host", bridge)) {
    Json& members = (*b)["members"];
    members.erase(std::remove(members.begin(), members.end(), member), members.end());
  }
  return net_ok();
}

// Hands a host interface to a jail's stack and notes where it came from, for
// return_jail_interfaces().
NetAnswer NetModel::move_to_jail(const std::string& name, const std::string& jail) {
  bool dying = false;
  const auto key = jail_key(jail, dying);
  if (!key || dying) return jail_missing("ifconfig", jail);
  // Without a pinned namespace the kernel has no place to move the link to.
  if (kernel_ && ns_of(*key).empty()) return net_fail("ifconfig: SIOCSIFVNET: Invalid argument\n");
  stack(*key);
  Json iface = *find("host", name);
  if (iface.value("local", false) || has(*key, name))
    return net_fail("ifconfig: SIOCSIFVNET: Invalid argument\n");
  if (iface.contains("member_of")) {
    const auto d = deletem(iface["member_of"].get<std::string>(), name);
    if (d.exit != 0) return d;
    // deletem() cleared the record in state_; `iface` is a copy made before and must be cleared
    // too, since it is what the jail receives.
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
  // The mark by which the interface is given back when the jail goes; one that lacks it goes with
  // the stack.
  iface["home"] = "host";
  erase_iface("host", name);
  drop_neighbours_on(stack("host"), name);
  insert(*key, name, iface);
  return net_ok();
}

// Gives a jail's borrowed interfaces back, down and without addresses, and drops its stack. It has
// to run while the jail is still known: otherwise has_stack() or the constructor drops the stack,
// and the interfaces with it.
void NetModel::return_jail_interfaces(int jid) {
  const std::string key = std::to_string(jid);
  if (!has_stack(key)) return;
  // A copy, so the loop can alter records while the stack it came from stays as indexed.
  Json moved = all_ifaces(key);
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
    if (has(home, name)) continue;
    insert(home, name, iface);
  }
  // Last, because the moves above still need the jail's namespace. It takes the jail's holders out
  // of the index and leaves those just added for the home stack.
  drop_stack(key);
}

// Takes one form, "-j JAIL add default GATEWAY", and sets the jail's default route. An existing
// route is refused rather than replaced.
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
  for (const auto& [name, iface] : all_ifaces(*key).items()) {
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

// Sets a permanent entry on the host, replacing one for the same address. The interface is not
// given but worked out from the subnets.
NetAnswer NetModel::arp_set(const std::string& host, const std::string& mac) {
  const auto ip = parse_ipv4(host);
  if (!ip) return net_fail(fmt::format("arp: {}: Unknown host\n", host));
  const std::string ip_text = ipv4_text(*ip);
  if (!valid_mac(mac)) return net_fail(fmt::format("arp: invalid Ethernet address '{}'\n", mac));
  std::optional<std::string> on;
  const Json& ifaces = all_ifaces("host");
  for (const auto& name : ordered(ifaces)) {
    for (const auto& a : ifaces[name]["inet"]) {
      const auto mask = mask_of(a["len"].get<int>());
      // The first match in ifconfig's listing order wins, even if a later interface has a longer
      // prefix.
      if (!on && (*parse_ipv4(a["addr"].get<std::string>()) & mask) == (*ip & mask)) on = name;
    }
  }
  if (!on)
    return net_fail(fmt::format("arp: cannot intuit interface index and type for {}\n", ip_text));
  if (kernel_) {
    try {
      kernel_->set_neighbour("", linux_name(*on), ip_text, lower(mac));
    } catch (const std::system_error& e) {
      return net_fail(fmt::format("arp: writing to routing socket: {}\n", e.code().message()));
    }
  }
  stack("host")["neighbours"][ip_text] = Json{{"mac", lower(mac)}, {"iface", *on}};
  return net_ok();
}

NetAnswer NetModel::arp_file(const std::string& text) {
  // As arp(8) reads a file: "host ether_addr" a line, '#' to the end of a line a comment, blank
  // lines skipped; each line that fails is told on standard error and the others still set.
  NetAnswer answer = net_ok();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string content = line.substr(0, line.find('#'));
    std::istringstream words(content);
    std::vector<std::string> entry;
    for (std::string word; words >> word;) entry.push_back(word);
    if (entry.empty()) continue;
    const NetAnswer one = entry.size() == 2 ? arp_set(entry[0], entry[1])
                                            : net_fail(fmt::format("arp: bad line: {}\n", line));
    // Status 1 if a single line failed, with the messages in the order of the lines; entries set
    // before or after it stay.
    if (one.exit != 0) {
      answer.exit = 1;
      answer.err += one.err;
    }
  }
  return answer;
}

// Answers from the host's table of neighbours, not from the kernel, so it lists the entries set
// through arp_set() and not those the kernel learned.
NetAnswer NetModel::arp(const std::vector<std::string>& args) {
  Json& s = stack("host");
  Json& table = s["neighbours"];
  if (args == std::vector<std::string>{"-an"}) {
    std::string out;
    for (const auto& [ip_text, entry] : table.items()) {
      out += fmt::format("? ({}) at {} on {} permanent [ethernet]\n", ip_text,
                         entry["mac"].get<std::string>(), entry["iface"].get<std::string>());
    }
    return net_ok(out);
  }
  if (args.size() == 3 && args[0] == "-s") return arp_set(args[1], args[2]);
  // Guards the use of args[1] below.
  if (args.size() < 2) return net_usage("arp", args);
  const auto ip = parse_ipv4(args[1]);
  if (!ip) return net_fail(fmt::format("arp: {}: Unknown host\n", args[1]));
  const std::string ip_text = ipv4_text(*ip);
  if (args.size() == 2 && args[0] == "-n") {
    // A missing entry is told on standard output, with status 1 and no error text.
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
