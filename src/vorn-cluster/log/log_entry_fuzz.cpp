// Fuzzes the log entry readers: any input either reads as an entry or fails with a DecodeError.
// An entry that reads writes back to bytes that read and write identically, in the decoded form
// and in the cluster's form (which keeps a proposal's bytes as they came).
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn-base/testing/cbor_round_trip.hpp"
#include "vorn-cluster/log/log_entry.hpp"

namespace {

struct DecodedTypes {
  using D = vorn::core::Proposal;
  using R = std::uint64_t;
  static std::size_t payload_size(const D&) { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  vorn::testing::check_cbor_round_trip<vorn::raft::Entry<DecodedTypes>>(input);
  vorn::testing::check_cbor_round_trip<vorn::cluster::ConsensusEntry>(input);
  return 0;
}
