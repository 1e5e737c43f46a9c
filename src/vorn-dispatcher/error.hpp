// The errors of a dispatcher session's wire and of the node's application of assignments.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::dispatcher {

// A dispatcher envelope that cannot be built or read. The kind and field names are the wire's
// own static names ("Task", "payload"); the texts are the system's.
class CodecError : public Error {
 public:
  enum class Kind {
    PayloadInvalid,
    PayloadEncode,
    Missing,
    IllegalValue,
    BadId,
    DesiredStateMarker
  };

  // "{kind} {id}: cbor payload is not a valid {kind}: {error}"
  static CodecError payload_invalid(std::string_view kind, std::string_view id,
                                    std::string_view error);
  // "{kind} {id}: cannot encode the cbor payload: {error}"
  static CodecError payload_encode(std::string_view kind, std::string_view id,
                                   std::string_view error);
  // "{kind}: {field} is missing"
  static CodecError missing(std::string_view kind, std::string_view field);
  // "{name}: value {value} is not a legal {name} on this build"
  static CodecError illegal_value(std::string_view name, std::int32_t value);
  // "{kind}: {field} "{text}" is not a valid object id: {invalid id text}"
  static CodecError bad_id(std::string_view kind, std::string_view field, std::string_view text,
                           std::string_view invalid_id);
  // "task {id}: {state} is a desired-state marker and can never be an observed state; ..."
  static CodecError desired_state_marker(std::string_view task_id, core::TaskState state);

  Kind kind() const noexcept { return kind_; }

 private:
  CodecError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The node agent's failure as the sink reports it: shows the text of the failure it carries
// (such as the task database's error), which stays reachable as its cause.
class WorkerError : public Error {
 public:
  explicit WorkerError(std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)) {}
  // Carries `failure` (kept as the cause) and shows its text.
  template <class E>
  static WorkerError carrying(const E& failure) {
    return WorkerError(failure.what(), std::make_exception_ptr(failure));
  }
};

// What an applier operation reports when the sink failed: the object's id and the sink's error,
// kept as the cause.
class ApplyError : public Error {
 public:
  enum class Kind { ApplyTask, RemoveTask, ProgramNetwork, RemoveNetwork, Rebuild };

  ApplyError(Kind kind, std::string id, const WorkerError& source);

  Kind kind() const noexcept { return kind_; }
  // The task or network id; empty for Rebuild.
  const std::string& id() const noexcept { return id_; }
  const WorkerError& source() const noexcept { return source_; }

 private:
  Kind kind_;
  std::string id_;
  WorkerError source_;
};

}  // namespace vorn::dispatcher
