// The typed wrapper around /sbin/zfs: argument builders, output parsers and failure
// classification. Every operation runs exactly one zfs command, without a shell.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"

namespace vorn::storage {

inline constexpr std::string_view kZfsTarget = "vorn_storage::zfs";

class ZfsError : public Error {
 public:
  enum class Kind { spawn, command_failed, no_mountpoint, unexpected_output };

  // "failed to spawn `<command>`: <os error>"; the OS error is also the cause.
  static ZfsError spawn(std::string command, std::error_code error);
  // "`<command>` failed with <exit code N | termination by signal>; stderr: <stderr>"
  static ZfsError command_failed(std::string command, std::optional<int> exit_code,
                                 std::string err);
  // "dataset '<d>' has no usable mountpoint (mountpoint=<raw>, from `<command>`); set one with:
  // zfs set mountpoint=<path> <d>"
  static ZfsError no_mountpoint(std::string dataset, std::string raw, std::string command);
  // "unexpected output from `<command>` (<status>): <reason>; raw stdout: <out>; raw stderr: <err>"
  static ZfsError unexpected_output(std::string command, std::optional<int> exit_code,
                                    std::string reason, std::string out, std::string err);

  Kind kind() const noexcept { return kind_; }
  const std::string& command() const noexcept { return command_; }
  const std::string& stderr_text() const noexcept { return err_; }
  // A CommandFailed whose standard error says "does not exist", whatever its exit code.
  bool is_missing_dataset() const;

 private:
  ZfsError(Kind kind, std::string message, std::string command, std::string err,
           std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)),
        kind_(kind),
        command_(std::move(command)),
        err_(std::move(err)) {}
  Kind kind_;
  std::string command_;
  std::string err_;
};

// An ordered list of (property, value) pairs given to create.
using Properties = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> args_dataset_exists(std::string_view dataset);
std::vector<std::string> args_get_property(std::string_view dataset, std::string_view property);
std::vector<std::string> args_create(std::string_view dataset, const Properties& properties);
std::vector<std::string> args_clone(std::string_view snapshot, std::string_view target,
                                    const Properties& properties);
std::vector<std::string> args_snapshot(std::string_view dataset, std::string_view snapshot);
std::vector<std::string> args_destroy(std::string_view dataset, bool recursive);
std::vector<std::string> args_list_children(std::string_view dataset);
std::vector<std::string> args_list_children_with(std::string_view dataset,
                                                 std::string_view property);
std::vector<std::string> args_list_with_origin(std::string_view dataset);
std::vector<std::string> args_list_space(std::string_view dataset);

// One row of list_children.
struct DatasetInfo {
  std::string name;
  std::optional<std::string> mountpoint;  // none for "-", "none" and "legacy"
  friend bool operator==(const DatasetInfo&, const DatasetInfo&) = default;
};

// One row of list_children_with.
struct DatasetPropertyInfo {
  std::string name;
  std::optional<std::string> value;  // none for "-" (the property is not set)
  std::optional<std::string> mountpoint;
  friend bool operator==(const DatasetPropertyInfo&, const DatasetPropertyInfo&) = default;
};

// One row of list_with_origin.
struct DatasetOriginInfo {
  std::string name;
  std::optional<std::string> origin;  // the snapshot it was cloned from; none for "-"
  std::optional<std::string> mountpoint;
  friend bool operator==(const DatasetOriginInfo&, const DatasetOriginInfo&) = default;
};

// One row of list_space.
struct DatasetSpace {
  std::string name;
  std::optional<std::string> origin;
  std::uint64_t used = 0;  // bytes
  friend bool operator==(const DatasetSpace&, const DatasetSpace&) = default;
};

// One line of output, unchanged; errors "expected one line of output, got none" and "expected
// exactly one line of output, got more".
tl::expected<std::string, std::string> parse_single_value(std::string_view out);
// "-", "none" and "legacy" mean no usable mountpoint (none); anything else is the path.
std::optional<std::string> parse_mountpoint_value(std::string_view value);
bool stderr_says_dataset_missing(std::string_view err);
// The TAB tables of the listings: empty lines skipped, the last column keeps further TABs, the
// first bad line fails the whole parse with its reason.
tl::expected<std::vector<DatasetInfo>, std::string> parse_name_mountpoint_table(
    std::string_view out);
tl::expected<std::vector<DatasetOriginInfo>, std::string> parse_name_origin_mountpoint_table(
    std::string_view out);
tl::expected<std::vector<DatasetSpace>, std::string> parse_name_origin_used_table(
    std::string_view out);
tl::expected<std::vector<DatasetPropertyInfo>, std::string> parse_name_value_mountpoint_table(
    std::string_view out);

// A completed run as the operations judge it.
struct ZfsRun {
  std::string command;
  std::string out;
  std::string err;
  std::optional<int> exit_code;
  bool success() const { return exit_code == 0; }
};

class Zfs {
 public:
  // `shown` is the program as the command texts of errors and logs name it (`program` when empty).
  Zfs(std::string program, std::shared_ptr<CommandRunner> runner, std::string shown = {})
      : program_(std::move(program)), shown_(std::move(shown)), runner_(std::move(runner)) {}
  // The production wrapper: /sbin/zfs (through platform::tool_path) over a SystemRunner that
  // counts every unstartable or unsuccessful run once as a failed "zfs" command. Its texts name
  // /sbin/zfs, wherever the tool that runs lies.
  static Zfs system();

  const std::string& program() const { return program_; }

  // Runs one argument list; throws ZfsError::spawn when the program cannot be started.
  boost::asio::awaitable<ZfsRun> exec(std::vector<std::string> args) const;

  boost::asio::awaitable<bool> dataset_exists(std::string dataset) const;
  boost::asio::awaitable<std::string> mountpoint_of(std::string dataset) const;
  boost::asio::awaitable<void> create(std::string dataset, Properties properties = {}) const;
  boost::asio::awaitable<bool> snapshot_exists(std::string dataset, std::string snapshot) const;
  // `snapshot` is the full name "<dataset>@<snap>".
  boost::asio::awaitable<void> clone_snapshot(std::string snapshot, std::string target,
                                              Properties properties = {}) const;
  boost::asio::awaitable<void> snapshot(std::string dataset, std::string snapshot) const;
  boost::asio::awaitable<void> destroy(std::string dataset, bool recursive) const;
  // The direct children of `dataset` (its own row dropped), in the tool's order.
  boost::asio::awaitable<std::vector<DatasetInfo>> list_children(std::string dataset) const;
  // The same with each child's value of `property` (a user property: its values hold no TAB).
  boost::asio::awaitable<std::vector<DatasetPropertyInfo>> list_children_with(
      std::string dataset, std::string property) const;
  // `dataset` and every descendant with its clone origin.
  boost::asio::awaitable<std::vector<DatasetOriginInfo>> list_with_origin(
      std::string dataset) const;
  // `dataset`, its children and grandchildren, and their snapshots, with exact used bytes.
  boost::asio::awaitable<std::vector<DatasetSpace>> list_space(std::string dataset) const;

 private:
  boost::asio::awaitable<ZfsRun> exec_checked(std::vector<std::string> args) const;
  // The command as texts name it: the shown program and the arguments.
  std::string command_text(const std::vector<std::string>& args) const;

  std::string program_;
  std::string shown_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::storage
