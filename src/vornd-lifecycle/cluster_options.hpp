// What the cluster lifecycle reads of the daemon's settings: its own record, filled by the
// program from its configuration, so that the lifecycle depends on no configuration file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn-net/addr.hpp"

namespace vorn::daemon {

struct ClusterOptions {
  // The engine API's unix socket (the locked start serves its unlock there).
  std::filesystem::path socket_path{};
  std::filesystem::path state_dir{};
  std::string node_name{};
  // The cluster listen address; the NodeCA bootstrap endpoint listens on its port plus one.
  net::SocketAddr listen_addr{net::IpAddr(), 0};
  // The configured advertise address; none: the default-route interface's address.
  std::optional<std::string> advertise_addr{};
  // The node certificate lifetime; none: 90 days.
  std::optional<std::uint64_t> cert_validity_secs{};
};

// The address peers should dial (vorn-net's advertise_address over these options). Never throws.
boost::asio::awaitable<std::optional<std::string>> advertise_address(const ClusterOptions& options);

}  // namespace vorn::daemon
