/*
 * Writes an IPv4 address as its four octets and compares two versions of a network's endpoint
 * table. The records instantiated here hold such addresses, so their encoding goes through this
 * codec.
 */
#include "vorn-dispatcher/assignment.hpp"

namespace vorn::cbor {

void Codec<core::Ipv4Addr>::write(Writer& w, const core::Ipv4Addr& addr) {
  w.write_array(addr.octets.size());
  for (const std::uint8_t octet : addr.octets) w.write_unsigned(octet);
}

core::Ipv4Addr Codec<core::Ipv4Addr>::read(Reader& r) {
  r.skip_tags();
  const Head head = r.peek();
  if (head.major != Major::Array) r.fail_invalid_type(head, expecting());
  // The length is checked before any octet is read, so [10, 0, 1] is refused here by its count.
  if (head.indefinite() || head.arg != 4) {
    Reader::fail(fmt::format(
        "invalid length {}, expected {}",
        head.indefinite() ? std::string("(indefinite)") : std::to_string(head.arg), expecting()));
  }
  r.next();
  r.enter();
  core::Ipv4Addr addr;
  for (auto& octet : addr.octets) octet = narrow_unsigned<std::uint8_t>(read_u64(r));
  r.leave();
  return addr;
}

}  // namespace vorn::cbor

VORN_CBOR_INSTANTIATE(vorn::dispatcher::NetworkEndpoint);
VORN_CBOR_INSTANTIATE(vorn::dispatcher::GatewayAttachment);
VORN_CBOR_INSTANTIATE(vorn::dispatcher::NetworkAssignment);

namespace vorn::dispatcher {

// Both maps are walked in key order, which gives the lists their task-id order. A task whose
// address changed is one moved entry, not a removal plus an addition.
EndpointChanges NetworkAssignment::endpoint_changes(const NetworkAssignment& previous) const {
  EndpointChanges changes;
  for (const auto& [task_id, endpoint] : endpoints) {
    const auto old = previous.endpoints.find(task_id);
    if (old == previous.endpoints.end()) {
      changes.added.push_back(endpoint);
    } else if (!(old->second == endpoint)) {
      changes.moved.push_back(endpoint);
    }
  }
  for (const auto& [task_id, endpoint] : previous.endpoints) {
    if (!endpoints.contains(task_id)) changes.removed.push_back(endpoint);
  }
  return changes;
}

}  // namespace vorn::dispatcher
