// CancellationToken: how a long-running component is told to stop.
//
// A token is a cheap handle to shared state; copies observe the same cancellation. Child tokens
// are cancelled with their parent, never the other way round. A coroutine waits for cancellation
// with `co_await token.cancelled()`, or ends any other awaited operation when the token is
// cancelled with `co_await with_cancellation(token, op)`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

namespace vorn {

namespace detail {
struct CancelState;
}

// Keeps a callback registered with a token; destroying it unregisters the callback. The callback
// may still be running on another thread while the registration is destroyed, so it must capture
// only what stays valid (a weak or shared reference).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now (no-op when empty).
  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A token cancelled together with this one (and by its own cancel()).
  CancellationToken child() const;

  // Cancels this token and all its children. Idempotent; callable from any thread.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes when the token is cancelled (at once when it already is). Ends with
  // operation_aborted itself when the awaiting coroutine is cancelled through Asio.
  boost::asio::awaitable<void> cancelled() const;

  // Runs `callback` once when the token is cancelled: inline now when it already is (and the
  // returned registration is empty), otherwise on the thread that cancels.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  bool operator==(const CancellationToken& other) const noexcept { return state_ == other.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

// Awaits `op`, but ends it when `token` is cancelled first: the operation is cancelled through
// Asio's cancellation slot (a timer or socket wait returns at once) and this throws
// boost::system::system_error(operation_aborted). When `op` finishes first its result is returned.
template <typename T>
boost::asio::awaitable<T> with_cancellation(CancellationToken token, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  auto result = co_await (std::move(op) || token.cancelled());
  if (result.index() != 0) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if constexpr (!std::is_void_v<T>) {
    co_return std::move(std::get<0>(result));
  }
}

}  // namespace vorn
