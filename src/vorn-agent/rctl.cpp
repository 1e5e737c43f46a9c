/*
 * Turns limits into rctl rule strings, runs the tool through a CommandRunner, and turns its text
 * output back into rule lines and usage figures. Plain functions build arguments and parse output
 * without a process; the Rctl coroutines join them to a run and report failures as RctlError. Rule
 * changes and single queries go through run_rule or run_query to run_command, which throws on an
 * unsuccessful exit, while usages calls the runner itself because such an exit can still carry
 * readings. The racct flag is fixed at construction, and with it off no Rctl method starts a
 * process.
 */
#include "vorn-agent/rctl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/id.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::agent {

namespace {

constexpr std::string_view kRacctOid = "kern.racct.enable";
// One CPU is 1,000,000,000 nano CPUs, so one percent of it is 10,000,000.
constexpr std::int64_t kNanoCpusPerPercent = 10'000'000;

// An optional sign, then one or more ASCII digits, within a signed 64-bit number.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text; without this both would come back as 0.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    // Digits are added with their sign as they are read, not negated at the end, so
    // -9,223,372,036,854,775,808 parses although its positive counterpart does not fit.
    if (__builtin_add_overflow(value, negative ? -digit : digit, &value)) return std::nullopt;
  }
  return value;
}

// Gives 0 for a character that is no unit, which parse_humanized uses as its test for a suffix.
// Case matters: a 'k' stays in the text and is then refused as a non-digit.
std::int64_t unit_of(char suffix) {
  switch (suffix) {
    case 'K':
      return std::int64_t{1} << 10;
    case 'M':
      return std::int64_t{1} << 20;
    case 'G':
      return std::int64_t{1} << 30;
    case 'T':
      return std::int64_t{1} << 40;
    case 'P':
      return std::int64_t{1} << 50;
    default:
      return 0;
  }
}

// An amount as `rctl -h` prints it: a signed decimal, optionally with one decimal digit, and
// an optional upper-case power-of-1,024 unit. The fraction is rounded down.
std::optional<std::int64_t> parse_humanized(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty() && unit_of(text.back()) != 0) {
    unit = unit_of(text.back());
    text.remove_suffix(1);
  }
  std::int64_t tenths = 0;
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    // Exactly one digit must follow the dot, so "1." and "1.55" are refused. ".5" passes here but
    // leaves an empty whole part, which parse_signed_decimal refuses.
    if (fraction.size() != 1 || fraction[0] < '0' || fraction[0] > '9') return std::nullopt;
    tenths = fraction[0] - '0';
    text = text.substr(0, dot);
  }
  const auto whole = parse_signed_decimal(text);
  if (!whole) return std::nullopt;
  // For "9.8M" the whole part gives 9 x 1,048,576 = 9,437,184 and the fraction 8 x 1,048,576 / 10
  // = 838,860, together 10,276,044.
  std::int64_t value = 0;
  if (__builtin_mul_overflow(*whole, unit, &value)) return std::nullopt;
  // tenths * unit / 10 is below 2^54, exact in 64 bits.
  const std::int64_t part = tenths * unit / 10;
  // The sign is read from the text and not from the parsed number, because "-0.5K" has a whole
  // part of 0 and must still give -512. The unit and the fraction are cut off by now, but the sign
  // is still in front.
  const bool negative = !text.empty() && text.front() == '-';
  if (__builtin_add_overflow(value, negative ? -part : part, &value)) return std::nullopt;
  return value;
}

// Argument lists are built outside the coroutines (docs/conventions.md).
std::vector<std::string> subject_args(const char* option, std::string_view jail) {
  return {option, fmt::format("jail:{}", jail)};
}
std::vector<std::string> add_args(std::string rule) { return {"-a", std::move(rule)}; }

// An absent value is logged as the text None, so the field is present either way.
logging::Value optional_value(const std::optional<std::int64_t>& value) {
  if (value) return *value;
  return logging::Display{"None"};
}

// Records the amounts as the caller passed them: a 0 or negative value, which apply_limits treats
// as absent, still shows in the span, while the events log the values acted on.
logging::Span apply_span(const std::string& jail, const std::optional<std::int64_t>& memory_bytes,
                         const std::optional<std::int64_t>& nano_cpus) {
  return logging::Span("apply_limits", {{"jail_name", jail},
                                        {"memory_bytes", optional_value(memory_bytes)},
                                        {"nano_cpus", optional_value(nano_cpus)},
                                        {"jail", jail}});
}

}  // namespace

// The error code is also kept as a std::system_error cause, so a handler is not left with the
// message text alone.
RctlError RctlError::spawn(const std::string& command, std::error_code error) {
  return RctlError(Kind::Spawn, fmt::format("failed to spawn `{}`: {}", command, error.message()),
                   std::make_exception_ptr(std::system_error(error)));
}

RctlError RctlError::failed(const std::string& command, std::optional<int> exit_code,
                            const std::string& err) {
  RctlError error(Kind::Failed, fmt::format("`{}` failed with {}; stderr: {}", command,
                                            render_exit(exit_code), render_stderr(err)));
  // The message holds a rendered form of standard error; is_no_rule_matched searches this raw
  // copy, so it has to be set for every Failed error.
  error.err_ = err;
  return error;
}

// Leaves err() empty: the output that could not be read is found in the message, quoted.
RctlError RctlError::parse(const std::string& command, const std::string& reason,
                           const std::string& out) {
  return RctlError(Kind::Parse, fmt::format("could not parse `{}` output ({}); raw output: {}",
                                            command, reason, vorn::quoted(out)));
}

std::string rule_memoryuse(std::string_view jail, std::int64_t bytes) {
  return fmt::format("jail:{}:memoryuse:sigkill={}", jail, bytes);
}

std::string rule_pcpu(std::string_view jail, std::int64_t pcpu) {
  return fmt::format("jail:{}:pcpu:deny={}", jail, pcpu);
}

std::string rule_maxproc(std::string_view jail, std::int64_t count) {
  return fmt::format("jail:{}:maxproc:deny={}", jail, count);
}

// 10,000,001 gives 1 with a remainder, hence 2, and 1 gives 0 + 1 = 1, so a tiny request does not
// turn into a rule of 0 percent.
std::int64_t pcpu_of(std::int64_t nano_cpus) noexcept {
  // The rounded-up quotient without forming nano_cpus + 9,999,999, which overflows near the top.
  return nano_cpus / kNanoCpusPerPercent + (nano_cpus % kNanoCpusPerPercent != 0 ? 1 : 0);
}

LimitsSkipped LimitsSkipped::racct_disabled() {
  return {
      fmt::format("resource limits not enforced: {}=0 on this node (set {}=1 in loader.conf "
                  "and reboot)",
                  kRacctOid, kRacctOid)};
}

std::vector<std::string> parse_rule_list(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    // Without a final newline the remainder is the last line, and emptying `out` then ends the
    // loop.
    const auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_whitespace(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// Lines without '=' and other keys are skipped, but a cputime or memoryuse amount that does not
// parse rejects the whole text. When one of the two keys comes again the later amount wins:
// "memoryuse=0" and then "memoryuse=2G" gives 2,147,483,648.
std::optional<JailUsage> parse_usage(std::string_view out) {
  std::optional<std::int64_t> cputime;
  std::optional<std::int64_t> memoryuse;
  for (const std::string& line : parse_rule_list(out)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq);
    const std::string_view value = std::string_view(line).substr(eq + 1);
    if (key != "cputime" && key != "memoryuse") continue;
    const auto amount = parse_humanized(value);
    if (!amount) return std::nullopt;
    (key == "cputime" ? cputime : memoryuse) = *amount;
  }
  if (!cputime || !memoryuse) return std::nullopt;
  return JailUsage{*cputime, *memoryuse};
}

// Sorts the jails first into those named on standard error and those that must have answered, then
// cuts standard output into blocks and pairs the two by position. The blocks carry no jail name,
// so `jails` must be in the order of the command line.
std::optional<std::map<std::string, UsageReading>> parse_usages(
    const std::vector<std::string>& jails, std::string_view out, std::string_view err,
    std::optional<int> exit_code) {
  std::map<std::string, UsageReading> readings;
  // The jails rctl names on standard error, with what it says of each.
  const std::vector<std::string> err_lines = parse_rule_list(err);
  std::size_t named = 0;
  std::vector<std::string> answered;
  for (const std::string& jail : jails) {
    // The closing quote is part of the search, so jail "a" is not taken for jail "ab".
    const std::string quoted_filter = "'jail:" + jail + "'";
    const auto line = std::find_if(err_lines.begin(), err_lines.end(), [&](const std::string& l) {
      return l.find(quoted_filter) != std::string::npos;
    });
    if (line == err_lines.end()) {
      answered.push_back(jail);
      continue;
    }
    ++named;
    if (line->find("No such process") != std::string::npos) {
      readings[jail] = UsageReading{};
    } else {
      readings[jail] = UsageReading{std::nullopt, *line};
    }
  }
  // An absent exit code, as after termination by a signal, also compares unequal to 0 and counts
  // as a failure here.
  if (exit_code != 0 && named == 0) return std::nullopt;
  // One block of lines a jail answered for, in the order asked.
  std::vector<std::string> blocks;
  // The keys seen so far in the current block.
  std::set<std::string> keys;
  for (const std::string& line : parse_rule_list(out)) {
    const std::string key = line.substr(0, line.find('='));
    // A key seen before in this block starts the next one: cputime, datasize, memoryuse, cputime
    // makes two blocks, the second opening with the last line. The key set restarts with that
    // line's key.
    if (blocks.empty() || !keys.insert(key).second) {
      blocks.emplace_back();
      keys = {key};
    }
    blocks.back() += line + "\n";
  }
  // With one block too many or too few the pairing by position could give a jail another jail's
  // figures, so the whole answer is refused. If every jail was named on standard error and nothing
  // was printed, 0 equals 0 and the readings stand.
  if (blocks.size() != answered.size()) return std::nullopt;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    auto usage = parse_usage(blocks[i]);
    if (!usage) return std::nullopt;
    readings[answered[i]] = UsageReading{usage, std::nullopt};
  }
  return readings;
}

std::vector<std::string> orphan_vorn_jail_rules(const std::vector<std::string>& rules,
                                                const std::set<std::string>& live) {
  // The set folds a jail's several rules into one name and gives the ascending order.
  std::set<std::string> orphans;
  for (const std::string& rule : rules) {
    if (rule.size() < 5 || !rule.starts_with("jail:")) continue;
    const std::string_view rest = std::string_view(rule).substr(5);
    const auto colon = rest.find(':');
    // The name must not be empty and something must follow its colon, so "jail:" and "jail:name:"
    // are both passed over.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) continue;
    const std::string name(rest.substr(0, colon));
    // A jail whose name is not an id is left out even when it is not live, which keeps
    // purge_orphan_rules from removing rules set for other jails on the host.
    if (!core::Id::parse(name)) continue;
    if (live.contains(name)) continue;
    orphans.insert(name);
  }
  return {orphans.begin(), orphans.end()};
}

bool is_no_rule_matched(const RctlError& error) noexcept {
  return error.kind() == RctlError::Kind::Failed &&
         error.err().find("No such process") != std::string::npos;
}

std::vector<std::string> args_racct_probe() { return {"-n", std::string(kRacctOid)}; }

bool parse_racct_enable(std::string_view out) { return trim_whitespace(out) == "1"; }

boost::asio::awaitable<bool> racct_enabled_at(CommandRunner& runner, std::string sysctl_path) {
  const auto args = args_racct_probe();
  const std::string command = render_argv(sysctl_path, args);
  VORN_DEBUG(kRctlTarget).field("command", command).message("probing racct availability");
  CommandOutput output;
  try {
    output = co_await runner.run(CommandSpec(sysctl_path, args));
  } catch (const RunError& e) {
    throw RctlError::spawn(command, e.code());
  }
  // Only an exit code of 0 has its output read. Any other code, or none after a signal, takes the
  // WARN path and answers false.
  if (output.exit_code == 0) co_return parse_racct_enable(to_valid_utf8(output.out));
  VORN_WARN(kRctlTarget)
      .field("oid", std::string(kRacctOid))
      .field("stderr", std::string(trim_trailing_whitespace(to_valid_utf8(output.err))))
      .message("racct sysctl unavailable; resource limits will be refused");
  co_return false;
}

std::shared_ptr<Rctl> Rctl::system(bool racct_enabled, std::optional<std::int64_t> max_processes) {
  return std::make_shared<Rctl>(counted_system_runner(),
                                platform::tool_path(std::string(kRctlProgram)), racct_enabled,
                                max_processes);
}

// `command` is a reference held across the suspension, so it must outlive the run; run_rule and
// run_query keep it in their own frames while they await this. It serves the error texts, and the
// process is started from program_ and `args`.
boost::asio::awaitable<CommandOutput> Rctl::run_command(const std::string& command,
                                                        std::vector<std::string> args) const {
  CommandSpec spec(program_, std::move(args));
  spec.decode_utf8 = true;
  spec.cancel_grace = kHostToolCancelGrace;  // a rule change is let finish
  CommandOutput output;
  try {
    output = co_await runner_->run(std::move(spec));
  } catch (const RunError& e) {
    throw RctlError::spawn(command, e.code());
  }
  if (!output.success()) throw RctlError::failed(command, output.exit_code, output.err);
  co_return output;
}

boost::asio::awaitable<void> Rctl::run_rule(std::vector<std::string> args) const {
  // The text is rendered before `args` is moved away below; the other order would log an empty
  // argument list.
  const std::string command = render_argv(program_, args);
  VORN_DEBUG(kRctlTarget).field("command", command).message("running rctl");
  co_await run_command(command, std::move(args));
}

boost::asio::awaitable<std::string> Rctl::run_query(std::vector<std::string> args) const {
  const std::string command = render_argv(program_, args);
  VORN_DEBUG(kRctlTarget).field("command", command).message("querying rctl");
  co_return (co_await run_command(command, std::move(args))).out;
}

boost::asio::awaitable<LimitsOutcome> Rctl::apply_limits(
    std::string jail, std::optional<std::int64_t> memory_bytes,
    std::optional<std::int64_t> nano_cpus) const {
  const logging::Span span = apply_span(jail, memory_bytes, nano_cpus);
  std::optional<std::int64_t> memory;
  if (memory_bytes && *memory_bytes > 0) memory = *memory_bytes;
  std::optional<std::int64_t> pcpu;
  if (nano_cpus && *nano_cpus > 0) pcpu = pcpu_of(*nano_cpus);
  // Without racct no rule can be installed: the process limit is then not the task's to refuse.
  std::optional<std::int64_t> max_processes;
  if (racct_enabled_ && max_processes_ && *max_processes_ > 0) max_processes = max_processes_;
  // With racct off max_processes is empty here, so a jail that asked for nothing gets NoLimits and
  // no WARN even when the node has a process limit.
  if (!memory && !pcpu && !max_processes) co_return NoLimits{};
  if (!racct_enabled_) {
    LimitsSkipped skipped = LimitsSkipped::racct_disabled();
    VORN_WARN(kRctlTarget)
        .in(span)
        .field("memory_bytes", optional_value(memory))
        .field("pcpu", optional_value(pcpu))
        .field("reason", skipped.reason)
        .message("resource limits accepted but not enforced");
    co_return skipped;
  }
  // Each run ends before the next starts. An exception leaves at once with nothing rolled back, so
  // a caller that sees one may have a jail with some of its rules and should use remove_limits to
  // clear them.
  if (memory) co_await run_rule(add_args(rule_memoryuse(jail, *memory)));
  if (pcpu) co_await run_rule(add_args(rule_pcpu(jail, *pcpu)));
  if (max_processes) co_await run_rule(add_args(rule_maxproc(jail, *max_processes)));
  VORN_INFO(kRctlTarget)
      .in(span)
      .field("memory_bytes", optional_value(memory))
      .field("pcpu", optional_value(pcpu))
      .field("max_processes", optional_value(max_processes))
      .message("resource limits applied");
  co_return LimitsApplied{memory, pcpu, max_processes};
}

boost::asio::awaitable<void> Rctl::remove_limits(std::string jail) const {
  const logging::Span span("remove_limits", {{"jail_name", jail}, {"jail", jail}});
  if (!racct_enabled_) co_return;
  try {
    // The filter names just the jail, so one run removes its rules whatever their resource.
    co_await run_rule(subject_args("-r", jail));
  } catch (const RctlError& e) {
    // Having nothing to remove is the wanted end state, which makes a repeated call succeed; other
    // failures go on to the caller.
    if (!is_no_rule_matched(e)) throw;
    VORN_DEBUG(kRctlTarget)
        .in(span)
        .message("no resource limits to remove; no rule matched the jail");
    co_return;
  }
  VORN_DEBUG(kRctlTarget).in(span).message("resource limits removed");
}

boost::asio::awaitable<std::vector<std::string>> Rctl::list_rules() const {
  const logging::Span span("list_rules");
  if (!racct_enabled_) co_return std::vector<std::string>{};
  // Run without arguments, rctl prints the rules in force.
  co_return parse_rule_list(co_await run_query(std::vector<std::string>()));
}

// A listed id jail missing from `live` loses its rules, so `live` must name every task jail that
// is to keep them.
boost::asio::awaitable<std::vector<std::string>> Rctl::purge_orphan_rules(
    std::set<std::string> live) const {
  std::string live_text;
  for (const auto& name : live) live_text += (live_text.empty() ? "" : ",") + name;
  const logging::Span span("purge_orphan_rules", {{"live", live_text}});
  const auto rules = co_await list_rules();
  std::vector<std::string> purged;
  for (const std::string& jail : orphan_vorn_jail_rules(rules, live)) {
    // Caught per jail, so one failure costs that jail its place in the result and the loop goes
    // on. A jail whose rules vanished after the listing still counts as purged, since
    // remove_limits returns normally for it.
    try {
      co_await remove_limits(jail);
    } catch (const RctlError& e) {
      VORN_WARN(kRctlTarget)
          .in(span)
          .field("jail", jail)
          .field("error", std::string(e.what()))
          .message("cannot purge an orphan's rctl rules");
      continue;
    }
    VORN_DEBUG(kRctlTarget)
        .in(span)
        .field("jail", jail)
        .message("purged the rctl rules of a dead jail");
    purged.push_back(jail);
  }
  co_return purged;
}

boost::asio::awaitable<std::optional<JailUsage>> Rctl::usage(std::string jail) const {
  const logging::Span span("usage", {{"jail_name", jail}, {"jail", jail}});
  if (!racct_enabled_) co_return std::nullopt;
  std::vector<std::string> args = subject_args("-hu", jail);
  // Kept for the parse error below, as run_query takes the arguments with it.
  const std::string command = render_argv(program_, args);
  std::string out;
  try {
    out = co_await run_query(std::move(args));
  } catch (const RctlError& e) {
    if (!is_no_rule_matched(e)) throw;
    VORN_DEBUG(kRctlTarget).in(span).message("no usage to read; the jail is already gone");
    co_return std::nullopt;
  }
  auto parsed = parse_usage(out);
  if (!parsed) throw RctlError::parse(command, "no parseable cputime= and memoryuse= lines", out);
  co_return parsed;
}

boost::asio::awaitable<std::map<std::string, UsageReading>> Rctl::usages(
    std::vector<std::string> jails) const {
  const logging::Span span("usages", {{"jails", static_cast<std::uint64_t>(jails.size())}});
  std::map<std::string, UsageReading> out;
  if (!racct_enabled_) co_return out;
  for (std::size_t first = 0; first < jails.size(); first += kUsageBatch) {
    // The end is capped at the list's size: 1,001 jails give a batch of 1,000 and a batch of 1.
    const std::vector<std::string> batch(
        jails.begin() + static_cast<std::ptrdiff_t>(first),
        jails.begin() + static_cast<std::ptrdiff_t>(std::min(jails.size(), first + kUsageBatch)));
    std::vector<std::string> args{"-hu"};
    for (const std::string& jail : batch) args.push_back(fmt::format("jail:{}", jail));
    const std::string command = render_argv(program_, args);
    VORN_DEBUG(kRctlTarget).field("command", command).message("querying rctl");
    CommandSpec spec(program_, std::move(args));
    spec.decode_utf8 = true;
    spec.cancel_grace = kHostToolCancelGrace;
    CommandOutput output;
    try {
      output = co_await runner_->run(std::move(spec));
    } catch (const RunError& e) {
      throw RctlError::spawn(command, e.code());
    }
    // Parsed before the exit code is judged, because one vanished jail makes the run fail while
    // the others' lines are good. The exit code then just decides between a Failed and a Parse
    // error, and either one discards the earlier batches too.
    auto readings = parse_usages(batch, output.out, output.err, output.exit_code);
    if (!readings) {
      if (!output.success()) throw RctlError::failed(command, output.exit_code, output.err);
      throw RctlError::parse(command, "not one block of cputime= and memoryuse= lines a jail",
                             output.out);
    }
    // Moves the entries over; a name already present from an earlier batch keeps its first
    // reading.
    out.merge(*readings);
  }
  co_return out;
}

}  // namespace vorn::agent
