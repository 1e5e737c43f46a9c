/*
 * Reads the clock for new metadata and instantiates both records' CBOR code.
 */
#include "vorn-core/meta.hpp"

namespace vorn::core {

Meta Meta::create() { return at(Timestamp::now()); }

}  // namespace vorn::core

VORN_CBOR_INSTANTIATE(vorn::core::Meta);
VORN_CBOR_INSTANTIATE(vorn::core::Annotations);
