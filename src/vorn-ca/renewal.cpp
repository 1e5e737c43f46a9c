#include "vorn-ca/renewal.hpp"

namespace vorn::ca {

Duration retry_backoff(std::uint32_t failures) noexcept {
  constexpr std::uint64_t kBase = 5;
  constexpr std::uint64_t kCap = 3600;
  // 5 x 2^10 already exceeds the cap; larger shifts would overflow.
  if (failures >= 10) return Duration::from_seconds(kCap);
  const std::uint64_t secs = kBase << failures;
  return Duration::from_seconds(secs < kCap ? secs : kCap);
}

}  // namespace vorn::ca
