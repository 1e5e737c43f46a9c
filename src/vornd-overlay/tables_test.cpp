// One network's forwarding and ARP tables through the manager, over an in-memory forwarding
// table, its sysctl dump and a scripted host arp.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/segment.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace ov = vorn::overlay;
namespace t = testing;

// A VTEP's forwarding table in memory; `extra` is added to the count the driver reports.
class TablesMemoryFtable final : public ov::FtableOps {
 public:
  // The call is noted before the refusal is decided, so a refused entry appears in calls but not
  // in entries.
  void add(std::string_view, const ov::FtableEntry& entry) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("add " + entry.to_string());
    if (refused.contains(entry.mac)) {
      throw ov::FtableError::refused(entry, "the driver refused it");
    }
    entries[entry.mac] = entry.remote;
  }
  void remove(std::string_view, core::MacAddr mac) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("remove " + mac.to_string());
    entries.erase(mac);
  }
  // The scope is ignored: a flush of either kind empties the table.
  void flush(std::string_view, ov::FlushScope) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("flush");
    entries.clear();
  }
  ov::VtepInfo config(std::string_view) const override {
    std::lock_guard lock(mutex_);
    ov::VtepInfo info;
    // The sum is done in signed arithmetic so that extra can be negative: one entry with extra at
    // -1 reports 0. An empty table with extra at -1 would wrap to a huge count.
    info.ftable_cnt = static_cast<std::uint32_t>(static_cast<int>(entries.size()) + extra);
    return info;
  }
  // Mutable because the overridden methods are const and still have to change the table and the
  // call list.
  mutable std::map<core::MacAddr, core::Ipv4Addr> entries;
  mutable std::vector<std::string> calls;
  std::set<core::MacAddr> refused;
  int extra = 0;

 private:
  mutable std::mutex mutex_;
};

// `sysctl -n net.link.vxlan.<unit>.ftable.dump` of the memory table.
class TablesDumpRunner final : public vorn::CommandRunner {
 public:
  // Keeps a reference, so the table must outlive the runner.
  explicit TablesDumpRunner(const TablesMemoryFtable& table) : table_(table) {}
  // Ignores the command and prints the table as it stands at that moment. extra plays no part
  // here, which is how a test makes the reported count and the dump disagree.
  CommandOutput run_sync(const CommandSpec&) override {
    CommandOutput out;
    out.exit_code = 0;
    for (const auto& [mac, vtep] : table_.entries) {
      out.out += fmt::format("S 0x02 {} {} 0\n", mac.to_string(), vtep.to_string());
    }
    return out;
  }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override { co_return run_sync(spec); }

 private:
  const TablesMemoryFtable& table_;
};

// Drives reconcile_tables directly with a NetworkState owned by the fixture, so a test can edit
// the endpoints, the unit or the record between passes and see what carries over in the state.
class Tables : public ::testing::Test {
 protected:
  Tables() {
    auto tools = OverlayTools::system("vorn");
    tools.ftable = ftable;
    // Reads the same table that the writes go to, so a second pass sees the result of the first.
    tools.ftable_reader = std::make_shared<ov::FtableReader>(
        std::make_shared<TablesDumpRunner>(*ftable), "/sbin/sysctl");
    tools.host_arp = net::Arp("/usr/sbin/arp", arp);
    manager = t::test_manager(io.get_executor(), std::move(tools));
    // The value itself does not matter, as the dump runner ignores its command. Having one at all
    // selects the read-back path in reconcile_tables.
    state.unit = 3;
  }
  // Calling this again for the same task replaces its endpoint, which is how a test moves a task
  // to another node.
  void endpoint(char task, char node, const char* addr, const char* vtep) {
    dispatcher::NetworkEndpoint e;
    e.task_id = t::id_of(task);
    e.node_id = t::id_of(node);
    e.addr = t::ip(addr);
    e.vtep = t::ip(vtep);
    state.endpoints.insert_or_assign(e.task_id, e);
  }
  void reconcile() {
    // Derived anew on each call, so a record replaced by the test is picked up by the next pass.
    const auto segment = segment_of(state.network, me, 1450);
    ASSERT_TRUE(segment) << segment.error().message();
    vorn::testing::run_until_done(
        io, manager->programming().reconcile_tables(state, id, segment->segment));
  }
  // Returns the OverlayError that a pass is expected to end with. If the pass succeeds, the
  // runtime_error fails the test instead of handing back a made-up error.
  OverlayError failure() {
    try {
      reconcile();
    } catch (const OverlayError& e) {
      return e;
    }
    throw std::runtime_error("reconcile_tables did not fail");
  }
  // `arp -s` and its read-back for one address.
  // One run sets every entry: its exit tells that they took, so nothing is read back.
  void arp_set_all() {
    // The expectation covers the command and not its input, so tests compare stdin_data
    // separately.
    arp->expect({"/usr/sbin/arp", "-f", "/dev/stdin"}, CommandOutput{"", "", 0, std::nullopt});
  }
  // The lines that run of arp read.
  static std::string set_lines(std::initializer_list<const char*> addrs) {
    std::string out;
    for (const char* addr : addrs)
      out += fmt::format("{} {}\n", addr, core::derived_mac(t::ip(addr)).to_string());
    return out;
  }
  static core::Network ingress_record(bool ingress) {
    auto record = t::overlay_network('n', "net1", false, 4789);
    // The VTEP's name follows from this number: the tests expect vorn-vx4096.
    record.vni = 4096;
    record.subnet = "10.0.9.0/24";
    record.node_gateways.emplace(t::id_of('m'), "10.0.9.2");
    record.spec.ingress = ingress;
    return record;
  }

  logging::ScopedCapture capture;
  boost::asio::io_context io;
  // Declared before manager, so it is destroyed after it and the dump runner's reference stays
  // valid for as long as the manager can use it.
  std::shared_ptr<TablesMemoryFtable> ftable = std::make_shared<TablesMemoryFtable>();
  std::shared_ptr<ScriptedRunner> arp = std::make_shared<ScriptedRunner>();
  std::shared_ptr<OverlayManager> manager;
  const core::Id me = t::id_of('m');
  const Identity id = t::identity(me, "192.0.2.10");
  // Not the ingress network by default. Tests of the host's ARP entries swap in another record.
  NetworkState state{ingress_record(false)};
};

TEST_F(Tables, OnlyOtherNodesEndpointsAndGatewaysGetEntries) {
  endpoint('a', 'm', "10.0.9.5", "192.0.2.10");  // this node's own task
  endpoint('b', 'p', "10.0.9.6", "192.0.2.11");
  state.gateways.emplace(t::id_of('p'), dispatcher::GatewayAttachment{
                                            t::id_of('p'), t::ip("10.0.9.3"), t::ip("192.0.2.11")});
  state.gateways.emplace(me,
                         dispatcher::GatewayAttachment{me, t::ip("10.0.9.2"), t::ip("192.0.2.10")});
  reconcile();
  // Two entries from four candidates: the endpoint of task a and the gateway of node m belong to
  // this node and are skipped.
  EXPECT_EQ(ftable->entries, (std::map<core::MacAddr, core::Ipv4Addr>{
                                 {core::derived_mac(t::ip("10.0.9.3")), t::ip("192.0.2.11")},
                                 {core::derived_mac(t::ip("10.0.9.6")), t::ip("192.0.2.11")}}));
  EXPECT_TRUE(arp->calls().empty());  // not the ingress network
  // The endpoints field counts all recorded endpoints, this node's own included, so it is 2
  // although one endpoint was programmed. local is 0 because nothing is attached.
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "overlay data plane reconciled",
                           .fields = {{"network", "net1"}, {"local", "0"}, {"endpoints", "2"}}}),
            1U);
}

TEST_F(Tables, AMiscountedDumpIsFlushedAndPushedAgainWithItsWarnings) {
  endpoint('b', 'p', "10.0.9.6", "192.0.2.11");
  reconcile();  // equal counts: diffed
  ftable->calls.clear();
  reconcile();
  EXPECT_TRUE(ftable->calls.empty());
  // The dump lists one entry while the count says 2, then 0. A mismatch in either direction makes
  // the dump unusable for a diff, so the table is flushed and pushed again.
  for (int extra : {1, -1}) {
    // Drops the events of the earlier passes, so that order holds one pass alone.
    capture.clear();
    ftable->extra = extra;
    ftable->calls.clear();
    reconcile();
    EXPECT_EQ(ftable->calls,
              (std::vector<std::string>{"flush", "add 02:42:0a:00:09:06 -> 192.0.2.11"}));
    std::vector<std::string> order;
    for (const auto& e : capture.events()) {
      if (e.level == Level::warn || e.message == "overlay data plane reconciled") {
        order.push_back(e.message.substr(0, 30));
      }
    }
    // The messages are cut to 30 characters. The flush warning comes last because reconcile_tables
    // logs it after its debug line.
    EXPECT_EQ(order, (std::vector<std::string>{"the VXLAN forwarding table can",
                                               "overlay data plane reconciled",
                                               "the whole forwarding table had"}))
        << extra;
  }
}

TEST_F(Tables, WithoutAUnitEverythingIsPushedAndNothingRemoved) {
  state.unit.reset();
  const auto departed = core::derived_mac(t::ip("10.0.9.99"));
  // Put straight into the table, as an entry left over from an endpoint that is in no record.
  ftable->entries[departed] = t::ip("192.0.2.12");
  endpoint('b', 'p', "10.0.9.6", "192.0.2.11");
  // Without a unit the delta is taken against an empty state, so it can hold additions but no
  // removals, and the leftover stays.
  reconcile();
  EXPECT_TRUE(ftable->entries.contains(departed));
  EXPECT_TRUE(ftable->entries.contains(core::derived_mac(t::ip("10.0.9.6"))));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "pushing the overlay tables without a read-back: the VTEP's "
                                      "clone unit is unknown, so stale entries cannot be removed",
                           .fields = {{"network", "net1"}, {"iface", "vorn-vx4096"}}}),
            1U);
}

TEST_F(Tables, TheIngressHostTableChangesOnlyWithItsEndpoints) {
  state.network = ingress_record(true);
  endpoint('b', 'p', "10.0.9.6", "192.0.2.11");
  endpoint('c', 'q', "10.0.9.7", "192.0.2.12");
  arp_set_all();
  reconcile();
  EXPECT_EQ(state.host_arp.size(), 2U);
  // One run of arp for both entries: they are installed as a batch.
  ASSERT_EQ(arp->calls().size(), 1U);
  EXPECT_EQ(arp->calls()[0].stdin_data, set_lines({"10.0.9.6", "10.0.9.7"}));
  const auto runs = arp->calls().size();
  // The recorded host_arp already matches what is wanted, so nothing is stale or missing and the
  // function returns before it calls arp.
  reconcile();  // unchanged: no arp at all
  EXPECT_EQ(arp->calls().size(), runs);
  // Task c moves to this node: its host entry goes; one already gone counts as deleted.
  endpoint('c', 'm', "10.0.9.7", "192.0.2.10");
  arp->expect({"/usr/sbin/arp", "-d", "10.0.9.7"},
              CommandOutput{"", "arp: delete: cannot locate 10.0.9.7: No such file or directory\n",
                            1, std::nullopt});
  // Task b's entry is unchanged, so the delete is the one command this pass runs. A second batch
  // would show up among the unexpected calls.
  reconcile();
  EXPECT_EQ(state.host_arp.size(), 1U);
  EXPECT_FALSE(state.host_arp.contains(t::ip("10.0.9.7")));
  EXPECT_TRUE(arp->unmet_expectations().empty());
  EXPECT_TRUE(arp->unexpected_calls().empty());
}

TEST_F(Tables, AFailedBatchKeepsTheEntriesTheListingShows) {
  state.network = ingress_record(true);
  endpoint('b', 'p', "10.0.9.6", "192.0.2.11");
  endpoint('c', 'q', "10.0.9.7", "192.0.2.12");
  const std::string err = "arp: writing to routing socket: File exists\n";
  arp->expect({"/usr/sbin/arp", "-f", "/dev/stdin"}, CommandOutput{"", err, 1, std::nullopt});
  // 10.0.9.6 took; 10.0.9.7 did not.
  arp->expect({"/usr/sbin/arp", "-an"},
              CommandOutput{fmt::format("? (10.0.9.6) at {} on vorn-br4096 permanent [ethernet]\n"
                                        "? (10.0.9.7) at 02:00:00:00:00:01 on em0 [ethernet]\n",
                                        core::derived_mac(t::ip("10.0.9.6")).to_string()),
                            "", 0, std::nullopt});
  // Does not throw: a host ARP failure is logged for its address, and the entry is left out of
  // host_arp, which is what makes the next pass try again.
  reconcile();
  EXPECT_TRUE(arp->unmet_expectations().empty());
  EXPECT_EQ(state.host_arp.size(), 1U);
  EXPECT_TRUE(state.host_arp.contains(t::ip("10.0.9.6")));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "installing a host ARP entry failed",
                           .fields = {{"addr", "10.0.9.7"}}}),
            1U);
  // The next pass asks for the one left.
  arp_set_all();
  reconcile();
  EXPECT_EQ(arp->calls().back().stdin_data, set_lines({"10.0.9.7"}));
  EXPECT_EQ(state.host_arp.size(), 2U);
}

TEST_F(Tables, RefusedEntriesArePartialAndTheHostTableIsLeftAlone) {
  state.network = ingress_record(true);
  endpoint('b', 'p', "10.0.9.6", "192.0.2.11");
  endpoint('c', 'q', "10.0.9.7", "192.0.2.12");
  ftable->refused = {core::derived_mac(t::ip("10.0.9.6")), core::derived_mac(t::ip("10.0.9.7"))};
  const auto e = failure();
  EXPECT_EQ(e.kind(), OverlayError::Kind::Partial);
  // The separator appears only between two failures, so finding it shows that both refusals are
  // reported and not just the first.
  EXPECT_NE(e.message().find("; "), std::string::npos) << e.message();
  EXPECT_TRUE(
      e.message().starts_with("overlay network 'net1': the data plane is only partially "
                              "programmed, so some peers are unreachable: "))
      << e.message();
  // The partial failure is thrown before reconcile_tables gets to the ingress step, so arp is not
  // run even though this is the ingress network.
  EXPECT_TRUE(arp->calls().empty());
  EXPECT_TRUE(state.host_arp.empty());
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
