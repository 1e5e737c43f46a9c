#include "vorn-net/pf.hpp"

#include <fmt/format.h>

#include "vorn-base/log.hpp"
#include "vorn-base/text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::net {

PfError PfError::spawn(std::string_view context, std::string_view argv, std::error_code error) {
  PfError e(Kind::Spawn,
            fmt::format("pfctl ({}): failed to spawn `{}`: {}", context, argv, error.message()),
            std::make_exception_ptr(std::system_error(error)));
  e.context_ = std::string(context);
  return e;
}

PfError PfError::failed(std::string_view context, Failure failure, std::string_view rules) {
  PfError e(Kind::Failed,
            fmt::format("pfctl ({}): {}; ruleset: {}", context, failure.message(), quoted(rules)));
  e.context_ = std::string(context);
  e.failure_ = std::move(failure);
  e.rules_ = std::string(rules);
  return e;
}

PfError PfError::unavailable(std::string_view context, Failure failure) {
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

bool is_owned_anchor(std::string_view anchor) {
  return anchor == "vorn" || anchor.starts_with("vorn/");
}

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

void interpret(std::string_view context, const std::string& argv, const CommandOutput& output,
               std::string_view rules) {
  if (output.success()) return;
  Failure failure{argv, output.exit_code, output.err};
  if (stderr_says_pf_unavailable(output.err))
    throw PfError::unavailable(context, std::move(failure));
  throw PfError::failed(context, std::move(failure), rules);
}

namespace {

void check_owned(std::string_view anchor) {
  if (!is_owned_anchor(anchor)) throw PfError::foreign_anchor(anchor);
}

void check_owned(std::string_view anchor, std::string_view table) {
  check_owned(anchor);
  if (!is_owned_table(table)) throw PfError::foreign_table(table);
}

}  // namespace

PfCtl PfCtl::system() {
  return PfCtl(platform::tool_path("/sbin/pfctl"), std::make_shared<net::SystemRunner>());
}

boost::asio::awaitable<PfRun> PfCtl::exec(std::string_view context, std::vector<std::string> args,
                                          std::optional<std::string> input) const {
  PfRun run{render_argv(path_, args), {}};
  VORN_DEBUG(kPfTarget).field("command", run.argv).message("running pfctl");
  CommandSpec spec(path_, std::move(args));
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

boost::asio::awaitable<void> PfCtl::check_syntax(std::string_view rules) const {
  static constexpr std::string_view kContext = "syntax-check ruleset (dry run)";
  auto run = co_await exec(kContext, args_check_syntax(), std::string(rules));
  interpret(kContext, run.argv, run.output, rules);
}

boost::asio::awaitable<void> PfCtl::flush_anchor(std::string_view anchor) const {
  check_owned(anchor);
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
  if (members.empty()) {
    const std::string context = fmt::format("flush table '{}' in anchor '{}'", table, anchor);
    auto run = co_await exec(context, args_flush_table(anchor, table), std::nullopt);
    interpret(context, run.argv, run.output, "");
    co_return;
  }
  const std::string context = fmt::format("replace table '{}' in anchor '{}'", table, anchor);
  auto args = args_replace_table(anchor, table);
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
