// Test helpers: hex texts to bytes and back, and a check for CBOR decode errors.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/codec/cbor.hpp"

namespace vorn::cbor::testing {

// "a2 62 6f 73" (blanks ignored) to bytes; lower-case hex back; the DecodeError that `f` throws
// (a Semantic "no error" when it throws nothing).
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int pending = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

inline DecodeError decode_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const DecodeError& e) {
    return e;
  }
  return DecodeError(ErrorKind::Semantic, "no error");
}

}  // namespace vorn::cbor::testing
