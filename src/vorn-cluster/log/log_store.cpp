/*
 * Turns the log store's metadata into CBOR bytes and back, and its failures into the consensus
 * library's error type. LogStore seals what the encoders return and calls the decoders on opened
 * values. Decoding throws on malformed input, which LogStore turns into an error naming the key.
 */
#include "vorn-cluster/log/log_store.hpp"

#include "vorn-base/codec/cbor_record.hpp"

namespace vorn::raft {

// The vote's CBOR form: {"leader_id": {"term", "node_id"}, "committed": bool}.
constexpr auto fields(rec::tag<Vote>) {
  using T = Vote;
  // These names are the keys inside stored votes, so renaming one would leave saved votes
  // unreadable.
  return rec::record("Vote", rec::field("leader_id", &T::leader_id),
                     rec::field("committed", &T::committed));
}

}  // namespace vorn::raft

namespace vorn::cluster {

raft::StorageError to_storage_error(const LogStoreError& error) {
  return raft::StorageError{raft::StorageIOError{error.subject(), error.verb(), error.message()}};
}

Bytes encode_vote(const raft::Vote& vote) { return cbor::encode(vote); }

raft::Vote decode_vote(std::span<const std::uint8_t> plain) {
  return cbor::decode<raft::Vote>(plain);
}

Bytes encode_log_id(const raft::LogId& id) { return cbor::encode(id); }

raft::LogId decode_log_id(std::span<const std::uint8_t> plain) {
  return cbor::decode<raft::LogId>(plain);
}

Bytes encode_optional_log_id(const std::optional<raft::LogId>& id) { return cbor::encode(id); }

std::optional<raft::LogId> decode_optional_log_id(std::span<const std::uint8_t> plain) {
  return cbor::decode<std::optional<raft::LogId>>(plain);
}

}  // namespace vorn::cluster
