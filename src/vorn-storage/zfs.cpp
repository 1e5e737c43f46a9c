#include "vorn-storage/zfs.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vorn-base/log.hpp"
#include "vorn-base/text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::storage {

namespace {

std::string status_text(std::optional<int> exit_code) { return render_exit(exit_code); }

// Lines cut at line feeds, a carriage return before one removed; a final line feed starts no
// further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

ZfsError ZfsError::spawn(std::string command, std::error_code error) {
  auto message = fmt::format("failed to spawn `{}`: {}", command, error.message());
  return ZfsError(Kind::spawn, std::move(message), std::move(command), {},
                  std::make_exception_ptr(std::system_error(error)));
}

ZfsError ZfsError::command_failed(std::string command, std::optional<int> exit_code,
                                  std::string err) {
  auto message = fmt::format("`{}` failed with {}; stderr: {}", command, status_text(exit_code),
                             render_stderr(err));
  return ZfsError(Kind::command_failed, std::move(message), std::move(command), std::move(err));
}

ZfsError ZfsError::no_mountpoint(std::string dataset, std::string raw, std::string command) {
  auto message = fmt::format(
      "dataset '{}' has no usable mountpoint (mountpoint={}, from `{}`); set one with: zfs set "
      "mountpoint=<path> {}",
      dataset, raw, command, dataset);
  return ZfsError(Kind::no_mountpoint, std::move(message), std::move(command), {});
}

ZfsError ZfsError::unexpected_output(std::string command, std::optional<int> exit_code,
                                     std::string reason, std::string out, std::string err) {
  auto message =
      fmt::format("unexpected output from `{}` ({}): {}; raw stdout: {}; raw stderr: {}", command,
                  status_text(exit_code), reason, render_stderr(out), render_stderr(err));
  return ZfsError(Kind::unexpected_output, std::move(message), std::move(command), std::move(err));
}

bool ZfsError::is_missing_dataset() const {
  return kind_ == Kind::command_failed && stderr_says_dataset_missing(err_);
}

std::vector<std::string> args_dataset_exists(std::string_view dataset) {
  return {"list", "-H", "-o", "name", std::string(dataset)};
}

std::vector<std::string> args_get_property(std::string_view dataset, std::string_view property) {
  return {"get", "-H", "-p", "-o", "value", std::string(property), std::string(dataset)};
}

std::vector<std::string> args_create(std::string_view dataset, const Properties& properties) {
  std::vector<std::string> args{"create"};
  for (const auto& [name, value] : properties) {
    args.emplace_back("-o");
    args.push_back(fmt::format("{}={}", name, value));
  }
  args.emplace_back(dataset);
  return args;
}

tl::expected<std::string, std::string> parse_single_value(std::string_view out) {
  const auto lines = split_lines(out);
  if (lines.empty()) return tl::unexpected(std::string("expected one line of output, got none"));
  if (lines.size() > 1) {
    return tl::unexpected(std::string("expected exactly one line of output, got more"));
  }
  return std::string(lines.front());
}

std::optional<std::string> parse_mountpoint_value(std::string_view value) {
  if (value == "-" || value == "none" || value == "legacy") return std::nullopt;
  return std::string(value);
}

bool stderr_says_dataset_missing(std::string_view err) {
  return err.find("does not exist") != std::string_view::npos;
}

Zfs Zfs::system() {
  return Zfs(platform::tool_path("/sbin/zfs"), std::make_shared<SystemRunner>());
}

boost::asio::awaitable<ZfsRun> Zfs::exec(std::vector<std::string> args) const {
  std::string command = render_argv(program_, args);
  VORN_DEBUG(kZfsTarget).field("command", command).message("running zfs");
  CommandOutput output;
  try {
    output = co_await runner_->run(CommandSpec(program_, std::move(args)));
  } catch (const RunError& e) {
    throw ZfsError::spawn(std::move(command), e.code());
  }
  co_return ZfsRun{std::move(command), to_valid_utf8(output.out), to_valid_utf8(output.err),
                   output.exit_code};
}

boost::asio::awaitable<bool> Zfs::dataset_exists(std::string dataset) const {
  auto run = co_await exec(args_dataset_exists(dataset));
  if (run.success()) co_return true;
  if (run.exit_code == 1 && stderr_says_dataset_missing(run.err)) co_return false;
  throw ZfsError::command_failed(std::move(run.command), run.exit_code, std::move(run.err));
}

boost::asio::awaitable<std::string> Zfs::mountpoint_of(std::string dataset) const {
  auto args = args_get_property(dataset, "mountpoint");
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
  auto path = parse_mountpoint_value(*value);
  if (!path) {
    throw ZfsError::no_mountpoint(std::move(dataset), std::move(*value),
                                  render_argv(program_, args));
  }
  co_return std::move(*path);
}

boost::asio::awaitable<void> Zfs::create(std::string dataset, Properties properties) const {
  auto run = co_await exec(args_create(dataset, properties));
  if (!run.success()) {
    throw ZfsError::command_failed(std::move(run.command), run.exit_code, std::move(run.err));
  }
  VORN_INFO(kZfsTarget).field("dataset", dataset).message("created zfs dataset");
}

}  // namespace vorn::storage
