// The data plane of one overlay network on one node, kept equal to what the cluster wants: the
// VTEP's static forwarding entries for endpoints on other nodes, and permanent ARP entries inside
// every task jail for every other endpoint and for this node's gateway. Every entry is derived from
// addresses alone (the derived MAC is 02:42 and the four address octets), so no resolution traffic
// crosses the tunnel. Three steps, each testable alone: a DesiredOverlay, OverlayDelta::between
// against the ProgrammedState read back, and Programmer::apply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-overlay/dataplane/arp.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"

namespace vorn::overlay::program {

using core::Ipv4Addr;
using core::MacAddr;

inline constexpr std::string_view kProgramTarget = "vorn_overlay::program";

struct LocalEndpoint {
  std::string jail;
  Ipv4Addr address;
  friend bool operator==(const LocalEndpoint&, const LocalEndpoint&) = default;
};

struct RemoteEndpoint {
  Ipv4Addr address;
  Ipv4Addr vtep;
  friend bool operator==(const RemoteEndpoint&, const RemoteEndpoint&) = default;
};

struct DesiredOverlay {
  std::string iface;
  std::vector<LocalEndpoint> locals;
  // May hold this node's own endpoints and contradictions; `between` sorts them out.
  std::vector<RemoteEndpoint> remotes;
  Ipv4Addr local_vtep;
  std::optional<core::Ipv4Cidr> subnet;
  // This node's gateway on the network (its bridge, carrying the gateway's derived MAC), where the
  // node's DNS responder listens: every local jail holds a permanent entry for it too, so that no
  // task can take it from the others by ARP. It needs no forwarding entry.
  std::optional<Ipv4Addr> gateway;

  // Appends one local endpoint per attachment record (anything with `jail` and `address`) of a
  // map, in its order.
  template <typename Attachments>
  DesiredOverlay with_local(const Attachments& attachments) && {
    for (const auto& [key, record] : attachments) locals.push_back({record.jail, record.address});
    return std::move(*this);
  }
  std::map<std::string, std::set<Ipv4Addr>> own_addresses() const;
  // Whether `addr` lies in the subnet (always, without one or with /0).
  bool owns(Ipv4Addr addr) const;
};

struct FdbEntry {
  MacAddr mac;
  Ipv4Addr vtep;
  friend auto operator<=>(const FdbEntry&, const FdbEntry&) = default;
};

struct ProgrammedState {
  std::map<MacAddr, Ipv4Addr> fdb;
  std::map<std::string, std::map<Ipv4Addr, MacAddr>> arp;
};

struct ArpBinding {
  std::string jail;
  Ipv4Addr address;
  MacAddr mac;
  friend auto operator<=>(const ArpBinding&, const ArpBinding&) = default;
};

struct ArpRemoval {
  std::string jail;
  Ipv4Addr address;
  friend auto operator<=>(const ArpRemoval&, const ArpRemoval&) = default;
};

struct OverlayDelta {
  std::string iface;
  std::vector<FdbEntry> fdb_add;
  std::vector<FdbEntry> fdb_repoint;
  std::vector<MacAddr> fdb_remove;
  std::vector<ArpBinding> arp_add;
  std::vector<ArpRemoval> arp_remove;
  std::vector<std::string> stale_jails;
  std::vector<std::string> notes;

  static OverlayDelta between(const DesiredOverlay& desired, const ProgrammedState& programmed);
  std::map<std::string, arp::ArpBatch> arp_batches() const;
  // "<iface>: fdb +A ~R -D, arp +A -D".
  std::string summary() const;
};

struct Applied {
  std::vector<FdbEntry> fdb_added;
  std::vector<FdbEntry> fdb_repointed;
  std::vector<MacAddr> fdb_removed;
  std::vector<MacAddr> fdb_absent;
  std::vector<ArpBinding> arp_added;
  std::vector<ArpRemoval> arp_removed;
  std::vector<ArpRemoval> arp_absent;
  std::vector<std::string> failures;
  bool flushed = false;

  std::string summary() const;
};

// Moves one jail's result into the record.
void absorb_arp(const std::string& jail, arp::ArpApplied result, Applied& applied);

class ProgramError : public Error {
 public:
  enum class Kind { Ftable, Arp, FlushIncomplete, UnitVanished };
  static ProgramError ftable(const FtableError& error);
  static ProgramError arp(const arp::ArpError& error);
  static ProgramError flush_incomplete(std::string_view text);
  static ProgramError unit_vanished(std::uint32_t unit, std::string_view iface);
  Kind kind() const noexcept { return kind_; }

 private:
  ProgramError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// What this process last left in one VTEP's forwarding table and in the jails' tables of its
// network, kept by the caller from pass to pass. A forwarding table larger than its one-page dump
// is compared against it instead of being flushed on every pass, and a pass that only adds a task
// takes what it wrote itself from here instead of reading every jail back.
struct TableRecord {
  std::optional<std::uint32_t> unit;               // the clone unit the FDB record belongs to
  std::optional<std::map<MacAddr, Ipv4Addr>> fdb;  // none: not known
  std::map<std::string, std::map<Ipv4Addr, MacAddr>> arp;  // by jail: its owned entries

  // The record after `applied` carried out `delta` over `before`: a table some change of which
  // failed is forgotten, and jails no longer wanted are dropped.
  void absorb(const DesiredOverlay& desired, const ProgrammedState& before,
              const OverlayDelta& delta, const Applied& applied);
};

// Which tables a reconcile reads back: all of them, or only those its record does not know.
enum class ReadBack { all, unknown_only };

class Programmer {
 public:
  Programmer(std::shared_ptr<const FtableOps> ftable, std::shared_ptr<const FtableReader> reader,
             std::shared_ptr<arp::JailArp> jails)
      : ftable_(std::move(ftable)), reader_(std::move(reader)), jails_(std::move(jails)) {}

  // Never fails: every problem is one text in `failures`.
  boost::asio::awaitable<Applied> apply(const OverlayDelta& delta) const;
  // Read back, diff, apply. Throws ProgramError before anything is changed.
  boost::asio::awaitable<Applied> reconcile(const DesiredOverlay& desired,
                                            std::uint32_t unit) const;
  // The same over a record kept by the caller, which is brought up to date.
  boost::asio::awaitable<Applied> reconcile(const DesiredOverlay& desired, std::uint32_t unit,
                                            TableRecord& record,
                                            ReadBack read_back = ReadBack::all) const;

 private:
  // The forwarding table as it stands, into `programmed`; flushes a table that can be neither
  // read nor taken from the record, and answers whether it did.
  boost::asio::awaitable<bool> read_ftable(const std::string& iface, std::uint32_t unit,
                                           TableRecord& record, ProgrammedState& programmed) const;
  std::shared_ptr<const FtableOps> ftable_;
  std::shared_ptr<const FtableReader> reader_;
  std::shared_ptr<arp::JailArp> jails_;
};

}  // namespace vorn::overlay::program
