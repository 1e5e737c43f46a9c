/*
 * Supplies core::Proposal's own CBOR codec as the normal-case callback of the shared payload
 * reader and writer.
 */
#include "vorn-cluster/store/proposal_entry.hpp"

namespace vorn::cbor {

void Codec<cluster::EntryPayload>::write(Writer& w, const cluster::EntryPayload& payload) {
  write_entry_payload(w, payload,
                      [](Writer& out, const core::Proposal& p) { cbor::write(out, p); });
}

cluster::EntryPayload Codec<cluster::EntryPayload>::read(Reader& r) {
  return read_entry_payload<core::Proposal>(
      r, [](Reader& in) { return cbor::read<core::Proposal>(in); });
}

}  // namespace vorn::cbor

// Each line here pairs with a VORN_CBOR_EXTERN line for the same type in the header.
VORN_CBOR_INSTANTIATE(vorn::raft::LeaderId);
VORN_CBOR_INSTANTIATE(vorn::raft::LogId);
VORN_CBOR_INSTANTIATE(vorn::raft::Node);
VORN_CBOR_INSTANTIATE(vorn::raft::Membership);
