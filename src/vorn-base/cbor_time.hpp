// CBOR forms of durations and time stamps:
//   duration:   {"secs": u64, "nanos": u32}
//   time stamp: {"secs_since_epoch": u64, "nanos_since_epoch": u32}, counted from the Unix epoch.
// Readers take only these two keys (any other key is an error), carry nanoseconds of a billion or
// more into the seconds, and refuse values that overflow.
#pragma once

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/text/time.hpp"

namespace vorn::cbor {

void write_duration(Writer& w, const Duration& d);
Duration read_duration(Reader& r);
// Fails with EncodeError for a time stamp before the epoch.
void write_timestamp(Writer& w, const Timestamp& t);
Timestamp read_timestamp(Reader& r);

template <>
struct Codec<Duration> {
  static constexpr bool custom = true;
  static void write(Writer& w, const Duration& d) { write_duration(w, d); }
  static Duration read(Reader& r) { return read_duration(r); }
  static std::string expecting() { return "struct Duration"; }
};

template <>
struct Codec<Timestamp> {
  static constexpr bool custom = true;
  static void write(Writer& w, const Timestamp& t) { write_timestamp(w, t); }
  static Timestamp read(Reader& r) { return read_timestamp(r); }
  static std::string expecting() { return "struct SystemTime"; }
};

}  // namespace vorn::cbor
