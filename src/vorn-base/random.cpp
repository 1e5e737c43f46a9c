#include "vorn-base/random.hpp"

#include <bit>
#include <cstdint>
#include <random>

namespace vorn {

double thread_fraction() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::uint64_t bits = generator() >> 12;  // 52 bits of mantissa
  const double in_one_two = std::bit_cast<double>(std::uint64_t{0x3ff0000000000000} | bits);
  return in_one_two - 1.0;
}

}  // namespace vorn
