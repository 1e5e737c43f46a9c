#include "vorn-base/process/command_failures.hpp"

#include <atomic>

#include "vorn-base/text/text.hpp"

namespace vorn {
namespace {

std::atomic<CommandFailureRecorder> g_command_failure_recorder{nullptr};

}  // namespace

void install_command_failure_recorder(CommandFailureRecorder recorder) noexcept {
  g_command_failure_recorder.store(recorder, std::memory_order_release);
}

std::string command_tool_label(std::string_view program) {
  const auto slash = program.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? program : program.substr(slash + 1);
  // "." and ".." name directories, not files.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "unknown";
  return std::string(name);
}

void record_command_failure_for(std::string_view program) noexcept {
  const CommandFailureRecorder recorder =
      g_command_failure_recorder.load(std::memory_order_acquire);
  if (recorder == nullptr) return;
  try {
    recorder(command_tool_label(program));
  } catch (...) {
    // Only the label's allocation can throw; a count lost then is not worth failing a run for.
  }
}

}  // namespace vorn
