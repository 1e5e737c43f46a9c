// Fuzzes the object record readers: any input either reads as a record or fails with a
// DecodeError; a record that reads writes back to bytes that read and write identically.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorn-base/testing/cbor_round_trip.hpp"
#include "vorn-core/objects.hpp"
#include "vorn-core/store_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace vorn::core;
  using vorn::testing::check_cbor_round_trip;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      check_cbor_round_trip<Task>(input);
      break;
    case 1:
      check_cbor_round_trip<Service>(input);
      break;
    case 2:
      check_cbor_round_trip<Node>(input);
      break;
    case 3:
      check_cbor_round_trip<Cluster>(input);
      break;
    case 4:
      check_cbor_round_trip<Network>(input);
      break;
    case 5:
      check_cbor_round_trip<StoreAction>(input);
      break;
    case 6:
      // The payload of a normal log entry (the entries themselves: vorn-cluster's log_entry).
      check_cbor_round_trip<Proposal>(input);
      break;
    case 7:
      check_cbor_round_trip<ServiceMode>(input);
      check_cbor_round_trip<TaskStatus>(input);
      break;
    case 8:
      check_cbor_round_trip<Proposal>(input);
      check_cbor_round_trip<StoreObject>(input);
      check_cbor_round_trip<Secret>(input);
      check_cbor_round_trip<Config>(input);
      break;
    case 9:
      // The lists of a store snapshot.
      check_cbor_round_trip<std::vector<Task>>(input);
      check_cbor_round_trip<std::vector<Node>>(input);
      break;
    case 10:
      check_cbor_round_trip<NodeDescription>(input);
      check_cbor_round_trip<ServiceSpec>(input);
      break;
    default:
      check_cbor_round_trip<Meta>(input);
      check_cbor_round_trip<ContainerSpec>(input);
      break;
  }
  return 0;
}
