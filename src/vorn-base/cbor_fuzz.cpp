// Fuzzes the CBOR pull reader: skipping arbitrary items and reading typed values must either
// succeed or throw a DecodeError, never crash, hang or allocate beyond the input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/cbor_time.hpp"
#include "vorn-base/testing/cbor_round_trip.hpp"

namespace {

// One fuzz input drives two kinds of reading: a bare Reader walk over successive items, then
// round-trip checks for a described record and two nested containers. Doc, with Item and Kind
// inside it, sends the generic read and write through their integer, byte, map, list, optional,
// float, enum and bool branches.
enum class Kind { A, B, C };
constexpr auto enum_table(vorn::rec::tag<Kind>) {
  return vorn::rec::enum_names<Kind>(
      "Kind", {{Kind::A, "a", "A"}, {Kind::B, "b", "B"}, {Kind::C, "c", "C"}});
}

struct Item {
  std::string name;
  std::optional<std::int64_t> value;
  bool operator==(const Item&) const = default;
};
constexpr auto fields(vorn::rec::tag<Item>) {
  using T = Item;
  return vorn::rec::record("Item", vorn::rec::field("name", &T::name),
                           vorn::rec::field("value", &T::value));
}

struct Doc {
  std::uint32_t count = 0;
  // Matched ahead of the general vector branch, so it goes through read_byte_data and
  // write_byte_array, not read_list.
  std::vector<std::uint8_t> data;
  std::map<std::string, std::string> labels;
  std::vector<Item> items;
  vorn::Duration delay;
  std::optional<vorn::Timestamp> at;
  // Written as a double and narrowed on reading, so an incoming double may lose precision.
  float ratio = 0;
  Kind kind = Kind::A;
  bool flag = false;
};
constexpr auto fields(vorn::rec::tag<Doc>) {
  using T = Doc;
  namespace rec = vorn::rec;
  return rec::record("Doc", rec::field("count", &T::count), rec::field("data", &T::data),
                     rec::field("labels", &T::labels), rec::field("items", &T::items),
                     rec::field("delay", &T::delay), rec::field("at", &T::at),
                     rec::field("ratio", &T::ratio), rec::field("kind", &T::kind),
                     rec::field("flag", &T::flag).default_when_missing());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // A DecodeError ends only this walk; the typed checks below still get the whole input.
  try {
    vorn::cbor::Reader r(input);
    while (!r.at_end()) r.skip();
  } catch (const vorn::cbor::DecodeError&) {
  }
  vorn::testing::check_cbor_round_trip<Doc>(input);
  vorn::testing::check_cbor_round_trip<std::vector<std::string>>(input);
  // read_list takes a byte string for the integer lists here (bytes 1, 2 become {1, 2}), but
  // string elements refuse a non-empty one.
  vorn::testing::check_cbor_round_trip<std::map<std::string, std::vector<std::uint64_t>>>(input);
  return 0;
}
