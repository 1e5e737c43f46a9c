#include "vorn-cli/cmd/dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>

#include "vorn-base/assert.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/cmd/build.hpp"
#include "vorn-cli/cmd/ca.hpp"
#include "vorn-cli/cmd/compose.hpp"
#include "vorn-cli/cmd/containers.hpp"
#include "vorn-cli/cmd/exec.hpp"
#include "vorn-cli/cmd/images.hpp"
#include "vorn-cli/cmd/inspect.hpp"
#include "vorn-cli/cmd/logs.hpp"
#include "vorn-cli/cmd/network.hpp"
#include "vorn-cli/cmd/node.hpp"
#include "vorn-cli/cmd/ps.hpp"
#include "vorn-cli/cmd/pull.hpp"
#include "vorn-cli/cmd/push.hpp"
#include "vorn-cli/cmd/run.hpp"
#include "vorn-cli/cmd/secret.hpp"
#include "vorn-cli/cmd/service.hpp"
#include "vorn-cli/cmd/stack.hpp"
#include "vorn-cli/cmd/swarm.hpp"
#include "vorn-cli/cmd/system.hpp"
#include "vorn-cli/cmd/version.hpp"
#include "vorn-cli/cmd/volume.hpp"

namespace vorn::cli {
namespace {

namespace asio = boost::asio;

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

asio::awaitable<int> main_task(std::vector<std::string> args) {
  auto parsed = parse_command_line(args, process_environment);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_all_ignoring_errors(STDOUT_FILENO, exit->out);
    write_all_ignoring_errors(STDERR_FILENO, exit->err);
    co_return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  Streams streams = Streams::stdio();
  try {
    co_return co_await dispatch(cli, streams);
  } catch (...) {
    streams.error(one_line(std::current_exception()));
  }
  co_return 1;
}

}  // namespace

std::uint8_t exit_code(std::int64_t code) {
  if (code < 0) return 0;
  if (code > 255) return 255;
  return static_cast<std::uint8_t>(code);
}

std::string one_line(const std::exception_ptr& error) {
  std::string line;
  for (const auto& message : error_chain(error)) {
    if (!line.empty()) line += ": ";
    line += message;
  }
  return line;
}

asio::awaitable<std::uint8_t> dispatch(const Cli& cli, Streams& streams) {
  const Host host = Host::parse(cli.host);
  Clock& clock = *Clock::system();
  if (std::holds_alternative<VersionArgs>(cli.command)) co_return co_await version(host);
  if (const auto* c = std::get_if<cmd::run::RunArgs>(&cli.command))
    co_return co_await cmd::run::run(host, streams, *c, clock);
  if (const auto* c = std::get_if<cmd::ps::PsArgs>(&cli.command))
    co_return co_await cmd::ps::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::containers::StopArgs>(&cli.command))
    co_return co_await cmd::containers::stop(host, streams, *c);
  if (const auto* c = std::get_if<cmd::containers::KillArgs>(&cli.command))
    co_return co_await cmd::containers::kill(host, streams, *c);
  if (const auto* c = std::get_if<cmd::containers::RmArgs>(&cli.command))
    co_return co_await cmd::containers::remove(host, streams, *c);
  if (const auto* c = std::get_if<cmd::containers::WaitArgs>(&cli.command))
    co_return co_await cmd::containers::wait(host, streams, *c);
  if (const auto* c = std::get_if<cmd::inspect::InspectArgs>(&cli.command))
    co_return co_await cmd::inspect::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::system::SystemCommand>(&cli.command))
    co_return co_await cmd::system::prune(host, streams, std::get<cmd::system::PruneArgs>(*c));
  if (const auto* c = std::get_if<cmd::logs::LogsArgs>(&cli.command))
    co_return co_await cmd::logs::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::exec::ExecArgs>(&cli.command))
    co_return co_await cmd::exec::execute(host, streams, *c, clock);
  if (const auto* c = std::get_if<cmd::pull::PullArgs>(&cli.command))
    co_return co_await cmd::pull::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::push::PushArgs>(&cli.command))
    co_return co_await cmd::push::execute(streams, *c);
  if (const auto* c = std::get_if<cmd::build::BuildArgs>(&cli.command))
    co_return co_await cmd::build::execute_logged(host, streams, *c);
  if (const auto* c = std::get_if<cmd::tag::TagArgs>(&cli.command))
    co_return co_await cmd::tag::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::images::ImagesArgs>(&cli.command))
    co_return co_await cmd::images::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::ca::CaArgs>(&cli.command))
    co_return co_await cmd::ca::execute(host, streams, *c, clock);
  if (const auto* c = std::get_if<cmd::node::NodeCommand>(&cli.command))
    co_return co_await cmd::node::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::network::NetworkCommand>(&cli.command))
    co_return co_await cmd::network::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::volume::VolumeCommand>(&cli.command))
    co_return co_await cmd::volume::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::secret::SecretCommand>(&cli.command))
    co_return co_await cmd::secret::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::config::ConfigCommand>(&cli.command))
    co_return co_await cmd::config::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::service::ServiceCommand>(&cli.command))
    co_return co_await cmd::service::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::swarm::SwarmCommand>(&cli.command))
    co_return co_await cmd::swarm::execute(host, streams, *c);
  if (const auto* c = std::get_if<cmd::compose::ComposeArgs>(&cli.command))
    co_return co_await cmd::compose::execute(host, streams, *c,
                                             cmd::compose::Surroundings::of_process(), clock);
  if (const auto* c = std::get_if<cmd::stack::StackCommand>(&cli.command))
    co_return co_await cmd::stack::execute(host, streams, *c,
                                           cmd::compose::Surroundings::of_process(), clock);
  // The parser makes no command that has no arm above.
  VORN_ASSERT(false, "vorn {}: the parser made a command no arm runs", cli.verb_path);
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::optional<Runtime> runtime;
  try {
    // One command's exchanges are awaited in turn, so one thread runs them: a thread per CPU
    // would cost every start-up their creation and their teardown. The blocking pool serves
    // the few verbs that read files or standard input.
    runtime.emplace(Runtime::Options{1, 4});
  } catch (...) {
    write_all_ignoring_errors(STDERR_FILENO, "Failed building the Runtime\n");
    return 1;
  }
  auto result = asio::co_spawn(runtime->executor(), main_task(std::move(args)), asio::use_future);
  return result.get();
}

}  // namespace vorn::cli
