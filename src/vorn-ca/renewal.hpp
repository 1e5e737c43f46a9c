// Timing shared by the certificate renewal loops.
#pragma once

#include <cstdint>

#include "vorn-base/text/time.hpp"

namespace vorn::ca {

// The wait after `failures` consecutive failed renewals: 5 s x 2^n, at most 3,600 s.
Duration retry_backoff(std::uint32_t failures) noexcept;

}  // namespace vorn::ca
