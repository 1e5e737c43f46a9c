// The vornd program: the ARP helper dispatch, the command line, the configuration, logging, the
// run time, and the daemon's run turned into the exit status.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/log/logging.hpp"
#include "vorn-base/memory.hpp"
#include "vorn-platform/hostinfo.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-proto/client.hpp"
#include "vornd/cli.hpp"
#include "vornd/config.hpp"
#include "vornd/neighbours.hpp"
#include "vornd/run.hpp"

namespace {

int fail(const std::exception_ptr& error) {
  const std::string block = vorn::render_fatal(error);
  std::fwrite(block.data(), 1, block.size(), stderr);
  return 1;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn;
  const daemon::Neighbours neighbours = daemon::built_neighbours();
  // The ARP helper child, before anything else.
  if (argc == 2 && std::strcmp(argv[1], "__jail-arp") == 0) {
    if (neighbours.arp_helper) return neighbours.arp_helper();
    std::fputs("__jail-arp: the ARP helper is not built into this vornd\n", stderr);
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  platform::raise_open_file_limit();
  keep_large_blocks_mapped();
  share_allocator_arenas();
  proto::prepare_grpc_process();

  // Command line.
  auto parsed = daemon::parse_cli(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const daemon::Cli cli = std::get<daemon::Cli>(std::move(parsed));

  // Host, host name and configuration; nothing is logged yet.
  daemon::LoadedConfig loaded{daemon::Config::from_file({}, ""), true};
  try {
    platform::check_host();
    loaded = daemon::load(cli.config, platform::hostinfo::hostname());
  } catch (const std::exception&) {
    finish(fail(std::current_exception()));
  }

  // Logging.
  logging::init(cli.log_format, cli.log_target, cli.log_level, platform::syslog_socket());

  // The run time.
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception&) {
    finish(fail(std::make_exception_ptr(
        Error("the asynchronous run time failed to start").with_cause(std::current_exception()))));
  }

  // Run, blocking the main thread.
  std::exception_ptr error;
  try {
    boost::asio::co_spawn(runtime->executor(),
                          daemon::run(cli, loaded.config, loaded.file_absent, neighbours),
                          boost::asio::use_future)
        .get();
  } catch (...) {
    error = std::current_exception();
  }

  // At most 2 s for what is left, then exit.
  runtime->shutdown(std::chrono::seconds(2));
  finish(error ? fail(error) : 0);
}
