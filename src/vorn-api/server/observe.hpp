// The HTTP request metrics hook. The middleware reports every request here; the daemon's
// metrics registry installs itself as the observer once it exists, and until then a report does
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace vorn::api {

// Takes the method as sent, the status and the elapsed time in seconds. Must be thread-safe and
// must not throw.
using HttpRequestObserver =
    std::function<void(std::string_view method, std::uint16_t status, double seconds)>;

// Installs the process-wide observer (an empty function removes it).
void set_http_request_observer(HttpRequestObserver observer);

// Reports one request to the observer, when one is installed. Never fails.
void observe_http_request(std::string_view method, std::uint16_t status, double seconds) noexcept;

}  // namespace vorn::api
