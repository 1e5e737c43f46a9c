// The errors of the object model. Each quotes the offending input in its quoted form and names
// the rule it breaks; they travel as exceptions or, where callers branch on them, as values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"

namespace vorn::core {

enum class TaskState : std::uint16_t;

// An object identifier that is not exactly 25 characters from [0-9a-z].
class InvalidId : public Error {
 public:
  explicit InvalidId(std::string value);
  const std::string& value() const noexcept { return value_; }

 private:
  std::string value_;
};

// A move of a task back to an earlier state.
class InvalidTransition : public Error {
 public:
  InvalidTransition(TaskState from, TaskState to);
  TaskState from() const noexcept { return from_; }
  TaskState to() const noexcept { return to_; }

 private:
  TaskState from_;
  TaskState to_;
};

// Why a text is not a placement constraint. Every kind carries the whole constraint text; a bad
// key or value also the trimmed part.
class InvalidConstraint : public Error {
 public:
  enum class Kind { NoOperator, BadKey, BadValue };

  static InvalidConstraint no_operator(std::string constraint);
  static InvalidConstraint bad_key(std::string constraint, std::string key);
  static InvalidConstraint bad_value(std::string constraint, std::string value);

  Kind kind() const noexcept { return kind_; }
  const std::string& constraint() const noexcept { return constraint_; }
  // The trimmed key or value (empty for NoOperator).
  const std::string& part() const noexcept { return part_; }

 private:
  InvalidConstraint(Kind kind, std::string constraint, std::string part, std::string message);
  Kind kind_;
  std::string constraint_;
  std::string part_;
};

// A name that breaks a naming rule.
class InvalidName : public Error {
 public:
  InvalidName(std::string value, std::string_view rule);
  const std::string& value() const noexcept { return value_; }
  std::string_view rule() const noexcept { return rule_; }

 private:
  std::string value_;
  std::string_view rule_;
};

// Secret and config payloads outside their size limits.
class ValidationError : public Error {
 public:
  enum class Kind { SecretSize, ConfigSize };
  ValidationError(Kind kind, std::uint64_t size, std::uint64_t limit);
  Kind kind() const noexcept { return kind_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  Kind kind_;
  std::uint64_t size_;
  std::uint64_t limit_;
};

// A text or an address and prefix length that is not an IPv4 network.
class InvalidCidr : public Error {
 public:
  InvalidCidr(std::string text, std::string_view reason);
  const std::string& text() const noexcept { return text_; }
  std::string_view reason() const noexcept { return reason_; }

 private:
  std::string text_;
  std::string_view reason_;
};

// A text that is not a MAC address; callers put their own words around the copied input.
class InvalidMac : public Error {
 public:
  explicit InvalidMac(std::string text);
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Diagnostic forms.
std::string debug_string(const InvalidId& e);
std::string debug_string(const InvalidName& e);
std::string debug_string(const InvalidCidr& e);

}  // namespace vorn::core
