#include "vornd-lifecycle/cluster_options.hpp"

#include "vorn-net/advertise.hpp"

namespace vorn::daemon {

boost::asio::awaitable<std::optional<std::string>> advertise_address(
    const ClusterOptions& options) {
  co_return co_await net::advertise_address(options.advertise_addr, options.listen_addr);
}

}  // namespace vorn::daemon
