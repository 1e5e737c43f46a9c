// HostDescriber: this node's description for its dispatcher session, with the underlay address
// the cluster bring-up publishes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>

#include "vorn-core/node.hpp"
#include "vorn-platform/hostinfo.hpp"

namespace vorn::daemon {

class HostDescriber {
 public:
  HostDescriber(const platform::hostinfo::HostInfo& info, std::string engine_version,
                bool linux_emulation, bool racct_enabled);

  core::NodeDescription describe() const;
  // Publishes the IP of an advertise-address text (or clears it when there is none).
  void set_data_addr(const std::optional<std::string>& advertise_addr);

 private:
  std::string hostname_;
  std::string engine_version_;
  std::int64_t ncpu_;
  std::int64_t memory_bytes_;
  bool linux_emulation_;
  bool racct_enabled_;
  mutable std::shared_mutex mutex_;
  std::optional<std::string> data_addr_;
};

// A host count as the signed 64-bit number node descriptions carry, saturated at its maximum.
inline std::int64_t clamp_i64(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

// The underlay address in an advertise-address text: the IP of a socket address, a bare IP, or
// the IP before the last ':'; none otherwise.
std::optional<std::string> data_addr_of(std::string_view advertise_addr);

}  // namespace vorn::daemon
