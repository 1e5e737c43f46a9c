/*
 * Translates between the log database's terms and those of the raft engine. One half turns a
 * LogStoreError into the engine's StorageError, and the other half converts votes and log ids to
 * and from CBOR. The codecs deal in plaintext only, so sealing has to happen between encoding and
 * LogDb's writes.
 */
#include "vorn-cluster/log_store.hpp"

#include "vorn-base/cbor_record.hpp"

namespace vorn::raft {

// The vote's CBOR form: {"leader_id": {"term", "node_id"}, "committed": bool}.
constexpr auto fields(rec::tag<Vote>) {
  using T = Vote;
  // The function sits in Vote's own namespace, where argument-dependent lookup on rec::tag<Vote>
  // can find it. The quoted names are part of the stored form, so renaming one makes votes already
  // on disk unreadable.
  return rec::record("Vote", rec::field("leader_id", &T::leader_id),
                     rec::field("committed", &T::committed));
}

}  // namespace vorn::raft

namespace vorn::cluster {

raft::StorageError to_storage_error(const LogStoreError& error) {
  using K = StorageSubject::Kind;
  const StorageSubject& s = error.subject();
  raft::ErrorSubject subject;
  // The switch has no default, so compiler warnings can point out a subject kind added later
  // without a mapping.
  switch (s.kind) {
    case K::Store:
      subject.kind = raft::ErrorSubject::Kind::Store;
      break;
    case K::Vote:
      subject.kind = raft::ErrorSubject::Kind::Vote;
      break;
    case K::Logs:
      subject.kind = raft::ErrorSubject::Kind::Logs;
      break;
    case K::Log:
      subject.kind = raft::ErrorSubject::Kind::Log;
      // A full log id needs term, node and index together, whereas LogIndex below has the index
      // alone. A failed append of entry 6 takes the LogIndex path.
      subject.log_id = raft::LogId{raft::LeaderId{s.term, s.node_id}, s.index};
      break;
    case K::LogIndex:
      subject.kind = raft::ErrorSubject::Kind::LogIndex;
      subject.index = s.index;
      break;
  }
  raft::ErrorVerb verb = raft::ErrorVerb::Read;
  switch (error.verb()) {
    case StorageVerb::Read:
      verb = raft::ErrorVerb::Read;
      break;
    case StorageVerb::Write:
      verb = raft::ErrorVerb::Write;
      break;
    case StorageVerb::Delete:
      verb = raft::ErrorVerb::Delete;
      break;
  }
  // Only the message text crosses over; the cause held by the LogStoreError is not passed on.
  return raft::StorageError{raft::StorageIOError{std::move(subject), verb, error.message()}};
}

Bytes encode_vote(const raft::Vote& vote) { return cbor::encode(vote); }

raft::Vote decode_vote(std::span<const std::uint8_t> plain) {
  return cbor::decode<raft::Vote>(plain);
}

Bytes encode_log_id(const raft::LogId& id) { return cbor::encode(id); }

raft::LogId decode_log_id(std::span<const std::uint8_t> plain) {
  return cbor::decode<raft::LogId>(plain);
}

// Here "no log id" is itself a value with an encoding, which differs from a metadata key that was
// never written.
Bytes encode_optional_log_id(const std::optional<raft::LogId>& id) { return cbor::encode(id); }

std::optional<raft::LogId> decode_optional_log_id(std::span<const std::uint8_t> plain) {
  return cbor::decode<std::optional<raft::LogId>>(plain);
}

}  // namespace vorn::cluster
