/*
 * Builds the default ingress network and instantiates the network records' CBOR code. Members it
 * does not set, such as vni and subnet, stay empty.
 */
#include "vorn-core/network.hpp"

namespace vorn::core {

Network Network::default_ingress() {
  Network n;
  n.id = Id::generate();
  n.meta = Meta::create();
  n.spec.annotations.name = "ingress";
  n.spec.driver = NetworkDriver::Overlay;
  n.spec.ingress = true;
  return n;
}

}  // namespace vorn::core

VORN_CBOR_INSTANTIATE(vorn::core::IpamConfig);
VORN_CBOR_INSTANTIATE(vorn::core::NetworkKey);
VORN_CBOR_INSTANTIATE(vorn::core::NetworkSpec);
VORN_CBOR_INSTANTIATE(vorn::core::Network);
