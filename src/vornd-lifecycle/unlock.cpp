/*
 * Holds back the boot of a manager whose raft store is locked: it serves a restricted router on
 * the Unix socket until a presented key opens dek.sealed, then returns the opened DEK to the
 * caller. The check callback and the waiting coroutine share one slot, which the callback fills
 * and the coroutine empties after the server has ended. The shutdown token or a notification sent
 * after the first accepted key stops the server. A store that is not locked returns at once,
 * before the socket is touched.
 */
#include "vornd-lifecycle/unlock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

#include "vorn-api/routes/locked.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-base/async/notify.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-ca/key_seal.hpp"
#include "vorn-core/state_layout.hpp"
#include "vornd-identity/log_target.hpp"
#include "vornd-lifecycle/autolock.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Both keys are written under one lock and only after the DEK was opened, so a set `dek` implies a
// set `kek`; the end of unlock_if_locked dereferences `kek` on that ground.
struct UnlockSlot {
  std::mutex mutex;
  std::optional<cluster::Dek> dek;
  std::optional<cluster::Dek> kek;  // the unlock key's, which also opens the sealed node key
};

// Runs detached and so holds its own reference to the notifier: a shutdown may end
// unlock_if_locked within the 250 ms.
asio::awaitable<void> wake_after_answer(std::shared_ptr<Notify> unlocked) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  co_await timer.async_wait(asio::use_awaitable);
  unlocked->notify_one();
}

// Does not pass on which side finished first, so the caller tells an unlock from a shutdown by the
// slot's content.
asio::awaitable<void> locked_until(CancellationToken shutdown, std::shared_ptr<Notify> unlocked) {
  co_await (shutdown.cancelled() || unlocked->notified());
}

}  // namespace

asio::awaitable<UnlockOutcome> unlock_if_locked(const ClusterOptions& config,
                                                api::ApiState locked_state,
                                                CancellationToken shutdown) {
  const core::StateLayout layout(config.state_dir);
  const auto raft_dir = layout.raft();
  if (!cluster::is_locked(raft_dir)) co_return UnlockOutcome{};
  VORN_WARN(kTarget)
      .field("socket", logging::Display{config.socket_path.string()})
      .message(
          "this manager's raft store is locked (autolock); serving only POST /swarm/unlock until "
          "the unlock key is presented (`vorn swarm unlock`)");

  auto slot = std::make_shared<UnlockSlot>();
  auto unlocked = std::make_shared<Notify>();
  const auto sealed = raft_dir / "dek.sealed";
  const auto executor = co_await asio::this_coro::executor;
  auto check = std::make_shared<const api::UnlockCheck>([slot, unlocked, sealed,
                                                         executor](const std::string& key) {
    std::optional<cluster::Dek> kek;
    if (auto derived = cluster::kek_from_unlock_key(key)) kek.emplace(*derived);
    std::optional<cluster::Dek> opened;
    // Text that yields no key and a key that does not fit both leave `opened` empty, with the same
    // warning and answer.
    if (kek) {
      if (auto dek = cluster::Dek::open_sealed(*kek, sealed)) opened.emplace(*dek);
    }
    if (!opened) {
      VORN_WARN(kTarget).message("an unlock attempt presented a key that does not open the store");
      return false;
    }
    // With two right keys inside the 250 ms, the first finds the slot empty and starts the timer;
    // the second finds it filled, stores again and returns true without another timer.
    bool already = false;
    {
      std::lock_guard lock(slot->mutex);
      already = slot->dek.has_value();
      slot->dek.emplace(*opened);
      slot->kek = kek;
    }
    // The answer goes out while the server still runs; it stops 250 ms later.
    if (!already) asio::co_spawn(executor, wake_after_answer(unlocked), asio::detached);
    return true;
  });

  try {
    co_await api::serve_unix(config.socket_path, api::locked_router(check, std::move(locked_state)),
                             locked_until(shutdown, unlocked));
  } catch (const api::ApiError&) {
    throw Error(
        fmt::format("locked-mode API server failed on unix socket {}", config.socket_path.string()))
        .with_cause(std::current_exception());
  }
  std::optional<cluster::Dek> dek;
  std::optional<cluster::Dek> kek;
  {
    std::lock_guard lock(slot->mutex);
    // Swapping empties the slot, which `check` still keeps alive here.
    dek.swap(slot->dek);
    kek.swap(slot->kek);
  }
  // A shutdown that arrives after a key was accepted still counts as unlocked, because the slot
  // decides.
  if (!dek) co_return UnlockOutcome{UnlockOutcome::Kind::stopped, std::nullopt};
  // Before anything loads the identity: the node key is sealed under the same key as the DEK.
  ca::set_key_seal(layout.certs(), autolock::node_key_seal({*kek}));
  VORN_INFO(kTarget).message("unlock key accepted; continuing the boot");
  co_return UnlockOutcome{UnlockOutcome::Kind::unlocked, std::move(dek)};
}

}  // namespace vorn::daemon
