/*
 * Writes the leader's address into a FAILED_PRECONDITION status and reads it back out of any
 * status. Both directions share one printable-ASCII check, so the reader refuses what the writer
 * would not send.
 */
#include "vorn-proto/redirect.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-proto/grpc_log.hpp"

namespace vorn::proto {
namespace {

std::optional<std::string> metadata_value_error(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c > 0x7e) {
      return fmt::format("byte 0x{:02x} at offset {} is not printable ASCII", c, i);
    }
  }
  return std::nullopt;
}

// For "  m1:2377 " the first and last kept offsets are 2 and 8, so substr takes 7 characters. The
// result is a view into `s`.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

Status leader_redirect_status(std::optional<std::string_view> leader_addr, std::string message) {
  Status status(StatusCode::kFailedPrecondition, std::move(message));
  // No leader known: the key is sent with the empty value.
  const std::string_view value = leader_addr.value_or(std::string_view());
  if (value.empty()) {
    status.metadata.add(std::string(kLeaderAddrKey), std::string());
    return status;
  }
  if (auto error = metadata_value_error(*leader_addr)) {
    VORN_ERROR(kRedirectLogTarget)
        .field("leader_addr", *leader_addr)
        .field("error", *error)
        .message("leader address is not valid gRPC metadata; sending the redirect without it");
    return status;
  }
  status.metadata.add(std::string(kLeaderAddrKey), std::string(*leader_addr));
  return status;
}

std::optional<std::string> leader_addr_from_status(const Status& status) {
  auto value = status.metadata.get(kLeaderAddrKey);
  if (!value || metadata_value_error(*value)) return std::nullopt;
  // Control characters were refused above, so only spaces are left to trim. The view points into
  // the local `value`, hence the string copy below.
  auto trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vorn::proto
