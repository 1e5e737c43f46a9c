// Stricter health-probe defaults for services that publish ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vorn-base/text/time.hpp"
#include "vorn-core/service.hpp"

namespace vorn::core {

// The probe settings the hardening filled in.
struct AppliedProbeDefaults {
  std::optional<Duration> interval;
  std::optional<Duration> timeout;
  std::optional<std::uint32_t> retries;

  // "interval=5s timeout=3s retries=2": the parts present, whole seconds, blank-separated.
  std::string describe() const;
  bool operator==(const AppliedProbeDefaults&) const = default;
};

struct NoPublishedPorts {
  bool operator==(const NoPublishedPorts&) const = default;
};
struct NoProbe {
  std::string ports;  // "8080->80/tcp auto->53/udp"
  bool operator==(const NoProbe&) const = default;
};
struct ProbeHardened {
  std::string ports;
  AppliedProbeDefaults applied;
  bool operator==(const ProbeHardened&) const = default;
};
using ProbeHardening = std::variant<NoPublishedPorts, NoProbe, ProbeHardened>;

inline constexpr Duration kDefaultProbeInterval = Duration::from_seconds(5);
inline constexpr Duration kDefaultProbeTimeout = Duration::from_seconds(3);
inline constexpr Duration kMaxDerivedProbeTimeout = Duration::from_seconds(30);
inline constexpr std::uint32_t kDefaultProbeRetries = 2;

// For a service that publishes ports and has a command probe ("CMD" or "CMD-SHELL" followed by
// something), fills in an unset or zero interval (5 s), timeout (3 s, or the operator's interval
// capped at 30 s) and retries (2). Never overrides a value that is set.
ProbeHardening harden_published_probe(ServiceSpec& spec);

}  // namespace vorn::core
