// Test helper: a command runner that answers expected command lines with canned results and, for
// a command that is expected to leave files behind (ocijail's pid file, what it writes to a
// caller's standard error), runs a hook with the command's spec first. An argument "*" in an
// expected command line matches any argument (exec process files are named by a sequence).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "vorn-base/process/runner.hpp"

namespace vorn::runtime::testing {

class HookedRunner final : public CommandRunner {
 public:
  using Hook = std::function<void(const CommandSpec&)>;

  void expect(std::vector<std::string> argv, CommandOutput output, Hook hook = {}) {
    std::lock_guard lock(mutex_);
    expected_.push_back(Expected{std::move(argv), std::move(output), std::move(hook), {}});
  }
  void expect_spawn_error(std::vector<std::string> argv, std::error_code code) {
    std::lock_guard lock(mutex_);
    expected_.push_back(Expected{std::move(argv), {}, {}, code});
  }

  CommandOutput run_sync(const CommandSpec& spec) override {
    std::vector<std::string> argv{spec.program};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    Expected found;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(spec);
      auto it = expected_.begin();
      while (it != expected_.end() && !matches(it->argv, argv)) ++it;
      if (it == expected_.end()) {
        unexpected_.push_back(render_argv(spec.program, spec.args));
        throw RunError(RunError::Kind::unexpected,
                       "unexpected command `" + render_argv(spec.program, spec.args) + "`");
      }
      found = std::move(*it);
      expected_.erase(it);
    }
    if (found.spawn_error) {
      throw RunError(RunError::Kind::spawn, "failed to spawn: " + found.spawn_error.message(),
                     found.spawn_error);
    }
    if (found.hook) found.hook(spec);
    return found.output;
  }

  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override { co_return run_sync(spec); }

  std::vector<CommandSpec> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> unexpected_calls() const {
    std::lock_guard lock(mutex_);
    return unexpected_;
  }
  std::size_t unmet() const {
    std::lock_guard lock(mutex_);
    return expected_.size();
  }

 private:
  struct Expected {
    std::vector<std::string> argv;
    CommandOutput output;
    Hook hook;
    std::error_code spawn_error;
  };
  static bool matches(const std::vector<std::string>& pattern,
                      const std::vector<std::string>& argv) {
    if (pattern.size() != argv.size()) return false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (pattern[i] != "*" && pattern[i] != argv[i]) return false;
    }
    return true;
  }

  mutable std::mutex mutex_;
  std::deque<Expected> expected_;
  std::vector<CommandSpec> calls_;
  std::vector<std::string> unexpected_;
};

inline CommandOutput exited(int code, std::string out = {}, std::string err = {}) {
  CommandOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

inline CommandOutput killed(int signal, std::string err = {}) {
  CommandOutput o;
  o.term_signal = signal;
  o.err = std::move(err);
  return o;
}

}  // namespace vorn::runtime::testing
