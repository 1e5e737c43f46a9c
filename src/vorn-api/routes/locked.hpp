// The router served while a manager's store is sealed (autolock): the ping, the system
// information (its swarm section says "locked", so that a client knows to ask for the key), the
// unlock request, and 503 for everything else. Paths are read with or without a version prefix
// ("/v1.43/swarm/unlock"), as clients send them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/exchange.hpp"

namespace vorn::api {

inline constexpr std::string_view kLockedTarget = "vorn_api::locked";

// Answers whether the unlock key opens this manager's sealed store. Shared; called concurrently.
using UnlockCheck = std::function<bool(const std::string&)>;

// `state` answers GET /info: it has no backend, and its swarm section is the locked node's.
HttpService locked_router(std::shared_ptr<const UnlockCheck> check, ApiState state);

}  // namespace vorn::api
