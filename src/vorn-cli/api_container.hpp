// Engine API records of containers that the command-line program exchanges with the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::cli::api {

// One published port of a container in the container list (keys IP, PrivatePort, PublicPort,
// Type).
struct PortSummary {
  std::string ip;
  std::uint16_t private_port = 0;
  std::optional<std::uint16_t> public_port;
  std::string type;
  bool operator==(const PortSummary&) const = default;
};

// The engine restart policy inside a container's host configuration (keys Name,
// MaximumRetryCount).
struct RestartPolicy {
  std::string name;
  std::uint32_t maximum_retry_count = 0;
  bool operator==(const RestartPolicy&) const = default;
};

// One host binding of a container port (keys HostIp, HostPort).
struct PortBinding {
  std::string host_ip;
  std::string host_port;
  bool operator==(const PortBinding&) const = default;
};

}  // namespace vorn::cli::api
