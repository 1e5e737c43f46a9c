// Ownership markers: the description every interface of this system carries, beginning with the
// manager's group word, and how a description is read back. Only interfaces with such a marker
// are ever adopted or destroyed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vorn::net {

struct OwnedKind {
  enum class Type { Task, Network, OverlayNetwork, OverlayTask, Vtep };
  Type type = Type::Task;
  std::string network;  // all but Task
  std::string task_id;  // Task and OverlayTask
  friend bool operator==(const OwnedKind&, const OwnedKind&) = default;
  // "Task { task_id: \"abc\" }", "OverlayTask { network: \"web\", task_id: \"abc\" }", ...
  std::string debug() const;
};

// One interface of this system found on the host.
struct OwnedIface {
  std::string name;
  std::string descr;
  OwnedKind kind;
  friend bool operator==(const OwnedIface&, const OwnedIface&) = default;
};

// Non-empty and free of ':'.
bool valid_segment(std::string_view text);

// What a description says under `group`: "<group>:<task>", "<group>:network:<n>",
// "<group>:overlay:<n>", "<group>:overlay:<n>:<task>" or "<group>:vxlan:<n>"; none for anything
// else.
std::optional<OwnedKind> classify_marker(std::string_view group, std::string_view descr);

}  // namespace vorn::net
