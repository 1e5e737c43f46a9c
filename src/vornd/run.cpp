#include "vornd/run.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/hostinfo.hpp"
#include "vornd-identity/log_target.hpp"
#include "vornd-lifecycle/unlock.hpp"
#include "vornd/banner.hpp"
#include "vornd/build_info.hpp"
#include "vornd/cluster_neighbour.hpp"
#include "vornd/node_runtime.hpp"
#include "vornd/state_lock.hpp"
#include "vornd/storage_preflight.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> first_signal(asio::signal_set* signals) {
  const int number = co_await signals->async_wait(asio::use_awaitable);
  VORN_INFO(kTarget)
      .field("signal", number == SIGTERM ? "SIGTERM" : "SIGINT")
      .message("shutdown signal received");
}

// At the stop, a socket still at the path is removed; anything else there is left alone.
void remove_leftover_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (::unlink(path.c_str()) == 0) {
    VORN_DEBUG(kTarget)
        .field("socket", logging::Display{path.string()})
        .message("removed socket file");
  } else {
    VORN_WARN(kTarget)
        .field("socket", logging::Display{path.string()})
        .field("error", std::string(std::strerror(errno)))
        .message("failed to remove socket file on shutdown");
  }
}

asio::awaitable<void> stop(std::vector<JoinHandle<void>> periodic, const CancellationToken& token,
                           const Neighbours& neighbours, const NodeRuntime& node,
                           const Config& config) {
  token.cancel();
  // The pulls and exec runs requests left running end first: nothing of theirs runs on.
  co_await node::stop_requests(node);
  for (auto& handle : periodic) {
    auto outcome = co_await handle.join();
    if (!outcome) {
      VORN_WARN(kTarget)
          .field("error", outcome.error().message())
          .message("a periodic node sweep did not stop cleanly");
    }
  }
  if (neighbours.cluster) co_await neighbours.cluster->stop();
  co_await finish_task_managers(node);
  remove_leftover_socket(config.socket_path);
  VORN_INFO(kTarget).message("vornd stopped");
}

}  // namespace

asio::awaitable<void> shutdown_signal(asio::any_io_executor executor) {
  // Kept for the rest of the process: a second signal during the stop must not end it.
  auto* signals = new asio::signal_set(executor);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) {
    throw Error("failed to register SIGTERM handler")
        .with_cause(std::make_exception_ptr(boost::system::system_error(ec)));
  }
  signals->add(SIGINT, ec);
  if (ec) {
    throw Error("failed to register SIGINT handler")
        .with_cause(std::make_exception_ptr(boost::system::system_error(ec)));
  }
  return first_signal(signals);
}

asio::awaitable<void> run(const Cli& cli, const Config& config, bool file_absent,
                          Neighbours neighbours) {
  const auto executor = co_await asio::this_coro::executor;
  // Banner.
  startup_banner(cli, config, file_absent, build::kVersion, build::kRevision);
  // Metrics registry.
  if (neighbours.metrics) neighbours.metrics->install_registry();
  // Metrics address: the command line wins over the file.
  std::optional<net::SocketAddr> metrics_addr = config.metrics_addr;
  if (cli.metrics_addr) {
    metrics_addr = net::SocketAddr::parse(*cli.metrics_addr);
    if (!metrics_addr) {
      throw Error(fmt::format("invalid --metrics-addr {} (expected host:port)",
                              vorn::quoted(*cli.metrics_addr)))
          .with_cause(std::make_exception_ptr(Error("invalid socket address syntax")));
    }
  }
  if (metrics_addr && !neighbours.metrics) {
    VORN_WARN(kTarget)
        .field("metrics_addr", logging::Display{metrics_addr->to_string()})
        .message("the metrics endpoint is not built into this vornd; metrics_addr is not served");
  }
  // Storage preflight, then the state directory is ours alone.
  co_await storage_preflight(cli, config);
  StateLock state_lock(config.state_dir);
  // Host facts.
  const platform::Sysctl sysctl = platform::Sysctl::system();
  platform::hostinfo::HostInfo host;
  try {
    host = co_await platform::hostinfo::gather(sysctl);
  } catch (const Error&) {
    throw Error("failed to gather host information").with_cause(std::current_exception());
  }
  VORN_INFO(kTarget)
      .field("hostname", host.hostname)
      .field("ncpu", host.ncpu)
      .field("physmem_bytes", host.physmem_bytes)
      .field("os_release", host.os_release)
      .message("host information gathered");
  // Shutdown token.
  const CancellationToken shutdown;
  // Node runtime.
  BuiltNode node;
  try {
    node = co_await build_node_runtime(config, sysctl, shutdown);
  } catch (const Error&) {
    throw Error("failed to build the node runtime").with_cause(std::current_exception());
  }
  // Host describer. The node describes itself by its name: the host name unless the
  // configuration names the node otherwise, on a worker as on a manager.
  platform::hostinfo::HostInfo described = host;
  described.hostname = config.node_name;
  auto describer =
      std::make_shared<HostDescriber>(described, std::string(build::kVersion),
                                      node.runtime->linux_emulation, node.runtime->racct_enabled);
  // Cluster boot: the locked start, then the cluster runtime when one is built in.
  auto unlocked = co_await unlock_if_locked(
      cluster_options_of(config),
      build_locked_api_state(config, host, build::kVersion, build::kRevision, build::kBuildTime),
      shutdown);
  if (unlocked.kind == UnlockOutcome::Kind::stopped) co_return;
  ClusterStarted cluster;
  if (neighbours.cluster) {
    cluster = co_await neighbours.cluster->start(config, node, describer, shutdown,
                                                 std::move(unlocked.dek));
  }
  // Engine facts and periodic tasks.
  std::vector<JoinHandle<void>> periodic;
  if (neighbours.metrics) {
    periodic =
        neighbours.metrics->spawn_sweeps(executor, node, shutdown, metrics_addr, host, cluster);
  }
  // Backend, API state and router.
  auto state = build_api_state(config, host, build::kVersion, build::kRevision, build::kBuildTime,
                               cluster.node_id, cluster.node_addr);
  api::Router router = neighbours.engine_api ? neighbours.engine_api->router(state, node.runtime)
                                             : api::routes::router(state);
  // Signals: from here on SIGTERM and SIGINT stop the daemon in order.
  auto signalled = shutdown_signal(executor);
  // Serve.
  std::exception_ptr served;
  try {
    co_await api::serve_unix(config.socket_path, std::move(router), std::move(signalled));
  } catch (const api::ApiError&) {
    served = std::make_exception_ptr(
        Error(fmt::format("REST API server failed on unix socket {}", config.socket_path.string()))
            .with_cause(std::current_exception()));
  }
  // Stop.
  co_await stop(std::move(periodic), shutdown, neighbours, *node.runtime, config);
  if (served) std::rethrow_exception(served);
}

}  // namespace vorn::daemon
