#include "vornd-lifecycle/restart.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vornd-identity/log_target.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

namespace {}

Bringup Daemon::bringup(const ClusterOptions& with, std::optional<std::string> data_addr) const {
  if (describer) describer->set_data_addr(data_addr);
  Bringup out;
  out.data_addr = std::move(data_addr);
  out.config = &with;
  out.node = node;
  out.describer = describer;
  out.slot = slot;
  out.shutdown = shutdown;
  out.seams = seams;
  return out;
}

asio::awaitable<std::optional<ClusterRuntime>> Daemon::restart() const {
  std::optional<std::string> advertise = co_await advertise_address(config);
  const Bringup context = bringup(config, std::move(advertise));
  std::exception_ptr failure;
  try {
    co_return co_await start(context);
  } catch (...) {
    failure = std::current_exception();
  }
  VORN_ERROR(kTarget)
      .field("error", fmt::format("{}", fmt::join(error_chain(failure), ": ")))
      .message("cannot re-initialize this node's cluster");
  co_return std::nullopt;
}

ClusterOptions Daemon::join_config(const std::optional<std::string>& listen_addr,
                                   const std::optional<std::string>& advertise_addr) const {
  ClusterOptions out = config;
  if (listen_addr) {
    if (auto parsed = net::SocketAddr::parse(*listen_addr)) {
      out.listen_addr = *parsed;
    } else {
      VORN_WARN(kTarget)
          .field("listen_addr", *listen_addr)
          .field("error", std::string("invalid socket address syntax"))
          .message("ignoring an unusable ListenAddr; keeping the configured one");
    }
  }
  if (advertise_addr) out.advertise_addr = *advertise_addr;
  return out;
}

}  // namespace vorn::daemon
