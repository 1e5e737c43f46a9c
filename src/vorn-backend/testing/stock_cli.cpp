/*
 * Serves a manager's backend on a Unix socket and runs the docker program against it. The
 * constructor starts the server on the manager's executor and waits for the socket file, so that
 * commands can follow at once; the destructor cancels the server and waits for its end. The
 * manager must outlive this object, since its executor runs the server until then.
 */
#include "vorn-backend/testing/stock_cli.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <utility>

#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/server.hpp"

namespace vorn::backend::testing {

namespace fs = std::filesystem;

std::optional<std::string> installed_program(std::string_view name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (fs::exists(candidate)) return candidate.string();
  }
  return std::nullopt;
}

StockCli::StockCli(SingleManager& manager, const fs::path& dir, std::string docker)
    : dir_(dir), socket_(dir / "api.sock"), docker_(std::move(docker)) {
  fs::create_directories(dir_ / "docker-config");
  api::VersionInfo version{"test", "1.43", "1.24", "", "freebsd", "amd64", "14.1", ""};
  api::ApiState state(std::move(version), api::SystemInfo{}, api::SwarmInfo{});
  auto serve = api::serve_unix(
      socket_, api::routes::router(std::move(state).with_backend(manager.shared_backend())),
      stop_.cancelled());
  served_ =
      boost::asio::co_spawn(manager.rt().executor(), std::move(serve), boost::asio::use_future);
  // Waits at most 500 times 10 ms, about 5 s, and then returns either way; a server that did not
  // start shows only when a command fails.
  for (int i = 0; i < 500 && !fs::exists(socket_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

StockCli::~StockCli() {
  if (served_.valid()) {
    stop_.cancel();
    // Unlike get(), wait() does not rethrow the server's exception, which must not leave a
    // destructor.
    served_.wait();
  }
}

std::vector<std::string> StockCli::args_of(std::vector<std::string> args) const {
  args.insert(args.begin(),
              {"--config", (dir_ / "docker-config").string(), "-H", "unix://" + socket_.string()});
  return args;
}

CommandOutput StockCli::run(std::vector<std::string> args, std::chrono::seconds limit) const {
  CommandSpec spec(docker_, args_of(std::move(args)));
  spec.time_limit = limit;
  return SystemRunner().run_sync(spec);
}

}  // namespace vorn::backend::testing
