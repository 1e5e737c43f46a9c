/*
 * Moves each encrypted network's key ring through generate, append, promote and prune, at most one
 * step per decision. A pass collects the network ids, then for each one proposes the update that
 * reconcile_actions derives from the stored ring, the time of its last transition and the clock.
 * The only progress kept in memory is a flag that marks a changed network until its transaction is
 * reported as applied. New keys go to the back of the ring, and the choice of phase relies on that
 * order.
 */
#include "vorn-orchestrator/keyring.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vorn-base/overloaded.hpp"
#include "vorn-orchestrator/propose.hpp"

namespace vorn::orchestrator {

namespace asio = boost::asio;

const LoopTexts kKeyringTexts{
    .target = kKeyringTarget,
    .span = "orchestrator.keyring",
    .stopped = "keyring loop stopped",
    .lagged = "watch feed lagged; re-syncing from a full pass",
    .label = "keyring reconcile",
    .deferred = "keyring reconciliation deferred",
};

namespace keyring {

namespace {

enum class KeyPhase { Generate, Append, Prune, Promote };

// Promote leaves the switch so that the function returns a value on every path; a new phase needs
// its own case, or it would be logged as "promote".
std::string_view phase_name(KeyPhase phase) {
  switch (phase) {
    case KeyPhase::Generate:
      return "generate";
    case KeyPhase::Append:
      return "append";
    case KeyPhase::Prune:
      return "prune";
    case KeyPhase::Promote:
      break;
  }
  return "promote";
}

// Time since the last transition: unbounded when none is recorded, nothing when the record lies
// ahead of the clock (it moved back).
Clock::duration key_age(const std::optional<Timestamp>& updated_at, Timestamp now) {
  if (!updated_at) return Clock::duration::max();
  const auto then = updated_at->to_system_clock();
  const auto at = now.to_system_clock();
  // A time that cannot be converted counts as an unbounded age, so the waiting phase is due at
  // once instead of being held up.
  if (!then || !at) return Clock::duration::max();
  // With a record at 1000 s, a clock at 999 s gives age zero and one at 1060 s gives 60 s.
  if (*then >= *at) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(*at - *then);
}

// Picks the one phase the ring is waiting for. An unpromoted last key is tested before the size,
// so a ring marked {false, true, false} is promoted first and pruned only a settle time later.
std::optional<KeyPhase> due_phase(const std::vector<core::NetworkKey>& keys, Clock::duration age,
                                  Clock::duration rotate_after, Clock::duration settle) {
  if (keys.empty()) return KeyPhase::Generate;
  if (!keys.back().primary) {
    if (age >= settle) return KeyPhase::Promote;
    return std::nullopt;
  }
  // The last key is primary from here on. With waits of 43'200 s and 60 s, a ring of one or two
  // keys grows at age 43'200 s, while a ring of three is pruned at age 60 s.
  if (keys.size() < 3) {
    if (age >= rotate_after) return KeyPhase::Append;
    return std::nullopt;
  }
  if (age >= settle) return KeyPhase::Prune;
  return std::nullopt;
}

}  // namespace

ByteSource system_bytes() {
  return [](std::span<std::uint8_t> out) {
    // Idempotent and thread-safe; it only fails when the system has no entropy source, and
    // randombytes_buf would then abort the process rather than hand out weak bytes.
    [[maybe_unused]] const int ready = sodium_init();
    randombytes_buf(out.data(), out.size());
  };
}

core::NetworkKey random_key(const std::vector<core::NetworkKey>& keys, bool primary,
                            const ByteSource& bytes) {
  core::NetworkKey key;
  key.primary = primary;
  bytes(key.key);
  // Only the tag is drawn again, the key bytes stay. Drawing 0, 9 and 11 against a ring that holds
  // 9 gives 11. The loop ends only once the source yields a free tag.
  for (;;) {
    std::array<std::uint8_t, 4> raw{};
    bytes(raw);
    std::uint32_t tag = 0;
    std::memcpy(&tag, raw.data(), raw.size());
    const bool taken = std::any_of(keys.begin(), keys.end(),
                                   [&](const core::NetworkKey& k) { return k.tag == tag; });
    if (tag != 0 && !taken) {
      key.tag = tag;
      return key;
    }
  }
}

std::vector<core::StoreAction> reconcile_actions(
    const cluster::StoreView& view, const core::Id& network_id, Clock::duration rotate_after,
    Clock::duration settle, Timestamp now, const ByteSource& bytes, const logging::Span& span) {
  const cluster::Shared<core::Network> stored = view.network(network_id);
  // Turning encryption off leaves the keys as they are.
  if (!stored || !stored->spec.encrypted) return {};
  const auto phase =
      due_phase(stored->keys, key_age(stored->keys_updated_at, now), rotate_after, settle);
  if (!phase) return {};
  // The update carries the whole network, so the fields other than the keys go back as this view
  // held them.
  core::Network network = *stored;
  switch (*phase) {
    case KeyPhase::Generate:
      // The first key is primary at once; unmarked, it would have to wait a settle time for
      // Promote.
      network.keys.push_back(random_key(network.keys, true, bytes));
      break;
    case KeyPhase::Append:
      network.keys.push_back(random_key(network.keys, false, bytes));
      break;
    case KeyPhase::Prune:
      // due_phase asks for this only at three or more keys, which keeps end() - 2 inside the ring.
      // The former and the current primary stay.
      network.keys.erase(network.keys.begin(), network.keys.end() - 2);
      break;
    case KeyPhase::Promote:
      // Clearing every mark first leaves exactly one primary key.
      for (auto& key : network.keys) key.primary = false;
      network.keys.back().primary = true;
      break;
  }
  // Restarts the wait. With the old stamp, a key appended at age 43'200 s would already be past
  // the 60 s settle time and could be promoted on the next pass.
  network.keys_updated_at = now;
  VORN_INFO(kKeyringTarget)
      .in(span)
      .field("network_id", network.id.str())
      .field("network", network.spec.annotations.name)
      .field("phase", phase_name(*phase))
      .field("keys", std::uint64_t{network.keys.size()})
      .message("keyring transition");
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(network)}));
  return actions;
}

}  // namespace keyring

Keyring::Keyring(cluster::ClusterStore store, std::shared_ptr<Clock> clock, Clock::duration period,
                 Clock::duration rotate_after, Clock::duration settle, keyring::ByteSource bytes)
    : store_(std::move(store)),
      clock_(std::move(clock)),
      period_(period),
      rotate_after_(rotate_after),
      settle_(settle),
      bytes_(std::move(bytes)),
      span_(std::string(kKeyringTexts.span)) {}

// Taking the object by value keeps it in this coroutine's frame for as long as run_frame works
// with it.
asio::awaitable<void> Keyring::run(Keyring self, CancellationToken token) {
  co_await run_frame(self.store_.watch(), std::move(token), self.clock_, self.period_,
                     kKeyringTexts, self.span_, self);
}

asio::awaitable<void> Keyring::full_pass() {
  // Only ids are carried across the co_await below. Each network is looked up again in its
  // decision, and one removed meanwhile gives no actions.
  std::vector<core::Id> ids;
  {
    const cluster::StoreView view = store_.view();
    for (const auto& network : view.networks()) ids.push_back(network->id);
  }
  VORN_DEBUG(kKeyringTarget)
      .in(span_)
      .field("networks", std::uint64_t{ids.size()})
      .message("keyring full pass");
  for (const core::Id& id : ids) {
    // The wall clock is read when the decision runs, not when the pass begins. The reference
    // captures stay valid because the proposal is awaited within the same iteration.
    Decide decide = [&](const cluster::StoreView& view) {
      return keyring::reconcile_actions(view, id, rotate_after_, settle_,
                                        Timestamp::from_system_clock(clock_->wall_now()), bytes_,
                                        span_);
    };
    auto outcome = co_await propose_with_retry(store_, std::string(kKeyringTexts.label),
                                               std::move(decide), span_);
    // A failure is logged and the pass goes on with the next network. If the stored ring is
    // unchanged, a later pass finds the phase still due.
    if (!outcome) {
      VORN_WARN(kKeyringTarget)
          .in(span_)
          .field("network_id", id.str())
          .field("error", outcome.error().message())
          .message("{}", kKeyringTexts.deferred);
    }
  }
}

// Changes only set a mark and the pass waits for Applied, so a transaction touching several
// networks causes one pass.
asio::awaitable<void> Keyring::on_event(const core::StoreEvent& event) {
  bool applied = false;
  std::visit(Overloaded{
                 [&](const core::StoreEvent::Created& e) {
                   if (e.object.kind() == core::ObjectKind::Network) pending_ = true;
                 },
                 [&](const core::StoreEvent::Updated& e) {
                   if (e.object.kind() == core::ObjectKind::Network) pending_ = true;
                 },
                 [&](const core::StoreEvent::Removed& e) {
                   if (e.kind == core::ObjectKind::Network) pending_ = true;
                 },
                 [&](const core::StoreEvent::Applied&) { applied = true; },
             },
             event.value);
  if (!applied || !pending_) co_return;
  // Cleared before the pass can suspend, so a mark set in the meantime would not be wiped.
  pending_ = false;
  co_await full_pass();
}

}  // namespace vorn::orchestrator
