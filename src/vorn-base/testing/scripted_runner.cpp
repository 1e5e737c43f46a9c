#include "vorn-base/testing/scripted_runner.hpp"

#include <fmt/format.h>

namespace vorn {

void ScriptedRunner::add(std::vector<std::string> argv, Answer answer) {
  std::lock_guard lock(mutex_);
  expected_[std::move(argv)].push_back(std::move(answer));
}

void ScriptedRunner::expect(std::vector<std::string> argv, CommandOutput output) {
  add(std::move(argv), Answer{Answer::Kind::output, std::move(output), {}});
}

void ScriptedRunner::expect_spawn_error(std::vector<std::string> argv, std::error_code code) {
  add(std::move(argv), Answer{Answer::Kind::spawn_error, {}, code});
}

void ScriptedRunner::expect_timeout(std::vector<std::string> argv) {
  add(std::move(argv), Answer{Answer::Kind::timeout, {}, {}});
}

CommandOutput ScriptedRunner::run_sync(const CommandSpec& spec) {
  std::vector<std::string> argv;
  argv.reserve(spec.args.size() + 1);
  argv.push_back(spec.program);
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  const std::string rendered = render_argv(spec.program, spec.args);

  Answer answer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{argv, spec.stdin_data});
    auto it = expected_.find(argv);
    if (it == expected_.end() || it->second.empty()) {
      unexpected_.push_back(rendered);
      throw RunError(RunError::Kind::unexpected,
                     fmt::format("scripted runner: unexpected command `{}`", rendered));
    }
    answer = std::move(it->second.front());
    it->second.pop_front();
  }
  switch (answer.kind) {
    case Answer::Kind::output:
      return as_requested(spec, std::move(answer.output));
    case Answer::Kind::spawn_error:
      throw RunError(RunError::Kind::spawn,
                     fmt::format("failed to spawn `{}`: {}", rendered, answer.code.message()),
                     answer.code);
    case Answer::Kind::timeout:
      throw RunError(
          RunError::Kind::timed_out,
          fmt::format("`{}` did not finish within its time limit and was killed", rendered));
  }
  return answer.output;
}

boost::asio::awaitable<CommandOutput> ScriptedRunner::run(CommandSpec spec) {
  co_return run_sync(spec);
}

std::vector<ScriptedRunner::Call> ScriptedRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedRunner::unexpected_calls() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

std::vector<std::string> ScriptedRunner::unmet_expectations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [argv, answers] : expected_) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    for (std::size_t i = 0; i < answers.size(); ++i) out.push_back(render_argv(argv[0], args));
  }
  return out;
}

}  // namespace vorn
