// The overlay keyring: on the leader, every encrypted overlay network gets its first key and then
// rotates its keys in three phases spaced in time: append a new key beside the primary one,
// promote it to primary once the nodes had time to learn it, prune the oldest once the ring holds
// three. Every decision comes from the stored network and the wall clock, so a new leader goes on
// where the old one stopped. Key bytes never reach a log line or an error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/network.hpp"
#include "vorn-orchestrator/frame.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kKeyringTarget = "vorn_orchestrator::keyring";
extern const LoopTexts kKeyringTexts;

namespace keyring {

// Fills the span with cryptographically secure random bytes.
using ByteSource = std::function<void(std::span<std::uint8_t>)>;
// The process's secure generator (libsodium's randombytes_buf).
ByteSource system_bytes();

// A new key: 16 random bytes and a tag that is not 0 and not the tag of any key in `keys`.
core::NetworkKey random_key(const std::vector<core::NetworkKey>& keys, bool primary,
                            const ByteSource& bytes);

// The actions for one network at `now`: nothing, or one update of its keys and keys_updated_at.
std::vector<core::StoreAction> reconcile_actions(
    const cluster::StoreView& view, const core::Id& network_id, Clock::duration rotate_after,
    Clock::duration settle, Timestamp now, const ByteSource& bytes, const logging::Span& span = {});

}  // namespace keyring

class Keyring final : public LoopBody {
 public:
  Keyring(cluster::ClusterStore store, std::shared_ptr<Clock> clock, Clock::duration period,
          Clock::duration rotate_after, Clock::duration settle,
          keyring::ByteSource bytes = keyring::system_bytes());

  // The loop; returns when `token` is cancelled or the feed closes.
  static boost::asio::awaitable<void> run(Keyring self, CancellationToken token);

  // Reconciles every network once, each in a transaction of its own.
  boost::asio::awaitable<void> full_pass() override;
  boost::asio::awaitable<void> on_event(const core::StoreEvent& event) override;
  void on_lag() override { pending_ = false; }

  const logging::Span& span() const noexcept { return span_; }

 private:
  cluster::ClusterStore store_;
  std::shared_ptr<Clock> clock_;
  Clock::duration period_;
  Clock::duration rotate_after_;
  Clock::duration settle_;
  keyring::ByteSource bytes_;
  logging::Span span_;
  // A network changed in the transaction being applied.
  bool pending_ = false;
};

}  // namespace vorn::orchestrator
