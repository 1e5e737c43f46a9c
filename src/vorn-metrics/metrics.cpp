/*
 * Keeps a fixed table of metric families in memory and writes them as OpenMetrics text.
 * Metrics::create builds the registry; recording calls then pick a family by index, find or create
 * the series for their label values and change its atomics, while encode walks the families in
 * table order. Unlabelled families get their series at creation and are not cleared later, which
 * lets setters and handles reach them without a lock. The free functions at the end record into
 * the handle installed for the process and do nothing until there is one.
 */
#include "vorn-metrics/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "vorn-base/process/command_failures.hpp"

namespace vorn::metrics {

namespace {

enum class Kind { gauge, counter, histogram };

// Upper limits in seconds, which must stay ascending because observe() searches them with
// lower_bound. Their number also sizes Histogram::buckets.
constexpr std::array<double, 11> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                            0.5,   1.0,  2.5,   5.0,  10.0};

// The families in the order they are written.
enum Fam : std::size_t {
  // Each value is an index into both family_specs() and Registry::families, so a new family goes
  // at the same position here and in the table.
  kContainerStates,
  kHealthChecks,
  kHealthChecksFailed,
  kEngineInfo,
  kEngineCpus,
  kEngineMemory,
  kHttpRequests,
  kRaftRole,
  kRaftLeaderId,
  kRaftTerm,
  kRaftLastApplied,
  kTasks,
  kServices,
  kReconcileSeconds,
  kReconcilePasses,
  kCommandFailures,
  kDispatcherSessions,
  kCertNotAfter,
  kContainerMemory,
  kContainerCpu,
  // Must stay last, since it sizes both arrays. A table with one row too few still compiles and
  // leaves an empty spec at the end.
  kFamilyCount
};

// Counter names leave out "_total" and help texts their final period, as the encoder adds both.
// The order of labels fixes the order in which callers pass the values.
struct FamilySpec {
  std::string_view name;
  Kind kind;
  std::vector<std::string_view> labels;
  std::string_view help;
};

const std::array<FamilySpec, kFamilyCount>& family_specs() {
  static const std::array<FamilySpec, kFamilyCount> specs = {{
      {"engine_daemon_container_states_containers",
       Kind::gauge,
       {"state"},
       "The count of containers in various states"},
      {"engine_daemon_health_checks", Kind::counter, {}, "The total number of health checks"},
      {"engine_daemon_health_checks_failed",
       Kind::counter,
       {},
       "The total number of failed health checks"},
      {"engine_daemon_engine_info",
       Kind::gauge,
       {"version", "commit", "architecture", "graphdriver", "kernel", "os", "os_type", "os_version",
        "daemon_id"},
       "The information related to the engine and the OS it is running on"},
      {"engine_daemon_engine_cpus_cpus",
       Kind::gauge,
       {},
       "The number of cpus that the host system of the engine has"},
      {"engine_daemon_engine_memory_bytes",
       Kind::gauge,
       {},
       "The number of bytes of memory that the host system of the engine has"},
      {"http_requests_total",
       Kind::histogram,
       {"method", "code"},
       "The number of HTTP requests on the Docker API, by method and response code"},
      {"vorn_raft_role",
       Kind::gauge,
       {"role"},
       "The raft state of this node, 1 on the current role (none on a worker)"},
      {"vorn_raft_leader_id",
       Kind::gauge,
       {},
       "Raft id of the current known leader (0: unknown or no raft on this node)"},
      {"vorn_raft_term", Kind::gauge, {}, "Current raft term (0 on a worker)"},
      {"vorn_raft_last_applied_index",
       Kind::gauge,
       {},
       "Highest raft log index applied to the state machine (0 on a worker)"},
      {"vorn_tasks",
       Kind::gauge,
       {"state"},
       "Cluster tasks by state, as this manager's store sees them"},
      {"vorn_services", Kind::gauge, {}, "Services in the cluster store (0 on a worker)"},
      {"vorn_reconcile_pass_seconds",
       Kind::histogram,
       {"sweep"},
       "Duration of one reconciliation pass, by sweep"},
      {"vorn_reconcile_passes",
       Kind::counter,
       {"sweep", "outcome"},
       "Reconciliation passes, by sweep and outcome"},
      {"vorn_external_command_failures",
       Kind::counter,
       {"tool"},
       "Failed external command invocations (zfs, ifconfig, pfctl, ocijail, rctl), by tool"},
      {"vorn_dispatcher_sessions",
       Kind::gauge,
       {},
       "Agent dispatcher sessions currently established with this manager"},
      {"vorn_node_certificate_not_after_timestamp_seconds",
       Kind::gauge,
       {},
       "Expiry of this node's certificate, seconds since the epoch"},
      {"vorn_container_memory_usage_bytes",
       Kind::gauge,
       {"task_id"},
       "Current memory usage (rctl memoryuse) of a running task's jail"},
      {"vorn_container_cpu_time_seconds",
       Kind::gauge,
       {"task_id"},
       "Accumulated CPU time (rctl cputime) of a running task's jail"},
  }};
  return specs;
}

// Adds to an atomic double (no fetch_add for floating point before C++20 on every library).
void add_double(std::atomic<double>& target, double delta) noexcept {
  // A failed exchange puts the current value into old, so the next round adds delta to the fresh
  // sum and no concurrent addition is lost.
  double old = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(old, old + delta, std::memory_order_relaxed)) {
  }
}

struct Histogram {
  std::array<std::atomic<std::uint64_t>, kBounds.size()> buckets{};
  std::atomic<std::uint64_t> count{0};
  std::atomic<double> sum{0.0};

  // A value equal to a bound belongs to that bound's bucket: 0.03 and 0.05 both land at index 3
  // (0.05), while 12.0 gives index 11, past the end, and shows only in count and sum.
  void observe(double seconds) noexcept {
    // Buckets hold their own (non-cumulative) counts; the encoder sums them up.
    const auto at = std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin();
    if (static_cast<std::size_t>(at) < kBounds.size()) {
      buckets[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    }
    add_double(sum, seconds);
    count.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace

namespace detail {

struct Series {
  explicit Series(std::vector<std::string> label_values, bool histogram)
      : labels(std::move(label_values)),
        hist(histogram ? std::make_unique<Histogram>() : nullptr) {}
  std::vector<std::string> labels;
  // A gauge's signed value, or a counter's unsigned one stored in the same bits.
  std::atomic<std::int64_t> value{0};
  // Set just for histogram families, which leave value unused; in the others it is null and must
  // not be dereferenced.
  std::unique_ptr<Histogram> hist;
};

struct Family {
  const FamilySpec* spec = nullptr;
  // Guards the map alone: changing a number needs at most the shared side, adding or removing a
  // series needs the exclusive one.
  mutable std::shared_mutex mu;
  // Keyed by the label values joined with NUL bytes.
  std::map<std::string, std::unique_ptr<Series>, std::less<>> series;
};

struct Registry {
  // Taken exclusively while create() fills the array and shared by encode(). Setters skip it
  // because the array does not change afterwards.
  mutable std::shared_mutex lock;
  std::array<Family, kFamilyCount> families;
};

}  // namespace detail

namespace {

using detail::Family;
using detail::Registry;
using detail::Series;
using Labels = std::span<const std::string_view>;

// Label values given in place.
template <typename... V>
std::array<std::string_view, sizeof...(V)> labels_of(const V&... v) {
  return {std::string_view(v)...};
}

// The separators keep different splits apart: ("a", "bc") and ("ab", "c") would otherwise both
// give "abc". A single value is its own key, which is why one-label callers pass the value
// directly instead of calling this.
template <typename... Values>
std::string series_key(const Values&... values) {
  std::string key;
  bool first = true;
  auto add = [&](std::string_view v) {
    // Tests a flag rather than key.empty(), so that an empty first value is still followed by its
    // separator.
    if (!first) key.push_back('\0');
    first = false;
    key.append(v);
  };
  (add(std::string_view(values)), ...);
  return key;
}

// Runs `update` on the series with these label values, creating it first when it is new. The
// family lock is shared while an existing series is updated.
template <typename Update>
void with_series(Family& family, std::string_view key, Labels values, Update update) {
  {
    std::shared_lock read(family.mu);
    const auto it = family.series.find(key);
    if (it != family.series.end()) {
      // Runs under the shared lock so that the series cannot be cleared meanwhile. Other threads
      // may be updating the same series, so update must use atomic operations only.
      update(*it->second);
      return;
    }
  }
  // The shared lock is released before this one is taken, so another thread may have added the key
  // in between; the second lookup finds that series instead of building another.
  std::unique_lock write(family.mu);
  auto it = family.series.find(key);
  if (it == family.series.end()) {
    std::vector<std::string> owned(values.begin(), values.end());
    it = family.series
             .emplace(std::string(key), std::make_unique<Series>(
                                            std::move(owned), family.spec->kind == Kind::histogram))
             .first;
  }
  update(*it->second);
}

void set_gauge(Family& family, std::string_view key, Labels values, std::int64_t v) {
  with_series(family, key, values, [v](Series& s) { s.value.store(v, std::memory_order_relaxed); });
}

void add_counter(Family& family, std::string_view key, Labels values) {
  with_series(family, key, values,
              [](Series& s) { s.value.fetch_add(1, std::memory_order_relaxed); });
}

void observe(Family& family, std::string_view key, Labels values, double seconds) {
  with_series(family, key, values, [seconds](Series& s) { s.hist->observe(seconds); });
}

// The single series of an unlabelled family.
Series& only_series(const Family& family) { return *family.series.begin()->second; }

// Destroys the series, so it may be used on labelled families only: only_series() and GaugeHandle
// rely on an unlabelled series staying where it is.
void clear_family(Family& family) {
  std::unique_lock write(family.mu);
  family.series.clear();
}

// Shortest text that reads back as the same double; integral values keep a ".0".
void append_double(std::string& out, double v) {
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string_view text(buf.data(),
                        ec == std::errc() ? static_cast<std::size_t>(end - buf.data()) : 0);
  out.append(text);
  // 5 becomes "5.0" and 2.5 stays as it is; an exponent form such as "1e+20" and the words inf and
  // nan get no suffix, which would spoil them as numbers.
  if (text.find_first_of(".eEin") == std::string_view::npos) out.append(".0");
}

// A raw quote or line break in a value would end the label or the sample line early; other bytes
// pass unchanged.
void append_escaped(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

// `{a="x",b="y"}` (with `le` last when given), or nothing without labels.
void append_labels(std::string& out, const FamilySpec& spec, const std::vector<std::string>& values,
                   std::string_view le = {}) {
  if (spec.labels.empty() && le.empty()) return;
  out.push_back('{');
  bool first = true;
  // Takes the values by position without checking their number, so a series must have been created
  // with as many values as the family has labels.
  for (std::size_t i = 0; i < spec.labels.size(); ++i) {
    if (!first) out.push_back(',');
    first = false;
    out.append(spec.labels[i]);
    out.append("=\"");
    append_escaped(out, values[i]);
    out.push_back('"');
  }
  if (!le.empty()) {
    if (!first) out.push_back(',');
    out.append("le=\"");
    out.append(le);
    out.push_back('"');
  }
  out.push_back('}');
}

void encode_family(std::string& out, const Family& family) {
  const FamilySpec& spec = *family.spec;
  std::shared_lock read(family.mu);
  // A labelled family without series leaves no trace in the text, not even its help and type
  // lines.
  if (family.series.empty()) return;
  // Counters carry "_total" on every line, the help and type lines included.
  const std::string name =
      spec.kind == Kind::counter ? fmt::format("{}_total", spec.name) : std::string(spec.name);
  out.append("# HELP ").append(name).append(" ").append(spec.help).append(".\n");
  out.append("# TYPE ").append(name).append(" ");
  out.append(spec.kind == Kind::gauge     ? "gauge"
             : spec.kind == Kind::counter ? "counter"
                                          : "histogram");
  out.push_back('\n');
  for (const auto& [key, series] : family.series) {
    const Series& s = *series;
    if (spec.kind == Kind::histogram) {
      const Histogram& h = *s.hist;
      out.append(name).append("_sum");
      append_labels(out, spec, s.labels);
      out.push_back(' ');
      append_double(out, h.sum.load(std::memory_order_relaxed));
      out.push_back('\n');
      const std::uint64_t count = h.count.load(std::memory_order_relaxed);
      out.append(name).append("_count");
      append_labels(out, spec, s.labels);
      out.append(fmt::format(" {}\n", count));
      // Own counts of 2, 0 and 1 are written as 2, 2 and 3, since each bucket in the text includes
      // the smaller ones.
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < kBounds.size(); ++i) {
        cumulative += h.buckets[i].load(std::memory_order_relaxed);
        std::string le;
        append_double(le, kBounds[i]);
        out.append(name).append("_bucket");
        append_labels(out, spec, s.labels, le);
        out.append(fmt::format(" {}\n", cumulative));
      }
      // The +Inf bucket is the count, read once, so the text never shows a bucket above it.
      out.append(name).append("_bucket");
      append_labels(out, spec, s.labels, "+Inf");
      // If count was read as 4 and an observation then raised the bucket total to 5, this writes
      // 5, so the bucket values do not drop at +Inf.
      out.append(fmt::format(" {}\n", std::max(count, cumulative)));
    } else {
      out.append(name);
      append_labels(out, spec, s.labels);
      const std::int64_t v = s.value.load(std::memory_order_relaxed);
      if (spec.kind == Kind::counter) {
        // Restores the unsigned value, so a counter past INT64_MAX does not print as negative.
        out.append(fmt::format(" {}\n", std::bit_cast<std::uint64_t>(v)));
      } else {
        out.append(fmt::format(" {}\n", v));
      }
    }
  }
}

// Goes from null to a handle at most once and is not reset, so a pointer read from it stays valid.
std::atomic<Metrics*> g_installed{nullptr};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 5> kRoles = {"leader", "follower", "candidate", "learner",
                                                    "none"};

}  // namespace

// Writes without a lock through a plain pointer, which does not keep the registry alive: a handle
// may be used only while a Metrics sharing that registry exists.
void GaugeHandle::set(std::int64_t value) const noexcept {
  static_cast<Series*>(series_)->value.store(value, std::memory_order_relaxed);
}

std::int64_t GaugeHandle::get() const noexcept {
  return static_cast<Series*>(series_)->value.load(std::memory_order_relaxed);
}

std::string debug_text(const EngineInfoLabels& l) {
  return fmt::format(
      "EngineInfoLabels {{ version: \"{}\", commit: \"{}\", architecture: \"{}\", graphdriver: "
      "\"{}\", kernel: \"{}\", os: \"{}\", os_type: \"{}\", os_version: \"{}\", daemon_id: \"{}\" "
      "}}",
      l.version, l.commit, l.architecture, l.graphdriver, l.kernel, l.os, l.os_type, l.os_version,
      l.daemon_id);
}

Metrics Metrics::create() {
  auto registry = std::make_shared<Registry>();
  {
    std::unique_lock write(registry->lock);
    for (std::size_t i = 0; i < kFamilyCount; ++i) {
      Family& family = registry->families[i];
      family.spec = &family_specs()[i];
      // Unlabelled gauges and counters always have their one series.
      if (family.spec->labels.empty()) {
        family.series.emplace(std::string(),
                              std::make_unique<Series>(std::vector<std::string>{},
                                                       family.spec->kind == Kind::histogram));
      }
    }
  }
  Metrics out(std::move(registry));
  // The state and role families have labels and so no series yet; setting them here makes the
  // first text already show zero containers and the role "none" at 1.
  out.set_container_states(0, 0, 0);
  out.set_raft("none", 0, 0, 0);
  return out;
}

Metrics Metrics::install_global() && {
  auto* candidate = new Metrics(std::move(*this));
  Metrics* expected = nullptr;
  // The first caller wins. For a later one the exchange stores the installed pointer in expected,
  // its own handle is deleted and it gets a copy of the installed one, so values it recorded
  // before are not carried over. The release half publishes the finished object, and the acquire
  // half lets a loser read it.
  if (!g_installed.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    return *expected;
  }
  // The installed handle lives as long as the process.
  return *candidate;
}

const Metrics* Metrics::global() noexcept { return g_installed.load(std::memory_order_acquire); }

std::string Metrics::encode() const {
  std::shared_lock read(registry_->lock);
  std::string out;
  out.reserve(4096);
  // Families are locked one after another, not together, so the text is no snapshot of one
  // instant: two families updated by the same call may differ by that update.
  for (const Family& family : registry_->families) encode_family(out, family);
  out.append("# EOF\n");
  return out;
}

void Metrics::set_engine_info(const EngineInfoLabels& l, std::int64_t cpus,
                              std::int64_t memory_bytes) const {
  auto& fams = registry_->families;
  // Same order as the labels in the table row and the arguments of series_key below; swapping two
  // would put values under the wrong names without an error.
  const std::array<std::string_view, 9> values = {l.version,     l.commit,     l.architecture,
                                                  l.graphdriver, l.kernel,     l.os,
                                                  l.os_type,     l.os_version, l.daemon_id};
  set_gauge(fams[kEngineInfo],
            series_key(l.version, l.commit, l.architecture, l.graphdriver, l.kernel, l.os,
                       l.os_type, l.os_version, l.daemon_id),
            values, 1);
  only_series(fams[kEngineCpus]).value.store(cpus, std::memory_order_relaxed);
  only_series(fams[kEngineMemory]).value.store(memory_bytes, std::memory_order_relaxed);
}

void Metrics::set_container_states(std::int64_t running, std::int64_t paused,
                                   std::int64_t stopped) const {
  Family& family = registry_->families[kContainerStates];
  set_gauge(family, "running", labels_of("running"), running);
  set_gauge(family, "paused", labels_of("paused"), paused);
  set_gauge(family, "stopped", labels_of("stopped"), stopped);
}

void Metrics::set_container_usages(const std::vector<ContainerUsage>& usages) const {
  Family& memory = registry_->families[kContainerMemory];
  Family& cpu = registry_->families[kContainerCpu];
  // Emptied first so that tasks no longer in the list disappear instead of keeping their last
  // numbers. An empty list leaves both families empty.
  clear_family(memory);
  clear_family(cpu);
  for (const ContainerUsage& u : usages) {
    // The stored value is signed, so anything above INT64_MAX is held at that limit instead of
    // turning negative.
    const auto clamp = [](std::uint64_t v) {
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
    };
    set_gauge(memory, u.task_id, labels_of(u.task_id), clamp(u.memory_bytes));
    set_gauge(cpu, u.task_id, labels_of(u.task_id), clamp(u.cpu_seconds));
  }
}

void Metrics::set_raft(std::string_view role, std::int64_t leader_id, std::int64_t term,
                       std::int64_t last_applied_index) const {
  auto& fams = registry_->families;
  // An unknown role is shown as "none". With "leader" that series gets 1 and the other four 0,
  // which also takes back the role set before.
  const bool known = std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end();
  const std::string_view matched = known ? role : "none";
  for (const std::string_view r : kRoles)
    set_gauge(fams[kRaftRole], r, labels_of(r), r == matched ? 1 : 0);
  only_series(fams[kRaftLeaderId]).value.store(leader_id, std::memory_order_relaxed);
  only_series(fams[kRaftTerm]).value.store(term, std::memory_order_relaxed);
  only_series(fams[kRaftLastApplied]).value.store(last_applied_index, std::memory_order_relaxed);
}

void Metrics::set_tasks(const std::vector<std::pair<std::string, std::int64_t>>& counts) const {
  Family& family = registry_->families[kTasks];
  // States absent from counts vanish rather than show 0; if a state comes twice, the later count
  // stands.
  clear_family(family);
  for (const auto& [state, count] : counts) set_gauge(family, state, labels_of(state), count);
}

void Metrics::observe_reconcile_pass(std::string_view sweep, std::string_view outcome,
                                     double seconds) const {
  auto& fams = registry_->families;
  observe(fams[kReconcileSeconds], sweep, labels_of(sweep), seconds);
  add_counter(fams[kReconcilePasses], series_key(sweep, outcome), labels_of(sweep, outcome));
}

void Metrics::observe_http_request(std::string_view method, std::uint16_t status,
                                   double seconds) const {
  // Folds "GET" and "get" into one series.
  const std::string lower = ascii_lower(method);
  // The largest possible status, 65535, has five digits, so the conversion cannot run out of room
  // and its error code goes unchecked.
  std::array<char, 8> code_buf{};
  const auto end = std::to_chars(code_buf.data(), code_buf.data() + code_buf.size(), status).ptr;
  const std::string_view code(code_buf.data(), static_cast<std::size_t>(end - code_buf.data()));
  observe(registry_->families[kHttpRequests], series_key(lower, code), labels_of(lower, code),
          seconds);
}

void Metrics::record_health_check(bool failed) const {
  auto& fams = registry_->families;
  only_series(fams[kHealthChecks]).value.fetch_add(1, std::memory_order_relaxed);
  // A failed check counts in both families: three checks with one failure give 3 and 1.
  if (failed) only_series(fams[kHealthChecksFailed]).value.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::record_command_failure(std::string_view tool) const {
  add_counter(registry_->families[kCommandFailures], tool, labels_of(tool));
}

GaugeHandle Metrics::services() const {
  return GaugeHandle(&only_series(registry_->families[kServices]));
}
GaugeHandle Metrics::dispatcher_sessions() const {
  return GaugeHandle(&only_series(registry_->families[kDispatcherSessions]));
}
GaugeHandle Metrics::node_certificate_not_after() const {
  return GaugeHandle(&only_series(registry_->families[kCertNotAfter]));
}

namespace {

// Runs `record` on the installed registry; nothing before one is installed, and nothing escapes.
template <typename Record>
void on_installed(Record record) noexcept {
  if (const Metrics* m = Metrics::global()) {
    try {
      // Creating a series allocates and may throw; escaping a noexcept function would end the
      // process, so the record is dropped instead.
      record(*m);
    } catch (...) {
    }
  }
}

}  // namespace

void record_health_check(bool failed) noexcept {
  on_installed([&](const Metrics& m) { m.record_health_check(failed); });
}

void observe_http_request(std::string_view method, std::uint16_t status, double seconds) noexcept {
  on_installed([&](const Metrics& m) { m.observe_http_request(method, status, seconds); });
}

void observe_reconcile_pass(std::string_view sweep, std::string_view outcome,
                            double seconds) noexcept {
  on_installed([&](const Metrics& m) { m.observe_reconcile_pass(sweep, outcome, seconds); });
}

void record_command_failure(std::string_view tool) noexcept {
  on_installed([&](const Metrics& m) { m.record_command_failure(tool); });
}

void record_command_failure_for(std::string_view program) noexcept {
  // The tool label is worked out inside the guarded call, so nothing it throws gets out, and
  // without an installed handle it is not worked out at all.
  on_installed([&](const Metrics& m) { m.record_command_failure(command_tool_label(program)); });
}

}  // namespace vorn::metrics
