/*
 * Checks the text a registry encodes after known recordings, comparing whole lines, so metric
 * names, label order and number format are all pinned. Most tests build a registry of their own
 * and share no state; the last one fills the process-wide slot, which makes it depend on no
 * earlier code in the process having done so. The concurrent test encodes while eight threads
 * record, then checks exact totals once they have been joined.
 */
#include "vorn-metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vorn::metrics {
namespace {

// Binary mode keeps the bytes as stored, which the exact comparison with the encoding needs. A
// file that can't be opened yields an empty string, so the comparison fails rather than the read.
std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(VORN_METRICS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that doesn't scan the rest of the line.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Matches a whole line, so a sample ending in "total 3" isn't found inside "total 30". The first
// search needs a line break on both sides; the second covers the first line of the text, which has
// none before it.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(Metrics, AFreshRegistryEncodesToTheGolden) {
  const Metrics m = Metrics::create();
  EXPECT_EQ(m.encode(), read_testdata("fresh.txt"));
}

TEST(Metrics, EngineInfoCarriesItsNineLabelsInOrder) {
  const Metrics m = Metrics::create();
  m.set_engine_info({"0.1.0", "abc1234", "amd64", "zfs", "14.1-RELEASE", "FreeBSD", "freebsd",
                     "14.1-RELEASE", "node1"},
                    8, 1024);
  const std::string text = m.encode();
  // The facts are in the labels; the sample's own value is a constant 1.
  EXPECT_TRUE(has_line(text,
                       "engine_daemon_engine_info{version=\"0.1.0\",commit=\"abc1234\","
                       "architecture=\"amd64\",graphdriver=\"zfs\",kernel=\"14.1-RELEASE\","
                       "os=\"FreeBSD\",os_type=\"freebsd\",os_version=\"14.1-RELEASE\","
                       "daemon_id=\"node1\"} 1"))
      << text;
  EXPECT_TRUE(has_line(text, "engine_daemon_engine_cpus_cpus 8"));
  EXPECT_TRUE(has_line(text, "engine_daemon_engine_memory_bytes 1024"));
  // The engine facts come before the request histogram, as registered.
  EXPECT_LT(text.find("engine_daemon_engine_info{"), text.find("engine_daemon_engine_cpus_cpus"));
  // All nine values differ here, so two fields written in each other's place would show.
  EXPECT_EQ(debug_text({"v", "c", "a", "g", "k", "o", "t", "ov", "d"}),
            "EngineInfoLabels { version: \"v\", commit: \"c\", architecture: \"a\", graphdriver: "
            "\"g\", kernel: \"k\", os: \"o\", os_type: \"t\", os_version: \"ov\", daemon_id: "
            "\"d\" }");
}

TEST(Metrics, CountersCarryTotalOnEveryLine) {
  const Metrics m = Metrics::create();
  // A failed check counts in both families: two failed and one passed give 3 checks and 2
  // failures.
  m.record_health_check(true);
  m.record_health_check(true);
  m.record_health_check(false);
  const std::string text = m.encode();
  EXPECT_TRUE(has_line(text, "engine_daemon_health_checks_total 3"));
  EXPECT_TRUE(has_line(text, "engine_daemon_health_checks_failed_total 2"));
  EXPECT_TRUE(has_line(
      text, "# HELP engine_daemon_health_checks_total The total number of health checks."));
  EXPECT_TRUE(has_line(text, "# TYPE engine_daemon_health_checks_total counter"));
  EXPECT_TRUE(has_line(text, "# TYPE engine_daemon_health_checks_failed_total counter"));
  // The name without its suffix must not be announced. The space before "counter" keeps this
  // prefix from matching the "_total" line checked above.
  EXPECT_TRUE(lines_with(text, "# TYPE engine_daemon_health_checks counter").empty());
}

TEST(Metrics, ARequestFillsSumCountAndCumulativeBuckets) {
  const Metrics m = Metrics::create();
  m.observe_http_request("GET", 404, 0.2);
  const std::string text = m.encode();
  // The trailing underscore leaves out the HELP and TYPE lines and keeps the samples, so the
  // comparison below covers their order too: sum, count, then buckets.
  const auto lines = lines_with(text, "http_requests_total_");
  // Buckets are cumulative. 0.2 is above 0.1 and not above 0.25, so the count is 0 up to le="0.1"
  // and 1 from le="0.25" on. The method is written in lower case and whole bounds keep a decimal,
  // as in "1.0".
  const std::vector<std::string> expected = {
      "http_requests_total_sum{method=\"get\",code=\"404\"} 0.2",
      "http_requests_total_count{method=\"get\",code=\"404\"} 1",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.005\"} 0",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.01\"} 0",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.025\"} 0",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.05\"} 0",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.1\"} 0",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.25\"} 1",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.5\"} 1",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"1.0\"} 1",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"2.5\"} 1",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"5.0\"} 1",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"10.0\"} 1",
      "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"+Inf\"} 1",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(has_line(text, "# TYPE http_requests_total histogram"));
  // A bound itself falls in its own bucket; beyond the last bound only +Inf counts.
  m.observe_http_request("get", 404, 0.25);
  // "GET", "get" and "Get" feed one series. With 0.2, 0.25 and 11.0 recorded, le="0.25" holds 2,
  // le="10.0" still holds 2, and +Inf holds 3, equal to the count.
  m.observe_http_request("Get", 404, 11.0);
  const std::string after = m.encode();
  EXPECT_TRUE(
      has_line(after, "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.25\"} 2"));
  EXPECT_TRUE(
      has_line(after, "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"10.0\"} 2"));
  EXPECT_TRUE(
      has_line(after, "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"+Inf\"} 3"));
  EXPECT_TRUE(has_line(after, "http_requests_total_count{method=\"get\",code=\"404\"} 3"));
}

TEST(Metrics, RolesAndReplacedFamilies) {
  const Metrics m = Metrics::create();
  struct Case {
    std::string role;
    std::string on;
  };
  // Role names are matched with their case, so "Leader" falls to "none" just as the unlisted
  // "shutdown" does. The rows share one registry, so each call must also clear the role set by the
  // row before.
  for (const Case& c : std::vector<Case>{{"leader", "leader"},
                                         {"learner", "learner"},
                                         {"shutdown", "none"},
                                         {"Leader", "none"},
                                         {"none", "none"}}) {
    m.set_raft(c.role, 3, 7, 42);
    const auto roles = lines_with(m.encode(), "vorn_raft_role{");
    // All five roles stay in the text whichever is active. A missing one would otherwise go
    // unnoticed, since the loop below checks just the lines it finds.
    ASSERT_EQ(roles.size(), 5U) << c.role;
    for (const std::string& line : roles) {
      const bool on = line.find("role=\"" + c.on + "\"") != std::string::npos;
      // The value is 0 or 1, so the last character of the line is the whole value.
      EXPECT_EQ(line.back(), on ? '1' : '0') << c.role << ": " << line;
    }
  }
  EXPECT_TRUE(has_line(m.encode(), "vorn_raft_term 7"));

  m.set_tasks({{"failed", 1}, {"running", 3}});
  std::string text = m.encode();
  EXPECT_TRUE(has_line(text, "vorn_tasks{state=\"running\"} 3"));
  EXPECT_TRUE(has_line(text, "vorn_tasks{state=\"failed\"} 1"));
  // "failed" is absent from the new list, so its series must vanish rather than keep its old value
  // of 1.
  m.set_tasks({{"running", 1}});
  text = m.encode();
  EXPECT_FALSE(has_line(text, "vorn_tasks{state=\"failed\"} 1"));
  m.set_tasks({});
  text = m.encode();
  // The bare family name is searched, so HELP and TYPE lines must be gone as well as the samples.
  EXPECT_EQ(text.find("vorn_tasks"), std::string::npos);

  m.set_container_usages({{"t1", 100, 2}, {"t2", 200, 3}});
  text = m.encode();
  EXPECT_TRUE(has_line(text, "vorn_container_memory_usage_bytes{task_id=\"t1\"} 100"));
  EXPECT_TRUE(has_line(text, "vorn_container_cpu_time_seconds{task_id=\"t2\"} 3"));
  m.set_container_usages({{"t2", 300, 4}});
  text = m.encode();
  // Looks for the label without a metric name, so t1 must have left both the memory and the CPU
  // family.
  EXPECT_EQ(text.find("task_id=\"t1\""), std::string::npos);
  EXPECT_TRUE(has_line(text, "vorn_container_memory_usage_bytes{task_id=\"t2\"} 300"));

  // A handle holds a bare pointer and no share in the registry. Using it as a temporary is fine
  // here because `m` outlives each call.
  m.services().set(2);
  m.dispatcher_sessions().set(5);
  m.node_certificate_not_after().set(1900000000);
  text = m.encode();
  EXPECT_TRUE(has_line(text, "vorn_services 2"));
  EXPECT_TRUE(has_line(text, "vorn_dispatcher_sessions 5"));
  EXPECT_TRUE(has_line(text, "vorn_node_certificate_not_after_timestamp_seconds 1900000000"));
}

TEST(Metrics, SweepsAndToolsAndEscapedLabels) {
  const Metrics m = Metrics::create();
  m.observe_reconcile_pass("port", "ok", 0.003);
  // A skipped pass of zero seconds is still an observation: the histogram's count becomes 2 while
  // its sum stays 0.003. The outcome labels the counter but not the histogram, so both passes land
  // in one histogram series.
  m.observe_reconcile_pass("port", "skipped", 0.0);
  m.record_command_failure("pfctl");
  m.record_command_failure("pfctl");
  // The label value holds a quote, a backslash and a real line break. Each is written as a
  // two-character escape; a raw line break would split the sample over two lines.
  m.set_tasks({{"a\"b\\c\nd", 1}});
  const std::string text = m.encode();
  EXPECT_TRUE(has_line(text, "vorn_reconcile_passes_total{sweep=\"port\",outcome=\"ok\"} 1"));
  EXPECT_TRUE(has_line(text, "vorn_reconcile_passes_total{sweep=\"port\",outcome=\"skipped\"} 1"));
  EXPECT_TRUE(has_line(text, "vorn_reconcile_pass_seconds_count{sweep=\"port\"} 2"));
  EXPECT_TRUE(has_line(text, "vorn_reconcile_pass_seconds_sum{sweep=\"port\"} 0.003"));
  EXPECT_TRUE(has_line(text, "# TYPE vorn_external_command_failures_total counter"));
  EXPECT_TRUE(has_line(text, "vorn_external_command_failures_total{tool=\"pfctl\"} 2"));
  EXPECT_TRUE(has_line(text, "vorn_tasks{state=\"a\\\"b\\\\c\\nd\"} 1"));
}

// Every line of an encoding is a comment of the three kinds or one sample.
void expect_parses(const std::string& text) {
  // Built once, because the encoder thread below calls this function in a loop. A label value may
  // hold any character but a bare quote or backslash; those two must come as part of an escape.
  static const std::regex sample(
      R"re([a-z_]+(\{([a-z_]+="([^"\\]|\\.)*")(,[a-z_]+="([^"\\]|\\.)*")*\})? -?[0-9.e+]+)re");
  std::istringstream in(text);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    last = line;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0 || line == "# EOF") {
      continue;
    }
    // A failed assertion returns from this helper alone, so a caller that loops goes on to its
    // next encoding.
    ASSERT_TRUE(std::regex_match(line, sample)) << line;
  }
  // Catches a text cut off at a line end, where every line before the cut is still well formed. An
  // empty text fails here too.
  EXPECT_EQ(last, "# EOF");
}

TEST(Metrics, ConcurrentRecordingWhileEncodingKeepsExactCounts) {
  const Metrics m = Metrics::create();
  constexpr int kThreads = 8;
  constexpr int kRequests = 100'000;
  std::atomic<bool> done{false};
  // Encodes without pause while the writers run, so a line torn by a concurrent update would fail
  // the pattern.
  std::thread encoder([&] {
    while (!done.load()) expect_parses(m.encode());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the thread runs. `m` can be a reference
    // since the writers are joined before it goes out of scope.
    writers.emplace_back([&m, t] {
      // Four even writers record 200 and four odd ones 404, so each code gets 4 x 100000 = 400000
      // requests, with the four threads of a group contending for one series.
      const std::uint16_t code = t % 2 == 0 ? 200 : 404;
      for (int i = 0; i < kRequests; ++i) m.observe_http_request("GET", code, 0.001);
      m.record_command_failure(t % 2 == 0 ? "zfs" : "ocijail");
    });
  }
  // The writers are joined before the flag is set, so encoding overlaps all of their work, and the
  // final text is taken when no recording is left to arrive.
  for (auto& w : writers) w.join();
  done = true;
  encoder.join();
  const std::string text = m.encode();
  expect_parses(text);
  EXPECT_TRUE(has_line(text, "http_requests_total_count{method=\"get\",code=\"200\"} 400000"));
  EXPECT_TRUE(has_line(text, "http_requests_total_count{method=\"get\",code=\"404\"} 400000"));
  // 0.001 is below the first bound, so the smallest bucket already holds every request of the
  // series.
  EXPECT_TRUE(has_line(
      text, "http_requests_total_bucket{method=\"get\",code=\"404\",le=\"0.005\"} 400000"));
  EXPECT_TRUE(has_line(text, "vorn_external_command_failures_total{tool=\"zfs\"} 4"));
}

// The only test that installs a registry: the slot is process-wide and is never emptied.
TEST(Metrics, TheProcessWideSlotIsFilledOnceAndRecordsOnlyAfterwards) {
  // A precondition: had anything in this process installed a registry before, the calls below
  // would be recorded and the zero checks would fail.
  ASSERT_EQ(Metrics::global(), nullptr);
  // These four calls come before the installation and must leave no trace; they are dropped, not
  // kept for the registry that follows.
  record_health_check(true);
  observe_http_request("GET", 200, 0.1);
  record_command_failure_for("/sbin/zfs");
  observe_reconcile_pass("port", "ok", 0.1);

  const Metrics first = Metrics::create().install_global();
  ASSERT_NE(Metrics::global(), nullptr);
  std::string text = first.encode();
  // An unlabelled counter is written at 0 from the start, while a labelled family has no sample
  // until its first recording. Hence a zero here and absence in the next two checks.
  EXPECT_TRUE(has_line(text, "engine_daemon_health_checks_total 0"));
  EXPECT_EQ(text.find("http_requests_total_count"), std::string::npos);
  EXPECT_EQ(text.find("vorn_external_command_failures_total{"), std::string::npos);

  struct Tool {
    std::string program;
    std::string label;
  };
  // The label is the last path component. "/" has none and the bytes ff fe aren't valid UTF-8, so
  // both become "unknown"; a bare name without a slash is its own label.
  for (const Tool& t : std::vector<Tool>{{"/sbin/pfctl", "pfctl"},
                                         {"/", "unknown"},
                                         {"/usr/bin/\xff\xfe", "unknown"},
                                         {"zfs", "zfs"}}) {
    record_command_failure_for(t.program);
    EXPECT_NE(first.encode().find("vorn_external_command_failures_total{tool=\"" + t.label + "\"}"),
              std::string::npos)
        << t.program;
  }
  record_health_check(false);
  observe_http_request("POST", 201, 0.01);

  const Metrics second = Metrics::create();
  // Installing consumes its object, so a copy is given up and `second` stays usable for the last
  // check.
  const Metrics installed = Metrics(second).install_global();
  // The first registry stays; the handle answered is the first one's.
  installed.record_health_check(true);
  text = first.encode();
  // One check came through the free function and one through `installed`, which makes 2 in the
  // first registry; the last check shows that `second` received neither.
  EXPECT_TRUE(has_line(text, "engine_daemon_health_checks_total 2"));
  EXPECT_TRUE(has_line(text, "http_requests_total_count{method=\"post\",code=\"201\"} 1"));
  EXPECT_TRUE(has_line(second.encode(), "engine_daemon_health_checks_total 0"));
}

}  // namespace
}  // namespace vorn::metrics
