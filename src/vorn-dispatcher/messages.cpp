/*
 * Builds assignment changes and decodes wire messages into lists of them. Each update puts its
 * object behind a shared pointer to const and takes its id from that object, while a removal
 * carries just a kind and an id. decode_message checks the message type, then walks the changes in
 * wire order and passes each to the update or the removal decoder. The first error is returned and
 * the changes decoded before it are dropped, so a caller never gets part of a message.
 */
#include "vorn-dispatcher/messages.hpp"

#include "vorn-base/assert.hpp"

namespace vorn::dispatcher {

std::string_view debug_name(AssignmentKind kind) {
  switch (kind) {
    case AssignmentKind::Secret:
      return "Secret";
    case AssignmentKind::Config:
      return "Config";
    case AssignmentKind::Network:
      return "Network";
    // Leaves the switch instead of returning, so the function ends in a return whatever the value;
    // without a default label, compilers can warn about an enumerator that is not handled.
    case AssignmentKind::Task:
      break;
  }
  return "Task";
}

AssignmentChange AssignmentChange::update(core::Task task) {
  // Copied before the task is moved into its shared object, since task.id cannot be relied on
  // after the move.
  core::Id id = task.id;
  return {std::make_shared<const core::Task>(std::move(task)), std::move(id), AssignmentKind::Task,
          ChangeAction::Update};
}

AssignmentChange AssignmentChange::update(core::Secret secret) {
  core::Id id = secret.id;
  return {std::make_shared<const core::Secret>(std::move(secret)), std::move(id),
          AssignmentKind::Secret, ChangeAction::Update};
}

AssignmentChange AssignmentChange::update(core::Config config) {
  core::Id id = config.id;
  return {std::make_shared<const core::Config>(std::move(config)), std::move(id),
          AssignmentKind::Config, ChangeAction::Update};
}

AssignmentChange AssignmentChange::update(NetworkAssignment network) {
  // Goes through the shared overload, so the null check and the choice of id live in one place.
  return update(std::make_shared<const NetworkAssignment>(std::move(network)));
}

AssignmentChange AssignmentChange::update(std::shared_ptr<const NetworkAssignment> network) {
  VORN_ASSERT(network != nullptr, "an assignment update without its network");
  // A copy, because the view may have other holders and is const.
  core::Id id = network->network.id;
  return {std::move(network), std::move(id), AssignmentKind::Network, ChangeAction::Update};
}

AssignmentChange AssignmentChange::remove(AssignmentKind kind, core::Id id) {
  return {std::nullopt, std::move(id), kind, ChangeAction::Remove};
}

namespace {

// The envelope's kind name in removal errors.
std::string_view envelope_kind(AssignmentKind kind) {
  // Only networks differ from debug_name: a bad id is reported under "NetworkAssignment" for a
  // network and under "Task" for a task.
  return kind == AssignmentKind::Network ? "NetworkAssignment" : debug_name(kind);
}

// The decoded type selects the matching update overload, so one helper serves all four item kinds.
template <class Decoded>
CodecResult<AssignmentChange> decoded_update(CodecResult<Decoded> decoded) {
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  return AssignmentChange::update(std::move(*decoded));
}

CodecResult<AssignmentChange> decode_update(const pb::Assignment& assignment) {
  switch (assignment.item_case()) {
    case pb::Assignment::kTask:
      return decoded_update(decode_task(assignment.task()));
    case pb::Assignment::kSecret:
      return decoded_update(decode_secret(assignment.secret()));
    case pb::Assignment::kConfig:
      return decoded_update(decode_config(assignment.config()));
    case pb::Assignment::kNetwork:
      return decoded_update(decode_network(assignment.network()));
    case pb::Assignment::ITEM_NOT_SET:
      break;
  }
  // Reached when the assignment is present but none of its items is set.
  return tl::unexpected(CodecError::missing("AssignmentChange", "assignment"));
}

CodecResult<AssignmentChange> decode_removal(const pb::Assignment& assignment) {
  AssignmentKind kind = AssignmentKind::Task;
  // Points into the message, so the id is not copied before parsing. Each case either sets it or
  // returns, which makes the dereference after the switch valid; a new case must do the same.
  const std::string* id_text = nullptr;
  switch (assignment.item_case()) {
    case pb::Assignment::kTask:
      id_text = &assignment.task().id();
      break;
    case pb::Assignment::kSecret:
      kind = AssignmentKind::Secret;
      id_text = &assignment.secret().id();
      break;
    case pb::Assignment::kConfig:
      kind = AssignmentKind::Config;
      id_text = &assignment.config().id();
      break;
    case pb::Assignment::kNetwork:
      kind = AssignmentKind::Network;
      id_text = &assignment.network().id();
      break;
    case pb::Assignment::ITEM_NOT_SET:
      return tl::unexpected(CodecError::missing("AssignmentChange", "assignment"));
  }
  auto id = parse_id(envelope_kind(kind), "id", *id_text);
  if (!id) return tl::unexpected(std::move(id.error()));
  return AssignmentChange::remove(kind, std::move(*id));
}

}  // namespace

CodecResult<DecodedMessage> decode_message(const pb::AssignmentsMessage& message) {
  DecodedMessage out;
  switch (message.type()) {
    case pb::AssignmentsMessage::COMPLETE:
      out.incremental = false;
      break;
    case pb::AssignmentsMessage::INCREMENTAL:
      out.incremental = true;
      break;
    // Catches the zero value as well as numbers this build does not know, which protobuf can pass
    // through in an open enum.
    default:
      return tl::unexpected(CodecError::illegal_value("AssignmentsMessage.Type", message.type()));
  }
  out.changes.reserve(static_cast<std::size_t>(message.changes_size()));
  for (const pb::AssignmentChange& change : message.changes()) {
    const bool update = change.action() == pb::AssignmentChange::UPDATE;
    if (!update && change.action() != pb::AssignmentChange::REMOVE) {
      return tl::unexpected(CodecError::illegal_value("AssignmentChange.Action", change.action()));
    }
    // Protobuf hands out a default instance for an unset submessage, so its absence has to be
    // asked for. A present but empty one is refused by the decoders with the same error.
    if (!change.has_assignment()) {
      return tl::unexpected(CodecError::missing("AssignmentChange", "assignment"));
    }
    auto decoded =
        update ? decode_update(change.assignment()) : decode_removal(change.assignment());
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    out.changes.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace vorn::dispatcher
