// The exec instances of this node: a command a client asks to run once in a running container's
// jail, with the environment, working directory and numeric user of the container's process
// unless it gives its own. The registry lives in memory only (a restarted daemon knows none). A
// started instance runs `ocijail exec` in the foreground through the jail runtime with its output
// going into two socket pairs, which the daemon copies into two scratch files only it holds
// (a process of the jail can reopen a file through /proc/PID/fd, not a socket); once the process
// has ended it reads them back, removes them and hands the output on, then the exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-core/task.hpp"
#include "vorn-node/exec.hpp"
#include "vorn-runtime/runtime.hpp"

namespace vorn::agent::exec {

// The log target the engine's exec requests have always been logged under.
inline constexpr std::string_view kExecTarget = "vornd::backend::exec";

// Output is handed on in frames of at most this many bytes, so a process that writes without
// limit never makes the daemon hold all of it.
inline constexpr std::size_t kFrameBytes = 1024 * 1024;
// Frames queued for a slow reader; with the one waiting to enter, at most four frames (4 MiB)
// of an instance are in memory.
inline constexpr std::size_t kQueuedFrames = 3;

// The numeric user of an exec's user text ("1001", "1001:0", "+5"); none for no text or blanks
// only. Throws node::ExecError Invalid "unsupported user ..." / "unsupported group ...".
std::optional<runtime::JailUser> parse_user(const std::optional<std::string>& text);

// The process of the container, process of its bundle's config.json: what its own process runs
// with; none when the file cannot be read.
std::optional<runtime::ProcessSpec> bundle_process(const std::filesystem::path& bundle_dir);

// The process an exec runs: its command; the container's environment (its process's, else its
// spec's with the default search path) with the exec's entries replacing those of their names;
// the exec's working directory else the container's process's else the spec's else "/"; the
// exec's user else the container's process's. Throws node::ExecError Invalid (no command,
// standard input attached, a user that is not numeric).
runtime::ProcessSpec build_process(const core::Task& task, const node::ExecSpec& config,
                                   const std::optional<runtime::ProcessSpec>& container_process);

struct ExecState {
  bool started = false;
  bool running = false;
  std::optional<std::int64_t> exit_code;
};

// One instance; only its state changes, under its own mutex.
struct ExecEntry {
  core::Id task_id;
  node::ExecSpec config;
  runtime::ProcessSpec process;
  mutable std::mutex mutex;
  ExecState state;
};

class ExecRegistry final : public node::ExecRegistry {
 public:
  // The bundle directory of a task, none when this node cannot tell.
  using BundleDirOf = std::function<std::optional<std::filesystem::path>(const core::Id&)>;

  // Every started run is a task of `runs`, the node's request work, which the daemon's stop
  // ends.
  ExecRegistry(std::shared_ptr<runtime::Runtime> runtime, BundleDirOf bundle_dir_of,
               std::shared_ptr<TaskGroup> runs, std::shared_ptr<Clock> clock = Clock::system());

  std::string create(const core::Task& task, node::ExecSpec config) const override;
  boost::asio::awaitable<node::ExecStream> start(std::string exec_id,
                                                 std::filesystem::path scratch) const override;
  node::ExecInstance inspect(std::string_view exec_id) const override;
  void forget_container(const core::Id& task_id) const override;
  // Throws node::ExecError NotFound "No such exec instance: {}".
  std::shared_ptr<ExecEntry> get(std::string_view exec_id) const;

 private:
  std::shared_ptr<runtime::Runtime> runtime_;
  BundleDirOf bundle_dir_of_;
  std::shared_ptr<TaskGroup> runs_;
  std::shared_ptr<Clock> clock_;
  // Never held together with an entry's mutex.
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<ExecEntry>, std::less<>> entries_;
};

}  // namespace vorn::agent::exec
