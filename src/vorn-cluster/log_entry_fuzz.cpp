// Fuzzes the log entry readers: any input either reads as an entry or fails with a DecodeError.
// An entry that reads writes back to bytes that read and write identically, in the decoded form
// and in the cluster's form (which keeps a proposal's bytes as they came).
#include <cstddef>
#include <cstdint>
#include <span>

#include "vorn-cluster/log_entry.hpp"

namespace {

struct DecodedTypes {
  using D = vorn::core::Proposal;
  using R = std::uint64_t;
  static std::size_t payload_size(const D&) { return 0; }
};

template <class T>
void try_read_entry(std::span<const std::uint8_t> input) {
  try {
    const T value = vorn::cbor::decode<T>(input);
    const auto once = vorn::cbor::encode(value);
    const auto twice = vorn::cbor::encode(vorn::cbor::decode<T>(once));
    if (once != twice) __builtin_trap();
  } catch (const vorn::cbor::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try_read_entry<vorn::raft::Entry<DecodedTypes>>(input);
  try_read_entry<vorn::cluster::ConsensusEntry>(input);
  return 0;
}
