/*
 * Runs the decide, propose and retry cycle against the cluster store. Both public calls wrap their
 * callback in a NextDecision, which opens a view, decides and lets the view go, and
 * propose_decisions then awaits the store. A stale-view rejection leads to a new decision until
 * the limit is reached; any other failure ends the call as a ProposeRetryError. The two calls
 * differ in whether the deciding step runs while the view is open.
 */
#include "vorn-orchestrator/propose.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace vorn::orchestrator {

namespace asio = boost::asio;

ProposeRetryError ProposeRetryError::gave_up(std::string what, std::uint32_t attempts,
                                             cluster::ProposalRejection last) {
  // The text is built first because `what` and `last` are moved into the error right after.
  std::string message = fmt::format(
      "{}: gave up after {} rejected proposals (last: {}); the periodic reconciliation pass will "
      "retry",
      what, attempts, last.to_string());
  ProposeRetryError e(Kind::GaveUp, std::move(what), std::move(message));
  e.attempts_ = attempts;
  e.rejection_ = std::move(last);
  return e;
}

ProposeRetryError ProposeRetryError::malformed(std::string what,
                                               cluster::ProposalRejection rejection) {
  std::string message =
      fmt::format("{}: transaction rejected as malformed: {}", what, rejection.to_string());
  ProposeRetryError e(Kind::Malformed, std::move(what), std::move(message));
  e.rejection_ = std::move(rejection);
  return e;
}

ProposeRetryError ProposeRetryError::store(std::string what, cluster::ProposeError error) {
  std::string message = fmt::format("{}: {}", what, error.message());
  // The cause gets its own copy of the error, made before the original is moved into store_error_.
  ProposeRetryError e(Kind::Store, std::move(what), std::move(message),
                      std::make_exception_ptr(error));
  e.store_error_ = std::move(error);
  return e;
}

namespace {

// A rejection that says the decision's view was stale, so a fresh decision may succeed.
bool is_stale_view(const cluster::ProposalRejection& rejection) {
  return std::holds_alternative<cluster::ProposalRejection::SequenceConflict>(rejection.value) ||
         std::holds_alternative<cluster::ProposalRejection::NotFound>(rejection.value) ||
         std::holds_alternative<cluster::ProposalRejection::AlreadyExists>(rejection.value);
}

std::vector<core::StoreAction> decide_on_fresh_view(const cluster::ClusterStore& store,
                                                    const Decide& decide) {
  // The view ends with this function, before the caller awaits the proposal. Held any longer, it
  // would keep the state machine from applying the very transaction being awaited.
  const cluster::StoreView view = store.view();
  return decide(view);
}

std::vector<core::StoreAction> decide_after_fresh_view(const cluster::ClusterStore& store,
                                                       const ReadForDecision& read) {
  Decision decision;
  {
    // The inner block drops the view before decision() runs, so the returned step must own or
    // share what it uses and keep no reference to the view.
    const cluster::StoreView view = store.view();
    decision = read(view);
  }
  // Calling an empty std::function throws, so a reader may return an empty Decision to say there
  // is nothing to do.
  return decision ? decision() : std::vector<core::StoreAction>{};
}

// One decision per attempt, each on a fresh view.
using NextDecision = std::function<std::vector<core::StoreAction>()>;

// The version of the committed transaction, or none when a decision had nothing to propose.
asio::awaitable<tl::expected<std::optional<std::uint64_t>, ProposeRetryError>> propose_decisions(
    cluster::ClusterStore store, std::string what, NextDecision next, logging::Span span) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::vector<core::StoreAction> actions = next();
    // This can also happen on a retry, when the fresh view shows that nothing is left to change.
    // The call then succeeds without a version.
    if (actions.empty()) co_return std::nullopt;
    // Counted now, since the move into propose() gives the actions away.
    const std::size_t count = actions.size();
    auto outcome = co_await store.propose(std::move(actions));
    if (outcome) {
      VORN_DEBUG(kProposeTarget)
          .in(span)
          .field("what", what)
          .field("actions", static_cast<std::uint64_t>(count))
          .field("attempt", attempt)
          .field("version", *outcome)
          .message("committed store transaction");
      co_return *outcome;
    }
    cluster::ProposeError& error = outcome.error();
    const cluster::ProposalRejection* rejection = error.rejection();
    // An error without a rejection, such as not being the leader, is no verdict on the decision,
    // so it is returned without another attempt.
    if (!rejection) co_return tl::unexpected(ProposeRetryError::store(what, std::move(error)));
    if (!is_stale_view(*rejection)) {
      co_return tl::unexpected(ProposeRetryError::malformed(what, *rejection));
    }
    // Checked after the proposal, so the fifth stale rejection ends the call and no sixth decision
    // is taken. The rejection lives inside `outcome` and is therefore copied into the error.
    if (attempt >= kMaxProposals) {
      co_return tl::unexpected(ProposeRetryError::gave_up(what, attempt, *rejection));
    }
    VORN_DEBUG(kProposeTarget)
        .in(span)
        .field("what", what)
        .field("attempt", attempt)
        .field("rejection", rejection->to_string())
        .message("store rejected the transaction; re-reading and re-deciding");
  }
}

}  // namespace

asio::awaitable<tl::expected<bool, ProposeRetryError>> propose_with_retry(
    cluster::ClusterStore store, std::string what, Decide decide, logging::Span span) {
  NextDecision next = [store, decide = std::move(decide)] {
    return decide_on_fresh_view(store, decide);
  };
  auto committed =
      co_await propose_decisions(store, std::move(what), std::move(next), std::move(span));
  if (!committed) co_return tl::unexpected(std::move(committed.error()));
  // Asks whether a version is present, not what it is, so a version of zero would still count as a
  // commit.
  co_return committed->has_value();
}

asio::awaitable<tl::expected<std::optional<std::uint64_t>, ProposeRetryError>>
propose_with_retry_outside_view(cluster::ClusterStore store, std::string what, ReadForDecision read,
                                logging::Span span) {
  NextDecision next = [store, read = std::move(read)] {
    return decide_after_fresh_view(store, read);
  };
  co_return co_await propose_decisions(store, std::move(what), std::move(next), std::move(span));
}

}  // namespace vorn::orchestrator
