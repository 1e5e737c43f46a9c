// ApiState: the engine API's shared, immutable server state (version, system and swarm records
// and the Server header value). Cloning shares one inner record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/backend/backend.hpp"
#include "vorn-api/types/system.hpp"

namespace vorn::api {

struct VersionInfo {
  std::string version;
  std::string api_version;
  std::string min_api_version;
  std::string git_commit;
  std::string os;
  std::string arch;
  std::string kernel_version;
  std::string build_time;
};

struct SystemInfo {
  std::string id;
  std::string name;
  std::string operating_system;
  std::string os_version;
  std::string server_version;
  std::int64_t ncpu = 0;
  std::int64_t mem_total = 0;
};

// The static swarm section the API state starts with: the wire record of GET /info's `Swarm`,
// answered while the backend cannot tell the swarm's status.
using SwarmInfo = types::SwarmInfoResponse;

class ApiState {
 public:
  // A state without a backend until with_backend installs the daemon's: every operation fails with
  // 501 "daemon wiring pending", and GET /info counts nothing.
  ApiState(VersionInfo version, SystemInfo system, SwarmInfo swarm);

  // This state with `backend` installed. The inner record is reused when no other handle shares
  // it, and copied otherwise: handles taken earlier keep the old backend.
  ApiState with_backend(std::shared_ptr<const Backend> backend) &&;

  // The installed backend; throws BackendError 501 "daemon wiring pending" without one.
  const Backend& backend() const;
  const std::shared_ptr<const Backend>& backend_handle() const { return inner_->backend; }
  const VersionInfo& version() const { return inner_->version; }
  const SystemInfo& system() const { return inner_->system; }
  const SwarmInfo& swarm() const { return inner_->swarm; }
  // "Vorn/<version>", or "Vorn" when that is not a valid header value.
  const std::string& server_header() const { return inner_->server_header; }

 private:
  struct Inner {
    VersionInfo version;
    SystemInfo system;
    SwarmInfo swarm;
    std::string server_header;
    std::shared_ptr<const Backend> backend;
  };
  explicit ApiState(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Never changed once shared: with_backend changes it only while it holds the sole handle.
  std::shared_ptr<Inner> inner_;
};

// The Server header value for a version text.
std::string server_header_for(const std::string& version);

}  // namespace vorn::api
