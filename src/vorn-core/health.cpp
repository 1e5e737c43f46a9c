#include "vorn-core/health.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::core {

std::string AppliedProbeDefaults::describe() const {
  std::string out;
  auto add = [&](const std::string& item) {
    if (!out.empty()) out += ' ';
    out += item;
  };
  if (interval) add(fmt::format("interval={}s", interval->seconds));
  if (timeout) add(fmt::format("timeout={}s", timeout->seconds));
  if (retries) add(fmt::format("retries={}", *retries));
  return out;
}

ProbeHardening harden_published_probe(ServiceSpec& spec) {
  if (!spec.endpoint || spec.endpoint->ports.empty()) return NoPublishedPorts{};
  std::string ports;
  for (const auto& p : spec.endpoint->ports) {
    if (!ports.empty()) ports += ' ';
    const std::string published =
        p.published_port == 0 ? std::string("auto") : fmt::format("{}", p.published_port);
    ports += fmt::format("{}->{}/{}", published, p.target_port, to_string(p.protocol));
  }
  auto& probe = spec.task.container.healthcheck;
  if (!probe || probe->test.size() < 2 ||
      (probe->test[0] != "CMD" && probe->test[0] != "CMD-SHELL")) {
    return NoProbe{std::move(ports)};
  }
  AppliedProbeDefaults applied;
  bool interval_set_here = false;
  if (!probe->interval || probe->interval->is_zero()) {
    probe->interval = kDefaultProbeInterval;
    applied.interval = kDefaultProbeInterval;
    interval_set_here = true;
  }
  if (!probe->timeout || probe->timeout->is_zero()) {
    const Duration timeout = interval_set_here
                                 ? kDefaultProbeTimeout
                                 : std::min(*probe->interval, kMaxDerivedProbeTimeout);
    probe->timeout = timeout;
    applied.timeout = timeout;
  }
  if (probe->retries == 0) {
    probe->retries = kDefaultProbeRetries;
    applied.retries = kDefaultProbeRetries;
  }
  return ProbeHardened{std::move(ports), applied};
}

}  // namespace vorn::core
