// The router served while a manager's store is sealed (autolock): the ping, the unlock request,
// and 503 for everything else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-api/http.hpp"

namespace vorn::api {

inline constexpr std::string_view kLockedTarget = "vorn_api::locked";

// Answers whether the unlock key opens this manager's sealed store. Shared; called concurrently.
using UnlockCheck = std::function<bool(const std::string&)>;

// The body of POST /swarm/unlock.
struct UnlockKeyBody {
  std::string unlock_key;  // "UnlockKey"; empty when absent
};

// Reads the unlock request body: above 1 MiB, or not a JSON object whose UnlockKey is a text,
// it answers the 400 message; empty or white-space-only bodies give the empty record.
tl::expected<UnlockKeyBody, std::string> read_unlock_key_body(std::string_view body);

Router locked_router(std::shared_ptr<const UnlockCheck> check);

}  // namespace vorn::api
