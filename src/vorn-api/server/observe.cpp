/*
 * Keeps one process-wide observer behind a mutex. A report copies the shared pointer under the
 * lock and calls the observer after releasing it, so a replaced observer stays alive until reports
 * already using it finish.
 */
#include "vorn-api/server/observe.hpp"

#include <memory>
#include <mutex>

namespace vorn::api {

namespace {

std::mutex observer_mutex;
std::shared_ptr<const HttpRequestObserver> current_observer;

}  // namespace

void set_http_request_observer(HttpRequestObserver observer) {
  // An empty function is stored as a null pointer, which reports test for.
  auto next = observer ? std::make_shared<const HttpRequestObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(observer_mutex);
  current_observer = std::move(next);
}

void observe_http_request(std::string_view method, std::uint16_t status, double seconds) noexcept {
  std::shared_ptr<const HttpRequestObserver> observer;
  {
    std::lock_guard lock(observer_mutex);
    observer = current_observer;
  }
  if (!observer) return;
  try {
    (*observer)(method, status, seconds);
  } catch (...) {
    // A failing metrics registry never fails a request.
  }
}

}  // namespace vorn::api
