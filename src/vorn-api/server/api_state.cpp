/*
 * Builds the server state around one shared record, and installs a backend either by taking that
 * record over or by copying it.
 */
#include "vorn-api/server/api_state.hpp"

namespace vorn::api {

std::string server_header_for(const std::string& version) {
  std::string value = "Vorn/" + version;
  // Read as unsigned so that bytes from 0x80 up pass; a signed char would make them negative and
  // so below 0x20.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "Vorn";
  }
  return value;
}

ApiState::ApiState(VersionInfo version, SystemInfo system, SwarmInfo swarm) {
  // Computed first, because the next statement moves `version` away.
  auto header = server_header_for(version.version);
  inner_ = std::make_shared<Inner>(
      Inner{std::move(version), std::move(system), std::move(swarm), std::move(header), nullptr});
}

const Backend& ApiState::backend() const {
  if (!inner_->backend) throw BackendError::not_implemented(std::string(kWiringPending));
  return *inner_->backend;
}

ApiState ApiState::with_backend(std::shared_ptr<const Backend> backend) && {
  std::shared_ptr<Inner> inner = std::move(inner_);
  // The member was moved into this local, so a count of 1 means no other handle shares the record.
  if (inner.use_count() == 1) {
    // The only handle: take the record over and replace its backend (the old one is released).
    inner->backend = std::move(backend);
    return ApiState(std::move(inner));
  }
  Inner copy = *inner;
  copy.backend = std::move(backend);
  return ApiState(std::make_shared<Inner>(std::move(copy)));
}

}  // namespace vorn::api
