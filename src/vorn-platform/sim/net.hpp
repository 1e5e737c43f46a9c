// The simulated host's networking as FreeBSD has it, for the Linux stand-ins of ifconfig, route
// and arp: one stack for the host and one per vnet jail, each with its interfaces (clone family
// and unit, flags, MTU, link-layer address, IPv4 addresses, description, groups, bridge members,
// vxlan settings), its neighbours and its default route. FreeBSD's rules live here once; the
// stand-ins only parse their arguments and print.
//
// The model is a JSON document of the same shape whatever holds it: {"stacks": {KEY: {"ifaces",
// "neighbours", "default"}}, the interface counters, "units"}, where "units" indexes every made
// interface by family and clone unit ([stack, name] pairs), so that a new unit or an epair's
// other end is found without reading every stack. Over a NetSource (the hostsim root's files) it
// holds only what the run read, each record read when first needed (a unit's holders too, one
// record a unit), and answers what it changed.
// Without a kernel it is the whole truth (state mode); with one (a root that has its own network
// namespace) every change is also made to real Linux links, what Linux cannot hold (groups,
// units, descriptions, refused vxlans) is kept in the document only, and each stack the run
// reads is first brought in line with the kernel's links.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::platform::sim {

using Json = nlohmann::json;

// What a stand-in prints and how it exits.
struct NetAnswer {
  int exit = 0;
  std::string out;
  std::string err;
};

// A jail as the network model sees it.
struct NetJail {
  std::string name;
  int jid = 0;
  bool dying = false;
  // The pinned network namespace of a vnet jail.
  std::optional<std::string> net_pin;
};

// A host interface the model starts from (lo0 and the machine's or namespace's own links).
struct SeedIface {
  std::string name;
  std::string mac;
  std::uint32_t mtu = 1500;
  bool up = false;
  bool loopback = false;
  std::vector<std::pair<std::string, int>> inet;  // address, prefix length
};

// The real links behind the model (Linux names and namespaces: "" is the root's own namespace,
// otherwise a pinned namespace path). Every call throws std::system_error on the kernel's
// refusal.
class NetKernel {
 public:
  virtual ~NetKernel() = default;
  // The links of a namespace, Linux names.
  virtual std::vector<SeedIface> links(const std::string& ns) = 0;
  // The one link so named, none when the namespace has no such link.
  virtual std::optional<SeedIface> link(const std::string& ns, const std::string& name) = 0;
  // The names of the links whose master is the link `bridge`.
  virtual std::vector<std::string> ports(const std::string& ns, const std::string& bridge) = 0;
  virtual void create_bridge(const std::string& ns, const std::string& name) = 0;
  virtual void create_veth(const std::string& ns, const std::string& a, const std::string& b) = 0;
  struct Vxlan {
    std::uint32_t vni = 0;
    std::string local, remote;
    std::uint16_t local_port = 4789, remote_port = 4789;
    bool learning = true;
  };
  virtual void create_vxlan(const std::string& ns, const std::string& name, const Vxlan& vx) = 0;
  virtual void destroy(const std::string& ns, const std::string& name) = 0;
  virtual void rename(const std::string& ns, const std::string& from, const std::string& to) = 0;
  virtual void set_up(const std::string& ns, const std::string& name, bool up) = 0;
  virtual void set_mtu(const std::string& ns, const std::string& name, std::uint32_t mtu) = 0;
  virtual void set_mac(const std::string& ns, const std::string& name, const std::string& mac) = 0;
  virtual std::string mac_of(const std::string& ns, const std::string& name) = 0;
  virtual void set_master(const std::string& ns, const std::string& name,
                          const std::string& bridge) = 0;  // "" releases
  // The link's group number (nftables matches it as iifgroup and oifgroup).
  virtual void set_group(const std::string& ns, const std::string& name, std::uint32_t group) = 0;
  virtual void add_address(const std::string& ns, const std::string& name, const std::string& addr,
                           int len) = 0;
  virtual void del_address(const std::string& ns, const std::string& name, const std::string& addr,
                           int len) = 0;
  virtual void move(const std::string& from_ns, const std::string& name,
                    const std::string& to_ns) = 0;
  virtual void add_default_route(const std::string& ns, const std::string& gateway) = 0;
  virtual void set_neighbour(const std::string& ns, const std::string& name,
                             const std::string& addr, const std::string& mac) = 0;
  virtual void del_neighbour(const std::string& ns, const std::string& name,
                             const std::string& addr) = 0;
};

// Where a model over stored state reads its records from.
class NetSource {
 public:
  virtual ~NetSource() = default;
  // The interface counters, or null for a root without a network yet.
  virtual Json meta() = 0;
  // The holders of a clone unit ([stack, name] pairs), none when nothing holds it.
  virtual std::optional<Json> unit(const std::string& family, std::uint32_t unit) = 0;
  // The units of a family that something holds.
  virtual std::vector<std::uint32_t> units_of(const std::string& family) = 0;
  // A stack's own record ({neighbours, default}), none when the stack does not exist.
  virtual std::optional<Json> stack(const std::string& key) = 0;
  virtual std::vector<std::string> stack_keys() = 0;
  virtual std::vector<std::string> iface_names(const std::string& key) = 0;
  virtual std::optional<Json> iface(const std::string& key, const std::string& name) = 0;
  // The first jail named so or with that jid; a jail by its jid.
  virtual std::optional<NetJail> jail(const std::string& name_or_jid) = 0;
  virtual std::optional<NetJail> jail_by_jid(int jid) = 0;
};

// What a run over a NetSource changed: every record to write (or, with none, remove) and every
// stack dropped whole (with the records the run did not read).
struct NetChanges {
  std::optional<Json> meta;
  std::vector<std::string> dropped_stacks;
  struct Record {
    std::string key;
    std::optional<std::string> iface;  // none: the stack's own record
    std::optional<Json> value;         // none: removed
  };
  std::vector<Record> records;
  struct Unit {
    std::string family;
    std::uint32_t unit = 0;
    std::optional<Json> holders;  // none: nothing holds it any more
  };
  std::vector<Unit> units;
  bool empty() const { return !meta && dropped_stacks.empty() && records.empty() && units.empty(); }
};

class NetModel {
 public:
  // The whole document in memory (null for a fresh one), in state mode.
  NetModel(Json state, std::vector<NetJail> jails);
  // Over stored state; `kernel` is null in state mode.
  NetModel(NetSource& source, NetKernel* kernel);

  // Adds to the host stack each seed interface it does not hold yet (lo becomes lo0); enc0
  // comes with the first seed.
  void seed(const std::vector<SeedIface>& host);
  // In real mode, the seed of a run: each of the kernel's own links the host stack does not hold
  // yet is added when the run first names it, and all of them before a run lists the stack (so
  // that a run reads the links it names, not every link of the host). The first seed of a root
  // takes them all at once.
  void seed_from_kernel();

  NetAnswer ifconfig(const std::vector<std::string>& args);
  // `-j J add default GW`; the host's own default route is the caller's.
  NetAnswer route(const std::vector<std::string>& args);
  NetAnswer arp(const std::vector<std::string>& args);
  // `arp -f FILE` with the file's text.
  NetAnswer arp_file(const std::string& text);
  // A jail's deletion: every interface moved into it goes back to the stack it came from, with
  // its name and description; the jail's stack is dropped.
  void return_jail_interfaces(int jid);
  // Destroys every interface the stand-ins made and forgets every neighbour and jail route (the
  // machine's and the underlay's own links stay).
  void drop_all();
  // Whether the model holds no network yet (a fresh root).
  bool fresh() const { return fresh_; }

  // An epair's link the run took out of the model but left in the kernel (ns "" is the host's).
  struct DoomedLink {
    std::string ns;
    std::string name;
  };
  // In real mode, the links of the epairs the run destroyed: the caller destroys them in the
  // kernel once it has let go of the state lock, since the kernel takes tens of milliseconds for
  // each, which every other run would wait for. An epair made meanwhile skips a unit whose link
  // is still there.
  std::vector<DoomedLink> take_doomed_links() { return std::exchange(doomed_, {}); }

  // What the model holds: the whole document, or over a source the part the run read.
  const Json& state() const { return state_; }
  // Over a source: what the run changed.
  NetChanges changes() const;

 private:
  Json& stack(const std::string& key);
  bool has_stack(const std::string& key);
  // The interface, read when the run has not read it yet; null when the stack has none so named.
  Json* find(const std::string& key, const std::string& name);
  bool has(const std::string& key, const std::string& name);
  // Whether the state holds a record so named, without reading it (in real mode the kernel may
  // have lost its link: has() tells).
  bool listed(const std::string& key, const std::string& name);
  // Every interface of the stack.
  Json& all_ifaces(const std::string& key);
  void erase_iface(const std::string& key, const std::string& name);
  void drop_stack(const std::string& key);
  // Every stack's key: the stored ones, or those of the document.
  std::vector<std::string> stack_keys();
  // The document's whole index (the model without a source).
  Json& units();
  // A unit's holders, made empty when nothing holds it; over a source read once a run.
  Json& unit_holders(const std::string& family, std::uint32_t unit);
  void index_unit(const std::string& key, const std::string& name, const Json& iface, bool add);
  std::vector<std::pair<std::string, std::string>> holding_unit(const std::string& family,
                                                                std::uint32_t unit);
  std::set<std::uint32_t> units_in_use(const std::string& family);
  // In real mode: the stack's links in the kernel, dumped once a run; none for a jail whose
  // namespace went (its stack goes).
  const std::map<std::string, SeedIface>* kernel_links(const std::string& key);
  // In real mode: the stack's link of that Linux name, asked for once a run (a jail's from the
  // dump of its few links; the host's, which has one a container, alone); null without one.
  const SeedIface* kernel_link(const std::string& key, const std::string& linux);
  // The record of the kernel's own link that the seed names `name`, added to the host stack;
  // null when the kernel has none.
  Json* adopt_host_link(const std::string& name);
  Json seed_record(const SeedIface& seed);
  // Brings a record just read in line with the kernel; false when the kernel has no such link.
  bool reconcile(const std::string& key, const std::string& name, Json& iface);
  std::optional<NetJail> jail_of(const std::string& name_or_jid) const;
  std::optional<NetJail> jail_with_jid(const std::string& key) const;
  std::optional<std::string> jail_key(const std::string& jail, bool& dying) const;
  std::string ns_of(const std::string& key) const;
  NetAnswer show(const std::string& key, const std::string& name);
  NetAnswer arp_set(const std::string& host, const std::string& mac);
  std::string render(const std::string& key, const std::string& name);
  NetAnswer change(const std::string& key, const std::vector<std::string>& args);
  NetAnswer create(const std::vector<std::string>& args);
  NetAnswer create_epair();
  NetAnswer create_bridge(const std::vector<std::string>& args);
  NetAnswer create_vxlan(const std::vector<std::string>& args);
  NetAnswer destroy(const std::string& key, const std::string& name);
  NetAnswer set_mtu(const std::string& key, const std::string& name, const std::string& value);
  NetAnswer up(const std::string& key, const std::string& name);
  NetAnswer move_to_jail(const std::string& name, const std::string& jail);
  NetAnswer rename(const std::string& key, const std::string& name, const std::string& to);
  NetAnswer add_inet(const std::string& key, const std::string& name, const std::string& cidr,
                     bool alias = false);
  NetAnswer remove_inet(const std::string& key, const std::string& name, const std::string& addr);
  NetAnswer addm(const std::string& bridge, const std::string& member);
  NetAnswer deletem(const std::string& bridge, const std::string& member);
  std::uint32_t lowest_free_unit(const std::string& family);
  Json new_iface(const std::string& family, std::uint32_t unit, bool local = false);
  void insert(const std::string& key, const std::string& name, Json iface);
  std::string fresh_mac(std::uint8_t last);
  bool vxlan_collides(const std::string& key, const std::string& name);

  Json state_;
  std::vector<NetJail> jails_;
  // Where each jail is in jails_, by name and by jid (the first of each), so that a run looks
  // a jail up without walking all of them.
  std::map<std::string, std::size_t, std::less<>> jail_by_name_;
  std::map<std::string, std::size_t, std::less<>> jail_by_jid_;
  NetSource* source_ = nullptr;
  NetKernel* kernel_ = nullptr;
  std::vector<DoomedLink> doomed_;
  bool fresh_ = false;
  // Over a source: what was read (the records as they were), which stacks are read whole, the
  // names of the interfaces of a stack as listed, the stacks dropped, the kernel's links and the
  // jails looked up.
  Json read_;
  std::set<std::string> whole_;
  std::map<std::string, std::set<std::string>> listed_;
  std::set<std::string> dropped_;
  std::map<std::string, std::optional<std::map<std::string, SeedIface>>> links_;
  std::map<std::string, std::optional<SeedIface>> host_links_;
  // Whether the host stack still takes the kernel's links as they are named.
  bool adopting_ = false;
  // Over a source: the units read ({family: {unit: holders}}) as the run holds them, and as
  // they were read (null for a unit nothing held).
  Json units_ = Json::object();
  Json units_read_ = Json::object();
  mutable std::map<std::string, std::optional<NetJail>> jails_seen_;
};

// The number a real link carries for the interface group `name` it joined last (a Linux link has
// one group, a FreeBSD interface several): never 0, the default group.
std::uint32_t link_group_number(std::string_view name);

// FreeBSD's flags word of an interface record, and its rendering "8843<UP,...>".
std::uint32_t freebsd_flags(const Json& iface, bool member);
std::string render_freebsd_flags(std::uint32_t bits);

}  // namespace vorn::platform::sim
