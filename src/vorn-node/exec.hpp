// The exec instances of this node: a command a client asks to run once in a running container's
// jail. The registry speaks its own types; the engine backend renders them and maps its errors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/async_stream.hpp"
#include "vorn-base/async/oneshot.hpp"
#include "vorn-base/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/task.hpp"

namespace vorn::node {

// What an instance runs, and which of its streams the client reads.
struct ExecSpec {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::optional<std::string> working_dir;
  std::optional<std::string> user;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
};

// One chunk of a started instance's output.
struct ExecFrame {
  std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> timestamp;
  std::string data;         // raw bytes, not necessarily whole lines
  std::uint8_t stream = 1;  // 1 standard output, 2 standard error
};

// The output of a started instance and, once its process ended, the exit code.
struct ExecStream {
  AsyncStream<ExecFrame> output;
  OneShot<std::int64_t>::Receiver exit_code;
};

// An instance as it stands.
struct ExecInstance {
  std::string id;
  std::string container_id;
  std::vector<std::string> command;
  bool running = false;
  std::optional<std::int64_t> exit_code;
  bool attach_stdin = false;
  bool attach_stdout = false;
  bool attach_stderr = false;
};

// A refused or failed exec request; the engine API answers Invalid with 400, NotFound with 404,
// Conflict with 409 and Internal with 500, the text as it is.
class ExecError : public Error {
 public:
  enum class Kind { Invalid, NotFound, Conflict, Internal };
  ExecError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The exec instances of this node, in memory.
class ExecRegistry {
 public:
  virtual ~ExecRegistry() = default;
  // Registers the command for the task; its id. Throws ExecError (Invalid without a command,
  // with standard input attached, for a user that is not numeric).
  virtual std::string create(const core::Task& task, ExecSpec spec) const = 0;
  // Runs it once in the task's jail; output files go to `scratch`. Throws ExecError (NotFound,
  // Conflict once started, Internal when the output files cannot be made).
  virtual boost::asio::awaitable<ExecStream> start(std::string exec_id,
                                                   std::filesystem::path scratch) const = 0;
  // Throws ExecError (NotFound "No such exec instance: {}").
  virtual ExecInstance inspect(std::string_view exec_id) const = 0;
  // Drops every instance of the container.
  virtual void forget_container(const core::Id& task_id) const = 0;
};

}  // namespace vorn::node
