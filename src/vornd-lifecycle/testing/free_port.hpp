// Test support: loopback ports for a daemon under test.
#pragma once

#include <cstdint>

#include "vorn-base/testing/free_ports.hpp"

namespace vorn::daemon::testing {

// A loopback port whose next port is free too (the cluster port and the bootstrap port above it),
// both reserved for this test process, or 0 when none was found.
inline std::uint16_t free_port_pair() { return vorn::testing::reserve_ports(2); }

}  // namespace vorn::daemon::testing
