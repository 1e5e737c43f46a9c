/*
 * Writes and reads durations and time stamps as CBOR maps of two entries, seconds and nanoseconds.
 * Both readers take the raw numbers from read_pair, which accepts the keys in either order, and
 * pass them to Duration::from_parts, which carries whole seconds out of the nanoseconds.
 */
#include "vorn-base/codec/cbor_time.hpp"

#include <array>
#include <limits>

namespace vorn::cbor {
namespace {

// Reads {first: u64, second: u32} with exactly these keys; returns the raw parts.
std::pair<std::uint64_t, std::uint64_t> read_pair(Reader& r, std::string_view first,
                                                  std::string_view second) {
  r.skip_tags();
  const Head head = r.peek();
  if (head.major != Major::Map) r.fail_invalid_type(head, "map");
  r.next();
  // Counts the map as a nesting level until the matching leave below.
  r.enter();
  std::optional<std::uint64_t> a;
  std::optional<std::uint64_t> b;
  Seq seq(r, head);
  while (seq.next()) {
    const std::string_view key = r.read_identifier();
    if (key == first) {
      if (a) Reader::fail(fmt::format("duplicate field `{}`", first));
      a = read_u64(r);
    } else if (key == second) {
      if (b) Reader::fail(fmt::format("duplicate field `{}`", second));
      // Bounded by 32 bits, not by one second: 4,294,967,295 passes and later carries 4 seconds.
      b = check_unsigned(read_u64(r), std::numeric_limits<std::uint32_t>::max(), "u32");
    } else {
      const std::array<std::string_view, 2> names{first, second};
      Reader::fail(
          fmt::format("unknown field `{}`, expected {}", utf8_lossy(key), expected_names(names)));
    }
  }
  // With both keys absent, the first is the one reported.
  if (!a) Reader::fail(fmt::format("missing field `{}`", first));
  if (!b) Reader::fail(fmt::format("missing field `{}`", second));
  r.leave();
  return {*a, *b};
}

}  // namespace

void write_duration(Writer& w, const Duration& d) {
  w.write_map(2);
  w.write_text("secs");
  w.write_unsigned(d.seconds);
  w.write_text("nanos");
  w.write_unsigned(d.nanos);
}

Duration read_duration(Reader& r) {
  const auto [secs, nanos] = read_pair(r, "secs", "nanos");
  const auto d = Duration::from_parts(secs, nanos);
  if (!d) Reader::fail("overflow in duration: the seconds exceed 64 bits");
  return *d;
}

void write_timestamp(Writer& w, const Timestamp& t) {
  // Has to come before the cast below, which would turn -1 into 2^64 - 1.
  if (t.seconds < 0) throw EncodeError("time stamp must be later than the Unix epoch");
  w.write_map(2);
  w.write_text("secs_since_epoch");
  w.write_unsigned(static_cast<std::uint64_t>(t.seconds));
  w.write_text("nanos_since_epoch");
  w.write_unsigned(t.nanos);
}

Timestamp read_timestamp(Reader& r) {
  const auto [secs, nanos] = read_pair(r, "secs_since_epoch", "nanos_since_epoch");
  const auto d = Duration::from_parts(secs, nanos);
  // Seconds are signed in Timestamp, so the limit is checked after the carry and before the cast.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!d || d->seconds > kMax) Reader::fail("overflow in time stamp: it cannot be represented");
  return Timestamp{static_cast<std::int64_t>(d->seconds), d->nanos};
}

}  // namespace vorn::cbor
