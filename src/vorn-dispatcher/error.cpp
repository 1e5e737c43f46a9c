/*
 * Turns failures of the codec and of the assignment applier into errors with fixed texts. Each
 * CodecError factory pairs its wording with the matching Kind, and since the constructor is
 * private, callers cannot combine them otherwise. ApplyError puts the operation and object id
 * before the worker's message. Tests compare codec texts literally, so rewording one breaks them.
 */
#include "vorn-dispatcher/error.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"

namespace vorn::dispatcher {

CodecError CodecError::payload_invalid(std::string_view kind, std::string_view id,
                                       std::string_view error) {
  return CodecError(Kind::PayloadInvalid,
                    fmt::format("{0} {1}: cbor payload is not a valid {0}: {2}", kind, id, error));
}

CodecError CodecError::payload_encode(std::string_view kind, std::string_view id,
                                      std::string_view error) {
  return CodecError(Kind::PayloadEncode,
                    fmt::format("{} {}: cannot encode the cbor payload: {}", kind, id, error));
}

CodecError CodecError::missing(std::string_view kind, std::string_view field) {
  return CodecError(Kind::Missing, fmt::format("{}: {} is missing", kind, field));
}

// The name fills two places: "TaskState" and 33 give "TaskState: value 33 is not a legal TaskState
// on this build".
CodecError CodecError::illegal_value(std::string_view name, std::int32_t value) {
  return CodecError(Kind::IllegalValue,
                    fmt::format("{0}: value {1} is not a legal {0} on this build", name, value));
}

CodecError CodecError::bad_id(std::string_view kind, std::string_view field, std::string_view text,
                              std::string_view invalid_id) {
  return CodecError(Kind::BadId, fmt::format("{}: {} {} is not a valid object id: {}", kind, field,
                                             quoted(text), invalid_id));
}

CodecError CodecError::desired_state_marker(std::string_view task_id, core::TaskState state) {
  return CodecError(Kind::DesiredStateMarker,
                    fmt::format("task {}: {} is a desired-state marker and can never be an "
                                "observed state; the agent must not report it",
                                task_id, core::to_string(state)));
}

namespace {

// Rebuild concerns no single object, so it leaves the switch and its text omits the id. Having no
// default lets a compiler warn when a new kind is not handled.
std::string apply_error_text(ApplyError::Kind kind, const std::string& id,
                             const WorkerError& source) {
  switch (kind) {
    case ApplyError::Kind::ApplyTask:
      return fmt::format("applying task {}: {}", id, source.message());
    case ApplyError::Kind::RemoveTask:
      return fmt::format("removing task {}: {}", id, source.message());
    case ApplyError::Kind::ProgramNetwork:
      return fmt::format("programming network {}: {}", id, source.message());
    case ApplyError::Kind::RemoveNetwork:
      return fmt::format("removing network {}: {}", id, source.message());
    case ApplyError::Kind::Rebuild:
      break;
  }
  return fmt::format("rebuilding the task set from the local db: {}", source.message());
}

}  // namespace

// The base class is initialised before the members, so the text is built from id before id is
// moved away. The source is copied twice, as the cause and as source_, and the caller's object
// need not outlive this one.
ApplyError::ApplyError(Kind kind, std::string id, const WorkerError& source)
    : Error(apply_error_text(kind, id, source), std::make_exception_ptr(source)),
      kind_(kind),
      id_(std::move(id)),
      source_(source) {}

}  // namespace vorn::dispatcher
