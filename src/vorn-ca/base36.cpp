/*
 * Converts bytes to base-36 text by dividing the whole number by 36 until it is zero. The
 * remainders come out last digit first, so padding is appended and the text reversed at the end:
 * bytes 01 00 (256) leave 4, then 7, giving "74".
 */
#include "vorn-ca/base36.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn::ca::base36 {

namespace {
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
}

std::string encode(std::string_view bytes, std::size_t width) {
  std::vector<std::uint8_t> number(bytes.begin(), bytes.end());
  std::size_t start = 0;
  std::string reversed;
  // Long division by 36 over the bytes, skipping the leading zero bytes each round.
  while (true) {
    while (start < number.size() && number[start] == 0) ++start;
    if (start == number.size()) break;
    unsigned remainder = 0;
    for (std::size_t i = start; i < number.size(); ++i) {
      const unsigned value = remainder * 256 + number[i];
      // The remainder is at most 35, so value is at most 35 * 256 + 255 = 9215 and the quotient,
      // at most 255, fits the byte.
      number[i] = static_cast<std::uint8_t>(value / 36);
      remainder = value % 36;
    }
    reversed.push_back(kDigits[remainder]);
  }
  if (reversed.empty()) reversed.push_back('0');
  while (reversed.size() < width) reversed.push_back('0');
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

}  // namespace vorn::ca::base36
