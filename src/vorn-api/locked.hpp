// The router served while a manager's store is sealed (autolock): the ping, the unlock request,
// and 503 for everything else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-api/exchange.hpp"

namespace vorn::api {

inline constexpr std::string_view kLockedTarget = "vorn_api::locked";

// Answers whether the unlock key opens this manager's sealed store. Shared; called concurrently.
using UnlockCheck = std::function<bool(const std::string&)>;

HttpService locked_router(std::shared_ptr<const UnlockCheck> check);

}  // namespace vorn::api
