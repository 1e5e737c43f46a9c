#include "vorn-net/markers.hpp"

#include <fmt/format.h>

#include <set>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {

std::string OwnedKind::debug() const {
  switch (type) {
    case Type::Task:
      return fmt::format("Task {{ task_id: {} }}", vorn::quoted(task_id));
    case Type::Network:
      return fmt::format("Network {{ network: {} }}", vorn::quoted(network));
    case Type::OverlayNetwork:
      return fmt::format("OverlayNetwork {{ network: {} }}", vorn::quoted(network));
    case Type::OverlayTask:
      return fmt::format("OverlayTask {{ network: {}, task_id: {} }}", vorn::quoted(network),
                         vorn::quoted(task_id));
    case Type::Vtep:
      return fmt::format("Vtep {{ network: {} }}", vorn::quoted(network));
  }
  return {};
}

bool valid_segment(std::string_view text) {
  return !text.empty() && text.find(':') == std::string_view::npos;
}

std::optional<OwnedKind> classify_marker(std::string_view group, std::string_view descr) {
  if (descr.size() <= group.size() || descr.substr(0, group.size()) != group ||
      descr[group.size()] != ':') {
    return std::nullopt;
  }
  const std::string_view rest = descr.substr(group.size() + 1);
  if (rest.empty()) return std::nullopt;
  using Type = OwnedKind::Type;
  auto after = [&](std::string_view keyword) -> std::optional<std::string_view> {
    if (rest.substr(0, keyword.size()) == keyword) return rest.substr(keyword.size());
    return std::nullopt;
  };
  if (auto network = after("network:")) {
    if (!valid_segment(*network)) return std::nullopt;
    return OwnedKind{Type::Network, std::string(*network), {}};
  }
  if (auto network = after("vxlan:")) {
    if (!valid_segment(*network)) return std::nullopt;
    return OwnedKind{Type::Vtep, std::string(*network), {}};
  }
  if (auto tail = after("overlay:")) {
    const auto colon = tail->find(':');
    if (colon == std::string_view::npos) {
      if (tail->empty()) return std::nullopt;
      return OwnedKind{Type::OverlayNetwork, std::string(*tail), {}};
    }
    const std::string_view network = tail->substr(0, colon);
    const std::string_view task = tail->substr(colon + 1);
    if (!valid_segment(network) || !valid_segment(task)) return std::nullopt;
    return OwnedKind{Type::OverlayTask, std::string(network), std::string(task)};
  }
  if (!valid_segment(rest)) return std::nullopt;
  return OwnedKind{Type::Task, {}, std::string(rest)};
}

boost::asio::awaitable<std::vector<OwnedIface>> NetworkManager::list_owned() {
  std::set<std::string> names;
  std::vector<OwnedIface> owned;
  try {
    for (const std::string& group :
         {config_.group, std::string("epair"), std::string("bridge"), std::string("vxlan")}) {
      for (auto& name : co_await ifconfig_.list_group(group)) names.insert(std::move(name));
    }
    for (const auto& name : names) {
      std::optional<std::string> descr;
      bool gone = false;
      try {
        descr = co_await ifconfig_.get_descr(name);
      } catch (const IfconfigError& e) {
        // Destroyed between the listing and this read.
        if (e.kind() != IfconfigError::Kind::Failed || !e.failure() ||
            e.failure()->err.find("does not exist") == std::string::npos) {
          throw;
        }
        gone = true;
      }
      if (gone || !descr) continue;
      if (auto kind = classify_marker(config_.group, *descr)) {
        owned.push_back(OwnedIface{name, *descr, std::move(*kind)});
      }
    }
  } catch (...) {
    rethrow_as_net_error();
  }
  co_return owned;
}

boost::asio::awaitable<std::vector<std::string>> NetworkManager::destroy_orphans(
    const std::set<std::string, std::less<>>& live) {
  const logging::Span span("destroy_orphans");
  const std::vector<OwnedIface> owned = co_await list_owned();
  std::set<std::string> released;
  std::vector<std::string> destroyed;
  for (const auto& iface : owned) {
    if (iface.kind.type != OwnedKind::Type::Task || live.contains(iface.kind.task_id)) continue;
    bool existed = false;
    try {
      existed = co_await ifconfig_.destroy_if_exists(iface.name);
    } catch (...) {
      rethrow_as_net_error();
    }
    if (existed) {
      VORN_WARN(kManagerTarget)
          .field("iface", iface.name)
          .field("task_id", iface.kind.task_id)
          .in(span)
          .message("destroyed orphaned interface");
      destroyed.push_back(iface.name);
    }
    if (released.insert(iface.kind.task_id).second) {
      auto freed = ipam()->release(iface.kind.task_id);
      if (!freed) throw NetError(std::move(freed.error()));
    }
  }
  std::sort(destroyed.begin(), destroyed.end());
  co_return destroyed;
}

}  // namespace vorn::net
