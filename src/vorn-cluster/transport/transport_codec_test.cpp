/*
 * Pins the CBOR bytes of the transport payloads and the wording of its errors. The golden tests
 * compare an encoded value with a fixed hex string, which catches a change that a round trip alone
 * would miss because both directions changed together. The other tests send values through
 * `encode` and `decode`, feed malformed input to `decode`, and compare the error messages and
 * status codes. A golden string that has to change means that nodes with the old and the new code
 * no longer write the same bytes.
 */
#include "vorn-cluster/transport/transport_codec.hpp"

#include <gtest/gtest.h>

#include "vorn-base/testing/cbor_hex.hpp"

namespace vorn::cluster::transport {
namespace {

using cbor::testing::from_hex;
using cbor::testing::to_hex;

// Mind the argument order: `log_id(1, 3, 4)` is term 1, node 3, index 4.
raft::LogId log_id(std::uint64_t term, std::uint64_t node, std::uint64_t index) {
  return raft::LogId{raft::LeaderId{term, node}, index};
}

template <class T>
std::string hex_of(std::string_view what, const T& value) {
  auto bytes = encode("op", what, value);
  EXPECT_TRUE(bytes.has_value());
  // EXPECT does not stop the test, so a failed encode yields an empty string here and shows up as
  // a mismatch instead of reading a missing value.
  return bytes ? to_hex(*bytes) : std::string();
}

template <class T>
T round_trip(std::string_view what, const T& value) {
  auto bytes = encode("op", what, value);
  EXPECT_TRUE(bytes.has_value());
  auto back = decode<T>("op", what, std::span<const std::uint8_t>(*bytes));
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message());
  return std::move(*back);
}

TEST(TransportCodec, GoldenVoteRequest) {
  raft::VoteRequest request{raft::Vote{raft::LeaderId{2, 1}, false}, log_id(1, 1, 5)};
  // The leading a2 is a map of two pairs, "vote" and "last_log_id". Inside the vote, 02 and 01 are
  // the term and node and f4 is the false `committed`; the closing 05 is the log index.
  EXPECT_EQ(hex_of(kVoteRequestLabel, request),
            "a264766f7465a2696c65616465725f6964a2647465726d02676e6f64655f69640169636f6d6d697474"
            "6564f46b6c6173745f6c6f675f6964a2696c65616465725f6964a2647465726d01676e6f64655f6964"
            "0165696e64657805");
  EXPECT_EQ(round_trip(kVoteRequestLabel, request), request);
}

// A pre-vote carries a third key, written on pre-votes only; the ordinary request above keeps
// its two keys, so a peer never reads one as the other.
TEST(TransportCodec, GoldenPreVoteRequest) {
  raft::VoteRequest request{raft::Vote{raft::LeaderId{2, 1}, false}, log_id(1, 1, 5), true};
  // Compared with the ordinary request, the first byte goes from a2 to a3 and the end gains 68,
  // the eight letters of "pre_vote", and f5 for true.
  EXPECT_EQ(hex_of(kVoteRequestLabel, request),
            "a364766f7465a2696c65616465725f6964a2647465726d02676e6f64655f69640169636f6d6d697474"
            "6564f46b6c6173745f6c6f675f6964a2696c65616465725f6964a2647465726d01676e6f64655f6964"
            "0165696e64657805687072655f766f7465f5");
  EXPECT_EQ(round_trip(kVoteRequestLabel, request), request);
  // With the flag cleared the key is no longer written, so this checks that a missing key reads as
  // false.
  request.pre_vote = false;
  EXPECT_FALSE(round_trip(kVoteRequestLabel, request).pre_vote);
}

// A candidate its latest membership leaves out names the membership entry that left it out,
// with a key of its own, on votes and pre-votes, after the others.
TEST(TransportCodec, GoldenLeftOutVoteRequests) {
  raft::VoteRequest request{raft::Vote{raft::LeaderId{2, 1}, false}, log_id(1, 1, 5), false,
                            log_id(1, 3, 4)};
  // Holds the two shared pairs without the map's first byte, because that byte counts the pairs
  // and differs between the cases: a3 with one extra key, a4 with two.
  const std::string common =
      "64766f7465a2696c65616465725f6964a2647465726d02676e6f64655f69640169636f6d6d697474"
      "6564f46b6c6173745f6c6f675f6964a2696c65616465725f6964a2647465726d01676e6f64655f6964"
      "0165696e64657805";
  const std::string left_out_by =
      "6b6c6566745f6f75745f6279a2696c65616465725f6964a2647465726d01676e6f64655f69640365696e6465"
      "7804";
  EXPECT_EQ(hex_of(kVoteRequestLabel, request), "a3" + common + left_out_by);
  EXPECT_EQ(round_trip(kVoteRequestLabel, request), request);
  request.pre_vote = true;
  // Fixes the order of the extra keys as well: "pre_vote" comes before "left_out_by".
  EXPECT_EQ(hex_of(kVoteRequestLabel, request),
            "a4" + common + "687072655f766f7465f5" + left_out_by);
  EXPECT_EQ(round_trip(kVoteRequestLabel, request), request);
}

TEST(TransportCodec, GoldenAppendWithOneNormalEntry) {
  AppendEntriesRequest request;
  request.vote = raft::Vote{raft::LeaderId{2, 1}, true};
  // An empty proposal encodes as {"actions": []}, seen in the hex as a1, the key and 80. It stands
  // directly under "Normal" as a nested map, not wrapped in a byte string.
  request.entries.push_back(ConsensusEntry{log_id(2, 1, 1), raft::Payload(encode_proposal({}))});
  request.leader_commit = log_id(2, 1, 1);
  EXPECT_EQ(hex_of(kAppendEntriesRequestLabel, request),
            "a464766f7465a2696c65616465725f6964a2647465726d02676e6f64655f69640169636f6d6d697474"
            "6564f56b707265765f6c6f675f6964f667656e747269657381a2666c6f675f6964a2696c6561646572"
            "5f6964a2647465726d02676e6f64655f69640165696e64657801677061796c6f6164a1664e6f726d61"
            "6ca167616374696f6e73806d6c65616465725f636f6d6d6974a2696c65616465725f6964a264746572"
            "6d02676e6f64655f69640165696e64657801");
  auto back = round_trip(kAppendEntriesRequestLabel, request);
  // The request left this field unset; its key is still in the hex, followed by f6 for null.
  EXPECT_EQ(back.prev_log_id, std::nullopt);
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].log_id, log_id(2, 1, 1));
  ASSERT_TRUE(std::holds_alternative<raft::Payload>(back.entries[0].payload));
  EXPECT_EQ(decode_proposal(std::get<raft::Payload>(back.entries[0].payload).bytes()), Proposal{});
}

TEST(TransportCodec, GoldenThreeByteChunkWritesDataAsIntegers) {
  raft::InstallSnapshotRequest request;
  request.vote = raft::Vote{raft::LeaderId{2, 1}, true};
  request.meta.last_log_id = log_id(1, 1, 3);
  request.meta.last_membership.membership.configs = {{1}};
  request.meta.last_membership.membership.nodes = {{1, raft::Node{"a:1"}}};
  request.meta.snapshot_id = "s";
  // 255 is chosen because it exceeds 23, the largest integer CBOR fits in a single byte. The three
  // values appear as 83 01 02 18ff, an array of three integers; a byte string would begin with 43
  // instead.
  request.data = {1, 2, 255};
  request.done = true;
  EXPECT_EQ(hex_of(kInstallSnapshotRequestLabel, request),
            "a564766f7465a2696c65616465725f6964a2647465726d02676e6f64655f69640169636f6d6d697474"
            "6564f5646d657461a36b6c6173745f6c6f675f6964a2696c65616465725f6964a2647465726d01676e"
            "6f64655f69640165696e646578036f6c6173745f6d656d62657273686970a2666c6f675f6964f66a6d"
            "656d62657273686970a267636f6e66696773818101656e6f646573a101a1646164647263613a316b73"
            "6e617073686f745f69646173666f666673657400646461746183010218ff64646f6e65f5");
  EXPECT_EQ(round_trip(kInstallSnapshotRequestLabel, request), request);
}

TEST(TransportCodec, GoldenStoppedError) {
  VoteReply reply(raft::err(raft::RaftError<>{raft::Fatal{raft::Stopped{}}}));
  // Three layers are visible: a1 with "Err", a1 with "Fatal", then 67 and the seven letters of
  // "Stopped" as bare text, since that variant carries no data.
  EXPECT_EQ(hex_of(kVoteReplyLabel, reply), "a163457272a165466174616c6753746f70706564");
}

TEST(TransportCodec, RepliesRoundTrip) {
  // A refused vote is still a successful reply: the outer result holds a value, and only
  // `vote_granted` inside it is false.
  auto granted = round_trip(
      kVoteReplyLabel,
      VoteReply(raft::VoteResponse{raft::Vote{raft::LeaderId{3, 2}, false}, false, std::nullopt}));
  ASSERT_TRUE(granted.has_value());
  EXPECT_FALSE(granted.value().vote_granted);

  using AR = raft::AppendEntriesResponse;
  // Covers both bare-name variants and both map variants, with the partial success once empty and
  // once with a log id, as null has to survive as a value there.
  for (const AR& response :
       {AR{AR::Success{}}, AR{AR::Conflict{}},
        AR{AR::HigherVote{raft::Vote{raft::LeaderId{9, 3}, true}}},
        AR{AR::PartialSuccess{std::nullopt}}, AR{AR::PartialSuccess{log_id(4, 2, 7)}}}) {
    auto back = round_trip(kAppendEntriesReplyLabel, AppendEntriesReply(response));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back.value(), response);
  }

  // The deepest error nesting: Err, Fatal, StorageError and IO, with the subject kind and the verb
  // going through their name tables in both directions.
  raft::StorageError io{raft::StorageIOError{raft::subject_of(raft::ErrorSubject::Kind::Logs),
                                             raft::ErrorVerb::Write, "disk full"}};
  auto fatal = round_trip(kAppendEntriesReplyLabel,
                          AppendEntriesReply(raft::err(raft::RaftError<>{raft::Fatal{io}})));
  ASSERT_FALSE(fatal.has_value());
  EXPECT_EQ(fatal.error(), raft::RaftError<>{raft::Fatal{io}});

  // The second offset, 1048576, lies beyond the 16-bit range, so a wide integer is covered next to
  // the 0.
  raft::SnapshotMismatch mismatch{{"a", 0}, {"b", 1048576}};
  auto refused = round_trip(
      kInstallSnapshotReplyLabel,
      InstallSnapshotReply(raft::err(raft::RaftError<raft::SnapshotMismatch>{mismatch})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), raft::RaftError<raft::SnapshotMismatch>{mismatch});
}

TEST(TransportCodec, RefusesEmptyMissingKeyDuplicateKeyAndDeepNesting) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    // An empty string is found in any text, so the cases that leave it empty check only the
    // refusal and the message prefix.
    std::string detail_part;
  };
  // {"vote": ..., "last_log_id": null} without "entries", read as an append request.
  auto vote_bytes =
      encode("vote", kVoteRequestLabel,
             raft::VoteRequest{raft::Vote{raft::LeaderId{1, 1}, false}, std::nullopt});
  std::vector<std::uint8_t> duplicate =
      from_hex("a26b707265765f6c6f675f6964f66b707265765f6c6f675f6964f6");  // "prev_log_id" twice
  // 0x81 opens an array of one element, so these are 300 arrays inside each other around a final
  // 0, more than the 256 levels allowed.
  std::vector<std::uint8_t> deep(300, 0x81);
  deep.push_back(0x00);
  const Case cases[] = {
      {"empty", {}, ""},
      {"missing entries", *vote_bytes, "entries"},
      {"duplicate key", duplicate, "prev_log_id"},
      {"deep", deep, ""},
  };
  for (const auto& c : cases) {
    auto r = decode<AppendEntriesRequest>(kAppendEntriesOp, kAppendEntriesRequestLabel,
                                          std::span<const std::uint8_t>(c.bytes));
    // Has to be an ASSERT, because the lines below read the error, which exists only when decoding
    // failed.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(
        "raft append_entries: decoding the CBOR payload of AppendEntriesRequest: "))
        << r.error().message();
    EXPECT_NE(r.error().detail().find(c.detail_part), std::string::npos) << r.error().message();
    const auto status = decode_status(r.error());
    EXPECT_EQ(status.code, proto::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, r.error().message());
    EXPECT_TRUE(status.metadata.empty());
  }
}

TEST(TransportCodec, NullOptionalsReadAsAbsentAndMissingOnesToo) {
  // {"vote": {...}} alone: "last_log_id" may be missing.
  auto full = encode("vote", kVoteRequestLabel,
                     raft::VoteRequest{raft::Vote{raft::LeaderId{1, 1}, false}, std::nullopt});
  ASSERT_TRUE(full);
  // With neither extra key written, "last_log_id" is the last pair, so the output ends in its
  // value: f6, the CBOR null.
  EXPECT_EQ(to_hex(*full).substr(to_hex(*full).size() - 2), "f6");
  auto back =
      decode<raft::VoteRequest>("vote", kVoteRequestLabel, std::span<const std::uint8_t>(*full));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->last_log_id, std::nullopt);
}

TEST(TransportCodec, ErrorTexts) {
  // Builds the reason from a status just as a failed call would, so the expected text covers both
  // helpers: the code name and message after the member and address.
  PeerRpcError rpc("append_entries", 3, "192.0.2.10:2377",
                   status_reason(proto::Status(proto::StatusCode::kUnavailable, "m")));
  EXPECT_EQ(rpc.message(), "raft append_entries to member 3 at 192.0.2.10:2377: Unavailable: m");
  EXPECT_EQ(TransportError::invalid_peer_address("a\"b", "missing port").message(),
            "peer address \"a\\\"b\" is not a usable host:port endpoint: missing port");
  EXPECT_EQ(CodecError("vote", "decoding", "VoteRequest", "x").message(),
            "raft vote: decoding the CBOR payload of VoteRequest: x");
  EXPECT_EQ(encode_status(CodecError("vote", "encoding", "R", "y")).code,
            proto::StatusCode::kInternal);
  EXPECT_EQ(code_name(proto::StatusCode::kFailedPrecondition), "FailedPrecondition");
  EXPECT_EQ(code_name(proto::StatusCode::kUnauthenticated), "Unauthenticated");
}

}  // namespace
}  // namespace vorn::cluster::transport
