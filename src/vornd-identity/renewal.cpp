/*
 * Runs a manager's certificate renewal as one long-lived coroutine. Each pass snapshots the store,
 * applies the trust bundle to the live identity, then decides whether a rotation mark or the drawn
 * target makes a renewal due. With nothing due it waits for a store event or at most kRenewalWake,
 * and starts over from fresh state. A due renewal signs and saves under the files lock, swaps the
 * live identity and records the issuer, while a failed one sleeps the schedule's backoff before
 * the next pass.
 */
#include "vornd-identity/renewal.hpp"

#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/renewal.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-ca/token.hpp"
#include "vornd-identity/identity.hpp"
#include "vornd-identity/identity_store.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// RAND_bytes reports success with 1. Dropping the low 12 of 64 bits leaves 0 to 2^52 - 1, a range
// a double holds exactly.
std::uint64_t random_bits52() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
    throw Error("the random generator failed");
  }
  return value >> 12;
}

}  // namespace

Timestamp renewal_target(std::string_view cert_pem, std::optional<std::uint64_t> bits52) {
  auto validity = ca::certificate_validity(cert_pem);
  if (!validity) throw IdentityError::peer(validity.error());
  const auto [not_before, not_after] = *validity;
  auto lifetime = not_after.duration_since(not_before);
  // Without a positive lifetime there is no span to take a fraction of, so the start of validity
  // is the target.
  if (!lifetime || lifetime->is_zero()) return not_before;
  // Dividing by 2^52 puts u in [0, 1). For a 1000 s lifetime, a draw of 0 gives fraction 0.5 and a
  // target 500 s after not_before; a draw of 2^51 gives u = 0.5, fraction 0.65 and 650 s.
  const double u = static_cast<double>(bits52 ? *bits52 : random_bits52()) / 4503599627370496.0;
  const double fraction = u * (0.8 - 0.5) + 0.5;
  const double seconds = lifetime->as_seconds_f64() * fraction;
  const double whole = std::floor(seconds);
  const auto offset = Duration::from_parts(static_cast<std::uint64_t>(whole),
                                           static_cast<std::uint64_t>((seconds - whole) * 1e9));
  // An offset or sum that cannot be represented falls back to the expiry moment instead of
  // failing.
  if (!offset) return not_after;
  return not_before.checked_add(*offset).value_or(not_after);
}

std::chrono::nanoseconds RenewalSchedule::delay_for(const std::string& cert_pem) {
  // The PEM text is the key: while it stays the same, repeated calls count down to one target
  // instead of drawing a new one each pass.
  if (scheduled_ != cert_pem) {
    try {
      target_ = renewal_target(cert_pem);
      attempt_ = 0;
      // Set only after the draw succeeded; if renewal_target throws, the certificate stays
      // unscheduled and the next call tries again.
      scheduled_ = cert_pem;
    } catch (const Error& e) {
      // Counted before logging, so the attempt and retry fields describe this failure.
      const std::chrono::nanoseconds backoff = failed();
      VORN_WARN(kIdentityTarget)
          .field("error", e.message())
          .field("attempt", attempt_)
          .field("retry_in_secs", ca::retry_backoff(attempt_).seconds)
          .message("cannot schedule certificate renewal");
      return backoff;
    }
  }
  // A target with no time left yields zero, which renewal_loop takes as due now.
  const auto left = target_.duration_since(Timestamp::now());
  return left ? left->to_chrono_saturated() : std::chrono::nanoseconds{0};
}

std::chrono::nanoseconds RenewalSchedule::failed() {
  // Saturates, because wrapping to 0 would restart the backoff from its beginning.
  attempt_ = attempt_ == UINT32_MAX ? attempt_ : attempt_ + 1;
  return ca::retry_backoff(attempt_).to_chrono_saturated();
}

void RenewalSchedule::renewed() {
  attempt_ = 0;
  scheduled_.reset();
}

Renewed renew_once(const fs::path& state_dir, const cluster::ClusterStore& store,
                   const core::Id& node_id, Duration validity) {
  // The cluster and role are copied out so that the store view is released before signing and
  // writing files.
  std::optional<core::Cluster> cluster;
  core::NodeRole role = core::NodeRole::Manager;
  {
    const cluster::StoreView view = store.view();
    auto shared = view.cluster();
    if (!shared) throw IdentityError::no_cluster_ca();
    cluster = *shared;
    // A node without a record in the store keeps the Manager default.
    if (auto node = view.node(node_id)) role = node->spec.role;
  }
  std::optional<ClusterSigner> signer = signing_ca_of(*cluster);
  if (!signer || !cluster->root_ca_cert) throw IdentityError::no_cluster_ca();
  ca::NodeIdentity issued = self_issue(*signer, node_id, role, cluster->id.str(), validity,
                                       text_of(*cluster->root_ca_cert));
  // Takes no lock itself; renewal_loop holds the files lock around this call and the swap that
  // follows.
  identity::save(state_dir, issued);
  return Renewed{std::move(issued), signer->ca.cert_digest()};
}

namespace {

// What one pass needs from the store, copied so that no view stays open across a co_await.
struct PassView {
  std::optional<std::string> bundle;
  std::optional<std::string> digest;
  bool marked = false;
};

PassView read_pass(const cluster::ClusterStore& store, const core::Id& node_id) {
  PassView out;
  const cluster::StoreView view = store.view();
  if (auto cluster = view.cluster()) {
    if (cluster->root_ca_cert) out.bundle = text_of(*cluster->root_ca_cert);
    if (cluster->root_rotation) {
      // During a rotation the expected issuer is the new root, although the bundle above still
      // comes from root_ca_cert.
      out.digest = ca::bundle_digest(text_of(cluster->root_rotation->new_root_cert));
    } else {
      out.digest = ca::bundle_digest(out.bundle.value_or(""));
    }
  }
  if (auto node = view.node(node_id)) {
    out.marked = node->certificate_status == core::CertificateStatus::Rotate;
  }
  return out;
}

// Waits `delay` or the next store event, whichever first (the timer when both are there).
// Answers false on cancellation.
asio::awaitable<bool> wait_event_or(cluster::StoreWatcher& watcher,
                                    const cluster::ClusterStore& store,
                                    std::chrono::nanoseconds delay, const CancellationToken& token,
                                    bool& timer_fired) {
  Deadline deadline(Clock::system());
  deadline.arm_at(Clock::system()->now() + std::chrono::duration_cast<Clock::duration>(delay));
  timer_fired = false;
  auto woke = co_await select(on_cancelled(token), on_deadline(deadline), on_recv(watcher));
  // The index follows the argument order of select: 0 cancellation, 1 timer, 2 store event.
  switch (woke.index()) {
    case 0:
      co_return false;
    case 1:
      timer_fired = true;
      co_return true;
    default:
      // An empty receive means this watcher can no longer be relied on, so subscribe again. The
      // caller rereads the whole store on its next pass and needs no event contents.
      if (!std::get<2>(woke)) watcher = store.watch();
      co_return true;
  }
}

asio::awaitable<bool> sleep_for(std::chrono::nanoseconds delay, const CancellationToken& token) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  try {
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await with_cancellation(token, std::move(wait));
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> renewal_loop(fs::path state_dir, cluster::ClusterStore store,
                                   cluster::LeaderClient leader, core::Id node_id,
                                   std::shared_ptr<ca::LiveIdentity> live, Duration validity,
                                   CancellationToken token) {
  // Subscribed before the first read, so that a change landing between a read and the wait can
  // still wake the loop.
  cluster::StoreWatcher watcher = store.watch();
  RenewalSchedule schedule;
  std::optional<std::string> last_issuer;
  const std::string node_text = node_id.str();
  while (!token.is_cancelled()) {
    const PassView pass = read_pass(store, node_id);
    if (pass.bundle) {
      // A bundle that cannot be applied is only logged; the pass still goes on to the renewal
      // decision.
      try {
        const TrustSync sync = sync_trust_bundle(state_dir, *live, *pass.bundle);
        if (sync.changed) {
          VORN_INFO(kIdentityTarget)
              .field("node_id", node_text)
              .field("bundle_len", static_cast<std::uint64_t>(sync.bundle_len))
              .message("cluster trust bundle changed; persisted and swapped live");
        }
      } catch (const Error& e) {
        VORN_WARN(kIdentityTarget)
            .field("node_id", node_text)
            .field("error", e.message())
            .message("cannot apply the cluster's new trust bundle; keeping the previous anchors");
      }
    }
    std::chrono::nanoseconds delay{0};
    bool due = false;
    // The mark can still be in the store after this node has renewed, so last_issuer prevents a
    // second re-issue under the same root. It starts empty, so a marked node renews once after a
    // restart.
    if (pass.marked && pass.digest && last_issuer != pass.digest) {
      VORN_INFO(kIdentityTarget)
          .field("node_id", node_text)
          .field("issuer", *pass.digest)
          .message("certificate marked for re-issue (root CA rotation); renewing now");
      due = true;
    } else {
      delay = schedule.delay_for(live->identity().cert_pem);
      due = delay <= std::chrono::seconds(kRenewalWake);
    }
    // With 10 minutes left, due is false and the loop wakes after at most 30 s to look again. With
    // 20 s left, due is true and it renews once that timer fires; a store event before then
    // restarts the pass. A zero delay skips the wait.
    if (!due || delay.count() > 0) {
      bool fired = false;
      const auto capped = std::min<std::chrono::nanoseconds>(delay, kRenewalWake);
      if (!co_await wait_event_or(watcher, store, capped, token, fired)) co_return;
      if (!fired || !due) continue;
    }
    // Renew.
    // The save and the swap under one hold of the files lock: nothing saves between them.
    std::unique_lock files(identity::files_lock());
    // co_await is not allowed inside a catch handler, so the handler only releases the lock and
    // stores the delay; the sleep follows outside.
    std::optional<Renewed> renewed_now;
    std::chrono::nanoseconds retry_in{0};
    try {
      renewed_now.emplace(renew_once(state_dir, store, node_id, validity));
    } catch (const Error& e) {
      files.unlock();
      retry_in = schedule.failed();
      VORN_WARN(kIdentityTarget)
          .field("node_id", node_text)
          .field("error", e.message())
          .field("attempt", schedule.attempt())
          .message("certificate renewal failed; will retry");
    }
    if (!renewed_now) {
      // This sleep ignores store events, so a busy store cannot cut the backoff short.
      if (!co_await sleep_for(retry_in, token)) co_return;
      continue;
    }
    {
      Renewed renewed = std::move(*renewed_now);
      schedule.renewed();
      try {
        const ca::SwapSummary summary = live->swap(renewed.identity);
        files.unlock();
        VORN_INFO(kIdentityTarget)
            .field("node_id", node_text)
            .field("role", std::string(ca::role_word(summary.role)))
            .field("not_after", summary.not_after_text)
            .field("issuer", renewed.issuer)
            .field("server_config_swapped", true)
            .field("client_config_swapped", true)
            .message("node certificate renewed and live TLS configuration swapped");
      } catch (const std::exception& e) {
        // The exception may come from the swap, with the lock held, or from the logging after it;
        // unlocking a lock that is not owned would itself throw.
        if (files.owns_lock()) files.unlock();
        VORN_ERROR(kIdentityTarget)
            .field("node_id", node_text)
            .field("error", std::string(e.what()))
            .field("server_config_swapped", false)
            .field("client_config_swapped", false)
            .message(
                "node certificate renewed on disk but the live TLS swap failed; the previous "
                "certificate keeps serving until it expires or the daemon restarts");
      }
      // Set even when the swap failed, since the certificate from this issuer is already on disk.
      // The files lock is released by now, so it is not held while record_issuer is awaited.
      last_issuer = renewed.issuer;
      co_await record_issuer(store, leader, node_id, renewed.issuer);
    }
  }
}

}  // namespace

JoinHandle<void> spawn_renewal(asio::any_io_executor executor, fs::path state_dir,
                               cluster::ClusterStore store, cluster::LeaderClient leader,
                               core::Id node_id, std::shared_ptr<ca::LiveIdentity> live,
                               Duration validity, CancellationToken token) {
  // The coroutine takes its parameters by value, so its frame owns everything moved in here after
  // this function returns.
  return spawn<void>(executor,
                     renewal_loop(std::move(state_dir), std::move(store), std::move(leader),
                                  std::move(node_id), std::move(live), validity, std::move(token)));
}

}  // namespace vorn::daemon
