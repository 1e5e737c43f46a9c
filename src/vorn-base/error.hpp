// vorn's error type: every failure that travels up is a vorn::Error (or derives from it), with a
// display text built once and an optional cause for chaining.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // Builds the display text with fmt.
  template <typename... Args>
  static Error format(fmt::format_string<Args...> fmt, Args&&... args) {
    return Error(fmt::format(fmt, std::forward<Args>(args)...));
  }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

  // Returns a copy of this error with `cause` attached (replacing any earlier cause).
  Error with_cause(std::exception_ptr cause) const& {
    Error e = *this;
    e.cause_ = std::move(cause);
    return e;
  }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// The messages of an error and its causes, outermost first. Follows vorn::Error causes and
// std::nested_exception; a cause that is not a std::exception reads "unknown error".
std::vector<std::string> error_chain(const std::exception& error);
std::vector<std::string> error_chain(const std::exception_ptr& error);

// The block a program prints to stderr when it exits on an error:
//
//   Error: outermost
//
//   Caused by:
//       cause
//
// With two or more causes each cause line starts with its index right-aligned in five columns
// and ": " ("    0: first"). A cause of several lines continues indented to the start of its
// text. The block ends with a newline.
std::string render_fatal(const std::exception& error);
std::string render_fatal(const std::exception_ptr& error);

}  // namespace vorn
