/*
 * Builds zfs command lines, runs them and turns their output into typed rows or a ZfsError. An
 * operation passes the result of an args_ builder to exec, directly or through exec_checked, which
 * also throws on an unsuccessful exit. Listings then go through a parse_ function and
 * table_or_throw, so a malformed row ends the call instead of yielding a partial list. The column
 * order in a builder and the field order in its parser form one contract and must change together.
 * Builders and parsers are pure functions; the Zfs methods keep no state between calls.
 */
#include "vorn-storage/zfs.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::storage {

namespace {

std::string status_text(std::optional<int> exit_code) { return render_exit(exit_code); }

// Lines cut at line feeds, a carriage return before one removed; a final line feed starts no
// further line.
// The line cut at its first TAB, or none.
std::optional<std::pair<std::string_view, std::string_view>> split_tab(std::string_view line) {
  // Both halves are views into the caller's line, so they must not outlive it; the row parsers
  // copy them into strings.
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, tab), line.substr(tab + 1)};
}

// Views into one line. `rest` is whatever follows the second TAB, further TABs included.
struct ThreeFields {
  std::string_view first, second, rest;
};

// Splits twice from the left: "a<TAB>b<TAB>c<TAB>d" gives "a", "b" and "c<TAB>d". A line with
// fewer than two TABs gives none, which the row parsers report as an error.
std::optional<ThreeFields> split_three(std::string_view line) {
  const auto a = split_tab(line);
  if (!a) return std::nullopt;
  const auto b = split_tab(a->second);
  if (!b) return std::nullopt;
  return ThreeFields{a->first, b->first, b->second};
}

// A column's value; none for "-", which zfs shows for an unset origin or property.
std::optional<std::string> dash_as_none(std::string_view value) {
  if (value == "-") return std::nullopt;
  return std::string(value);
}

// An unsigned 64-bit decimal: an optional single "+", then one or more ASCII digits.
std::optional<std::uint64_t> parse_used_bytes(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Reached for empty text and for a lone "+", neither of which holds a digit.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, the digit 5 passes and gives UINT64_MAX, while the digit 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The shared loop of the table parsers. `parse` turns one line into an expected Row; its first
// error is handed back and the rows gathered so far are dropped, so a caller never mistakes part
// of a listing for the whole.
template <typename Row, typename ParseLine>
tl::expected<std::vector<Row>, std::string> parse_table(std::string_view out, ParseLine parse) {
  std::vector<Row> rows;
  for (const auto line : split_lines(out)) {
    if (line.empty()) continue;
    auto row = parse(line);
    if (!row) return tl::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

// The message is formatted before `command` is moved into the error; the same order matters in the
// other factories. The process never ran, so the stored stderr is empty.
ZfsError ZfsError::spawn(std::string command, std::error_code error) {
  auto message = fmt::format("failed to spawn `{}`: {}", command, error.message());
  return ZfsError(Kind::spawn, std::move(message), std::move(command), {},
                  std::make_exception_ptr(std::system_error(error)));
}

// The message carries a rendered stderr, but the error keeps the text as received, because
// is_missing_dataset searches it later.
ZfsError ZfsError::command_failed(std::string command, std::optional<int> exit_code,
                                  std::string err) {
  auto message = fmt::format("`{}` failed with {}; stderr: {}", command, status_text(exit_code),
                             render_stderr(err));
  return ZfsError(Kind::command_failed, std::move(message), std::move(command), std::move(err));
}

// `raw` is the value zfs printed, such as "none" or "legacy", so the reader sees why it was not
// taken as a path. The command itself succeeded, hence no stderr is kept.
ZfsError ZfsError::no_mountpoint(std::string dataset, std::string raw, std::string command) {
  auto message = fmt::format(
      "dataset '{}' has no usable mountpoint (mountpoint={}, from `{}`); set one with: zfs set "
      "mountpoint=<path> {}",
      dataset, raw, command, dataset);
  return ZfsError(Kind::no_mountpoint, std::move(message), std::move(command), {});
}

// Standard output survives only inside the message; stderr_text() gives back just `err`.
ZfsError ZfsError::unexpected_output(std::string command, std::optional<int> exit_code,
                                     std::string reason, std::string out, std::string err) {
  auto message =
      fmt::format("unexpected output from `{}` ({}): {}; raw stdout: {}; raw stderr: {}", command,
                  status_text(exit_code), reason, render_stderr(out), render_stderr(err));
  return ZfsError(Kind::unexpected_output, std::move(message), std::move(command), std::move(err));
}

// The kind is tested first because unexpected_output also stores a stderr text, and that must not
// count as a missing dataset.
bool ZfsError::is_missing_dataset() const {
  return kind_ == Kind::command_failed && stderr_says_dataset_missing(err_);
}

std::vector<std::string> args_dataset_exists(std::string_view dataset) {
  return {"list", "-H", "-o", "name", std::string(dataset)};
}

// With -H and "-o value", zfs prints the bare value on one line for one property of one dataset,
// the form parse_single_value expects.
std::vector<std::string> args_get_property(std::string_view dataset, std::string_view property) {
  return {"get", "-H", "-p", "-o", "value", std::string(property), std::string(dataset)};
}

// The dataset must stay the last argument: args_clone relies on that position, and on the verb
// being first. Each property becomes two arguments, "-o" and "name=value"; no shell is involved,
// so values need no quoting.
std::vector<std::string> args_create(std::string_view dataset, const Properties& properties) {
  std::vector<std::string> args{"create"};
  for (const auto& [name, value] : properties) {
    args.emplace_back("-o");
    args.push_back(fmt::format("{}={}", name, value));
  }
  args.emplace_back(dataset);
  return args;
}

// Reuses the create form, swaps the verb and puts the snapshot just before the target. For
// snapshot "p/a@s", target "p/b" and property k=v the result is: clone -o k=v p/a@s p/b.
std::vector<std::string> args_clone(std::string_view snapshot, std::string_view target,
                                    const Properties& properties) {
  auto args = args_create(target, properties);
  args.front() = "clone";
  args.insert(args.end() - 1, std::string(snapshot));
  return args;
}

std::vector<std::string> args_snapshot(std::string_view dataset, std::string_view snapshot) {
  return {"snapshot", fmt::format("{}@{}", dataset, snapshot)};
}

// Without -r zfs refuses a dataset that has children or snapshots; with it they are destroyed too.
std::vector<std::string> args_destroy(std::string_view dataset, bool recursive) {
  std::vector<std::string> args{"destroy"};
  if (recursive) args.emplace_back("-r");
  args.emplace_back(dataset);
  return args;
}

// "-d 1" limits the recursion to the dataset and its direct children. The dataset's own row is
// part of the output, and list_children drops it. The mountpoint is last because a path may hold a
// TAB, which parse_name_mountpoint_table keeps.
std::vector<std::string> args_list_children(std::string_view dataset) {
  return {"list", "-H", "-p", "-r", "-d", "1", "-o", "name,mountpoint", std::string(dataset)};
}

std::vector<std::string> args_list_children_with(std::string_view dataset,
                                                 std::string_view property) {
  // The value before the mountpoint: only the last column may hold a TAB.
  return {"list",
          "-H",
          "-p",
          "-r",
          "-d",
          "1",
          "-o",
          fmt::format("name,{},mountpoint", property),
          std::string(dataset)};
}

// No -d here, so the recursion reaches descendants at any depth. The origin sits in the middle
// because dataset and snapshot names hold no TAB, while a mountpoint may.
std::vector<std::string> args_list_with_origin(std::string_view dataset) {
  return {"list", "-H", "-p", "-r", "-o", "name,origin,mountpoint", std::string(dataset)};
}

// Snapshots are not listed by default, so -t names them beside filesystems. -p matters here: it
// prints `used` as a plain byte count, whereas a form like "1.5K" would be refused by
// parse_used_bytes.
std::vector<std::string> args_list_space(std::string_view dataset) {
  return {"list",
          "-H",
          "-p",
          "-r",
          "-d",
          "2",
          "-t",
          "filesystem,snapshot",
          "-o",
          "name,origin,used",
          std::string(dataset)};
}

// One TAB is required. Text after the first belongs to the mountpoint, even if it holds more TABs.
tl::expected<std::vector<DatasetInfo>, std::string> parse_name_mountpoint_table(
    std::string_view out) {
  return parse_table<DatasetInfo>(
      out, [](std::string_view line) -> tl::expected<DatasetInfo, std::string> {
        const auto fields = split_tab(line);
        if (!fields) {
          return tl::unexpected(fmt::format(
              "expected tab-separated `name<TAB>mountpoint`, got line {}", quoted(line)));
        }
        return DatasetInfo{std::string(fields->first), parse_mountpoint_value(fields->second)};
      });
}

tl::expected<std::vector<DatasetOriginInfo>, std::string> parse_name_origin_mountpoint_table(
    std::string_view out) {
  return parse_table<DatasetOriginInfo>(
      out, [](std::string_view line) -> tl::expected<DatasetOriginInfo, std::string> {
        const auto fields = split_three(line);
        if (!fields) {
          return tl::unexpected(
              fmt::format("expected tab-separated `name<TAB>origin<TAB>mountpoint`, got line {}",
                          quoted(line)));
        }
        return DatasetOriginInfo{std::string(fields->first), dash_as_none(fields->second),
                                 parse_mountpoint_value(fields->rest)};
      });
}

tl::expected<std::vector<DatasetSpace>, std::string> parse_name_origin_used_table(
    std::string_view out) {
  return parse_table<DatasetSpace>(
      out, [](std::string_view line) -> tl::expected<DatasetSpace, std::string> {
        const auto fields = split_three(line);
        if (!fields) {
          return tl::unexpected(fmt::format(
              "expected tab-separated `name<TAB>origin<TAB>used`, got line {}", quoted(line)));
        }
        // `rest` may still hold a TAB if the line has a fourth column; parse_used_bytes then
        // rejects it as a non-digit, so extra columns are an error in this table.
        const auto used = parse_used_bytes(fields->rest);
        if (!used) {
          return tl::unexpected(
              fmt::format("expected `used` in bytes (zfs list -p), got {} on line {}",
                          quoted(fields->rest), quoted(line)));
        }
        return DatasetSpace{std::string(fields->first), dash_as_none(fields->second), *used};
      });
}

// An unset property, shown as "-", leaves `value` empty without failing the row, so datasets
// lacking the property are still listed.
tl::expected<std::vector<DatasetPropertyInfo>, std::string> parse_name_value_mountpoint_table(
    std::string_view out) {
  return parse_table<DatasetPropertyInfo>(
      out, [](std::string_view line) -> tl::expected<DatasetPropertyInfo, std::string> {
        const auto fields = split_three(line);
        if (!fields) {
          return tl::unexpected(fmt::format(
              "expected tab-separated `name<TAB>value<TAB>mountpoint`, got line {}", quoted(line)));
        }
        return DatasetPropertyInfo{std::string(fields->first), dash_as_none(fields->second),
                                   parse_mountpoint_value(fields->rest)};
      });
}

// Unlike the table parsers, this does not skip empty lines: an empty second line counts as a line
// and is refused.
tl::expected<std::string, std::string> parse_single_value(std::string_view out) {
  const auto lines = split_lines(out);
  if (lines.empty()) return tl::unexpected(std::string("expected one line of output, got none"));
  if (lines.size() > 1) {
    return tl::unexpected(std::string("expected exactly one line of output, got more"));
  }
  return std::string(lines.front());
}

// "none" and "legacy" are real zfs settings under which zfs does not mount the dataset at a path
// of its own; "-" means the property does not apply, as for a snapshot.
std::optional<std::string> parse_mountpoint_value(std::string_view value) {
  if (value == "-" || value == "none" || value == "legacy") return std::nullopt;
  return std::string(value);
}

// Matches zfs's English wording, since its exit code alone does not tell a missing dataset from
// other failures. Both dataset_exists and ZfsError::is_missing_dataset depend on this text.
bool stderr_says_dataset_missing(std::string_view err) {
  return err.find("does not exist") != std::string_view::npos;
}

Zfs Zfs::system() {
  return Zfs(platform::tool_path("/sbin/zfs"), counted_system_runner(), "/sbin/zfs");
}

std::string Zfs::command_text(const std::vector<std::string>& args) const {
  return render_argv(shown_.empty() ? program_ : shown_, args);
}

// The base of the operations. An unsuccessful exit is not an error here: the ZfsRun comes back
// with its exit code, and the caller judges it.
boost::asio::awaitable<ZfsRun> Zfs::exec(std::vector<std::string> args) const {
  // Rendered before `args` is moved into the spec, as both the log line and a spawn error need the
  // text.
  std::string command = command_text(args);
  VORN_DEBUG(kZfsTarget).field("command", command).message("running zfs");
  CommandOutput output;
  try {
    CommandSpec spec(program_, std::move(args));
    // A clone, snapshot or destroy given up halfway would leave a dataset in between.
    spec.cancel_grace = kHostToolCancelGrace;
    output = co_await runner_->run(std::move(spec));
  } catch (const RunError& e) {
    throw ZfsError::spawn(std::move(command), e.code());
  }
  // Output is made valid UTF-8 once here, so parsers, messages and logs work on clean text.
  co_return ZfsRun{std::move(command), to_valid_utf8(output.out), to_valid_utf8(output.err),
                   output.exit_code};
}

// Three outcomes: success is true, exit code 1 with the missing-dataset text is false, and
// anything else throws. A permission problem or a run ended by a signal is thus not read as
// absence, which could lead a caller to create something that is already there.
boost::asio::awaitable<bool> Zfs::dataset_exists(std::string dataset) const {
  auto run = co_await exec(args_dataset_exists(dataset));
  if (run.success()) co_return true;
  if (run.exit_code == 1 && stderr_says_dataset_missing(run.err)) co_return false;
  throw ZfsError::command_failed(std::move(run.command), run.exit_code, std::move(run.err));
}

boost::asio::awaitable<std::string> Zfs::mountpoint_of(std::string dataset) const {
  auto args = args_get_property(dataset, "mountpoint");
  // `args` is copied, not moved, because the no_mountpoint error below renders the command from it
  // again.
  auto run = co_await exec(args);
  if (!run.success()) {
    throw ZfsError::command_failed(std::move(run.command), run.exit_code, std::move(run.err));
  }
  auto value = parse_single_value(run.out);
  if (!value) {
    throw ZfsError::unexpected_output(std::move(run.command), run.exit_code,
                                      std::move(value.error()), std::move(run.out),
                                      std::move(run.err));
  }
  // `path` holds its own copy of the text, so *value can still be moved into the error as the raw
  // setting.
  auto path = parse_mountpoint_value(*value);
  if (!path) {
    throw ZfsError::no_mountpoint(std::move(dataset), std::move(*value), command_text(args));
  }
  co_return std::move(*path);
}

// For operations where an unsuccessful exit has no meaning but failure. dataset_exists and
// mountpoint_of call exec and judge the run themselves.
boost::asio::awaitable<ZfsRun> Zfs::exec_checked(std::vector<std::string> args) const {
  auto run = co_await exec(std::move(args));
  if (!run.success()) {
    throw ZfsError::command_failed(std::move(run.command), run.exit_code, std::move(run.err));
  }
  co_return run;
}

// Fails if the dataset already exists or its parent is missing, as no -p is passed. The log line
// is written only after zfs has succeeded.
boost::asio::awaitable<void> Zfs::create(std::string dataset, Properties properties) const {
  co_await exec_checked(args_create(dataset, properties));
  VORN_INFO(kZfsTarget).field("dataset", dataset).message("created zfs dataset");
}

// zfs list accepts a full "dataset@snap" name, so the dataset check serves unchanged. A missing
// dataset also answers false, not just a missing snapshot.
boost::asio::awaitable<bool> Zfs::snapshot_exists(std::string dataset, std::string snapshot) const {
  co_return co_await dataset_exists(fmt::format("{}@{}", dataset, snapshot));
}

boost::asio::awaitable<void> Zfs::clone_snapshot(std::string snapshot, std::string target,
                                                 Properties properties) const {
  co_await exec_checked(args_clone(snapshot, target, properties));
  VORN_INFO(kZfsTarget)
      .field("snapshot", snapshot)
      .field("dataset", target)
      .message("cloned zfs snapshot");
}

boost::asio::awaitable<void> Zfs::snapshot(std::string dataset, std::string snapshot) const {
  co_await exec_checked(args_snapshot(dataset, snapshot));
  VORN_INFO(kZfsTarget)
      .field("dataset", dataset)
      .field("snapshot", snapshot)
      .message("created zfs snapshot");
}

boost::asio::awaitable<void> Zfs::destroy(std::string dataset, bool recursive) const {
  co_await exec_checked(args_destroy(dataset, recursive));
  VORN_INFO(kZfsTarget)
      .field("dataset", dataset)
      .field("recursive", recursive)
      .message("destroyed zfs dataset");
}

namespace {

// Gives back the parsed rows, or throws with the raw output so the bad text can be seen. `run` is
// taken by reference because its strings are moved into the error; the rows own their text and do
// not point into run.out.
template <typename Rows>
Rows table_or_throw(ZfsRun& run, tl::expected<Rows, std::string> parsed) {
  if (!parsed) {
    throw ZfsError::unexpected_output(std::move(run.command), run.exit_code,
                                      std::move(parsed.error()), std::move(run.out),
                                      std::move(run.err));
  }
  return std::move(*parsed);
}

}  // namespace

boost::asio::awaitable<std::vector<DatasetInfo>> Zfs::list_children(std::string dataset) const {
  auto run = co_await exec_checked(args_list_children(dataset));
  auto rows = table_or_throw(run, parse_name_mountpoint_table(run.out));
  // Compares whole names, so for "p/v" the row "p/v" goes and "p/v/x" stays. The order of the
  // remaining rows is kept.
  std::erase_if(rows, [&](const DatasetInfo& row) { return row.name == dataset; });
  co_return rows;
}

// `property` becomes the middle column, so a TAB inside its value would shift the rest of that
// value into the mountpoint.
boost::asio::awaitable<std::vector<DatasetPropertyInfo>> Zfs::list_children_with(
    std::string dataset, std::string property) const {
  auto run = co_await exec_checked(args_list_children_with(dataset, property));
  auto rows = table_or_throw(run, parse_name_value_mountpoint_table(run.out));
  std::erase_if(rows, [&](const DatasetPropertyInfo& row) { return row.name == dataset; });
  co_return rows;
}

// Keeps the row of `dataset` itself, unlike the two child listings, so its own origin can be read
// too.
boost::asio::awaitable<std::vector<DatasetOriginInfo>> Zfs::list_with_origin(
    std::string dataset) const {
  auto run = co_await exec_checked(args_list_with_origin(dataset));
  co_return table_or_throw(run, parse_name_origin_mountpoint_table(run.out));
}

// Rows for filesystems and snapshots come back mixed in one list; a snapshot is told apart by the
// "@" in its name. One unreadable `used` value fails the whole listing.
boost::asio::awaitable<std::vector<DatasetSpace>> Zfs::list_space(std::string dataset) const {
  auto run = co_await exec_checked(args_list_space(dataset));
  co_return table_or_throw(run, parse_name_origin_used_table(run.out));
}

}  // namespace vorn::storage
