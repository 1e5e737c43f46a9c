// The round-trip check of the CBOR fuzz targets: any input either reads as a T or fails with a
// DecodeError, and what reads writes back to bytes that read and write identically. A difference
// traps, for the fuzzer to report.
#pragma once

#include <cstdint>
#include <span>

#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/codec/cbor_record.hpp"

namespace vorn::testing {

template <class T>
void check_cbor_round_trip(std::span<const std::uint8_t> input) {
  try {
    const T value = cbor::decode<T>(input);
    const auto once = cbor::encode(value);
    const auto twice = cbor::encode(cbor::decode<T>(once));
    if (once != twice) __builtin_trap();
  } catch (const cbor::DecodeError&) {
  }
}

}  // namespace vorn::testing
