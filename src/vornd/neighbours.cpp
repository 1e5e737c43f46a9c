#include "vornd/neighbours.hpp"

namespace vorn::daemon {

Neighbours built_neighbours() { return Neighbours{}; }

}  // namespace vorn::daemon
