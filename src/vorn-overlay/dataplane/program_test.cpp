/*
 * Checks how an overlay's forwarding and ARP entries are diffed and programmed, with in-memory
 * fakes in place of the kernel and the jails. The first tests call `OverlayDelta::between` on
 * hand-written state. The fixture tests run a `Programmer` over three fakes: one holds the
 * forwarding table, one renders that same table as sysctl text, and one holds the jails' ARP
 * tables. What a pass writes is therefore what the next pass reads back. Tests clear the fakes'
 * recorded calls between passes, so that an empty list proves the later pass touched nothing.
 */
#include "vorn-overlay/dataplane/program.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <set>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-overlay/testing/addresses.hpp"

namespace vorn::overlay::program {
namespace {

using fixtures::ip;
using fixtures::mac;

MacAddr derived(const char* text) { return core::derived_mac(ip(text)); }

DesiredOverlay desired_with(std::vector<LocalEndpoint> locals,
                            std::vector<RemoteEndpoint> remotes) {
  // Positional initialisation: the values must stay in the order in which `DesiredOverlay`
  // declares its members.
  return DesiredOverlay{"vorn-vx42",
                        std::move(locals),
                        std::move(remotes),
                        ip("192.168.1.1"),
                        *core::Ipv4Cidr::parse("10.1.0.0/24"),
                        std::nullopt};
}

TEST(OverlayBetween, RowsThatCannotBeProgrammedBecomeNotes) {
  const auto d = desired_with({{"j1", ip("10.1.0.2")}},
                              {{ip("10.1.0.3"), ip("192.168.1.1")},  // own VTEP
                               {ip("10.1.0.2"), ip("192.168.1.2")},  // local and remote
                               {ip("10.1.0.4"), ip("224.0.0.1")},
                               {ip("10.1.0.5"), ip("239.255.255.255")},
                               {ip("10.1.0.6"), ip("0.0.0.0")},
                               {ip("10.1.0.7"), ip("255.255.255.255")},
                               {ip("10.1.0.8"), ip("223.255.255.255")},
                               {ip("10.1.0.9"), ip("240.0.0.1")}});
  // Nothing is programmed yet, so every row that is accepted has to appear as an add.
  const auto delta = OverlayDelta::between(d, {});
  // The comparison includes order: notes follow the rows as they were listed, and the two good
  // rows at the end leave none.
  EXPECT_EQ(delta.notes,
            (std::vector<std::string>{
                "endpoint 10.1.0.3 is listed as remote but its VTEP 192.168.1.1 is this node's "
                "own; no FDB entry programmed (a self-pointing entry would send the frame back "
                "into the tunnel)",
                "endpoint 10.1.0.2 is both local and remote (at VTEP 192.168.1.2); treated as "
                "local, so no FDB entry is programmed for it",
                "endpoint 10.1.0.4 has an unusable VTEP 224.0.0.1; skipped",
                "endpoint 10.1.0.5 has an unusable VTEP 239.255.255.255; skipped",
                "endpoint 10.1.0.6 has an unusable VTEP 0.0.0.0; skipped",
                "endpoint 10.1.0.7 has an unusable VTEP 255.255.255.255; skipped"}));
  EXPECT_EQ(delta.fdb_add, (std::vector<FdbEntry>{{derived("10.1.0.8"), ip("223.255.255.255")},
                                                  {derived("10.1.0.9"), ip("240.0.0.1")}}));
  // The jail reaches the two accepted remotes, never itself nor the rejected rows.
  EXPECT_EQ(delta.arp_add, (std::vector<ArpBinding>{{"j1", ip("10.1.0.8"), derived("10.1.0.8")},
                                                    {"j1", ip("10.1.0.9"), derived("10.1.0.9")}}));
}

TEST(OverlayBetween, TwoClaimsKeepTheLowerVtepInEitherOrder) {
  for (const bool swapped : {false, true}) {
    std::vector<RemoteEndpoint> rows{{ip("10.1.0.5"), ip("10.0.0.9")},
                                     {ip("10.1.0.5"), ip("10.0.0.10")}};
    if (swapped) std::swap(rows[0], rows[1]);
    const auto delta = OverlayDelta::between(desired_with({}, rows), {});
    // Both claims share one endpoint address and therefore one MAC, so only one entry can come
    // out.
    EXPECT_EQ(delta.fdb_add, (std::vector<FdbEntry>{{derived("10.1.0.5"), ip("10.0.0.9")}}));
    EXPECT_EQ(delta.notes,
              (std::vector<std::string>{"endpoint 10.1.0.5 is claimed by two VTEPs (10.0.0.9 and "
                                        "10.0.0.10); keeping 10.0.0.9"}));
  }
}

// One row for each outcome of the diff: unchanged, moved, gone, wrong MAC, unwanted, and a jail
// that is no longer wanted. `j2` has no programmed table at all, which must count as an empty one.
TEST(OverlayBetween, ComparesWithWhatIsProgrammed) {
  const auto d =
      desired_with({{"j1", ip("10.1.0.2")}, {"j2", ip("10.1.0.3")}},
                   {{ip("10.1.0.7"), ip("192.168.1.2")}, {ip("10.1.0.8"), ip("192.168.1.3")}});
  ProgrammedState p;
  p.fdb = {{derived("10.1.0.7"), ip("192.168.1.2")},          // unchanged
           {derived("10.1.0.8"), ip("192.168.1.9")},          // moved
           {derived("10.1.0.99"), ip("192.168.1.2")}};        // gone
  p.arp["j1"] = {{ip("10.1.0.2"), derived("10.1.0.2")},       // its own address: kept
                 {ip("10.1.0.3"), mac("02:42:00:00:00:01")},  // wanted, other MAC: re-added
                 {ip("10.1.0.7"), derived("10.1.0.7")},
                 {ip("10.1.0.8"), derived("10.1.0.8")},
                 {ip("10.1.0.50"), derived("10.1.0.50")}};  // unwanted
  // This jail is programmed but not among the desired locals.
  p.arp["old"] = {{ip("10.1.0.7"), derived("10.1.0.7")}};
  const auto delta = OverlayDelta::between(d, p);
  EXPECT_TRUE(delta.fdb_add.empty());
  EXPECT_EQ(delta.fdb_repoint, (std::vector<FdbEntry>{{derived("10.1.0.8"), ip("192.168.1.3")}}));
  EXPECT_EQ(delta.fdb_remove, (std::vector<MacAddr>{derived("10.1.0.99")}));
  // `j1` gets one add for the wrong MAC, with no matching removal, so the add itself has to
  // replace the old binding. `j2` lacks all three of its peers: the other local task and the two
  // remotes.
  EXPECT_EQ(delta.arp_add, (std::vector<ArpBinding>{{"j1", ip("10.1.0.3"), derived("10.1.0.3")},
                                                    {"j2", ip("10.1.0.2"), derived("10.1.0.2")},
                                                    {"j2", ip("10.1.0.7"), derived("10.1.0.7")},
                                                    {"j2", ip("10.1.0.8"), derived("10.1.0.8")}}));
  EXPECT_EQ(delta.arp_remove, (std::vector<ArpRemoval>{{"j1", ip("10.1.0.50")}}));
  // A stale jail is only named. Its entry gives no removal, which is why the list above holds just
  // the one from `j1`.
  EXPECT_EQ(delta.stale_jails, (std::vector<std::string>{"old"}));
  // The counts add up from above: one repoint, one forwarding removal, 1 + 3 ARP adds and one ARP
  // removal.
  EXPECT_EQ(delta.summary(), "vorn-vx42: fdb +0 ~1 -1, arp +4 -1");
  // Batches regroup the flat lists by jail, so one call per jail can carry both its adds and its
  // removals.
  const auto batches = delta.arp_batches();
  EXPECT_EQ(batches.at("j1").removes, (std::vector<Ipv4Addr>{ip("10.1.0.50")}));
  EXPECT_EQ(batches.at("j2").adds.size(), 3u);
}

// This node's gateway, where its responder listens, is pinned in every local jail beside the
// endpoints, needs no forwarding entry, and an entry for a gateway the network no longer has goes.
TEST(OverlayBetween, EveryJailPinsTheNodesGateway) {
  auto d = desired_with({{"j1", ip("10.1.0.2")}, {"j2", ip("10.1.0.3")}},
                        {{ip("10.1.0.7"), ip("192.168.1.2")}});
  d.gateway = ip("10.1.0.1");
  ProgrammedState p;
  // Both jails already hold every endpoint they need, which leaves the gateway as the only
  // possible ARP add.
  p.arp["j1"] = {{ip("10.1.0.3"), derived("10.1.0.3")}, {ip("10.1.0.7"), derived("10.1.0.7")}};
  p.arp["j2"] = {{ip("10.1.0.2"), derived("10.1.0.2")},
                 {ip("10.1.0.7"), derived("10.1.0.7")},
                 {ip("10.1.0.250"), derived("10.1.0.250")}};  // a gateway of before
  const auto delta = OverlayDelta::between(d, p);
  // The forwarding table starts empty, so the remote is added; the gateway must not show up beside
  // it.
  EXPECT_EQ(delta.fdb_add, (std::vector<FdbEntry>{{derived("10.1.0.7"), ip("192.168.1.2")}}));
  EXPECT_EQ(delta.arp_add, (std::vector<ArpBinding>{{"j1", ip("10.1.0.1"), derived("10.1.0.1")},
                                                    {"j2", ip("10.1.0.1"), derived("10.1.0.1")}}));
  EXPECT_EQ(delta.arp_remove, (std::vector<ArpRemoval>{{"j2", ip("10.1.0.250")}}));
  // Same programmed state, now with no gateway wanted: the adds seen before came from the gateway
  // alone.
  d.gateway.reset();
  EXPECT_TRUE(OverlayDelta::between(d, p).arp_add.empty()) << "without a gateway nothing is added";
}

TEST(OverlayBetween, OwnsFollowsTheSubnet) {
  auto d = desired_with({}, {});
  EXPECT_TRUE(d.owns(ip("10.1.0.200")));
  EXPECT_FALSE(d.owns(ip("10.1.1.1")));
  d.subnet = *core::Ipv4Cidr::parse("0.0.0.0/0");
  EXPECT_TRUE(d.owns(ip("8.8.8.8")));
  d.subnet.reset();
  EXPECT_TRUE(d.owns(ip("8.8.8.8")));
}

// The forwarding table in memory, failing as a test says.
class MemoryFtable final : public FtableOps {
 public:
  // The call is recorded before any refusal, so `calls` shows attempts and not only successes.
  void add(std::string_view, const FtableEntry& entry) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("add " + entry.to_string());
    // Checked before the duplicate test, so a refused MAC gets ENOSPC even when it is already
    // present. Unlike EEXIST, this error can't be cured by repointing.
    if (refused.contains(entry.mac)) {
      throw FtableError::ioctl("add entry", "vorn-vx42", "SIOCSDRVSPEC", "FTABLE_ENTRY_ADD", 13,
                               std::error_code(ENOSPC, std::generic_category()));
    }
    // A MAC already present is refused even with the same VTEP. An entry can therefore change its
    // VTEP only by being removed first and then added.
    if (entries.contains(entry.mac)) {
      throw FtableError::ioctl("add entry", "vorn-vx42", "SIOCSDRVSPEC", "FTABLE_ENTRY_ADD", 13,
                               std::error_code(EEXIST, std::generic_category()));
    }
    entries[entry.mac] = entry.remote;
  }
  // Removing a MAC that isn't there succeeds silently, so `apply` counts it as removed and not as
  // absent.
  void remove(std::string_view, core::MacAddr m) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("remove " + m.to_string());
    entries.erase(m);
  }
  // Clears everything whatever the scope; the scope is visible only in the recorded call.
  void flush(std::string_view, FlushScope scope) const override {
    std::lock_guard lock(mutex_);
    calls.push_back(fmt::format("flush {}", scope_name(scope)));
    entries.clear();
  }
  // The count is of the whole table, not of the rows a dump shows, so it can betray a change
  // beyond the dump's page. The call isn't recorded, so merely asking leaves `calls` empty.
  VtepInfo config(std::string_view) const override {
    std::lock_guard lock(mutex_);
    VtepInfo info;
    info.ftable_cnt = static_cast<std::uint32_t>(entries.size());
    return info;
  }
  // Mutable because the `FtableOps` methods are const, while this fake keeps its table and its log
  // in itself.
  mutable std::map<MacAddr, Ipv4Addr> entries;
  mutable std::vector<std::string> calls;
  std::set<MacAddr> refused;  // adds of these fail

 private:
  mutable std::mutex mutex_;
};

// sysctl's dump of the memory table, cut at one page (81 rows) like the driver's.
class DumpRunner final : public CommandRunner {
 public:
  // Only a reference is kept, so the table must outlive the runner; the fixture's `ftable_` does.
  DumpRunner(const MemoryFtable& table, bool vanished) : table_(table), vanished_(vanished) {}
  // The command is ignored: whatever is run, the answer is the dump or the error for a missing
  // node.
  CommandOutput run_sync(const CommandSpec&) override {
    CommandOutput out;
    if (vanished_) {
      out.exit_code = 1;
      out.err = "sysctl: unknown oid 'net.link.vxlan.3.ftable.dump'\n";
      return out;
    }
    out.exit_code = 0;
    std::size_t n = 0;
    for (const auto& [m, vtep] : table_.entries) {
      if (++n > 81) break;
      out.out += fmt::format("S 0x02 {} {} 0\n", m.to_string(), vtep.to_string());
    }
    return out;
  }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override { co_return run_sync(spec); }

 private:
  const MemoryFtable& table_;
  bool vanished_;
};

class MemoryJails final : public arp::JailArp {
 public:
  // A gone jail throws before any entry is touched. For the others an add overwrites an existing
  // binding, and a removal reports whether the entry was there.
  boost::asio::awaitable<arp::ArpApplied> apply(std::string jail, arp::ArpBatch batch) override {
    if (gone.contains(jail)) throw arp::ArpError::jail_gone("program ARP entries", jail);
    arp::ArpApplied out;
    for (const auto& [a, m] : batch.adds) {
      tables[jail][a] = m;
      out.added.emplace_back(a, m);
    }
    for (const auto& a : batch.removes) {
      (tables[jail].erase(a) ? out.removed : out.absent).push_back(a);
    }
    co_return out;
  }
  // The jail is recorded before either error is raised, so `listed` also names the reads that
  // failed.
  boost::asio::awaitable<std::vector<arp::ArpEntry>> list(std::string jail) override {
    listed.push_back(jail);
    if (gone.contains(jail)) throw arp::ArpError::jail_gone("program ARP entries", jail);
    // Kept apart from a gone jail on purpose: a gone jail is skipped, but a helper that can't be
    // run ends the whole pass.
    if (broken.contains(jail)) {
      throw arp::ArpError::spawn("list ARP entries", "vornd __jail-arp",
                                 "No such file or directory");
    }
    std::vector<arp::ArpEntry> rows;
    for (const auto& [a, m] : tables[jail]) rows.push_back({a, m, "epair0b", true, false, ""});
    co_return rows;
  }
  // Goes through `list`, so these reads are recorded and fail in the same way, and then applies
  // the real `owned_entries` filter to the rows.
  boost::asio::awaitable<std::vector<arp::ArpEntry>> list_owned(
      std::string jail, std::vector<Ipv4Addr> own) override {
    co_return arp::owned_entries(co_await list(std::move(jail)), own);
  }
  std::map<std::string, std::map<Ipv4Addr, MacAddr>> tables;
  std::set<std::string> gone;
  std::set<std::string> broken;  // the helper cannot be run for these
  std::vector<std::string> listed;
};

class Programming : public ::testing::Test {
 protected:
  // Each call builds a fresh `Programmer` over the same fakes, so nothing passes from one pass to
  // the next except the fakes' tables and a `TableRecord` the test hands in.
  Programmer programmer(bool vanished = false) {
    return Programmer(ftable_,
                      std::make_shared<FtableReader>(
                          std::make_shared<DumpRunner>(*ftable_, vanished), "/sbin/sysctl"),
                      jails_);
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io_, std::move(task));
  }
  // `n` remote endpoints 10.1.0.<n> behind 192.168.1.2, one local jail.
  DesiredOverlay many(int n) {
    std::vector<RemoteEndpoint> remotes;
    for (int i = 0; i < n; ++i) {
      remotes.push_back({Ipv4Addr::from_u32(ip("10.1.0.10").to_u32() + static_cast<unsigned>(i)),
                         ip("192.168.1.2")});
    }
    return desired_with({{"j1", ip("10.1.0.2")}}, remotes);
  }

  std::shared_ptr<MemoryFtable> ftable_ = std::make_shared<MemoryFtable>();
  std::shared_ptr<MemoryJails> jails_ = std::make_shared<MemoryJails>();
  boost::asio::io_context io_;
};

// The delta is written by hand instead of being computed, so its add can meet an entry that the
// diff didn't know about.
TEST_F(Programming, AStaleReadBackIsRepointedAndAGoneJailIsOnlyDebug) {
  vorn::logging::ScopedCapture capture;
  ftable_->entries[derived("10.1.0.7")] = ip("192.168.1.9");  // installed behind our back
  jails_->gone.insert("j2");
  OverlayDelta delta;
  delta.iface = "vorn-vx42";
  delta.fdb_add = {{derived("10.1.0.7"), ip("192.168.1.2")}};
  // Not in the table either, yet the fake accepts the removal, hence "-1 (absent 0)" in the
  // summary.
  delta.fdb_remove = {derived("10.1.0.99")};
  delta.arp_add = {{"j2", ip("10.1.0.7"), derived("10.1.0.7")}};
  const auto applied = run(programmer().apply(delta));
  // The add met EEXIST and was turned into a repoint, so it is reported there and not under
  // `fdb_added`.
  EXPECT_EQ(applied.fdb_repointed, delta.fdb_add);
  // The vanished jail shows up in no count, not even as a failure: its tables went away with it.
  EXPECT_EQ(applied.summary(), "fdb +0 ~1 -1 (absent 0), arp +0 -0 (absent 0), failures 0");
  EXPECT_EQ(ftable_->entries.at(derived("10.1.0.7")), ip("192.168.1.2"));
  EXPECT_TRUE(
      capture.contains({.level = vorn::logging::Level::warn,
                        .message = "FDB read-back was stale; repointing the existing entry"}));
  EXPECT_TRUE(capture.contains({.level = vorn::logging::Level::debug,
                                .message = "jail vanished before its ARP entries could be "
                                           "programmed",
                                .fields = {{"jail", "j2"}}}));
}

TEST_F(Programming, AReconciledPassChangesNothing) {
  vorn::logging::ScopedCapture capture;
  const auto first = run(programmer().reconcile(many(3), 3));
  EXPECT_EQ(first.fdb_added.size(), 3u);
  // The one jail needs the three remotes; its own address is not among them.
  EXPECT_EQ(first.arp_added.size(), 3u);
  ftable_->calls.clear();
  // No record is passed, so the second pass learns the state purely by reading back what the first
  // one wrote.
  const auto second = run(programmer().reconcile(many(3), 3));
  EXPECT_EQ(second.summary(), "fdb +0 ~0 -0 (absent 0), arp +0 -0 (absent 0), failures 0");
  EXPECT_TRUE(ftable_->calls.empty());
  EXPECT_TRUE(capture.contains({.message = "overlay data plane already reconciled"}));
}

TEST_F(Programming, ATableLargerThanTheDumpIsFlushedAndPushedAgain) {
  // The first pass starts from an empty table and the second reads 80 rows, which still fit the
  // dump's 81.
  EXPECT_FALSE(run(programmer().reconcile(many(80), 3)).flushed);
  EXPECT_FALSE(run(programmer().reconcile(many(80), 3)).flushed);
  const auto grown = run(programmer().reconcile(many(100), 3));
  EXPECT_FALSE(grown.flushed);  // 80 rows fit the dump; the 20 new ones are added
  vorn::logging::ScopedCapture capture;
  // Now 100 rows stand behind a dump of 81 and no record was kept, so the table can't be known. It
  // is flushed, and all 100 rows count as adds again.
  const auto full = run(programmer().reconcile(many(100), 3));
  EXPECT_TRUE(full.flushed);
  EXPECT_EQ(full.fdb_added.size(), 100u);
  EXPECT_EQ(ftable_->entries.size(), 100u);
  EXPECT_TRUE(
      capture.contains({.level = vorn::logging::Level::warn,
                        .message_contains = "the VXLAN forwarding table cannot be read back"}));
}

TEST_F(Programming, AVanishedUnitFailsThePass) {
  EXPECT_EQ(testing::error_of([&] { run(programmer(true).reconcile(many(1), 3)); }),
            "overlay: vxlan clone unit 3 (interface 'vorn-vx42') has no sysctl node any more; the "
            "interface was destroyed, so its forwarding table is gone and must be re-pushed after "
            "it is re-created");
  // The error came before any add, removal or flush.
  EXPECT_TRUE(ftable_->calls.empty());
}

// The jail can be neither read nor written, but forwarding entries don't depend on it and must
// still be installed.
TEST_F(Programming, AGoneJailIsSkippedOnReadBack) {
  jails_->gone.insert("j1");
  const auto applied = run(programmer().reconcile(many(2), 3));
  EXPECT_EQ(applied.fdb_added.size(), 2u);
  EXPECT_TRUE(applied.failures.empty());
}

// The jails are read before the table: a helper that fails ends the pass before a truncated
// table is flushed, so a failed pass has changed nothing.
TEST_F(Programming, AFailingHelperEndsThePassBeforeAnyFlush) {
  // Starts from an empty table, so this pass needs no flush itself; it only leaves a table that
  // the next pass would have to flush.
  run(programmer().reconcile(many(100), 3));  // more rows than the dump shows
  ftable_->calls.clear();
  jails_->broken.insert("j1");
  EXPECT_THROW(run(programmer().reconcile(many(100), 3)), ProgramError);
  EXPECT_TRUE(ftable_->calls.empty());
  EXPECT_EQ(ftable_->entries.size(), 100u);
}

// A table larger than its dump is compared against what the pass before left: a steady pass
// changes nothing, and a table that drifted where the dump or the driver's count shows it is
// flushed and pushed again.
TEST_F(Programming, ATableLargerThanTheDumpIsComparedAgainstTheRecord) {
  const auto first_mac = derived("10.1.0.10");  // on the dump's page
  const auto last_mac = derived("10.1.0.109");  // beyond it
  // How each drift is noticed: the repointed row is first on the dump's page; the removed row is
  // hidden, but the count falls to 99; the added row sorts beyond the page and raises the count to
  // 101; and for another unit the record, made for unit 3, doesn't apply.
  struct Case {
    const char* name;
    std::function<void(MemoryFtable&)> drift;
    std::uint32_t unit;
    bool flushed;
  } cases[] = {
      {"steady", [](MemoryFtable&) {}, 3, false},
      {"a shown row repointed", [&](MemoryFtable& t) { t.entries[first_mac] = ip("192.168.1.9"); },
       3, true},
      {"a hidden row removed", [&](MemoryFtable& t) { t.entries.erase(last_mac); }, 3, true},
      {"a row added", [](MemoryFtable& t) { t.entries[derived("10.1.0.250")] = ip("192.168.1.2"); },
       3, true},
      {"another unit", [](MemoryFtable&) {}, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Table and record start afresh for each case. The jail tables are kept, so only the first
    // case adds ARP entries while filling.
    ftable_->entries.clear();
    TableRecord record;
    const auto filled = run(programmer().reconcile(many(100), 3, record));
    ASSERT_FALSE(filled.flushed);  // an empty table reads back whole
    ASSERT_EQ(filled.fdb_added.size(), 100u);
    c.drift(*ftable_);
    ftable_->calls.clear();
    const auto again = run(programmer().reconcile(many(100), c.unit, record));
    EXPECT_EQ(again.flushed, c.flushed);
    if (c.flushed) {
      EXPECT_EQ(again.fdb_added.size(), 100u);
    } else {
      EXPECT_TRUE(ftable_->calls.empty());
      EXPECT_EQ(again.summary(), "fdb +0 ~0 -0 (absent 0), arp +0 -0 (absent 0), failures 0");
    }
    EXPECT_EQ(ftable_->entries.size(), 100u);
    EXPECT_EQ(ftable_->entries.at(first_mac), ip("192.168.1.2"));
    // The record must hold all 100 rows, not just the 81 the dump can show, or the next pass would
    // have nothing to compare with.
    ASSERT_TRUE(record.fdb);
    EXPECT_EQ(*record.fdb, ftable_->entries);
  }
}

// A pass that only adds a jail takes the tables it has a record of from there: only the jail it
// knows nothing of is read, and every jail gets what it lacks.
TEST_F(Programming, AnUpdateReadsBackOnlyTheJailsItHasNoRecordOf) {
  TableRecord record;
  run(programmer().reconcile(desired_with({{"j1", ip("10.1.0.2")}}, many(2).remotes), 3, record));
  // An empty record differs from none: it says the jail is known to hold nothing, so it needs no
  // reading.
  record.arp.try_emplace("j2");  // a jail with a fresh interface
  // `j3` already holds one entry and has no record, so only a read can show that this one needn't
  // be added.
  jails_->tables["j3"][ip("10.1.0.10")] = derived("10.1.0.10");
  jails_->listed.clear();
  ftable_->calls.clear();
  const auto d = desired_with(
      {{"j1", ip("10.1.0.2")}, {"j2", ip("10.1.0.3")}, {"j3", ip("10.1.0.4")}}, many(2).remotes);
  const auto applied = run(programmer().reconcile(d, 3, record, ReadBack::unknown_only));
  EXPECT_EQ(jails_->listed, (std::vector<std::string>{"j3"}));
  // The remotes are unchanged and the table is known from the record, so no forwarding entry is
  // written.
  EXPECT_TRUE(ftable_->calls.empty());
  EXPECT_TRUE(applied.failures.empty());
  // j1 gains the two new tasks, j2 everything, j3 all but the entry it held.
  EXPECT_EQ(applied.arp_added.size(), 2u + 4u + 3u);
  // Each jail ends with four entries: the two other tasks and the two remotes.
  for (const auto& jail : {"j1", "j2", "j3"}) {
    SCOPED_TRACE(jail);
    EXPECT_EQ(jails_->tables[jail].size(), 4u);
    EXPECT_EQ(record.arp.at(jail), jails_->tables[jail]);
  }
}

// What failed is not known afterwards: a refused FDB entry forgets the table, a jail that went
// away its own record; the next pass reads them back.
TEST_F(Programming, WhatFailedIsForgotten) {
  TableRecord record;
  const auto d = desired_with({{"j1", ip("10.1.0.2")}, {"j2", ip("10.1.0.3")}}, many(2).remotes);
  run(programmer().reconcile(d, 3, record));
  ASSERT_TRUE(record.fdb);
  ASSERT_EQ(record.arp.size(), 2u);
  ftable_->refused.insert(derived("10.1.0.12"));
  jails_->gone.insert("j2");
  auto grown = d;
  grown.remotes.push_back({ip("10.1.0.12"), ip("192.168.1.2")});
  const auto applied = run(programmer().reconcile(grown, 3, record, ReadBack::unknown_only));
  // Only the refused entry counts; the gone jail is no failure.
  EXPECT_EQ(applied.failures.size(), 1u);
  // The whole table is forgotten, including the two rows that were not touched, since a failed
  // change leaves its state uncertain.
  EXPECT_FALSE(record.fdb);
  EXPECT_EQ(record.arp.size(), 1u);
  EXPECT_TRUE(record.arp.contains("j1"));
}

}  // namespace
}  // namespace vorn::overlay::program
