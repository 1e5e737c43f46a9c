// The cluster-wide space of ports published in ingress mode, for one allocation pass: one
// published port belongs to one service per protocol. Explicit ports may be any port; ports asked
// for without a number come from the dynamic range. Host-mode ports are checked per node by the
// scheduler and pass through here unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-core/endpoint.hpp"
#include "vorn-orchestrator/alloc_error.hpp"

namespace vorn::orchestrator::allocator {

inline constexpr std::uint16_t kFirstDynamicPort = 30000;
inline constexpr std::uint16_t kLastDynamicPort = 32767;

// One bit per port over `count` ports from `first`; a set bit is a held port.
class PortBitmap {
 public:
  PortBitmap(std::uint16_t first, std::uint32_t count);

  bool covers(std::uint16_t port) const;
  bool test(std::uint16_t port) const;
  void set(std::uint16_t port);
  // The lowest clear bit's port, from the first word that is not all ones; none when the range
  // is full.
  std::optional<std::uint16_t> lowest_clear() const;

  std::size_t word_count() const { return words_.size(); }

 private:
  std::uint16_t first_;
  std::uint32_t count_;
  std::vector<std::uint64_t> words_;
};

// The published ports of one protocol.
class ProtocolPorts {
 public:
  ProtocolPorts();

  // Held when another owner has the port; otherwise marks it in every bitmap that covers it
  // (a repeated claim by the same owner succeeds).
  tl::expected<void, SpaceError> claim(std::uint16_t port, const std::string& owner);

  const PortBitmap& all() const { return all_; }
  const PortBitmap& dynamic() const { return dynamic_; }
  const std::map<std::uint16_t, std::string>& owners() const { return owners_; }

 private:
  PortBitmap all_;
  PortBitmap dynamic_;
  std::map<std::uint16_t, std::string> owners_;
};

// A stored port that could not be claimed.
struct PortClaimFailure {
  core::PortConfig port;
  SpaceError error;
  bool operator==(const PortClaimFailure&) const = default;
};

// Why a service's requested ports could not be resolved.
struct ServicePortError {
  enum class Kind { Duplicate, InUse, Exhausted };
  Kind kind = Kind::Exhausted;
  std::uint16_t port = 0;  // Duplicate, InUse
  core::PortProtocol protocol = core::PortProtocol::Tcp;
  std::string holder;  // InUse

  bool operator==(const ServicePortError&) const = default;
};

class PortSpace {
 public:
  // Claims the resolved ingress ports of a service's stored endpoint; answers those that could
  // not be claimed, in endpoint order (empty when all were).
  std::vector<PortClaimFailure> claim_endpoint(const std::string& owner,
                                               const core::Endpoint& endpoint);
  // The requested ports with their published ports filled in, in request order. A dynamic
  // request keeps the port the previous endpoint resolved for it while this owner still holds
  // it. Ports claimed before a failure stay held by the owner for the rest of the pass.
  tl::expected<std::vector<core::PortConfig>, ServicePortError> allocate_service(
      const std::string& owner, const std::vector<core::PortConfig>& requested,
      const core::Endpoint* previous);

  ProtocolPorts& of(core::PortProtocol protocol) {
    return protocol == core::PortProtocol::Tcp ? tcp_ : udp_;
  }
  const ProtocolPorts& tcp() const { return tcp_; }
  const ProtocolPorts& udp() const { return udp_; }

 private:
  ProtocolPorts tcp_;
  ProtocolPorts udp_;
};

}  // namespace vorn::orchestrator::allocator
