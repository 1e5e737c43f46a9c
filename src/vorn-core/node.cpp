/*
 * Instantiates the CBOR code of the node records, from Platform to Node, in one translation unit;
 * it holds no other logic.
 */
#include "vorn-core/node.hpp"

VORN_CBOR_INSTANTIATE(vorn::core::Platform);
VORN_CBOR_INSTANTIATE(vorn::core::Resources);
VORN_CBOR_INSTANTIATE(vorn::core::NodeSpec);
VORN_CBOR_INSTANTIATE(vorn::core::EngineDescription);
VORN_CBOR_INSTANTIATE(vorn::core::NodeDescription);
VORN_CBOR_INSTANTIATE(vorn::core::NodeStatus);
VORN_CBOR_INSTANTIATE(vorn::core::ManagerStatus);
VORN_CBOR_INSTANTIATE(vorn::core::Node);
