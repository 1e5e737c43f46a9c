// gRPC statuses as plain values: what a service implementation answers and what a client call
// gives back, with the metadata that travels beside them. No gRPC headers here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace vorn::proto {

// The canonical gRPC status codes.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "CANCELLED", ... "UNAUTHENTICATED"; "CODE(<n>)" for a number outside the table.
std::string status_code_name(StatusCode code);
// "Ok", "Cancelled", ... "FailedPrecondition", ... "Unauthenticated", as vorn's error texts name a
// code; "Unknown" for a number outside the table.
std::string_view status_code_camel_name(StatusCode code);

// The largest message any vorn server or client accepts or sends: 4 MiB.
inline constexpr std::size_t kMaxMessageSize = 4 * 1024 * 1024;
// The one exception, at both ends: a dispatcher's Assignments stream, whose snapshot holds every
// task, secret, config and network endpoint of a node: 64 MiB.
inline constexpr std::size_t kMaxAssignmentsMessageSize = 64 * 1024 * 1024;

// gRPC metadata: ordered (key, value) pairs; keys are lower case. A key may repeat.
class Metadata {
 public:
  Metadata() = default;
  Metadata(std::initializer_list<std::pair<std::string, std::string>> entries)
      : entries_(entries) {}

  void add(std::string key, std::string value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // The first value under `key`, if any.
  std::optional<std::string_view> get(std::string_view key) const;
  // Removes every entry under `key`.
  void remove(std::string_view key);

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  friend bool operator==(const Metadata&, const Metadata&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Whether `key` may be sent as a metadata key (lower-case letters, digits, '-', '_', '.').
bool is_valid_metadata_key(std::string_view key);
// Whether `value` may be sent under a text key: printable ASCII only (0x20 to 0x7e). A tab or
// a line feed would make gRPC refuse the whole batch of the call. Keys ending in "-bin" take
// any bytes.
bool is_valid_metadata_value(std::string_view key, std::string_view value);

// A gRPC status with its message and metadata.
struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
  Metadata metadata;

  Status() = default;
  Status(StatusCode c, std::string m, Metadata md = {})
      : code(c), message(std::move(m)), metadata(std::move(md)) {}

  bool ok() const { return code == StatusCode::kOk; }
  // "CODE: message" (or "CODE" alone), for logs and error texts.
  std::string to_string() const;
};

// A value or the status that replaced it.
template <typename T>
using Result = tl::expected<T, Status>;

inline tl::unexpected<Status> failure(StatusCode code, std::string message, Metadata md = {}) {
  return tl::unexpected<Status>(Status(code, std::move(message), std::move(md)));
}

}  // namespace vorn::proto
