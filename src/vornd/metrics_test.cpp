/*
 * Checks the metrics collector against a scripted source object by reading the registry's encoded
 * text and the captured log records. The fixture's cases set fields on the fake, run a pass and
 * compare whole lines; state carries over between passes within a case, which shows which old
 * values are kept and which are dropped. The timing case instead runs the collector loop on a
 * runtime thread with a manual clock and follows its progress through the fake's pass counter. The
 * last case checks the engine facts without the collector.
 */
#include "vornd/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::daemon::metrics {
namespace {

namespace asio = boost::asio;
using cluster::testutil::create;
using cluster::testutil::id_n;
using cluster::testutil::make_service;
using cluster::testutil::make_task;
using namespace std::chrono_literals;

// A self-signed certificate valid until 2036-12-16 14:47:39 UTC.
constexpr std::string_view kCert = R"(-----BEGIN CERTIFICATE-----
MIIBcjCCARmgAwIBAgIUOUQngkK7A6VF6XtHtJkOansLPUQwCgYIKoZIzj0EAwIw
DzENMAsGA1UEAwwEdGVzdDAeFw0yNjEyMTkxNDQ3MzlaFw0zNjEyMTYxNDQ3Mzla
MA8xDTALBgNVBAMMBHRlc3QwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATpxLSd
0TVoR0E1dMQ+aCsQ6sHoKSZnbZOM0GZs6VfLnbN8jIuC6vgICFSxez6UTGTEmTDm
084hT2CLvfu4SGUFo1MwUTAdBgNVHQ4EFgQU9qje4DtY44O/WKab4JDL+y9konEw
HwYDVR0jBBgwFoAU9qje4DtY44O/WKab4JDL+y9konEwDwYDVR0TAQH/BAUwAwEB
/zAKBggqhkjOPQQDAgNHADBEAiBP0QzLxDhdOaVZX53ZFPUP3j6yZux58LgyJf19
oVBOlwIgaDPBI0BHvvd7KZUcHCM6o/+qXmqxQyHLBq2Vgr09eTw=
-----END CERTIFICATE-----
)";

// The tests set the fields directly and the overrides hand them back. The recording fields are
// mutable because the interface's methods are const.
class FakeSources final : public CollectorSources {
 public:
  std::shared_ptr<const role::ClusterCore> published;
  std::int64_t sessions = 0;
  std::vector<LocalTask> tasks;
  bool tasks_fail = false;
  // Three outcomes per jail: a value is its usage, a key holding nullopt gives an empty reading
  // without an error, and a missing key gives a reading that carries an error text.
  std::map<std::string, std::optional<agent::JailUsage>> usage_of;  // absent key: usage error
  bool usages_fail = false;
  mutable std::vector<std::vector<std::string>> usage_reads;
  std::optional<std::string> cert;
  bool cert_fail = false;
  // Counts the calls to local_tasks(), one per pass. Atomic because in the timing case the loop
  // raises it on a runtime thread while the test thread polls it.
  mutable std::atomic<int> passes{0};

  std::shared_ptr<const role::ClusterCore> cluster_now() const override { return published; }
  std::int64_t open_sessions() const override { return sessions; }
  asio::awaitable<std::vector<LocalTask>> local_tasks() const override {
    // Counted before the possible throw, so a pass whose listing fails still counts.
    ++passes;
    if (tasks_fail) throw Error("task db: listing failed at /x: Permission denied");
    co_return tasks;
  }
  asio::awaitable<std::map<std::string, agent::UsageReading>> usages(
      std::vector<std::string> jails) const override {
    // Recorded before the throw too, so an entry means that a reading was asked for, not that it
    // succeeded.
    usage_reads.push_back(jails);
    if (usages_fail) throw Error("rctl: failed to spawn");
    std::map<std::string, agent::UsageReading> out;
    for (const auto& jail : jails) {
      const auto it = usage_of.find(jail);
      out[jail] = it == usage_of.end() ? agent::UsageReading{std::nullopt, "rctl: exit 1"}
                                       : agent::UsageReading{it->second, std::nullopt};
    }
    co_return out;
  }
  std::optional<std::string> node_certificate() const override {
    if (cert_fail) throw Error("identity store: unreadable");
    return cert;
  }
};

// Matches a whole line: with both newlines in the search, "vorn_services 2" does not match
// "vorn_services 20". The very first line of `text` cannot match, as no newline precedes it.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

std::shared_ptr<role::ClusterCore> manager_core(cluster::testutil::MemoryStore& memory) {
  auto published = std::make_shared<role::ClusterCore>();
  published->node_id = "n1";
  published->manager = role::ManagerCore{memory.store, nullptr, [] { return std::size_t{3}; }};
  return published;
}

core::Task task_in(std::uint64_t n, core::TaskState state, std::uint64_t service) {
  core::Task t = make_task(n);
  t.status.state = state;
  t.service_id = id_n(service);
  return t;
}

// GoogleTest builds a new fixture for each case, so each one starts with its own registry and an
// unconfigured fake.
class Collector : public ::testing::Test {
 protected:
  void run(asio::awaitable<void> work) { vorn::testing::run_until_done(io_, std::move(work)); }
  asio::io_context io_;
  Metrics m_ = Metrics::create();
  FakeSources sources_;
};

TEST_F(Collector, AManagerCountsTheStoresTasksServicesAndSessions) {
  cluster::testutil::MemoryStore memory;
  // Two running tasks of service 1 and one of service 2 add up to running 3: the series count by
  // state across services. The failed task makes its own series of 1.
  memory.write({create(make_service(1, "a")), create(make_service(2, "b")),
                create(task_in(10, core::TaskState::Running, 1)),
                create(task_in(11, core::TaskState::Running, 1)),
                create(task_in(12, core::TaskState::Running, 2)),
                create(task_in(13, core::TaskState::Failed, 2))});
  sources_.published = manager_core(memory);
  sources_.sessions = 3;
  collect_cluster(m_, sources_);
  std::string text = m_.encode();
  EXPECT_TRUE(has_line(text, "vorn_tasks{state=\"running\"} 3")) << text;
  EXPECT_TRUE(has_line(text, "vorn_tasks{state=\"failed\"} 1"));
  EXPECT_TRUE(has_line(text, "vorn_services 2"));
  EXPECT_TRUE(has_line(text, "vorn_dispatcher_sessions 3"));
  // The memory consensus reports itself leader 1.
  EXPECT_TRUE(has_line(text, "vorn_raft_role{role=\"leader\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "vorn_raft_leader_id 1"));

  // The same node as a worker: role none, zeros, no task family, no sessions.
  auto worker = std::make_shared<role::ClusterCore>();
  worker->role = core::NodeRole::Worker;
  // `sessions` is still 3 here, so the 0 expected below shows that a worker's session gauge is
  // zeroed and not copied from the source.
  sources_.published = worker;
  collect_cluster(m_, sources_);
  text = m_.encode();
  EXPECT_TRUE(has_line(text, "vorn_raft_role{role=\"none\"} 1"));
  EXPECT_TRUE(has_line(text, "vorn_raft_term 0"));
  EXPECT_TRUE(has_line(text, "vorn_raft_last_applied_index 0"));
  EXPECT_TRUE(has_line(text, "vorn_services 0"));
  EXPECT_TRUE(has_line(text, "vorn_dispatcher_sessions 0"));
  // The name must be gone from the text altogether: the running and failed series of the manager
  // pass have to be removed, not set to 0.
  EXPECT_EQ(text.find("vorn_tasks"), std::string::npos);

  // Nothing published (a rebuild): nothing changes.
  m_.services().set(9);
  // The 9 is a marker: the worker pass left the gauge at 0, so only a pass that touches nothing
  // can leave 9 in place.
  sources_.published = nullptr;
  collect_cluster(m_, sources_);
  EXPECT_TRUE(has_line(m_.encode(), "vorn_services 9"));
}

TEST_F(Collector, LocalStatesUsagesAndTheCertificate) {
  const core::Id a = id_n(1), b = id_n(2), c = id_n(3), d = id_n(4);
  // Of these seven tasks three count as running, two as stopped and none as paused, so two of the
  // four that are not running appear in no container state. Only a, b and c may have their usage
  // read.
  sources_.tasks = {{a, core::TaskState::Running},         {b, core::TaskState::Running},
                    {c, core::TaskState::Running},         {id_n(5), core::TaskState::Complete},
                    {id_n(6), core::TaskState::Preparing}, {id_n(7), core::TaskState::Remove},
                    {d, core::TaskState::Failed}};
  sources_.usage_of[a.str()] = agent::JailUsage{.cputime = 7, .memoryuse = 4096};
  sources_.usage_of[b.str()] = std::nullopt;  // the jail is gone
  // c: the usage read fails
  sources_.cert = std::string(kCert);
  // The capture must exist before the pass runs, or the records expected below would be missed.
  logging::ScopedCapture capture;
  run(collect_node(m_, sources_));
  const std::string text = m_.encode();
  EXPECT_TRUE(has_line(text, "engine_daemon_container_states_containers{state=\"running\"} 3"));
  EXPECT_TRUE(has_line(text, "engine_daemon_container_states_containers{state=\"stopped\"} 2"));
  EXPECT_TRUE(has_line(text, "engine_daemon_container_states_containers{state=\"paused\"} 0"));
  EXPECT_TRUE(
      has_line(text, "vorn_container_memory_usage_bytes{task_id=\"" + a.str() + "\"} 4096"));
  EXPECT_TRUE(has_line(text, "vorn_container_cpu_time_seconds{task_id=\"" + a.str() + "\"} 7"));
  // Neither b nor c gets a series, but for different reasons: b's reading is empty without an
  // error, c's carries one. Only c is logged.
  EXPECT_EQ(text.find(b.str()), std::string::npos);
  EXPECT_EQ(text.find(c.str()), std::string::npos);
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .target = std::string(kTarget),
                           .message = "rctl usage read failed; series skipped",
                           .fields = {{"task_id", c.str()}}}),
            1U);
  // Counts the records of this target at every level. The single one is c's from above, so the
  // vanished jail b passes in silence.
  EXPECT_EQ(capture.count({.target = std::string(kTarget)}), 1U);
  // The expiry in kCert as Unix time: 24456 days of 86400 s make 2112998400, and 14:47:39 adds
  // 53259, which gives 2113051659.
  EXPECT_TRUE(has_line(text, "vorn_node_certificate_not_after_timestamp_seconds 2113051659"));
  // One reading for the running tasks, in the listing's order.
  EXPECT_EQ(sources_.usage_reads,
            (std::vector<std::vector<std::string>>{{a.str(), b.str(), c.str()}}));
}

TEST_F(Collector, AFailedUsageReadingSkipsEveryRunningTask) {
  const core::Id a = id_n(1), b = id_n(2);
  sources_.tasks = {{a, core::TaskState::Running}, {b, core::TaskState::Running}};
  sources_.usage_of[a.str()] = agent::JailUsage{.cputime = 7, .memoryuse = 4096};
  // This first pass gives a its series, so the failing pass below has something to remove. It runs
  // before the capture starts, which keeps b's own "rctl: exit 1" record out of the counts.
  run(collect_node(m_, sources_));
  EXPECT_NE(m_.encode().find(a.str()), std::string::npos);
  sources_.usages_fail = true;
  logging::ScopedCapture capture;
  run(collect_node(m_, sources_));
  // A usage series is dropped when its reading fails, unlike the container states, which keep
  // their old values when the listing fails. The failure of the whole reading is then logged once
  // for each running task.
  EXPECT_EQ(m_.encode().find(a.str()), std::string::npos);
  for (const auto& id : {a, b}) {
    EXPECT_EQ(
        capture.count({.level = logging::Level::debug,
                       .message = "rctl usage read failed; series skipped",
                       .fields = {{"task_id", id.str()}, {"error", "rctl: failed to spawn"}}}),
        1U);
  }
  // Without a running task nothing is read.
  sources_.tasks = {{a, core::TaskState::Complete}};
  // The two passes above each recorded a reading. Clearing them lets the emptiness check speak for
  // the next pass alone.
  sources_.usage_reads.clear();
  run(collect_node(m_, sources_));
  EXPECT_TRUE(sources_.usage_reads.empty());
}

TEST_F(Collector, FailingSourcesKeepTheOldValues) {
  // Seeds values that no source supplies, so finding 4 and 5 after the pass proves that they were
  // left alone.
  m_.set_container_states(4, 0, 1);
  m_.node_certificate_not_after().set(5);
  sources_.tasks_fail = true;
  sources_.cert_fail = true;
  logging::ScopedCapture capture;
  // Both sources fail in the same pass, and both log records are expected: the failed listing must
  // not stop the certificate step.
  run(collect_node(m_, sources_));
  std::string text = m_.encode();
  EXPECT_TRUE(has_line(text, "engine_daemon_container_states_containers{state=\"running\"} 4"));
  EXPECT_TRUE(has_line(text, "vorn_node_certificate_not_after_timestamp_seconds 5"));
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "metrics collector could not list the local task DB"}),
            1U);
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .message = "metrics collector could not read the node identity"}),
            1U);

  // `tasks_fail` stays set, so the listing goes on failing while the certificate is now readable
  // but malformed: PEM framing around bytes that are no certificate.
  sources_.cert_fail = false;
  sources_.cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  run(collect_node(m_, sources_));
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .message = "metrics collector could not parse the node certificate"}),
            1U);
  // A node that never joined keeps its expiry, silently.
  sources_.cert.reset();
  // Drops the debug records of the two passes above, which would otherwise count against the 0
  // below. The listing still fails and warns, so the check looks at debug records only.
  capture.clear();
  run(collect_node(m_, sources_));
  EXPECT_EQ(capture.count({.level = logging::Level::debug}), 0U);
  EXPECT_TRUE(has_line(m_.encode(), "vorn_node_certificate_not_after_timestamp_seconds 5"));
}

TEST_F(Collector, PassesRunAtOnceThenEveryTwentySecondsAndCatchUp) {
  Runtime rt(Runtime::Options{.worker_threads = 1});
  auto clock = std::make_shared<ManualClock>();
  auto sources = std::make_shared<FakeSources>();
  CancellationToken shutdown;
  // The loop runs on the runtime's thread, so from here on the test must wait for its effects
  // instead of reading them straight away.
  auto handle = vorn::spawn(rt.executor(), run_collector(m_, sources, clock, shutdown));
  // Polls for about two seconds at least before giving up and returns the count it finds, so both
  // too few and too many passes fail the caller's EXPECT_EQ.
  auto wait_passes = [&](int n) {
    for (int i = 0; i < 2000 && sources->passes < n; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return sources->passes.load();
  };
  // The pass counter rises in the middle of a pass, before the loop goes to sleep. Moving the
  // clock only once a sleep is pending ensures that the loop is waiting when the time changes.
  auto wait_parked = [&] {
    for (int i = 0; i < 2000 && clock->pending_sleeps() == 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  };
  EXPECT_EQ(wait_passes(1), 1);
  wait_parked();
  clock->advance(19s);
  // Real time for the runtime thread to run a pass wrongly started at 19 s; without it the check
  // could succeed merely by being early.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sources->passes, 1);
  clock->advance(1s);
  EXPECT_EQ(wait_passes(2), 2);
  wait_parked();
  // The loop was away for 45 s: the ticks due at 40 and 60 s both fire at once.
  clock->advance(45s);
  // The clock stands at 20 + 45 = 65 s. Two due ticks raise the count from 2 to 4, and the next is
  // due at 80 s, so the later check expects no fifth pass.
  EXPECT_EQ(wait_passes(4), 4);
  wait_parked();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sources->passes, 4);
  // Cancelling is what ends the loop; the join below then has to deliver a value, which shows that
  // the loop returned normally.
  shutdown.cancel();
  EXPECT_TRUE(vorn::testing::run_on(rt, handle.join()).has_value());
}

TEST(EngineFactsTest, LabelsInOrderAndClampedSizes) {
  // The largest unsigned 64-bit size does not fit the signed `memory_bytes`. It has to be clamped
  // to the signed maximum, where a plain cast would give -1.
  platform::hostinfo::HostInfo host{"h", "14.1-RELEASE", 4,
                                    std::numeric_limits<std::uint64_t>::max()};
  const EngineFacts f = engine_facts("0.1.0", "abc1234", host, "node-id");
  EXPECT_EQ(f.labels,
            (vorn::metrics::EngineInfoLabels{"0.1.0", "abc1234", "amd64", "zfs", "14.1-RELEASE",
                                             "FreeBSD", "freebsd", "14.1-RELEASE", "node-id"}));
  EXPECT_EQ(f.cpus, 4);
  EXPECT_EQ(f.memory_bytes, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace vorn::daemon::metrics
