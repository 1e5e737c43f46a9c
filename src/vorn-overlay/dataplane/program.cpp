#include "vorn-overlay/dataplane/program.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::overlay::program {

namespace {

// A VTEP no frame can be sent to: multicast, the unspecified address and broadcast.
bool unusable_vtep(Ipv4Addr vtep) {
  const auto first = vtep.octets[0];
  return (first >= 224 && first <= 239) || vtep.to_u32() == 0 || vtep.to_u32() == 0xffffffffu;
}

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

// The FDB batch, run on the blocking pool: its own record with the FDB lists and failures.
Applied apply_ftable(const FtableOps& ops, const std::string& iface,
                     const std::vector<FdbEntry>& add, const std::vector<FdbEntry>& repoint,
                     const std::vector<MacAddr>& remove) {
  Applied applied;
  auto replace = [&](const FdbEntry& e) {
    try {
      ops.remove(iface, e.mac);
      ops.add(iface, FtableEntry{e.vtep, e.mac});
      applied.fdb_repointed.push_back(e);
    } catch (const FtableError& error) {
      applied.failures.push_back(error.what());
    }
  };
  for (const auto& e : add) {
    try {
      ops.add(iface, FtableEntry{e.vtep, e.mac});
      applied.fdb_added.push_back(e);
    } catch (const FtableError& error) {
      if (!error.is_already_exists()) {
        applied.failures.push_back(error.what());
        continue;
      }
      VORN_WARN(kProgramTarget)
          .field("iface", iface)
          .field("entry", FtableEntry{e.vtep, e.mac}.to_string())
          .message("FDB read-back was stale; repointing the existing entry");
      replace(e);
    }
  }
  for (const auto& e : repoint) replace(e);
  for (const auto& mac : remove) {
    // The driver answers an absent entry with success, so every removal that did not fail
    // counts as removed.
    try {
      ops.remove(iface, mac);
      applied.fdb_removed.push_back(mac);
    } catch (const FtableError& error) {
      applied.failures.push_back(error.what());
    }
  }
  return applied;
}

// Whether the record can stand for a table whose dump shows only `rows` of its `count` entries:
// it holds as many entries, and each row shown among them with the same VTEP.
bool record_covers(const TableRecord& record, const FtableDump& rows, std::uint32_t count) {
  if (!record.fdb || record.fdb->size() != count) return false;
  return std::all_of(rows.begin(), rows.end(), [&](const auto& row) {
    const auto known = record.fdb->find(row.first);
    return known != record.fdb->end() && known->second == row.second.entry.remote;
  });
}

template <typename Item, typename Key>
bool lists_all(const std::vector<Item>& done, const std::vector<Key>& asked) {
  return std::all_of(asked.begin(), asked.end(), [&](const Key& key) {
    return std::find(done.begin(), done.end(), key) != done.end();
  });
}

}  // namespace

void TableRecord::absorb(const DesiredOverlay& desired, const ProgrammedState& before,
                         const OverlayDelta& delta, const Applied& applied) {
  // Every requested FDB change done: the table is the one compared against, changed by them.
  const bool fdb_done = lists_all(applied.fdb_removed, delta.fdb_remove) &&
                        applied.fdb_added.size() + applied.fdb_repointed.size() ==
                            delta.fdb_add.size() + delta.fdb_repoint.size();
  if (fdb_done) {
    std::map<MacAddr, Ipv4Addr> after = before.fdb;
    for (const auto& e : applied.fdb_added) after.insert_or_assign(e.mac, e.vtep);
    for (const auto& e : applied.fdb_repointed) after.insert_or_assign(e.mac, e.vtep);
    for (const auto& mac : applied.fdb_removed) after.erase(mac);
    fdb = std::move(after);
  } else {
    fdb.reset();
  }
  const auto own = desired.own_addresses();
  std::map<std::string, std::map<Ipv4Addr, MacAddr>> next;
  for (const auto& [jail, mine] : own) {
    const auto read = before.arp.find(jail);
    if (read == before.arp.end()) continue;  // gone, or not read
    std::vector<ArpBinding> adds;
    std::vector<ArpRemoval> removes;
    for (const auto& b : delta.arp_add) {
      if (b.jail == jail) adds.push_back(b);
    }
    for (const auto& r : delta.arp_remove) {
      if (r.jail == jail) removes.push_back(r);
    }
    std::vector<ArpRemoval> gone = applied.arp_removed;
    gone.insert(gone.end(), applied.arp_absent.begin(), applied.arp_absent.end());
    if (!lists_all(applied.arp_added, adds) || !lists_all(gone, removes)) continue;
    auto table = read->second;
    for (const auto& b : adds) table.insert_or_assign(b.address, b.mac);
    for (const auto& r : removes) table.erase(r.address);
    next.emplace(jail, std::move(table));
  }
  arp = std::move(next);
}

std::map<std::string, std::set<Ipv4Addr>> DesiredOverlay::own_addresses() const {
  std::map<std::string, std::set<Ipv4Addr>> out;
  for (const auto& l : locals) out[l.jail].insert(l.address);
  return out;
}

bool DesiredOverlay::owns(Ipv4Addr addr) const {
  if (!subnet || subnet->prefix_len() == 0) return true;
  const std::uint32_t mask = subnet->prefix_len() >= 32 ? ~0u : ~0u << (32 - subnet->prefix_len());
  return (addr.to_u32() & mask) == (subnet->addr().to_u32() & mask);
}

OverlayDelta OverlayDelta::between(const DesiredOverlay& desired,
                                   const ProgrammedState& programmed) {
  OverlayDelta delta;
  delta.iface = desired.iface;
  std::set<Ipv4Addr> local;
  for (const auto& l : desired.locals) local.insert(l.address);
  std::set<Ipv4Addr> remote;
  std::map<MacAddr, Ipv4Addr> wanted_fdb;
  for (const auto& r : desired.remotes) {
    const auto a = r.address.to_string(), v = r.vtep.to_string();
    if (r.vtep == desired.local_vtep) {
      delta.notes.push_back(fmt::format(
          "endpoint {} is listed as remote but its VTEP {} is this node's own; no FDB entry "
          "programmed (a self-pointing entry would send the frame back into the tunnel)",
          a, v));
    } else if (local.contains(r.address)) {
      delta.notes.push_back(fmt::format(
          "endpoint {} is both local and remote (at VTEP {}); treated as local, so no FDB entry "
          "is programmed for it",
          a, v));
    } else if (unusable_vtep(r.vtep)) {
      delta.notes.push_back(fmt::format("endpoint {} has an unusable VTEP {}; skipped", a, v));
    } else {
      remote.insert(r.address);
      const MacAddr mac = core::derived_mac(r.address);
      const auto [it, inserted] = wanted_fdb.emplace(mac, r.vtep);
      if (!inserted && it->second != r.vtep) {
        // Every node must pick the same of two claims: the numerically lower VTEP.
        const auto low = std::min(it->second, r.vtep), high = std::max(it->second, r.vtep);
        it->second = low;
        delta.notes.push_back(
            fmt::format("endpoint {} is claimed by two VTEPs ({} and {}); "
                        "keeping {}",
                        a, low.to_string(), high.to_string(), low.to_string()));
      }
    }
  }
  std::set<Ipv4Addr> every = local;
  every.insert(remote.begin(), remote.end());
  if (desired.gateway) every.insert(*desired.gateway);
  const auto own = desired.own_addresses();
  for (const auto& [mac, vtep] : wanted_fdb) {
    const auto it = programmed.fdb.find(mac);
    if (it == programmed.fdb.end()) {
      delta.fdb_add.push_back({mac, vtep});
    } else if (it->second != vtep) {
      delta.fdb_repoint.push_back({mac, vtep});
    }
  }
  for (const auto& [mac, vtep] : programmed.fdb) {
    if (!wanted_fdb.contains(mac)) delta.fdb_remove.push_back(mac);
  }
  for (const auto& [jail, mine] : own) {
    const auto p = programmed.arp.find(jail);
    const std::map<Ipv4Addr, MacAddr> none;
    const auto& installed = p == programmed.arp.end() ? none : p->second;
    for (const auto& addr : every) {
      if (mine.contains(addr)) continue;
      const MacAddr mac = core::derived_mac(addr);
      const auto at = installed.find(addr);
      if (at == installed.end() || at->second != mac) delta.arp_add.push_back({jail, addr, mac});
    }
    for (const auto& [addr, mac] : installed) {
      if (!mine.contains(addr) && !every.contains(addr)) delta.arp_remove.push_back({jail, addr});
    }
  }
  for (const auto& [jail, entries] : programmed.arp) {
    if (!own.contains(jail)) delta.stale_jails.push_back(jail);
  }
  std::sort(delta.fdb_add.begin(), delta.fdb_add.end());
  std::sort(delta.fdb_repoint.begin(), delta.fdb_repoint.end());
  std::stable_sort(delta.arp_add.begin(), delta.arp_add.end());
  std::stable_sort(delta.arp_remove.begin(), delta.arp_remove.end());
  std::stable_sort(delta.stale_jails.begin(), delta.stale_jails.end());
  return delta;
}

std::map<std::string, arp::ArpBatch> OverlayDelta::arp_batches() const {
  std::map<std::string, arp::ArpBatch> out;
  for (const auto& b : arp_add) out[b.jail].adds.emplace_back(b.address, b.mac);
  for (const auto& r : arp_remove) out[r.jail].removes.push_back(r.address);
  return out;
}

std::string OverlayDelta::summary() const {
  return fmt::format("{}: fdb +{} ~{} -{}, arp +{} -{}", iface, fdb_add.size(), fdb_repoint.size(),
                     fdb_remove.size(), arp_add.size(), arp_remove.size());
}

std::string Applied::summary() const {
  return fmt::format("fdb +{} ~{} -{} (absent {}), arp +{} -{} (absent {}), failures {}",
                     fdb_added.size(), fdb_repointed.size(), fdb_removed.size(), fdb_absent.size(),
                     arp_added.size(), arp_removed.size(), arp_absent.size(), failures.size());
}

void absorb_arp(const std::string& jail, arp::ArpApplied result, Applied& applied) {
  for (const auto& [addr, mac] : result.added) applied.arp_added.push_back({jail, addr, mac});
  for (const auto& addr : result.removed) applied.arp_removed.push_back({jail, addr});
  for (const auto& addr : result.absent) applied.arp_absent.push_back({jail, addr});
  for (auto& f : result.failures) applied.failures.push_back(std::move(f));
}

ProgramError ProgramError::ftable(const FtableError& error) {
  return ProgramError(Kind::Ftable, error.what(), error.cause());
}

ProgramError ProgramError::arp(const arp::ArpError& error) {
  return ProgramError(Kind::Arp, error.what(), error.cause());
}

ProgramError ProgramError::flush_incomplete(std::string_view text) {
  return ProgramError(Kind::FlushIncomplete,
                      fmt::format("overlay: the forwarding-table flush did not run to completion "
                                  "({}); the table is in an unknown state and the next pass will "
                                  "try again",
                                  text));
}

ProgramError ProgramError::unit_vanished(std::uint32_t unit, std::string_view iface) {
  return ProgramError(
      Kind::UnitVanished,
      fmt::format("overlay: vxlan clone unit {} (interface '{}') has no sysctl node any more; the "
                  "interface was destroyed, so its forwarding table is gone and must be re-pushed "
                  "after it is re-created",
                  unit, iface));
}

boost::asio::awaitable<Applied> Programmer::apply(const OverlayDelta& delta) const {
  const logging::Span span("apply", {{"iface", delta.iface}, {"delta", delta.summary()}});
  Applied applied;
  for (const auto& note : delta.notes) {
    VORN_WARN(kProgramTarget)
        .in(span)
        .field("iface", delta.iface)
        .field("conflict", note)
        .message("contradictory desired overlay state");
  }
  for (const auto& jail : delta.stale_jails) {
    VORN_DEBUG(kProgramTarget)
        .in(span)
        .field("iface", delta.iface)
        .field("jail", jail)
        .message("jail has programmed entries but is not in the desired state; left alone");
  }
  if (delta.fdb_add.empty() && delta.fdb_repoint.empty() && delta.fdb_remove.empty() &&
      delta.arp_add.empty() && delta.arp_remove.empty()) {
    VORN_DEBUG(kProgramTarget).in(span).message("overlay data plane already reconciled");
    co_return applied;
  }
  if (!delta.fdb_add.empty() || !delta.fdb_repoint.empty() || !delta.fdb_remove.empty()) {
    // The ioctls block: the whole batch is one job of the blocking pool, owning its copies.
    auto job = [ops = ftable_, iface = delta.iface, add = delta.fdb_add,
                repoint = delta.fdb_repoint, remove = delta.fdb_remove] {
      return apply_ftable(*ops, iface, add, repoint, remove);
    };
    std::optional<Applied> batch;
    std::optional<std::string> incomplete;
    try {
      batch = co_await run_blocking(std::move(job), "apply_ftable");
    } catch (const std::exception& e) {
      incomplete = e.what();
    }
    if (batch) {
      applied.fdb_added = std::move(batch->fdb_added);
      applied.fdb_repointed = std::move(batch->fdb_repointed);
      applied.fdb_removed = std::move(batch->fdb_removed);
      applied.fdb_absent = std::move(batch->fdb_absent);
      for (auto& f : batch->failures) applied.failures.push_back(std::move(f));
    } else {
      applied.failures.push_back(
          fmt::format("FDB batch did not run to completion: {}", *incomplete));
    }
  }
  for (auto& [jail, batch] : delta.arp_batches()) {
    if (batch.adds.empty() && batch.removes.empty()) continue;
    std::optional<arp::ArpApplied> result;
    std::optional<std::string> failure;
    try {
      result = co_await jails_->apply(jail, std::move(batch));
    } catch (const arp::ArpError& e) {
      if (e.kind() == arp::ArpError::Kind::jail_gone) {
        VORN_DEBUG(kProgramTarget)
            .in(span)
            .field("jail", jail)
            .message("jail vanished before its ARP entries could be programmed");
      } else {
        failure = e.what();
      }
    }
    if (result) absorb_arp(jail, std::move(*result), applied);
    if (failure) applied.failures.push_back(std::move(*failure));
  }
  if (!applied.failures.empty()) {
    VORN_WARN(kProgramTarget)
        .in(span)
        .field("applied", applied.summary())
        .field("failures", join_texts(applied.failures))
        .message("overlay data plane only partially programmed; will retry");
  } else {
    VORN_INFO(kProgramTarget)
        .in(span)
        .field("applied", applied.summary())
        .message("programmed overlay data plane");
  }
  co_return applied;
}

boost::asio::awaitable<Applied> Programmer::reconcile(const DesiredOverlay& desired,
                                                      std::uint32_t unit) const {
  TableRecord record;
  co_return co_await reconcile(desired, unit, record);
}

boost::asio::awaitable<Applied> Programmer::reconcile(const DesiredOverlay& desired,
                                                      std::uint32_t unit, TableRecord& record,
                                                      ReadBack read_back) const {
  if (record.unit != unit) {
    // Another table than the one recorded (the VTEP was made again): nothing of it is known.
    record.unit = unit;
    record.fdb.reset();
  }
  const auto own = desired.own_addresses();
  ProgrammedState programmed;
  // The jails first: a helper that fails then ends the pass before a truncated table is
  // flushed, so nothing has changed when it throws.
  for (const auto& [jail, addresses] : own) {
    if (read_back == ReadBack::unknown_only) {
      const auto known = record.arp.find(jail);
      if (known != record.arp.end()) {
        programmed.arp[jail] = known->second;
        continue;
      }
    }
    std::optional<std::vector<arp::ArpEntry>> entries;
    std::optional<arp::ArpError> error;
    try {
      std::vector<Ipv4Addr> mine(addresses.begin(), addresses.end());
      entries = co_await jails_->list_owned(jail, std::move(mine));
    } catch (const arp::ArpError& e) {
      error = e;
    }
    if (error && error->kind() == arp::ArpError::Kind::jail_gone) {
      VORN_DEBUG(kProgramTarget)
          .field("jail", jail)
          .message("jail is gone; nothing to reconcile in it");
      record.arp.erase(jail);
      continue;
    }
    if (error) throw ProgramError::arp(*error);
    auto& map = programmed.arp[jail];
    for (const auto& e : *entries) {
      if (e.mac && desired.owns(e.addr)) map.emplace(e.addr, *e.mac);
    }
  }
  bool flushed = false;
  if (read_back == ReadBack::unknown_only && record.fdb) {
    programmed.fdb = *record.fdb;
  } else {
    flushed = co_await read_ftable(desired.iface, unit, record, programmed);
  }
  const auto delta = OverlayDelta::between(desired, programmed);
  Applied applied = co_await apply(delta);
  applied.flushed = flushed;
  record.absorb(desired, programmed, delta, applied);
  co_return applied;
}

boost::asio::awaitable<bool> Programmer::read_ftable(const std::string& iface, std::uint32_t unit,
                                                     TableRecord& record,
                                                     ProgrammedState& programmed) const {
  std::optional<FtableError> read_error;
  std::optional<FtableDump> rows;
  try {
    rows = co_await reader_->dump(unit);
  } catch (const FtableError& e) {
    read_error = e;
  }
  if (read_error) throw ProgramError::ftable(*read_error);
  if (!rows) throw ProgramError::unit_vanished(unit, iface);
  std::uint32_t count = 0;
  try {
    count = ftable_->config(iface).ftable_cnt;
  } catch (const FtableError& e) {
    throw ProgramError::ftable(e);
  }
  if (count == rows->size()) {
    // Learning is off: every row is ours, static or not.
    for (const auto& [mac, row] : *rows) programmed.fdb.emplace(mac, row.entry.remote);
    co_return false;
  }
  if (record_covers(record, *rows, count)) {
    // The dump shows only its first page; the rest is taken from what the last pass left, which
    // the driver's count and every row shown agree with.
    VORN_DEBUG(kProgramTarget)
        .field("iface", iface)
        .field("unit", static_cast<std::uint64_t>(unit))
        .field("rows", static_cast<std::uint64_t>(rows->size()))
        .field("entries", static_cast<std::uint64_t>(count))
        .message("forwarding table larger than its dump; compared against the last pass's record");
    programmed.fdb = *record.fdb;
    co_return false;
  }
  const auto truncated = FtableError::truncated(
      iface, fmt::format("{}.{}.ftable.dump", kVxlanSysctl, unit), rows->size(), count);
  VORN_WARN(kProgramTarget)
      .field("iface", iface)
      .field("unit", static_cast<std::uint64_t>(unit))
      .field("error", std::string(truncated.what()))
      .message(
          "the VXLAN forwarding table cannot be read back, so it cannot be diffed; flushing it "
          "and re-pushing every entry. This is safe only because learning is off: every entry "
          "in it is ours");
  record.fdb.reset();
  auto job = [ops = ftable_, iface]() -> std::optional<FtableError> {
    try {
      ops->flush(iface, FlushScope::All);
      return std::nullopt;
    } catch (const FtableError& e) {
      return e;
    }
  };
  std::optional<std::optional<FtableError>> outcome;
  std::optional<std::string> incomplete;
  try {
    outcome = co_await run_blocking(std::move(job), "flush_ftable");
  } catch (const std::exception& e) {
    incomplete = e.what();
  }
  if (incomplete) throw ProgramError::flush_incomplete(*incomplete);
  if (*outcome) throw ProgramError::ftable(**outcome);
  co_return true;
}

}  // namespace vorn::overlay::program
