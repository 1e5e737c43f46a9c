// Fuzzes the object record readers: any input either reads as a record or fails with a
// DecodeError; a record that reads writes back to bytes that read and write identically.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn-core/objects.hpp"
#include "vorn-core/store.hpp"

namespace {

template <class T>
void try_read(std::span<const std::uint8_t> input) {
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
  if (size == 0) return 0;
  using namespace vorn::core;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      try_read<Task>(input);
      break;
    case 1:
      try_read<Service>(input);
      break;
    case 2:
      try_read<Node>(input);
      break;
    case 3:
      try_read<Cluster>(input);
      break;
    case 4:
      try_read<Network>(input);
      break;
    case 5:
      try_read<StoreAction>(input);
      break;
    case 6:
      // The payload of a normal log entry (the entries themselves: vorn-cluster's log_entry).
      try_read<Proposal>(input);
      break;
    case 7:
      try_read<ServiceMode>(input);
      try_read<TaskStatus>(input);
      break;
    case 8:
      try_read<Proposal>(input);
      try_read<StoreObject>(input);
      try_read<Secret>(input);
      try_read<Config>(input);
      break;
    case 9:
      // The lists of a store snapshot.
      try_read<std::vector<Task>>(input);
      try_read<std::vector<Node>>(input);
      break;
    case 10:
      try_read<NodeDescription>(input);
      try_read<ServiceSpec>(input);
      break;
    default:
      try_read<Meta>(input);
      try_read<ContainerSpec>(input);
      break;
  }
  return 0;
}
