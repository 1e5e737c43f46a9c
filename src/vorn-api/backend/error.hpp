// BackendError: the failure of a Backend operation, and its answer: the HTTP status of its kind
// and the JSON error body {"message": ...}.
#pragma once

#include <string>
#include <string_view>

#include "vorn-api/server/exchange.hpp"
#include "vorn-base/error.hpp"

namespace vorn::api {

inline constexpr std::string_view kErrorTarget = "vorn_api::error";

class BackendError : public Error {
 public:
  // In the order of their statuses 404, 409, 400, 501, 503, 503, 500.
  enum class Kind {
    NotFound,
    Conflict,
    Invalid,
    NotImplemented,
    NotASwarmManager,
    Unavailable,
    Internal
  };

  BackendError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

  static BackendError not_found(std::string message) {
    return {Kind::NotFound, std::move(message)};
  }
  static BackendError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static BackendError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static BackendError not_implemented(std::string message) {
    return {Kind::NotImplemented, std::move(message)};
  }
  static BackendError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  // A service the request needs cannot serve it for now (503).
  static BackendError unavailable(std::string message) {
    return {Kind::Unavailable, std::move(message)};
  }
  // The fixed refusal of a node that is not a manager.
  static BackendError not_a_swarm_manager();
  // The same refusal on a manager whose swarm is not locked, answered to an unlock request.
  static BackendError not_a_swarm_manager(std::string message) {
    return {Kind::NotASwarmManager, std::move(message)};
  }

  Kind kind() const noexcept { return kind_; }
  unsigned status() const noexcept;

  // The error's answer: its status and {"message": <display text>}. Logs ERROR "docker api
  // request failed" for 500 and 501, DEBUG "docker api request rejected" otherwise.
  Answer to_answer() const;

 private:
  Kind kind_;
};

inline constexpr std::string_view kNotASwarmManagerMessage =
    "This node is not a swarm manager. Worker nodes can't be used to view or modify cluster "
    "state. Please run this command on a manager node or promote the current node to a manager.";
inline constexpr std::string_view kSwarmNotLockedMessage =
    "this swarm is not locked: the store is already open";

}  // namespace vorn::api
