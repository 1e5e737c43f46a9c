// A manager's certificate renewal: it signs its own next certificate with the cluster CA from the
// store, saves and swaps it live, records the issuing root, keeps the trust bundle in step with
// the cluster's root CA and re-issues at once when a root rotation marks the node.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/transport/forward.hpp"
#include "vorn-core/id.hpp"

namespace vorn::daemon {

inline constexpr std::chrono::seconds kRenewalWake{30};

// When a certificate should be renewed: a random point between 50 % and 80 % of its lifetime.
// `bits52` is the random draw (the top 52 bits of a 64-bit value); none draws one. Throws
// IdentityError (Peer).
Timestamp renewal_target(std::string_view cert_pem,
                         std::optional<std::uint64_t> bits52 = std::nullopt);

// The schedule a renewal loop keeps for the certificate it holds: the target drawn for it and
// the consecutive failed attempts (which set the retry backoff).
class RenewalSchedule {
 public:
  // How long until `cert_pem` is due. A new certificate draws its target here; one whose target
  // cannot be drawn counts as a failed attempt and waits its backoff (logged).
  std::chrono::nanoseconds delay_for(const std::string& cert_pem);
  // A failed renewal; answers the backoff to wait before the next try.
  std::chrono::nanoseconds failed();
  // A renewal that took: the next certificate draws its own target.
  void renewed();
  std::uint32_t attempt() const { return attempt_; }

 private:
  std::uint32_t attempt_ = 0;
  std::optional<std::string> scheduled_;
  Timestamp target_;
};

struct Renewed {
  ca::NodeIdentity identity;
  std::string issuer;
};

// One local issuance from the store's CA; saves the new identity. Throws IdentityError.
Renewed renew_once(const std::filesystem::path& state_dir, const cluster::ClusterStore& store,
                   const core::Id& node_id, Duration validity);

JoinHandle<void> spawn_renewal(boost::asio::any_io_executor executor,
                               std::filesystem::path state_dir, cluster::ClusterStore store,
                               cluster::LeaderClient leader, core::Id node_id,
                               std::shared_ptr<ca::LiveIdentity> live, Duration validity,
                               CancellationToken token);

}  // namespace vorn::daemon
