// Instantiates the codecs of the store objects once, so that a header error shows up in the
// library build rather than in the first user.
#include "vorn-core/objects.hpp"

namespace vorn::core {

static_assert(rec::keys_unique<Task>());
static_assert(rec::keys_unique<Service>());
static_assert(rec::keys_unique<Cluster>());
static_assert(rec::keys_unique<Network>());
static_assert(rec::keys_unique<Node>());
static_assert(rec::keys_unique<ContainerSpec>());

}  // namespace vorn::core
