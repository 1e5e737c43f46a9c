/*
 * Converts the cluster's log entries to and from CBOR while passing a normal entry's proposal
 * through undecoded: the writer splices the stored bytes into the output, and the reader copies
 * out the bytes of the item it finds.
 */
#include "vorn-cluster/log/log_entry.hpp"

#include "vorn-base/assert.hpp"

namespace vorn::cbor {

void Codec<cluster::ConsensusPayload>::write(Writer& w, const cluster::ConsensusPayload& payload) {
  write_entry_payload(w, payload, [](Writer& out, const raft::Payload& p) {
    // The proposal's bytes are one CBOR item already: they follow the key as they are.
    VORN_ASSERT(p.size() > 0, "a normal entry carries an encoded proposal");
    const auto bytes = p.bytes();
    out.buffer().insert(out.buffer().end(), bytes.begin(), bytes.end());
  });
}

cluster::ConsensusPayload Codec<cluster::ConsensusPayload>::read(Reader& r) {
  return read_entry_payload<raft::Payload>(r, [](Reader& in) {
    // skip() moves past one complete item, so the bytes since `start` are exactly that item. They
    // are copied because the payload must own them after the input is gone.
    const std::size_t start = in.offset();
    in.skip();
    const auto item = in.read_since(start);
    return raft::Payload(std::vector<std::uint8_t>(item.begin(), item.end()));
  });
}

}  // namespace vorn::cbor

VORN_CBOR_INSTANTIATE(vorn::cluster::ConsensusEntry);

namespace vorn::cluster {

std::vector<std::uint8_t> encode_consensus_entry(const ConsensusEntry& entry) {
  return cbor::encode(entry);
}

ConsensusEntry decode_consensus_entry(std::span<const std::uint8_t> bytes) {
  return cbor::decode<ConsensusEntry>(bytes);
}

}  // namespace vorn::cluster
