#include "vorn-agent/runner.hpp"

#include "vorn-base/text.hpp"

namespace vorn::agent {

namespace {

CommandOutput valid_utf8(CommandOutput output) {
  output.out = to_valid_utf8(output.out);
  output.err = to_valid_utf8(output.err);
  return output;
}

}  // namespace

std::shared_ptr<AgentRunner> AgentRunner::system() {
  return std::make_shared<AgentRunner>(std::make_shared<SystemRunner>());
}

CommandOutput AgentRunner::run_sync(const CommandSpec& spec) {
  return valid_utf8(counting_.run_sync(spec));
}

boost::asio::awaitable<CommandOutput> AgentRunner::run(CommandSpec spec) {
  co_return valid_utf8(co_await counting_.run(std::move(spec)));
}

}  // namespace vorn::agent
