#include "vorn-core/error.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::core {

InvalidId::InvalidId(std::string value)
    : Error(fmt::format("invalid object id {}: must be exactly 25 base36 characters [0-9a-z]",
                        quoted(value))),
      value_(std::move(value)) {}

InvalidTransition::InvalidTransition(TaskState from, TaskState to)
    : Error(fmt::format("invalid task state transition: {} -> {} would move the state backwards",
                        to_string(from), to_string(to))),
      from_(from),
      to_(to) {}

InvalidConstraint::InvalidConstraint(Kind kind, std::string constraint, std::string part,
                                     std::string message)
    : Error(std::move(message)),
      kind_(kind),
      constraint_(std::move(constraint)),
      part_(std::move(part)) {}

InvalidConstraint InvalidConstraint::no_operator(std::string constraint) {
  std::string message =
      fmt::format("invalid constraint {}: expected one operator from ==, !=", quoted(constraint));
  return InvalidConstraint(Kind::NoOperator, std::move(constraint), {}, std::move(message));
}

InvalidConstraint InvalidConstraint::bad_key(std::string constraint, std::string key) {
  std::string message =
      fmt::format(R"(invalid constraint {}: key {} must match ^(?i)[a-z_][a-z0-9\-_.]+$)",
                  quoted(constraint), quoted(key));
  return InvalidConstraint(Kind::BadKey, std::move(constraint), std::move(key), std::move(message));
}

InvalidConstraint InvalidConstraint::bad_value(std::string constraint, std::string value) {
  std::string message = fmt::format(
      R"(invalid constraint {}: value {} may only contain alphanumerics, whitespace and : - _ . * ( ) ? + [ ] \ ^ $ | /)",
      quoted(constraint), quoted(value));
  return InvalidConstraint(Kind::BadValue, std::move(constraint), std::move(value),
                           std::move(message));
}

InvalidName::InvalidName(std::string value, std::string_view rule)
    : Error(fmt::format("invalid name {}: {}", quoted(value), rule)),
      value_(std::move(value)),
      rule_(rule) {}

ValidationError::ValidationError(Kind kind, std::uint64_t size, std::uint64_t limit)
    : Error(fmt::format("{} data is {} bytes: must be at least 1 and less than {} bytes",
                        kind == Kind::SecretSize ? "secret" : "config", size, limit)),
      kind_(kind),
      size_(size),
      limit_(limit) {}

InvalidCidr::InvalidCidr(std::string text, std::string_view reason)
    : Error(fmt::format("invalid CIDR {}: {}", quoted(text), reason)),
      text_(std::move(text)),
      reason_(reason) {}

InvalidMac::InvalidMac(std::string text)
    : Error(fmt::format("invalid MAC address {}", quoted(text))), text_(std::move(text)) {}

std::string debug_string(const InvalidId& e) {
  return fmt::format("InvalidId {{ value: {} }}", quoted(e.value()));
}

std::string debug_string(const InvalidName& e) {
  return fmt::format("InvalidName {{ value: {}, rule: {} }}", quoted(e.value()), quoted(e.rule()));
}

std::string debug_string(const InvalidCidr& e) {
  return fmt::format("InvalidCidr {{ text: {}, reason: {} }}", quoted(e.text()),
                     quoted(e.reason()));
}

}  // namespace vorn::core
