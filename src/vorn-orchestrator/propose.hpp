// The one write path of every orchestration loop: decide on a fresh store view, release the view,
// propose, and on a rejection that means the view was stale, re-read and re-decide (at most five
// proposals per call). Also the one cut every loop applies to its decision so that a transaction
// stays within the store's limits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/store/proposal.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kProposeTarget = "vorn_orchestrator::propose";
// Proposals one call makes at most before it gives up.
inline constexpr std::uint32_t kMaxProposals = 5;

class ProposeRetryError : public Error {
 public:
  enum class Kind { GaveUp, Malformed, Store };

  static ProposeRetryError gave_up(std::string what, std::uint32_t attempts,
                                   cluster::ProposalRejection last);
  static ProposeRetryError malformed(std::string what, cluster::ProposalRejection rejection);
  static ProposeRetryError store(std::string what, cluster::ProposeError error);

  Kind kind() const noexcept { return kind_; }
  // The label of the call.
  const std::string& label() const noexcept { return what_; }
  // GaveUp: the proposals made.
  std::uint32_t attempts() const noexcept { return attempts_; }
  // GaveUp: the last rejection; Malformed: the rejection.
  const cluster::ProposalRejection* rejection() const noexcept {
    return rejection_ ? &*rejection_ : nullptr;
  }
  // Store: the store's error.
  const cluster::ProposeError* store_error() const noexcept {
    return store_error_ ? &*store_error_ : nullptr;
  }

 private:
  ProposeRetryError(Kind kind, std::string what, std::string message,
                    std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind), what_(std::move(what)) {}
  Kind kind_;
  std::string what_;
  std::uint32_t attempts_ = 0;
  std::optional<cluster::ProposalRejection> rejection_;
  std::optional<cluster::ProposeError> store_error_;
};

// A decision: the actions to propose, taken on one view (which it must not keep).
using Decide = std::function<std::vector<core::StoreAction>(const cluster::StoreView&)>;

// True when a transaction was committed, false when `decide` returned nothing (nothing proposed,
// nothing logged). Its events belong to `span` (the calling loop's).
boost::asio::awaitable<tl::expected<bool, ProposeRetryError>> propose_with_retry(
    cluster::ClusterStore store, std::string what, Decide decide, logging::Span span = {});

// A decision in two steps: `read` takes what the decision needs from a fresh view (shared
// objects, not copies) and returns the step that decides, which runs once the view is dropped. A
// long decision then does not hold the store's read lock, behind which the state machine waits
// to apply, and every other reader with it (the lock prefers writers).
using Decision = std::function<std::vector<core::StoreAction>()>;
using ReadForDecision = std::function<Decision(const cluster::StoreView&)>;

// As propose_with_retry, each attempt reading a fresh view and deciding after dropping it; the
// committed transaction's version (every object it wrote is at it), or none when nothing was
// proposed.
boost::asio::awaitable<tl::expected<std::optional<std::uint64_t>, ProposeRetryError>>
propose_with_retry_outside_view(cluster::ClusterStore store, std::string what, ReadForDecision read,
                                logging::Span span = {});

using cluster::cut_to_transaction_limits;

}  // namespace vorn::orchestrator
