// Assignment messages: one change of an assignment stream as both ends hold it, and the decoding
// of an AssignmentsMessage into the node's change list.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-core/secret.hpp"
#include "vorn-core/task.hpp"
#include "vorn-dispatcher/assignment.hpp"
#include "vorn-dispatcher/codec.hpp"

namespace vorn::dispatcher {

enum class AssignmentKind { Secret, Config, Network, Task };
// "Secret", "Config", "Network", "Task".
std::string_view debug_name(AssignmentKind kind);

enum class ChangeAction { Update, Remove };

// The object of an update, each in its own allocation.
using AssignmentItem =
    std::variant<std::shared_ptr<const core::Task>, std::shared_ptr<const core::Secret>,
                 std::shared_ptr<const core::Config>, std::shared_ptr<const NetworkAssignment>>;

struct AssignmentChange {
  // Absent for a removal.
  std::optional<AssignmentItem> item;
  // The object concerned; for a network assignment its network's id.
  core::Id id;
  AssignmentKind kind = AssignmentKind::Task;
  ChangeAction action = ChangeAction::Update;

  static AssignmentChange update(core::Task task);
  static AssignmentChange update(core::Secret secret);
  static AssignmentChange update(core::Config config);
  static AssignmentChange update(NetworkAssignment network);
  // A network view shared with other holders, which must never change it.
  static AssignmentChange update(std::shared_ptr<const NetworkAssignment> network);
  static AssignmentChange remove(AssignmentKind kind, core::Id id);
};

struct DecodedMessage {
  bool incremental = false;
  std::vector<AssignmentChange> changes;  // in wire order
};

// Refuses an illegal type or action, a change without an item, a removal's bad id and every
// error of the item decoders; the first failure ends the decode.
CodecResult<DecodedMessage> decode_message(const pb::AssignmentsMessage& message);

}  // namespace vorn::dispatcher
