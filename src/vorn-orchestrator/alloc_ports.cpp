#include "vorn-orchestrator/alloc_ports.hpp"

#include <bit>
#include <set>
#include <utility>

namespace vorn::orchestrator::allocator {

using core::PortConfig;
using core::PortProtocol;
using core::PublishMode;

// ---- PortBitmap

PortBitmap::PortBitmap(std::uint16_t first, std::uint32_t count)
    : first_(first), count_(count), words_((count + 63) / 64, 0) {}

bool PortBitmap::covers(std::uint16_t port) const {
  return port >= first_ && std::uint32_t{port} - first_ < count_;
}

bool PortBitmap::test(std::uint16_t port) const {
  if (!covers(port)) return false;
  const std::uint32_t bit = std::uint32_t{port} - first_;
  return (words_[bit / 64] >> (bit % 64)) & 1U;
}

void PortBitmap::set(std::uint16_t port) {
  if (!covers(port)) return;
  const std::uint32_t bit = std::uint32_t{port} - first_;
  words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

std::optional<std::uint16_t> PortBitmap::lowest_clear() const {
  for (std::size_t w = 0; w < words_.size(); ++w) {
    if (words_[w] == ~std::uint64_t{0}) continue;
    // The bits past `count_` in the last word stay clear, so a full range ends here.
    const auto bit = w * 64 + static_cast<std::size_t>(std::countr_one(words_[w]));
    if (bit >= count_) return std::nullopt;
    return static_cast<std::uint16_t>(first_ + bit);
  }
  return std::nullopt;
}

// ---- ProtocolPorts

ProtocolPorts::ProtocolPorts()
    : all_(1, 65535), dynamic_(kFirstDynamicPort, kLastDynamicPort - kFirstDynamicPort + 1) {}

tl::expected<void, SpaceError> ProtocolPorts::claim(std::uint16_t port, const std::string& owner) {
  const auto [it, inserted] = owners_.try_emplace(port, owner);
  if (!inserted && it->second != owner) return tl::unexpected(SpaceError::held(it->second));
  all_.set(port);
  dynamic_.set(port);
  return {};
}

// ---- PortSpace

std::vector<PortClaimFailure> PortSpace::claim_endpoint(const std::string& owner,
                                                        const core::Endpoint& endpoint) {
  std::vector<PortClaimFailure> failures;
  for (const PortConfig& port : endpoint.ports) {
    if (port.publish_mode != PublishMode::Ingress || port.published_port == 0) continue;
    if (auto claimed = of(port.protocol).claim(port.published_port, owner); !claimed) {
      failures.push_back({port, std::move(claimed.error())});
    }
  }
  return failures;
}

namespace {

// The port the previous endpoint resolved for this dynamic request: same name, protocol and
// target, ingress, with a number not used by an earlier request of this call. Passing over the
// used ones matters when two requests look alike (an explicit and a dynamic port for one
// target): taking the first match would refuse it as used every time, give the dynamic request
// a new number on every pass, and the service would never settle.
std::optional<std::uint16_t> previously_published(
    const PortConfig& request, const core::Endpoint* previous,
    const std::set<std::pair<PortProtocol, std::uint16_t>>& used) {
  if (previous == nullptr) return std::nullopt;
  for (const PortConfig& resolved : previous->ports) {
    if (resolved.publish_mode == PublishMode::Ingress && resolved.name == request.name &&
        resolved.protocol == request.protocol && resolved.target_port == request.target_port &&
        resolved.published_port != 0 &&
        !used.contains({resolved.protocol, resolved.published_port})) {
      return resolved.published_port;
    }
  }
  return std::nullopt;
}

}  // namespace

tl::expected<std::vector<PortConfig>, ServicePortError> PortSpace::allocate_service(
    const std::string& owner, const std::vector<PortConfig>& requested,
    const core::Endpoint* previous) {
  std::set<std::pair<PortProtocol, std::uint16_t>> used;
  std::vector<PortConfig> resolved;
  resolved.reserve(requested.size());

  const auto take_explicit = [&](const PortConfig& request,
                                 std::uint16_t number) -> tl::expected<void, ServicePortError> {
    if (!used.emplace(request.protocol, number).second) {
      return tl::unexpected(
          ServicePortError{ServicePortError::Kind::Duplicate, number, request.protocol, {}});
    }
    if (auto claimed = of(request.protocol).claim(number, owner); !claimed) {
      return tl::unexpected(ServicePortError{ServicePortError::Kind::InUse, number,
                                             request.protocol, claimed.error().holder});
    }
    PortConfig port = request;
    port.published_port = number;
    resolved.push_back(std::move(port));
    return {};
  };

  for (const PortConfig& request : requested) {
    if (request.publish_mode == PublishMode::Host) {
      resolved.push_back(request);
      continue;
    }
    if (request.published_port != 0) {
      if (auto ok = take_explicit(request, request.published_port); !ok) {
        return tl::unexpected(ok.error());
      }
      continue;
    }
    ProtocolPorts& ports = of(request.protocol);
    if (const auto kept = previously_published(request, previous, used)) {
      const auto holder = ports.owners().find(*kept);
      if (!used.contains({request.protocol, *kept}) && holder != ports.owners().end() &&
          holder->second == owner) {
        if (auto ok = take_explicit(request, *kept); !ok) return tl::unexpected(ok.error());
        continue;
      }
    }
    const ServicePortError exhausted{ServicePortError::Kind::Exhausted, 0, request.protocol, {}};
    const auto free = ports.dynamic().lowest_clear();
    if (!free || !ports.claim(*free, owner)) return tl::unexpected(exhausted);
    used.emplace(request.protocol, *free);
    PortConfig port = request;
    port.published_port = *free;
    resolved.push_back(std::move(port));
  }
  return resolved;
}

}  // namespace vorn::orchestrator::allocator
