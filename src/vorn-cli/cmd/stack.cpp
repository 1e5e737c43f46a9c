#include "vorn-cli/cmd/stack.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "vorn-cli/api/task.hpp"
#include "vorn-cli/cmd/compose.hpp"
#include "vorn-cli/cmd/service_render.hpp"

namespace vorn::cli::cmd::stack {
namespace {

namespace asio = boost::asio;
namespace cluster = api::cluster;

asio::awaitable<std::vector<cluster::Service>> known_stack(const Host& host,
                                                           const std::string& stack) {
  auto found = co_await stack_services(host, stack);
  if (found.empty()) throw Error::format("nothing found in stack {}", stack);
  co_return found;
}

}  // namespace

asio::awaitable<std::vector<cluster::Service>> stack_services(const Host& host,
                                                              const std::string& stack) {
  std::vector<cluster::Service> out;
  for (auto& s : co_await get_json<std::vector<cluster::Service>>(host, "/services?status=true")) {
    const auto it = s.spec.labels.find(compose::kProjectLabel);
    if (it != s.spec.labels.end() && it->second == stack) out.push_back(std::move(s));
  }
  co_return out;
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                      const StackCommand& command,
                                      const compose::Surroundings& around, Clock& clock) {
  if (const auto* a = std::get_if<DeployArgs>(&command)) {
    compose::ComposeArgs args;
    args.file = a->compose_file;
    args.project_name = a->stack;
    args.command = compose::UpArgs{true, a->prune};
    args.stack = true;
    co_return co_await compose::execute(host, streams, args, around, clock);
  }
  if (std::holds_alternative<LsArgs>(command)) co_return co_await ls(host, streams);
  if (const auto* a = std::get_if<ServicesArgs>(&command))
    co_return co_await services(host, streams, *a);
  if (const auto* a = std::get_if<PsArgs>(&command))
    co_return co_await ps(host, streams, *a, clock);
  if (const auto* a = std::get_if<RmArgs>(&command))
    co_return co_await rm(host, streams, *a, around, clock);
  co_return co_await config(host, streams, std::get<ConfigArgs>(command), around, clock);
}

asio::awaitable<std::uint8_t> ls(const Host& host, Streams& streams) {
  std::map<std::string, std::size_t> counts;
  for (const auto& s : co_await get_json<std::vector<cluster::Service>>(host, "/services")) {
    const auto it = s.spec.labels.find(compose::kProjectLabel);
    if (it != s.spec.labels.end()) ++counts[it->second];
  }
  Table table({"NAME", "SERVICES"});
  for (const auto& [name, count] : counts) table.push({name, std::to_string(count)});
  streams.out(table.render());
  co_return 0;
}

asio::awaitable<std::uint8_t> services(const Host& host, Streams& streams,
                                       const ServicesArgs& args) {
  const auto found = co_await known_stack(host, args.stack);
  streams.out(service::render_ls(found, service::LsArgs{}));
  co_return 0;
}

asio::awaitable<std::uint8_t> ps(const Host& host, Streams& streams, const PsArgs& args,
                                 Clock& clock) {
  std::vector<cluster::Task> tasks;
  for (const auto& s : co_await known_stack(host, args.stack)) {
    for (auto& t : co_await compose::service_tasks(host, s.spec.name))
      tasks.push_back(std::move(t));
  }
  streams.out(co_await compose::task_table(host, tasks, args.no_trunc, args.quiet, clock));
  co_return 0;
}

asio::awaitable<std::uint8_t> rm(const Host& host, Streams& streams, const RmArgs& args,
                                 const compose::Surroundings& around, Clock& clock) {
  std::uint8_t status = 0;
  for (const std::string& stack : args.stacks) {
    compose::ComposeArgs down;
    down.project_name = stack;
    down.command = compose::DownArgs{false, true};
    if (co_await compose::execute(host, streams, down, around, clock) != 0) status = 1;
  }
  co_return status;
}

asio::awaitable<std::uint8_t> config(const Host& host, Streams& streams, const ConfigArgs& args,
                                     const compose::Surroundings& around, Clock& clock) {
  compose::ComposeArgs config;
  config.file = args.compose_file;
  config.command = compose::ConfigArgs{false};
  config.stack = true;
  co_return co_await compose::execute(host, streams, config, around, clock);
}

}  // namespace vorn::cli::cmd::stack
