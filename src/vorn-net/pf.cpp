/*
 * Turns operations on pf anchors and tables into runs of pfctl and judges the outcome. An
 * operation that names an anchor checks ownership first, then builds its arguments, awaits exec
 * and hands the output to interpret, which returns quietly or throws the matching PfError. The
 * operations are coroutines that hold views and references, so the caller's texts and the PfCtl
 * itself must outlive the awaited run.
 */
#include "vorn-net/pf.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::net {

PfError PfError::spawn(std::string_view context, std::string_view argv, std::error_code error) {
  PfError e(Kind::Spawn,
            fmt::format("pfctl ({}): failed to spawn `{}`: {}", context, argv, error.message()),
            std::make_exception_ptr(std::system_error(error)));
  e.context_ = std::string(context);
  return e;
}

namespace {

// The lines of `text`, without their line ends.
// The complaint cut after whole lines at about `limit` bytes, saying how much was left out.
std::string bounded_stderr(std::string_view err, std::size_t limit) {
  if (err.size() <= limit) return std::string(err);
  // Searches backwards from `limit`, so the cut lands on a line end at or before it. For
  // "ab\ncdef\n" with limit 4 the newline at 2 is found: "ab" is kept and 6 more bytes are
  // reported, that newline among them.
  std::size_t cut = err.rfind('\n', limit);
  if (cut == std::string_view::npos || cut == 0) cut = limit;
  return fmt::format("{}\n... ({} more bytes)", err.substr(0, cut), err.size() - cut);
}

}  // namespace

// Looks at the first colon of a line: digits must follow it directly and end in a second colon.
// "stdin:412: syntax error" gives 412; "pfctl: /dev/pf: x" has a blank after its colon and is
// passed over.
std::optional<std::size_t> first_failing_line(std::string_view err) {
  for (const std::string_view line : split_lines(err)) {
    // "<file>:<line>: <what>"
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::size_t at = colon + 1;
    std::size_t number = 0;
    bool digits = false;
    // The bound on `number` keeps it from overflowing: below 100,000,000 one more digit gives at
    // most 999,999,999. A longer number leaves a digit where the colon is expected, so the line is
    // passed over.
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && number < 100'000'000) {
      number = number * 10 + static_cast<std::size_t>(line[at] - '0');
      digits = true;
      ++at;
    }
    if (digits && at < line.size() && line[at] == ':' && number > 0) return number;
  }
  return std::nullopt;
}

std::string ruleset_excerpt(std::string_view rules, std::optional<std::size_t> line,
                            std::size_t limit, std::size_t* first, std::size_t* last) {
  const std::vector<std::string_view> lines = split_lines(rules);
  std::size_t from = 0;
  if (line && *line >= 1 && *line <= lines.size()) from = *line - 1 >= 2 ? *line - 3 : 0;
  std::string out;
  std::size_t to = from;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::size_t grown = out.size() + (out.empty() ? 0 : 1) + lines[i].size();
    // A line that would pass the limit ends the excerpt, unless nothing has been taken yet: then
    // it is cut to `limit` below, so an overlong line still shows its beginning.
    if (!out.empty() && grown > limit) break;
    if (!out.empty()) out += '\n';
    if (out.empty() && lines[i].size() > limit) {
      out.append(lines[i].substr(0, limit));
    } else {
      out.append(lines[i]);
    }
    to = i;
  }
  if (first) *first = lines.empty() ? 0 : from + 1;
  if (last) *last = lines.empty() ? 0 : to + 1;
  return out;
}

// `failure` is moved into the error last, because the text and the line search still read it.
// `rules` is copied, so the error outlives the caller's buffer.
PfError PfError::failed(std::string_view context, CommandFailure failure, std::string_view rules) {
  std::string message;
  if (rules.size() <= kRulesExcerpt && failure.err.size() <= kStderrExcerpt) {
    message =
        fmt::format("pfctl ({}): {}; ruleset: {}", context, failure.message(), vorn::quoted(rules));
  } else {
    CommandFailure shown = failure;
    shown.err = bounded_stderr(failure.err, kStderrExcerpt);
    const std::optional<std::size_t> line = first_failing_line(failure.err);
    const std::vector<std::string_view> lines = split_lines(rules);
    std::string failing = "unknown";
    // The tool's number is checked before it serves as an index; one past the end leaves
    // "unknown". Passing the single line through ruleset_excerpt caps it at 512 bytes before
    // quoting.
    if (line && *line <= lines.size()) {
      failing = fmt::format("{}: {}", *line,
                            vorn::quoted(ruleset_excerpt(lines[*line - 1], std::nullopt, 512)));
    }
    std::size_t first = 0, last = 0;
    const std::string excerpt = ruleset_excerpt(rules, line, kRulesExcerpt, &first, &last);
    message = fmt::format(
        "pfctl ({}): {}; first failing line {}; ruleset: {} (lines {}-{} of {}, {} bytes; the "
        "whole ruleset is in the daemon's log)",
        context, shown.message(), failing, vorn::quoted(excerpt), first, last, lines.size(),
        rules.size());
  }
  PfError e(Kind::Failed, std::move(message));
  e.context_ = std::string(context);
  e.failure_ = std::move(failure);
  e.rules_ = std::string(rules);
  return e;
}

PfError PfError::unavailable(std::string_view context, CommandFailure failure) {
  PfError e(Kind::Unavailable,
            fmt::format("pfctl ({}): pf unavailable on this host: {}", context, failure.message()));
  e.context_ = std::string(context);
  e.failure_ = std::move(failure);
  return e;
}

PfError PfError::foreign_anchor(std::string_view anchor) {
  PfError e(Kind::ForeignAnchor,
            fmt::format("refusing to operate on pf anchor '{}': Vorn only owns 'vorn' and "
                        "'vorn/*'",
                        anchor));
  e.anchor_ = std::string(anchor);
  return e;
}

PfError PfError::foreign_table(std::string_view table) {
  PfError e(Kind::ForeignTable,
            fmt::format("refusing to operate on pf table '{}': Vorn only owns its 'vorn_p*' "
                        "pool tables",
                        table));
  e.table_ = std::string(table);
  return e;
}

// The slash is part of the test: "vornx" is refused, while a bare "vorn/" passes.
bool is_owned_anchor(std::string_view anchor) {
  return anchor == "vorn" || anchor.starts_with("vorn/");
}

// table_name builds names with this prefix; if the two drift apart, replace_table and kill_table
// refuse vorn's own tables.
bool is_owned_table(std::string_view table) { return table.starts_with("vorn_p"); }

std::vector<std::string> args_load_anchor(std::string_view anchor) {
  return {"-a", std::string(anchor), "-f", "-"};
}
std::vector<std::string> args_check_syntax() { return {"-nf", "-"}; }
std::vector<std::string> args_flush_anchor(std::string_view anchor, std::string_view what) {
  return {"-a", std::string(anchor), "-F", std::string(what)};
}
std::vector<std::string> args_replace_table(std::string_view anchor, std::string_view table) {
  return {"-a", std::string(anchor), "-t", std::string(table), "-T", "replace"};
}
// Flushing empties the table but leaves it defined; args_kill_table removes the table itself.
std::vector<std::string> args_flush_table(std::string_view anchor, std::string_view table) {
  return {"-a", std::string(anchor), "-t", std::string(table), "-T", "flush"};
}
std::vector<std::string> args_kill_table(std::string_view anchor, std::string_view table) {
  return {"-a", std::string(anchor), "-t", std::string(table), "-T", "kill"};
}

bool stderr_says_pf_unavailable(std::string_view err) {
  for (std::string_view text :
       {"Failed to open netlink", "/dev/pf", "Operation not permitted", "Permission denied"}) {
    if (err.find(text) != std::string_view::npos) return true;
  }
  return false;
}

// The order matters: success is settled before stderr is read, so warnings of a good run are
// ignored, and an unavailable pf is told apart before the ruleset is blamed.
void interpret(std::string_view context, const std::string& argv, const CommandOutput& output,
               std::string_view rules) {
  if (output.success()) return;
  CommandFailure failure{argv, output.exit_code, output.err};
  if (stderr_says_pf_unavailable(output.err))
    throw PfError::unavailable(context, std::move(failure));
  // The exact opposite of the condition under which PfError::failed prints both texts whole. The
  // two must change together, since the shortened text tells the reader that the whole ruleset is
  // in the log.
  if (rules.size() > kRulesExcerpt || output.err.size() > kStderrExcerpt) {
    // The error carries an excerpt only: the whole of both texts is kept here, once.
    VORN_WARN(kPfTarget)
        .field("context", std::string(context))
        .field("stderr", output.err)
        .field("rules", std::string(rules))
        .message("pfctl refused a ruleset; the whole ruleset and complaint follow");
  }
  throw PfError::failed(context, std::move(failure), rules);
}

namespace {

void check_owned(std::string_view anchor) {
  if (!is_owned_anchor(anchor)) throw PfError::foreign_anchor(anchor);
}

// With both names foreign, the error is ForeignAnchor.
void check_owned(std::string_view anchor, std::string_view table) {
  check_owned(anchor);
  if (!is_owned_table(table)) throw PfError::foreign_table(table);
}

}  // namespace

PfCtl PfCtl::system() { return PfCtl(platform::tool_path("/sbin/pfctl"), counted_system_runner()); }

// An absent `input` differs from an empty one, which is still handed on as input. `context` is
// read after the suspension, so callers keep the string in their own frame while they await.
boost::asio::awaitable<PfRun> PfCtl::exec(std::string_view context, std::vector<std::string> args,
                                          std::optional<std::string> input) const {
  // Rendered now, because `args` is moved into the spec below.
  PfRun run{render_argv(path_, args), {}};
  VORN_DEBUG(kPfTarget).field("command", run.argv).message("running pfctl");
  CommandSpec spec = tool_spec(path_, std::move(args));
  spec.stdin_data = std::move(input);
  try {
    run.output = co_await runner_->run(std::move(spec));
  } catch (const RunError& e) {
    throw PfError::spawn(context, run.argv, e.code());
  }
  co_return run;
}

boost::asio::awaitable<void> PfCtl::load_anchor(std::string_view anchor,
                                                std::string_view rules) const {
  check_owned(anchor);
  const std::string context = fmt::format("load anchor '{}'", anchor);
  auto run = co_await exec(context, args_load_anchor(anchor), std::string(rules));
  interpret(context, run.argv, run.output, rules);
  VORN_DEBUG(kPfTarget)
      .field("anchor", anchor)
      .field("rules", trim_trailing_whitespace(rules))
      .message("loaded pf anchor");
}

// Needs no ownership check: -n parses without loading, and no anchor is named.
boost::asio::awaitable<void> PfCtl::check_syntax(std::string_view rules) const {
  static constexpr std::string_view kContext = "syntax-check ruleset (dry run)";
  auto run = co_await exec(kContext, args_check_syntax(), std::string(rules));
  interpret(kContext, run.argv, run.output, rules);
}

boost::asio::awaitable<void> PfCtl::flush_anchor(std::string_view anchor) const {
  check_owned(anchor);
  // Two separate runs, so the flush is not atomic: a failing "nat" throws before "rules" is tried,
  // and a failing "rules" leaves the nat rules already gone.
  for (std::string_view what : {"nat", "rules"}) {
    const std::string context = fmt::format("flush {} in anchor '{}'", what, anchor);
    auto run = co_await exec(context, args_flush_anchor(anchor, what), std::nullopt);
    interpret(context, run.argv, run.output, "");
  }
  VORN_DEBUG(kPfTarget).field("anchor", anchor).message("flushed pf anchor");
}

boost::asio::awaitable<void> PfCtl::replace_table(
    std::string_view anchor, std::string_view table,
    const std::vector<core::Ipv4Addr>& members) const {
  check_owned(anchor, table);
  // The flush has its own context, so an error names the command that ran, and it returns before
  // the "replaced" record.
  if (members.empty()) {
    const std::string context = fmt::format("flush table '{}' in anchor '{}'", table, anchor);
    auto run = co_await exec(context, args_flush_table(anchor, table), std::nullopt);
    interpret(context, run.argv, run.output, "");
    co_return;
  }
  const std::string context = fmt::format("replace table '{}' in anchor '{}'", table, anchor);
  auto args = args_replace_table(anchor, table);
  // Addresses travel as arguments in list order, neither sorted nor freed of duplicates.
  for (const auto& member : members) args.push_back(member.to_string());
  auto run = co_await exec(context, std::move(args), std::nullopt);
  interpret(context, run.argv, run.output, "");
  VORN_DEBUG(kPfTarget)
      .field("anchor", anchor)
      .field("table", table)
      .field("members", members.size())
      .message("replaced pf table membership");
}

boost::asio::awaitable<void> PfCtl::kill_table(std::string_view anchor,
                                               std::string_view table) const {
  check_owned(anchor, table);
  const std::string context = fmt::format("kill table '{}' in anchor '{}'", table, anchor);
  auto run = co_await exec(context, args_kill_table(anchor, table), std::nullopt);
  interpret(context, run.argv, run.output, "");
  VORN_DEBUG(kPfTarget).field("anchor", anchor).field("table", table).message("killed pf table");
}

}  // namespace vorn::net
