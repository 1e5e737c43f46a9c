// A command runner for tests: answers expected command lines with canned results instead of
// starting anything.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vorn-base/process/runner.hpp"

namespace vorn {

// A runner for tests: answers expected command lines with canned results, records every call,
// and fails loudly (RunError kind unexpected, and the call is recorded as unexpected) on a
// command nobody expected. Expectations for the same command line are answered in the order they
// were given, each once.
class ScriptedRunner final : public CommandRunner {
 public:
  struct Call {
    std::vector<std::string> argv;  // program first
    std::optional<std::string> stdin_data;
  };

  // Answers the command `argv` (program first) with `output`.
  void expect(std::vector<std::string> argv, CommandOutput output);
  // Answers the command `argv` with a start failure (RunError kind spawn) carrying `code`.
  void expect_spawn_error(std::vector<std::string> argv, std::error_code code);
  // Answers the command `argv` with a time-out (RunError kind timed_out).
  void expect_timeout(std::vector<std::string> argv);

  CommandOutput run_sync(const CommandSpec& spec) override;
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override;

  std::vector<Call> calls() const;
  // The command lines that matched no expectation, rendered.
  std::vector<std::string> unexpected_calls() const;
  // The rendered command lines still expected but never run.
  std::vector<std::string> unmet_expectations() const;

 private:
  struct Answer {
    enum class Kind { output, spawn_error, timeout } kind;
    CommandOutput output;
    std::error_code code;
  };
  void add(std::vector<std::string> argv, Answer answer);

  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::deque<Answer>> expected_;
  std::vector<Call> calls_;
  std::vector<std::string> unexpected_;
};

}  // namespace vorn
