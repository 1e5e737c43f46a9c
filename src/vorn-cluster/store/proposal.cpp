/*
 * Turns store proposals, responses and rejections into CBOR and back, and holds transactions to
 * their action and byte limits. Sizes come from encoded_proposal_size, which
 * cut_to_transaction_limits uses to trim a list to a prefix that fits, while check_proposal_limits
 * turns a count and a size already measured into a rejection. The Codec definitions at the end
 * give the wire form that cbor::encode and cbor::decode apply to responses and rejections.
 * Decoding errors thrown below the decode functions become tl::expected errors, and two
 * process-wide counters tally the calls that encode or decode proposals.
 */
#include "vorn-cluster/store/proposal.hpp"

#include <array>
#include <atomic>
#include <string_view>

namespace vorn::cluster {

std::string ProposalRejection::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SequenceConflict>) {
          return fmt::format(
              "sequence conflict on {} {}: store has version {}, caller wrote from version {}",
              core::to_string(v.kind), v.id, v.expected, v.found);
        } else if constexpr (std::is_same_v<V, NotFound>) {
          return fmt::format("{} {} not found", core::to_string(v.kind), v.id);
        } else if constexpr (std::is_same_v<V, AlreadyExists>) {
          return fmt::format("{} {} already exists", core::to_string(v.kind), v.id);
        } else if constexpr (std::is_same_v<V, ClaimHeld>) {
          return fmt::format("{} of {} {} is already held by {} {}", v.claim.subject(),
                             core::to_string(v.claim.owner_kind), v.claim.owner,
                             core::to_string(v.kind), v.holder);
        } else if constexpr (std::is_same_v<V, TooManyActions>) {
          return fmt::format("transaction has {} actions, more than the maximum of {}", v.count,
                             kMaxProposalActions);
        } else {
          // TooLarge is the one alternative left for this branch. A new alternative without a
          // `bytes` member fails to compile here until it gets a branch of its own.
          return fmt::format("transaction is {} bytes serialized, more than the maximum of {}",
                             v.bytes, kMaxProposalBytes);
        }
      },
      value);
}

std::optional<std::uint64_t> ProposalResponse::version() const {
  if (const auto* a = std::get_if<Applied>(&value)) return a->version;
  return std::nullopt;
}

namespace {
// Relaxed order is enough for both counters: each is a plain tally, and no other data is published
// through it.
std::atomic<std::uint64_t> g_proposal_encodes{0};
std::atomic<std::uint64_t> g_proposal_decodes{0};
}  // namespace

std::vector<std::uint8_t> encode_proposal(const Proposal& proposal) {
  // Counted before encoding, so a call that ends in cbor::EncodeError is in the tally too.
  g_proposal_encodes.fetch_add(1, std::memory_order_relaxed);
  return cbor::encode(proposal);
}

std::uint64_t proposal_encodes() { return g_proposal_encodes.load(std::memory_order_relaxed); }

std::uint64_t encoded_proposal_size(const Proposal& proposal) {
  // Counted, not written: a check of a 200-action transaction would otherwise build (and grow,
  // and fault in) a buffer of the whole encoding only to read its length.
  return cbor::encoded_size(proposal);
}

std::optional<ProposalRejection> check_proposal_limits(std::uint64_t action_count,
                                                       std::uint64_t encoded_size) {
  // Both comparisons are strict, so a value equal to its limit passes. With 201 actions and an
  // oversized encoding the result is TooManyActions, because the count returns first.
  if (action_count > kMaxProposalActions) {
    return ProposalRejection{ProposalRejection::TooManyActions{action_count}};
  }
  if (encoded_size > kMaxProposalBytes) {
    return ProposalRejection{ProposalRejection::TooLarge{encoded_size}};
  }
  return std::nullopt;
}

namespace {

// Bytes a CBOR array header takes for `count` items (definite length, shortest form).
std::uint64_t array_header_bytes(std::uint64_t count) {
  // The header widens at 24 and at 256 items: 23 items take 1 byte, 24 take 2.
  if (count < 24) return 1;
  if (count <= 0xff) return 2;
  if (count <= 0xffff) return 3;
  return 5;
}

std::uint64_t measure(std::vector<core::StoreAction>& actions) {
  // The actions are moved into a temporary proposal and back again, so measuring copies none of
  // them and the caller's list ends up as it was.
  core::Proposal proposal{std::move(actions)};
  const std::uint64_t size = encoded_proposal_size(proposal);
  actions = std::move(proposal.actions);
  return size;
}

}  // namespace

bool cut_to_transaction_limits(std::vector<core::StoreAction>& actions) {
  bool cut = false;
  // The count is cut first, which bounds the per-action measuring below to 200 items.
  if (actions.size() > kMaxProposalActions) {
    actions.erase(actions.begin() + kMaxProposalActions, actions.end());
    cut = true;
  }
  if (actions.empty() || measure(actions) <= kMaxProposalBytes) return cut;

  // Too large: the encoding is the proposal's frame plus each action's own encoding, so measure
  // each action once and keep the longest prefix whose sum fits.
  std::vector<core::StoreAction> none;
  // An empty proposal encodes to 10 bytes (a1, 67, the text "actions", 80). The last is the array
  // header, so the frame is 9 bytes. The header is kept out of it because its width depends on the
  // final count.
  const std::uint64_t frame = measure(none) - array_header_bytes(0);
  std::uint64_t items = 0;
  std::size_t keep = 0;
  for (; keep < actions.size(); ++keep) {
    std::vector<core::StoreAction> one;
    one.push_back(std::move(actions[keep]));
    // A one-action proposal is frame, 1-byte header and action, so a measurement of 110 gives an
    // item of 110 - 9 - 1 = 100 bytes.
    const std::uint64_t item = measure(one) - frame - array_header_bytes(1);
    // Put back before the limit check, so that the action that ends the loop is not left
    // moved-from. It is still needed when `keep` is raised to 1 below.
    actions[keep] = std::move(one.front());
    // The header is taken for keep + 1 items because the prefix would include this action: at keep
    // = 23 it grows from 1 byte to 2. A total equal to the limit still fits.
    if (frame + array_header_bytes(keep + 1) + items + item > kMaxProposalBytes) break;
    items += item;
  }
  if (keep == 0) keep = 1;  // alone and still too large: let the store refuse it
  if (keep < actions.size()) {
    actions.erase(actions.begin() + static_cast<std::ptrdiff_t>(keep), actions.end());
    cut = true;
  }
  // The store's own measurement has the last word.
  while (actions.size() > 1 && measure(actions) > kMaxProposalBytes) {
    actions.pop_back();
    cut = true;
  }
  return cut;
}

std::vector<std::uint8_t> encode_proposal_response(const ProposalResponse& response) {
  return cbor::encode(response);
}

std::vector<std::uint8_t> encode_proposal_rejection(const ProposalRejection& rejection) {
  return cbor::encode(rejection);
}

namespace {

template <class T>
tl::expected<T, cbor::DecodeError> decode_as(std::span<const std::uint8_t> bytes) {
  // Only cbor::DecodeError becomes an error value; another exception, such as std::bad_alloc,
  // still propagates to the caller.
  try {
    return cbor::decode<T>(bytes);
  } catch (const cbor::DecodeError& e) {
    return tl::unexpected(e);
  }
}

}  // namespace

tl::expected<Proposal, cbor::DecodeError> decode_proposal(std::span<const std::uint8_t> bytes) {
  // Counted before decoding, so malformed input adds to the tally as well.
  g_proposal_decodes.fetch_add(1, std::memory_order_relaxed);
  return decode_as<Proposal>(bytes);
}

std::uint64_t proposal_decodes() { return g_proposal_decodes.load(std::memory_order_relaxed); }

tl::expected<ProposalResponse, cbor::DecodeError> decode_proposal_response(
    std::span<const std::uint8_t> bytes) {
  return decode_as<ProposalResponse>(bytes);
}

tl::expected<ProposalRejection, cbor::DecodeError> decode_proposal_rejection(
    std::span<const std::uint8_t> bytes) {
  return decode_as<ProposalRejection>(bytes);
}

}  // namespace vorn::cluster

namespace vorn::cbor {
namespace {

using cluster::ProposalRejection;
using cluster::ProposalResponse;

// The order must follow the alternatives of ProposalRejection::value: write indexes this table
// with value.index(), and read builds the alternative at the position of the matched name. Index
// 5, for instance, is both "claim_held" and ClaimHeld.
constexpr std::array<std::string_view, 6> kRejectionNames{"sequence_conflict", "not_found",
                                                          "already_exists",    "too_many_actions",
                                                          "too_large",         "claim_held"};
constexpr std::array<std::string_view, 2> kResponseNames{"applied", "rejected"};

// What each variant's body is expected to be, as named in the reader's errors.
struct VariantText {
  std::string_view expected;
  std::string_view length_expected;
};
// Same order as kRejectionNames. The element counts restate how many fields each record lists in
// the header, so a new field means a new text here.
constexpr std::array<VariantText, 6> kRejectionTexts{{
    {"struct variant ProposalRejection::SequenceConflict",
     "struct variant ProposalRejection::SequenceConflict with 4 elements"},
    {"struct variant ProposalRejection::NotFound",
     "struct variant ProposalRejection::NotFound with 2 elements"},
    {"struct variant ProposalRejection::AlreadyExists",
     "struct variant ProposalRejection::AlreadyExists with 2 elements"},
    {"struct variant ProposalRejection::TooManyActions",
     "struct variant ProposalRejection::TooManyActions with 1 element"},
    {"struct variant ProposalRejection::TooLarge",
     "struct variant ProposalRejection::TooLarge with 1 element"},
    {"struct variant ProposalRejection::ClaimHeld",
     "struct variant ProposalRejection::ClaimHeld with 3 elements"},
}};
constexpr VariantText kAppliedText{"struct variant ProposalResponse::Applied",
                                   "struct variant ProposalResponse::Applied with 1 element"};

template <std::size_t I = 0>
void read_rejection_body(Reader& r, std::size_t index, ProposalRejection& out) {
  using V = decltype(ProposalRejection::value);
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      out.value.template emplace<I>(read_variant_fields<std::variant_alternative_t<I, V>>(
          r, kRejectionTexts[I].expected, kRejectionTexts[I].length_expected));
      return;
    }
    read_rejection_body<I + 1>(r, index, out);
  }
}

}  // namespace

void Codec<ProposalRejection>::write(Writer& w, const ProposalRejection& rejection) {
  w.write_map(1);
  w.write_text(kRejectionNames[rejection.value.index()]);
  std::visit([&](const auto& body) { write_record(w, body); }, rejection.value);
}

ProposalRejection Codec<ProposalRejection>::read(Reader& r) {
  const EnumHead head = read_enum_head(r, kRejectionNames);
  // Every variant has a body, so a bare name is never a valid record: refuse it at once.
  if (!head.map_form) fail_missing_variant_data(kRejectionTexts[head.index].expected);
  // Starts as a default SequenceConflict, which read_rejection_body replaces with the alternative
  // the head named.
  ProposalRejection out;
  read_rejection_body(r, head.index, out);
  r.leave();
  return out;
}

void Codec<ProposalResponse>::write(Writer& w, const ProposalResponse& response) {
  w.write_map(1);
  if (const auto* applied = std::get_if<ProposalResponse::Applied>(&response.value)) {
    // This literal and "rejected" below must stay equal to kResponseNames, which the reader
    // matches against.
    w.write_text("applied");
    write_record(w, *applied);
  } else {
    w.write_text("rejected");
    // The rejection writes its own one-entry map inside this one, for example {"rejected":
    // {"too_large": {"bytes": 1572865}}}.
    cbor::write(w, std::get<ProposalResponse::Rejected>(response.value));
  }
}

ProposalResponse Codec<ProposalResponse>::read(Reader& r) {
  const EnumHead head = read_enum_head(r, kResponseNames);
  ProposalResponse out;
  // Index 0 means applied through the order of kResponseNames, so swapping those names would swap
  // the branches.
  if (head.index == 0) {
    if (!head.map_form) fail_missing_variant_data(kAppliedText.expected);
    out.value = read_variant_fields<ProposalResponse::Applied>(r, kAppliedText.expected,
                                                               kAppliedText.length_expected);
  } else {
    if (!head.map_form) fail_missing_variant_data("enum ProposalRejection");
    // Goes through the rejection codec above, which leaves its own inner map before this level
    // leaves the outer one.
    out.value = cbor::read<ProposalRejection>(r);
  }
  r.leave();
  return out;
}

}  // namespace vorn::cbor
