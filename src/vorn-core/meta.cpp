#include "vorn-core/meta.hpp"

namespace vorn::core {

Meta Meta::create() { return at(Timestamp::now()); }

}  // namespace vorn::core
