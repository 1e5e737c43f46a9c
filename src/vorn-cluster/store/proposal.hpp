// Store transactions and their outcomes: the proposal a writer submits (one ordered list of store
// actions, applied all together or not at all), the response the store gives for every committed
// log entry, and the reason a transaction was refused whole.
//
// One CBOR form serves the log entries, the size measurement and the forwarded-write reply:
// definite lengths, text keys in declared order, shortest unsigned integers. Enumerations are
// externally tagged maps of one entry.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::cluster {

using core::Proposal;

// A transaction may hold at most this many actions (exactly this many pass).
inline constexpr std::uint64_t kMaxProposalActions = 200;
// A transaction's CBOR encoding may be at most this many bytes (1.5 MiB; exactly this passes).
inline constexpr std::uint64_t kMaxProposalBytes = 1'572'864;

// The variants of ProposalRejection.
namespace rejection {
// An update carried a version other than the one the store holds. `expected` is the store's
// version, `found` the one the writer read.
struct SequenceConflict {
  core::ObjectKind kind = core::ObjectKind::Cluster;
  core::Id id;
  std::uint64_t expected = 0;
  std::uint64_t found = 0;
  bool operator==(const SequenceConflict&) const = default;
};
struct NotFound {
  core::ObjectKind kind = core::ObjectKind::Cluster;
  core::Id id;
  bool operator==(const NotFound&) const = default;
};
struct AlreadyExists {
  core::ObjectKind kind = core::ObjectKind::Cluster;
  core::Id id;
  bool operator==(const AlreadyExists&) const = default;
};
struct TooManyActions {
  std::uint64_t count = 0;
  bool operator==(const TooManyActions&) const = default;
};
struct TooLarge {
  std::uint64_t bytes = 0;
  bool operator==(const TooLarge&) const = default;
};
// A claim of the transaction is held by another object, `holder` of kind `kind`.
struct ClaimHeld {
  core::StoreClaim claim;
  core::ObjectKind kind = core::ObjectKind::Cluster;
  core::Id holder;
  bool operator==(const ClaimHeld&) const = default;
};

}  // namespace rejection

// Why a transaction was refused whole.
struct ProposalRejection {
  using SequenceConflict = rejection::SequenceConflict;
  using NotFound = rejection::NotFound;
  using AlreadyExists = rejection::AlreadyExists;
  using TooManyActions = rejection::TooManyActions;
  using TooLarge = rejection::TooLarge;
  using ClaimHeld = rejection::ClaimHeld;

  std::variant<SequenceConflict, NotFound, AlreadyExists, TooManyActions, TooLarge, ClaimHeld>
      value;

  // The display text ("service <id> not found", ...).
  std::string to_string() const;
  bool operator==(const ProposalRejection&) const = default;
};

namespace rejection {
constexpr auto fields(rec::tag<ProposalRejection::SequenceConflict>) {
  using T = ProposalRejection::SequenceConflict;
  return rec::record("SequenceConflict", rec::field("kind", &T::kind), rec::field("id", &T::id),
                     rec::field("expected", &T::expected), rec::field("found", &T::found));
}
constexpr auto fields(rec::tag<ProposalRejection::NotFound>) {
  using T = ProposalRejection::NotFound;
  return rec::record("NotFound", rec::field("kind", &T::kind), rec::field("id", &T::id));
}
constexpr auto fields(rec::tag<ProposalRejection::AlreadyExists>) {
  using T = ProposalRejection::AlreadyExists;
  return rec::record("AlreadyExists", rec::field("kind", &T::kind), rec::field("id", &T::id));
}
constexpr auto fields(rec::tag<ProposalRejection::TooManyActions>) {
  using T = ProposalRejection::TooManyActions;
  return rec::record("TooManyActions", rec::field("count", &T::count));
}
constexpr auto fields(rec::tag<ProposalRejection::TooLarge>) {
  using T = ProposalRejection::TooLarge;
  return rec::record("TooLarge", rec::field("bytes", &T::bytes));
}
constexpr auto fields(rec::tag<ProposalRejection::ClaimHeld>) {
  using T = ProposalRejection::ClaimHeld;
  return rec::record("ClaimHeld", rec::field("claim", &T::claim), rec::field("kind", &T::kind),
                     rec::field("holder", &T::holder));
}
}  // namespace rejection

// The outcome of one committed log entry: applied at a version (the entry's index), or rejected.
struct AppliedResponse {
  std::uint64_t version = 0;
  bool operator==(const AppliedResponse&) const = default;
};

struct ProposalResponse {
  using Applied = AppliedResponse;
  using Rejected = ProposalRejection;

  std::variant<Applied, Rejected> value;

  static ProposalResponse applied(std::uint64_t version) { return {Applied{version}}; }
  static ProposalResponse rejected(ProposalRejection r) { return {std::move(r)}; }
  bool is_applied() const { return value.index() == 0; }
  // The version of an applied response, or nullopt.
  std::optional<std::uint64_t> version() const;
  // The rejection of a rejected response, or null.
  const ProposalRejection* rejection() const { return std::get_if<Rejected>(&value); }
  bool operator==(const ProposalResponse&) const = default;
};

constexpr auto fields(rec::tag<ProposalResponse::Applied>) {
  using T = ProposalResponse::Applied;
  return rec::record("Applied", rec::field("version", &T::version));
}

// The CBOR encoding of a proposal (throws cbor::EncodeError for a value the format cannot hold,
// such as a time stamp before the epoch).
std::vector<std::uint8_t> encode_proposal(const Proposal& proposal);
// The length of that encoding, without keeping the bytes.
std::uint64_t encoded_proposal_size(const Proposal& proposal);
// How many times this process has run encode_proposal (encoded_proposal_size counts the length
// without encoding): a write should encode its proposal once, on the node it was submitted to.
std::uint64_t proposal_encodes();

// Cuts `actions` to the longest prefix the store accepts as one transaction: at most 200 actions
// and at most 1,572,864 bytes as the store measures the encoding. A single action over the byte
// limit is kept alone, so that its proposal fails as malformed instead of vanishing. Returns true
// when something was cut; the caller decides the rest again after the commit.
bool cut_to_transaction_limits(std::vector<core::StoreAction>& actions);

// The limits every transaction must meet, checked in this order: the count of actions first, then
// the measured size of the encoding. Nothing when both are met.
std::optional<ProposalRejection> check_proposal_limits(std::uint64_t action_count,
                                                       std::uint64_t encoded_size);

std::vector<std::uint8_t> encode_proposal_response(const ProposalResponse& response);
std::vector<std::uint8_t> encode_proposal_rejection(const ProposalRejection& rejection);
// Readers: the first item of `bytes`; a failure is the reader's error with its text and offset.
tl::expected<Proposal, cbor::DecodeError> decode_proposal(std::span<const std::uint8_t> bytes);
// How many times this process has run decode_proposal: an entry is decoded once on each node but
// the one that proposed it, which applies the proposal it encoded.
std::uint64_t proposal_decodes();
tl::expected<ProposalResponse, cbor::DecodeError> decode_proposal_response(
    std::span<const std::uint8_t> bytes);
tl::expected<ProposalRejection, cbor::DecodeError> decode_proposal_rejection(
    std::span<const std::uint8_t> bytes);

}  // namespace vorn::cluster

template <>
struct fmt::formatter<vorn::cluster::ProposalRejection> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::cluster::ProposalRejection& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", r.to_string());
  }
};

namespace vorn::cbor {
template <>
struct Codec<cluster::ProposalRejection> {
  static constexpr bool custom = true;
  static void write(Writer& w, const cluster::ProposalRejection& rejection);
  static cluster::ProposalRejection read(Reader& r);
  static std::string expecting() { return "enum ProposalRejection"; }
};
template <>
struct Codec<cluster::ProposalResponse> {
  static constexpr bool custom = true;
  static void write(Writer& w, const cluster::ProposalResponse& response);
  static cluster::ProposalResponse read(Reader& r);
  static std::string expecting() { return "enum ProposalResponse"; }
};
}  // namespace vorn::cbor
