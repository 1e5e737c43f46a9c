/*
 * Pins the CBOR codec to exact bytes and exact error texts, so a change in wire format or wording
 * fails here. Small record types describe their fields in constexpr tables, and the tests push
 * them through encode and decode. Inputs are mostly hand-written hex, where spaces only separate
 * items for the reader. Failures are caught by decode_error, which hands back the DecodeError for
 * its kind, detail and offset to be compared. The helpers build a full sample record entry by
 * entry, so that tests can reorder, drop or add keys.
 */
#include "vorn-base/codec/cbor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/cbor_time.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-base/testing/cbor_hex.hpp"

namespace vorn::cbor {
namespace {

using testing::decode_error;
using testing::from_hex;
using testing::to_hex;

enum class Color { Red, Green, Blue };
// The lower-case name is the one on the wire and in fmt output; the capitalised one appears in
// debug output, as in "color: Green".
constexpr auto enum_table(rec::tag<Color>) {
  return rec::enum_names<Color>("Color", {{Color::Red, "red", "Red"},
                                          {Color::Green, "green", "Green"},
                                          {Color::Blue, "blue", "Blue"}});
}

// One required and one optional field, so an empty map fails on name and never on pid.
struct Inner {
  std::string name;
  std::optional<std::int64_t> pid;
  bool operator==(const Inner&) const = default;
};
// Declared in the namespace of Inner so that argument-dependent lookup can find it through
// rec::tag<Inner>.
constexpr auto fields(rec::tag<Inner>) {
  using T = Inner;
  return rec::record("Inner", rec::field("name", &T::name), rec::field("pid", &T::pid));
}

// Has a field of each kind the record codec is tested with. A field added here also has to go into
// the table below and into sample_entries at the same position, and it changes the map head of 12
// that a test spells out.
struct Sample {
  std::uint32_t count = 0;
  std::string text;
  std::optional<std::string> note;
  std::vector<std::uint8_t> data;
  std::map<std::string, std::string> labels;
  Duration delay;
  // The initialiser is not zero, so a field that kept its default can be told from one that was
  // zeroed.
  std::uint64_t fallback = 7;
  bool flag = false;
  std::vector<Inner> items;
  float ratio = 0;
  Color color = Color::Red;
  std::string secret;
  bool operator==(const Sample&) const = default;
};
// The order of this table is the order in which fields are written and in which missing ones are
// reported.
constexpr auto fields(rec::tag<Sample>) {
  using T = Sample;
  return rec::record(
      "Sample", rec::field("count", &T::count), rec::field("text", &T::text),
      rec::field("note", &T::note), rec::field("data", &T::data), rec::field("labels", &T::labels),
      rec::field("delay", &T::delay), rec::field("fallback", &T::fallback).default_when_missing(),
      rec::field("flag", &T::flag), rec::field("items", &T::items), rec::field("ratio", &T::ratio),
      rec::field("color", &T::color), rec::field("secret", &T::secret).redacted());
}

// The smallest record with a required and an optional field: the map a1 6161 01 reads as {1,
// nullopt}.
struct Pair {
  std::uint64_t a = 0;
  std::optional<std::uint64_t> b;
  bool operator==(const Pair&) const = default;
};
constexpr auto fields(rec::tag<Pair>) {
  using T = Pair;
  return rec::record("Pair", rec::field("a", &T::a), rec::field("b", &T::b));
}

struct Aliased {
  std::uint64_t health = 0;
  bool operator==(const Aliased&) const = default;
};
// The field is written under its name only; the alias is accepted as a second key when reading.
constexpr auto fields(rec::tag<Aliased>) {
  using T = Aliased;
  return rec::record("Aliased", rec::field("health", &T::health).alias("HealthCheck"));
}
// Evaluated at compile time, so a table that breaks the rule stops the build before a test can
// run.
static_assert(rec::keys_unique<Aliased>());

// The values are picked for their encodings: 300 needs a two-byte argument, 0x18 is the first byte
// value that needs a prefix, and 0.5 is exact in a half float. The labels are listed out of order,
// note stays empty and fallback keeps its 7.
Sample sample() {
  Sample s;
  s.count = 300;
  s.text = "hi";
  s.data = {0x00, 0x18, 0xff};
  s.labels = {{"b", "1"}, {"a", "2"}};
  s.delay = Duration{90, 500'000'000};
  s.flag = true;
  s.items = {Inner{"x", -1}};
  s.ratio = 0.5f;
  s.color = Color::Green;
  s.secret = "hunter2";
  return s;
}

// Writes a map from (key, encoded value) pairs in the order given.
std::vector<std::uint8_t> map_of(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  // The head states the number of entries up front, so it has to match the pairs written by the
  // loop.
  w.write_map(entries.size());
  for (const auto& [k, v] : entries) {
    w.write_text(k);
    // The writer appends to this same buffer, so raw bytes can go in between its calls. Each value
    // must be one complete encoded item, or the next key would be read as part of it.
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// The entries of the sample, encoded one by one, keyed by name.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sample_entries() {
  // The list repeats the table order of Sample by hand; the comparison with encode(s) relies on
  // that.
  const Sample s = sample();
  return {
      {"count", encode(s.count)},       {"text", encode(s.text)},     {"note", encode(s.note)},
      {"data", encode(s.data)},         {"labels", encode(s.labels)}, {"delay", encode(s.delay)},
      {"fallback", encode(s.fallback)}, {"flag", encode(s.flag)},     {"items", encode(s.items)},
      {"ratio", encode(s.ratio)},       {"color", encode(s.color)},   {"secret", encode(s.secret)}};
}

// Works on its own copy of the entries and keeps the order of those that remain. The map head
// stays right because map_of counts the entries afterwards.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> without(
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries,
    std::initializer_list<std::string_view> keys) {
  std::erase_if(entries, [&](const auto& e) {
    return std::find(keys.begin(), keys.end(), e.first) != keys.end();
  });
  return entries;
}

// Values up to 23 sit in the first byte; from 24 on, 1, 2, 4 or 8 bytes follow it. A negative n is
// stored as -1 - n under major type 1, so -25 becomes 24 and is written 38 18, and the int64
// minimum becomes 2^63 - 1.
TEST(CborWriterTest, IntegersUseTheShortestHead) {
  struct Case {
    std::int64_t value;
    const char* hex;
  };
  for (const Case& c :
       std::vector<Case>{{0, "00"},
                         {23, "17"},
                         {24, "1818"},
                         {255, "18ff"},
                         {256, "190100"},
                         {65535, "19ffff"},
                         {65536, "1a00010000"},
                         {4294967295, "1affffffff"},
                         {4294967296, "1b0000000100000000"},
                         {-1, "20"},
                         {-24, "37"},
                         {-25, "3818"},
                         {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"}}) {
    std::vector<std::uint8_t> out;
    Writer(out).write_signed(c.value);
    EXPECT_EQ(to_hex(out), c.hex) << c.value;
  }
  // The largest unsigned value does not fit the signed field of Case, so it is checked apart from
  // the table.
  std::vector<std::uint8_t> out;
  Writer(out).write_unsigned(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_hex(out), "1bffffffffffffffff");
}

TEST(CborWriterTest, ByteDataIsAnArrayOfShortestIntegerHeads) {
  // Every byte value, after some bytes already in the buffer: each item is the head
  // write_unsigned gives it.
  std::vector<std::uint8_t> all(256);
  // Counts down from 255 to 0, so the two-byte items come first and the one-byte items last.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  // The byte aa in front shows that writing appends and leaves earlier content alone.
  std::vector<std::uint8_t> fast{0xaa};
  std::vector<std::uint8_t> item_by_item{0xaa};
  Writer(fast).write_byte_array(all);
  Writer slow(item_by_item);
  slow.write_array(all.size());
  for (const std::uint8_t b : all) slow.write_unsigned(b);
  EXPECT_EQ(fast, item_by_item);
  // 1 byte of old content, 3 for the array head 99 01 00, 24 one-byte items (0 to 23) and 232
  // two-byte items (24 to 255), which makes 492.
  EXPECT_EQ(fast.size(), 1 + 3 + 24 + 2 * 232);

  std::vector<std::uint8_t> out;
  Writer w(out);
  w.write_byte_array({});
  const std::vector<std::uint8_t> edges{0x00, 0x17, 0x18, 0xff};
  w.write_byte_array(edges);
  // An empty array, then 00 and 17 in one byte each, 18 and ff after the one-byte prefix 18.
  EXPECT_EQ(to_hex(out), "80840017181818ff");
  // Skips the leading 80, the empty array, because decode is given just the second item.
  EXPECT_EQ(decode<std::vector<std::uint8_t>>(std::span(out).subspan(1)), edges);
}

// A value takes 2 bytes if a half float holds it exactly, else 4, else 8. 65504 is the largest
// finite half and 5.96e-8 the smallest positive one; 100000 is out of range for a half; 0.1f is
// exact as a single, while the double 0.1 needs all 8 bytes.
TEST(CborWriterTest, FloatsUseTheNarrowestExactWidth) {
  struct Case {
    double value;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{
           {0.5, "f93800"},
           {0.0, "f90000"},
           {-0.0, "f98000"},
           {1.0, "f93c00"},
           {65504.0, "f97bff"},
           {5.960464477539063e-8, "f90001"},
           {100000.0, "fa47c35000"},
           {static_cast<double>(0.1f), "fa3dcccccd"},
           {0.1, "fb3fb999999999999a"},
           {std::numeric_limits<double>::infinity(), "f97c00"},
           {-std::numeric_limits<double>::infinity(), "f9fc00"},
           {std::nan(""), "f97e00"},
       }) {
    std::vector<std::uint8_t> out;
    Writer(out).write_float(c.value);
    EXPECT_EQ(to_hex(out), c.hex) << c.value;
    // NaN is unequal to itself, so the round trip cannot be compared. For -0.0 the hex above is
    // the real check, since it compares equal to 0.0.
    if (!std::isnan(c.value)) {
      EXPECT_EQ(decode<double>(out), c.value);
    }
  }
}

// Runs each write against a real buffer and against a counter, once with fresh writers and once
// with writers that carry on, so both single sizes and running totals are compared.
TEST(CborWriterTest, ACountingWriterCountsExactlyWhatTheEncodingWrites) {
  const std::vector<std::uint8_t> bytes{0x00, 0x17, 0x18, 0xff, 0x42};
  // The writes cover each integer width, the three float widths, text longer than 255 bytes and a
  // whole record. write_map(70000) emits just the head, as entries are the caller's part.
  const std::vector<std::function<void(Writer&)>> writes{
      [](Writer& w) { w.write_unsigned(0); },
      [](Writer& w) { w.write_unsigned(23); },
      [](Writer& w) { w.write_unsigned(24); },
      [](Writer& w) { w.write_unsigned(256); },
      [](Writer& w) { w.write_unsigned(65536); },
      [](Writer& w) { w.write_unsigned(std::numeric_limits<std::uint64_t>::max()); },
      [](Writer& w) { w.write_signed(std::numeric_limits<std::int64_t>::min()); },
      [](Writer& w) { w.write_bool(true); },
      [](Writer& w) { w.write_null(); },
      [](Writer& w) { w.write_float(0.5); },
      [](Writer& w) { w.write_float(100000.0); },
      [](Writer& w) { w.write_float(0.1); },
      [](Writer& w) { w.write_float(std::nan("")); },
      [](Writer& w) { w.write_text(std::string(300, 'x')); },
      [&](Writer& w) { w.write_bytes(bytes); },
      [&](Writer& w) { w.write_byte_array(bytes); },
      [](Writer& w) { w.write_map(70000); },
      [](Writer& w) { write(w, sample()); },
  };
  std::vector<std::uint8_t> all;
  // Never reset between writes, so its count must end up equal to the size of all the outputs
  // joined together.
  Writer counting_all{Writer::CountOnly{}};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    std::vector<std::uint8_t> out;
    Writer kept(out);
    writes[i](kept);
    Writer counting{Writer::CountOnly{}};
    writes[i](counting);
    EXPECT_EQ(counting.counted(), out.size()) << "write " << i;
    Writer into_all(all);
    writes[i](into_all);
    writes[i](counting_all);
  }
  EXPECT_EQ(counting_all.counted(), all.size());
  // encoded_size has to agree with the real encoding, or a length computed from it would be wrong.
  EXPECT_EQ(encoded_size(sample()), encode(sample()).size());
  // It keeps nothing, so there is no buffer to hand out.
  EXPECT_THROW(counting_all.buffer(), std::logic_error);
}

// Asks for a string and is given one item of each other sort. The text shows the value where there
// is a short one: 24 is major type 1 with argument 4, hence -5, and 3b with eight ff bytes is
// -2^64, which no 64-bit type can hold. 1.0 keeps its decimal point to stay distinct from the
// integer 1.
TEST(CborReaderTest, InvalidTypeNamesWhatWasFound) {
  struct Case {
    const char* hex;
    const char* found;
  };
  for (const Case& c : std::vector<Case>{{"05", "integer `5`"},
                                         {"24", "integer `-5`"},
                                         {"3bffffffffffffffff", "integer `-18446744073709551616`"},
                                         {"f93800", "floating point `0.5`"},
                                         {"f93c00", "floating point `1.0`"},
                                         {"f4", "boolean `false`"},
                                         {"f5", "boolean `true`"},
                                         {"f6", "null"},
                                         {"f7", "undefined"},
                                         {"f0", "simple"},
                                         {"ff", "break"},
                                         {"4100", "bytes"},
                                         {"80", "sequence"},
                                         {"a0", "map"}}) {
    const auto bytes = from_hex(c.hex);
    const DecodeError e = decode_error([&] { decode<std::string>(bytes); });
    EXPECT_EQ(e.kind(), ErrorKind::Semantic) << c.hex;
    EXPECT_EQ(e.detail(), fmt::format("invalid type: {}, expected string", c.found)) << c.hex;
  }
  // A record given as an array.
  EXPECT_EQ(decode_error([] { decode<Pair>(from_hex("80")); }).detail(),
            "invalid type: sequence, expected map");
}

TEST(CborReaderTest, IntegerRulesAndWidths) {
  EXPECT_EQ(decode<std::uint32_t>(from_hex("1affffffff")), 4294967295u);
  // One more than the u32 maximum. The message names the value and the narrow type, and nothing is
  // truncated.
  EXPECT_EQ(decode_error([] { decode<std::uint32_t>(from_hex("1b0000000100000000")); }).detail(),
            "invalid value: integer `4294967296`, expected u32");
  // Byte 20 is -1. An unsigned target reports the sign with a text of its own, not as a value out
  // of range.
  EXPECT_EQ(decode_error([] { decode<std::uint32_t>(from_hex("20")); }).detail(),
            "unexpected negative integer");
  EXPECT_EQ(decode_error([] { decode<std::uint8_t>(from_hex("190100")); }).detail(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode<std::int64_t>(from_hex("20")), -1);
  // The argument is 2^63, one more than the int64 maximum.
  EXPECT_EQ(decode_error([] { decode<std::int64_t>(from_hex("1b8000000000000000")); }).detail(),
            "integer too large");
  EXPECT_EQ(decode<std::int64_t>(from_hex("3b7fffffffffffffff")),
            std::numeric_limits<std::int64_t>::min());
  // Tags in front are skipped; big numbers of tag 2 are taken up to 64 bits.
  EXPECT_EQ(decode<std::uint64_t>(from_hex("d8 20 05")), 5u);
  // Tag 2 marks the byte string as a big-endian number: 01 00 00 is 65536.
  EXPECT_EQ(decode<std::uint64_t>(from_hex("c2 43 010000")), 65536u);
  // Nine bytes holding 2^64, the first value too large for 64 bits. The length is still within the
  // 16 bytes allowed, so the value is what is refused.
  EXPECT_EQ(
      decode_error([] { decode<std::uint64_t>(from_hex("c2 49 010000000000000000")); }).detail(),
      "integer too large");
  // 51 announces 17 bytes, one over the limit, and gives a different text from a value that is
  // merely too large.
  EXPECT_EQ(decode_error([] {
              decode<std::uint64_t>(from_hex("c2 51 0100000000000000000000000000000000"));
            }).detail(),
            "bigint too large");
  // The big number's byte string may be at most 16 bytes long, leading zeros included.
  EXPECT_EQ(decode<std::uint64_t>(from_hex("c2 50 00000000000000000000000000000005")), 5u);
  // The value is only 5, but it is spread over 17 bytes, so the length decides before the value is
  // considered.
  EXPECT_EQ(decode_error([] {
              decode<std::uint64_t>(from_hex("c2 51 0000000000000000000000000000000005"));
            }).detail(),
            "bigint too large");
  // Tag 3 marks a negative big number, -1 - n, here -2.
  EXPECT_EQ(decode_error([] { decode<std::uint64_t>(from_hex("c3 41 01")); }).detail(),
            "unexpected negative integer");
  EXPECT_EQ(decode_error([] { decode<std::uint64_t>(from_hex("6161")); }).detail(),
            "invalid type: string, expected integer");
}

TEST(CborReaderTest, BoolFloatAndTextRules) {
  // A wrong type for bool has a short text of its own and does not say what was found.
  const DecodeError e = decode_error([] { decode<bool>(from_hex("01")); });
  EXPECT_EQ(e.kind(), ErrorKind::Semantic);
  EXPECT_EQ(e.detail(), "expected bool");
  EXPECT_EQ(e.offset(), 0u);
  // Integers are not converted to floats, not even 0.
  EXPECT_EQ(decode_error([] { decode<float>(from_hex("00")); }).detail(),
            "invalid type: integer `0`, expected float");
  // A wider float is rounded to the target type: the double 0.1 reads as 0.1f.
  EXPECT_EQ(decode<float>(from_hex("fb3fb999999999999a")), 0.1f);
  // A text of indefinite length: the chunks "hi" and "!" are joined until the break byte ff.
  EXPECT_EQ(decode<std::string>(from_hex("7f 62 6869 61 21 ff")), "hi!");
  // c3 opens a two-byte sequence, but 28 cannot continue one. The offset is that of the string's
  // head, not of the bad byte.
  const DecodeError bad = decode_error([] { decode<std::string>(from_hex("62 c328")); });
  EXPECT_EQ(bad.kind(), ErrorKind::Syntax);
  EXPECT_EQ(bad.offset(), 0u);
}

TEST(CborReaderTest, MalformedInputIsASyntaxOrIoError) {
  // Additional information 28 is reserved in CBOR, so the head itself is malformed, which makes it
  // a syntax error and not a short read.
  const DecodeError reserved = decode_error([] { decode<std::uint64_t>(from_hex("1c")); });
  EXPECT_EQ(reserved.kind(), ErrorKind::Syntax);
  EXPECT_EQ(reserved.offset(), 0u);
  // Input that ends too early, at five places: before the first head, inside a key, before a
  // value, inside the two-byte argument of a head, and in an open-ended map that lacks its break.
  for (const char* hex : {"", "a1 61", "a1 6161", "a2 6161 1901", "bf 6161 01"}) {
    const DecodeError e = decode_error([&] { decode<Pair>(from_hex(hex)); });
    EXPECT_EQ(e.kind(), ErrorKind::Io) << hex;
    EXPECT_EQ(e.detail(), "failed to fill whole buffer") << hex;
  }
}

TEST(CborRecordTest, WritesEveryFieldInTableOrderAndReadsItBack) {
  const Sample s = sample();
  const auto bytes = encode(s);
  // Map of 12, first key "count" = 300, "note" null, data as an array of integers, labels sorted.
  EXPECT_EQ(to_hex(bytes).substr(0, 20), "ac65636f756e7419012c");
  // Compares the record with its fields encoded one at a time, so a record adds nothing but the
  // map head and the keys.
  EXPECT_EQ(bytes, map_of(sample_entries()));
  EXPECT_EQ(to_hex(encode(s.data)), "8300181818ff");
  EXPECT_EQ(to_hex(encode(s.labels)), "a26161613261626131");
  EXPECT_EQ(to_hex(encode(s.delay)),
            "a26473656373185a656e616e6f731a1dcd6500");  // 90 s, 500000000 ns
  EXPECT_EQ(decode<Sample>(bytes), s);
}

TEST(CborRecordTest, KeyOrderKeyKindsAndUnknownKeysDoNotMatter) {
  // Reversed, so that no key arrives at its table position.
  auto entries = sample_entries();
  std::reverse(entries.begin(), entries.end());
  // The unknown value is {"x": [{"y": []}, null]}. It has to be skipped to its very end, or the
  // next key would be read from inside it.
  entries.insert(entries.begin() + 3, {"extra", from_hex("a1 61 78 82 a1 61 79 80 f6")});
  EXPECT_EQ(decode<Sample>(map_of(entries)), sample());

  // Tags in front of the record, a key and a value are skipped.
  EXPECT_EQ(decode<Pair>(from_hex("d9d9f7 a2 c0 6161 d818 01 6162 f6")), (Pair{1, std::nullopt}));
  // A byte-string key matches like the text key; an indefinite-length map reads too.
  EXPECT_EQ(decode<Pair>(from_hex("bf 4161 05 ff")), (Pair{5, std::nullopt}));
}

TEST(CborRecordTest, DuplicateKeysFailAtTheSecondOccurrence) {
  // Equal values, the second key as a byte string; the value after it is malformed on purpose:
  // the duplicate is refused before the value is read.
  EXPECT_EQ(decode_error([] { decode<Pair>(from_hex("a2 6161 01 4161 1c")); }).detail(),
            "duplicate field `a`");
}

TEST(CborRecordTest, AliasesReadIntoTheSameField) {
  // The key is the 11-byte text "HealthCheck".
  EXPECT_EQ(decode<Aliased>(from_hex("a1 6b 4865616c7468436865636b 05")), Aliased{5});
  EXPECT_EQ(to_hex(encode(Aliased{5})), "a1666865616c746805");
  // Name and alias count as one key, so giving both is a duplicate, reported under the field name
  // even though the alias came second.
  EXPECT_EQ(decode_error([] {
              decode<Aliased>(from_hex("a2 66 6865616c7468 01 6b 4865616c7468436865636b 02"));
            }).detail(),
            "duplicate field `health`");
}

// Only some texts carry an offset: the short read, the missing field and the wrong type for a
// string do not, while the bool, UTF-8 and nesting errors do.
TEST(CborReaderTest, ErrorTextsOfTheFourKinds) {
  EXPECT_STREQ(decode_error([] { decode<Pair>(from_hex("a1")); }).what(),
               "failed to fill whole buffer");
  EXPECT_STREQ(decode_error([] { decode<bool>(from_hex("80")); }).what(),
               "expected bool at offset 0");
  EXPECT_STREQ(decode_error([] { decode<Pair>(from_hex("a0")); }).what(), "missing field `a`");
  EXPECT_STREQ(decode_error([] { decode<std::string>(from_hex("81 61 ff")); }).what(),
               "invalid type: sequence, expected string");
  EXPECT_STREQ(decode_error([] { decode<std::string>(from_hex("61 ff")); }).what(),
               "invalid UTF-8 in a text string at offset 0");
  // 300 one-element arrays around a 0. The array heads at offsets 0 to 255 fill the 256 levels, so
  // the one at offset 256 is refused.
  std::vector<std::uint8_t> deep(300, 0x81);
  deep.push_back(0x00);
  const DecodeError e = decode_error([&] {
    Reader r(deep);
    r.skip();
  });
  EXPECT_EQ(e.kind(), ErrorKind::RecursionLimit);
  EXPECT_STREQ(e.what(), "nesting limit of 256 levels exceeded at offset 256");
}

TEST(CborRecordTest, MissingFieldsAreSettledInTableOrder) {
  EXPECT_EQ(decode_error([] { decode<Sample>(from_hex("a0")); }).detail(), "missing field `count`");
  // Both flag and items are missing; flag comes first in the table and is the one named.
  EXPECT_EQ(decode_error([&] {
              decode<Sample>(map_of(without(sample_entries(), {"flag", "items"})));
            }).detail(),
            "missing field `flag`");
  // Optional fields read as absent, defaulted ones keep their initialiser.
  const Sample s = decode<Sample>(map_of(without(sample_entries(), {"note", "fallback"})));
  EXPECT_EQ(s.note, std::nullopt);
  EXPECT_EQ(s.fallback, 7u);
  // An empty map for a record whose only required field is missing.
  EXPECT_EQ(decode_error([] { decode<Inner>(from_hex("a0")); }).detail(), "missing field `name`");
}

TEST(CborRecordTest, OptionalValuesReadNullUndefinedAndRefuseATaggedNull) {
  EXPECT_EQ(decode<Pair>(from_hex("a2 6161 01 6162 f6")), (Pair{1, std::nullopt}));
  EXPECT_EQ(decode<Pair>(from_hex("a2 6161 01 6162 f7")), (Pair{1, std::nullopt}));
  EXPECT_EQ(decode<Pair>(from_hex("a2 6161 01 6162 03")), (Pair{1, 3}));
  // A plain null means absent, but behind a tag it reaches the integer reader, which skips the tag
  // and refuses the null.
  EXPECT_EQ(decode_error([] { decode<Pair>(from_hex("a2 6161 01 6162 c0 f6")); }).detail(),
            "invalid type: null, expected integer");
  // An empty optional is written as null and its key is kept. The two literals join into a2 6161
  // 01 6162 f6.
  EXPECT_EQ(to_hex(encode(Pair{1, std::nullopt})),
            "a2616101616"
            "2f6");
}

TEST(CborRecordTest, ByteDataReadsFromArraysAndByteStrings) {
  const std::vector<std::uint8_t> payload{0x00, 0x18, 0xff};
  EXPECT_EQ(decode<std::vector<std::uint8_t>>(from_hex("83 00 1818 18ff")), payload);
  EXPECT_EQ(decode<std::vector<std::uint8_t>>(from_hex("43 0018ff")), payload);
  // Chunks of a byte string of indefinite length, of one and two bytes, are joined into the three
  // bytes of payload.
  EXPECT_EQ(decode<std::vector<std::uint8_t>>(from_hex("5f 41 00 42 18ff ff")), payload);
  // Items of an array can be any integer, so each is checked against the range of a byte.
  EXPECT_EQ(decode_error([] { decode<std::vector<std::uint8_t>>(from_hex("81 190100")); }).detail(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(
      decode_error([] { decode<std::array<std::uint8_t, 4>>(from_hex("83 01 02 03")); }).detail(),
      "invalid length 3, expected an array of length 4");
}

// Each byte stands for one integer item. That works for a list of integers, so 07 08 gives {7, 8};
// for other element types the first byte already fails as an integer. An empty byte string has no
// item that could fail and gives an empty list.
TEST(CborRecordTest, ByteStringInPlaceOfAListIsReadByteByByte) {
  EXPECT_TRUE(decode<std::vector<Inner>>(from_hex("40")).empty());
  EXPECT_EQ(decode_error([] { decode<std::vector<Inner>>(from_hex("42 0708")); }).detail(),
            "invalid type: integer `7`, expected struct Inner");
  EXPECT_EQ(decode_error([] { decode<std::vector<std::string>>(from_hex("41 07")); }).detail(),
            "invalid type: integer `7`, expected string");
  EXPECT_EQ(decode<std::vector<std::uint64_t>>(from_hex("42 0708")),
            (std::vector<std::uint64_t>{7, 8}));
  // Neither an array nor bytes, so the list itself refuses it and no element type is named.
  EXPECT_EQ(decode_error([] { decode<std::vector<Inner>>(from_hex("05")); }).detail(),
            "invalid type: integer `5`, expected array");
}

TEST(CborRecordTest, LabelMapsAreOrderedAndALaterKeyWins) {
  // The entries are b=1, a=2, b=3. Unlike the keys of a record, a repeated label is no error and
  // the last value stays.
  const auto m =
      decode<std::map<std::string, std::string>>(from_hex("a3 6162 6131 6161 6132 6162 6133"));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

TEST(CborRecordTest, KeysAreLimitedTo4096Bytes) {
  // Builds a map of two entries: an unknown key of n bytes with value 1, then "a" with value 2.
  // Reading a as 2 proves that the long key was skipped correctly.
  auto with_key = [](std::size_t n) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.write_map(2);
    w.write_text(std::string(n, 'k'));
    w.write_unsigned(1);
    w.write_text("a");
    w.write_unsigned(2);
    return out;
  };
  EXPECT_EQ(decode<Pair>(with_key(4096)).a, 2u);
  // One byte over the limit is reported as a type error, although the key is a text string.
  EXPECT_EQ(decode_error([&] { decode<Pair>(with_key(4097)); }).detail(),
            "invalid type: string, expected str or bytes");
}

// Yields {"a": 1, "x": nested}, where nested is levels - 1 containers of one entry around an empty
// one. For 3 levels of arrays that is 81 81 80.
std::vector<std::uint8_t> nested_under_unknown_key(std::size_t levels, std::uint8_t container) {
  std::vector<std::uint8_t> out = from_hex("a2 6161 01 6178");
  // Written as i + 1 < levels because levels - 1 would wrap around for 0.
  for (std::size_t i = 0; i + 1 < levels; ++i) {
    // The head has to announce one entry for the next level to sit inside; only the innermost
    // container is empty.
    out.push_back(container == 0x80 ? 0x81 : 0xa1);
    if (container == 0xa0) out.push_back(0x00);  // key of the one-entry map
  }
  out.push_back(container);
  return out;
}

TEST(CborRecordTest, NestingIsLimitedTo256Levels) {
  // The record map is one level; 255 nested arrays (or maps) under an unknown key make 256.
  for (std::uint8_t container : {std::uint8_t{0x80}, std::uint8_t{0xa0}}) {
    EXPECT_EQ(decode<Pair>(nested_under_unknown_key(255, container)).a, 1u);
    const DecodeError e =
        decode_error([&] { decode<Pair>(nested_under_unknown_key(256, container)); });
    EXPECT_EQ(e.kind(), ErrorKind::RecursionLimit);
  }
  // Skipping is iterative: a deep but bounded value costs no stack.
  const auto deep = nested_under_unknown_key(255, 0x80);
  // Uses the reader directly, so that at_end can show that the skipped value was consumed to its
  // last byte.
  Reader r(deep);
  read<Pair>(r);
  EXPECT_TRUE(r.at_end());
}

TEST(CborRecordTest, SkippedValuesMustStillBeWellFormed) {
  // Floats, big numbers, tags, null, undefined and booleans under an unknown key are dropped.
  EXPECT_EQ(decode<Pair>(from_hex("a2 6161 01 6178 86 f93e00 c24101 f6 f7 f5 d820f4")).a, 1u);
  // Text that is not UTF-8, whole or in one chunk, is a syntax error even where it is skipped.
  for (const char* hex : {"a2 6161 01 6178 62 c328", "a2 6161 01 6178 7f 6161 62c328 ff",
                          "a2 6161 01 6178 a1 6163 62 ed a0"}) {
    // The three inputs put the bad bytes in a whole string, in the second chunk of a chunked one,
    // and inside a nested map.
    const DecodeError e = decode_error([&] { decode<Pair>(from_hex(hex)); });
    EXPECT_EQ(e.kind(), ErrorKind::Syntax) << hex;
    EXPECT_EQ(e.detail(), "invalid UTF-8 in a text string") << hex;
  }
  // So are simple values that mean nothing (0 to 19, 32 to 255) and a break out of place.
  for (const char* hex : {"a2 6161 01 6178 e0", "a2 6161 01 6178 f3", "a2 6161 01 6178 f820",
                          "a2 6161 01 6178 81 f8ff"}) {
    const DecodeError e = decode_error([&] { decode<Pair>(from_hex(hex)); });
    EXPECT_EQ(e.kind(), ErrorKind::Syntax) << hex;
    // Only the start of the text is compared; the rest is printed if the check fails.
    EXPECT_TRUE(e.detail().starts_with("unassigned simple value")) << hex << ": " << e.detail();
  }
  // ff stands where the value of x is due, and the map has a fixed length, so there is nothing for
  // it to end.
  EXPECT_EQ(decode_error([] { decode<Pair>(from_hex("a2 6161 01 6178 ff")); }).detail(),
            "unexpected break");
}

// list_reservation takes the announced count, the bytes left and the element size, and gives the
// number of elements to reserve. The smallest bound wins: 3 announced with 100 bytes left gives 3.
TEST(CborRecordTest, ListsReserveAtMostOneMebibyteBeforeTheirElementsArrive) {
  EXPECT_EQ(list_reservation(3, 100, 512), 3u);
  EXPECT_EQ(list_reservation(1000, 10, 1), 10u);  // never more elements than bytes left
  EXPECT_EQ(list_reservation(4'294'967'295, 4'000'000, 1), kMaxListReserveBytes);
  // The byte limit holds for large elements too, so the element count is multiplied by 1000 before
  // the comparison.
  EXPECT_LE(list_reservation(4'294'967'295, 4'000'000, 1000) * 1000, kMaxListReserveBytes);
  // An array that announces 4,294,967,295 records but ends after one fails at the end of input.
  const DecodeError e = decode_error(
      [] { decode<std::vector<Inner>>(from_hex("9a ffffffff a2 646e616d65 6161 63706964 f6")); });
  // The second record finds no more input, which is an ordinary short read.
  EXPECT_EQ(e.kind(), ErrorKind::Io);
}

TEST(CborRecordTest, HostileLengthsAllocateNothingBeyondTheInput) {
  // Each input announces up to 2^64 - 1 bytes or items and then holds almost nothing.
  for (const char* hex : {"7a ffffffff 61", "5a ffffffff 00", "9a ffffffff 6161",
                          "bb ffffffffffffffff 00", "a1 6178 9b ffffffffffffffff"}) {
    const DecodeError e = decode_error([&] {
      const auto bytes = from_hex(hex);
      Reader r(bytes);
      // The first hex digit picks the reader: 7 for text, 5 for bytes, 9 for an array. The maps,
      // one with the huge length nested inside, go through skip.
      if (hex[0] == '7')
        read_text(r);
      else if (hex[0] == '5')
        read_byte_data(r);
      else if (hex[0] == '9')
        read<std::vector<std::string>>(r);
      else
        r.skip();
    });
    EXPECT_EQ(e.kind(), ErrorKind::Io) << hex;
  }
}

TEST(CborRecordTest, EnumerationForms) {
  // The plain form is the variant name as text.
  EXPECT_EQ(decode<Color>(from_hex("65 677265656e")), Color::Green);
  // The other form is a map of one entry, name to null, and there the name may also be a byte
  // string.
  EXPECT_EQ(decode<Color>(from_hex("a1 45677265656e f6")), Color::Green);
  // The same bytes outside a map are refused: a bare name must be text.
  EXPECT_EQ(decode_error([] { decode<Color>(from_hex("45 677265656e")); }).detail(),
            "invalid type: bytes, expected enum");
  EXPECT_EQ(decode<Color>(from_hex("a1 65677265656e f6")), Color::Green);
  // These variants carry no content, so the value in the map has to be null.
  EXPECT_EQ(decode_error([] { decode<Color>(from_hex("a1 65677265656e 01")); }).detail(),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(decode_error([] { decode<Color>(from_hex("64 70696e6b")); }).detail(),
            "unknown variant `pink`, expected one of `red`, `green`, `blue`");
  // The invalid byte ff is shown as U+FFFD, which is ef bf bd in UTF-8. The literal is split
  // because a hex escape takes in every hex digit after it, and the b would become part of \xbd.
  EXPECT_EQ(decode_error([] { decode<Color>(from_hex("a1 43 61ff62 f6")); }).detail(),
            "unknown variant `a\xef\xbf\xbd"
            "b`, expected one of `red`, `green`, `blue`");
  // A map of two entries is refused as a map, with no word about the names in it.
  EXPECT_EQ(decode_error([] { decode<Color>(from_hex("a2 6372656df6 6475626c75 f6")); }).detail(),
            "invalid type: map, expected enum");
  EXPECT_EQ(decode_error([] { decode<Color>(from_hex("190200")); }).detail(),
            "invalid type: integer `512`, expected enum");
  // Formatting uses the wire name and honours a width, here padding "red" to six columns.
  EXPECT_EQ(fmt::format("{}|{:>6}", Color::Green, Color::Red), "green|   red");
  const std::array<std::string_view, 2> two{"a", "b"};
  // The wording depends on the count: one name stands alone, two are joined by "or", and three, as
  // above, follow "one of".
  EXPECT_EQ(expected_names(two), "`a` or `b`");
  EXPECT_EQ(expected_names(std::span(two).first(1)), "`a`");
}

TEST(CborRecordTest, VariantFieldsReadFromMapsAndArrays) {
  // The bytes are kept in a local for as long as the reader uses them; the Pair returned holds
  // plain numbers and does not refer to them.
  auto read_pair = [](std::string_view hex) {
    const auto bytes = from_hex(hex);
    Reader r(bytes);
    return read_variant_fields<Pair>(r, "struct variant X::P",
                                     "struct variant X::P with 2 elements");
  };
  // Array items are taken by position in field order. A plain record refuses an array, so this
  // form belongs to variant content only.
  EXPECT_EQ(read_pair("82 01 02"), (Pair{1, 2}));
  EXPECT_EQ(read_pair("a1 6161 01"), (Pair{1, std::nullopt}));
  // Tags in front of the content are skipped.
  EXPECT_EQ(read_pair("c0 82 01 02"), (Pair{1, 2}));
  EXPECT_EQ(read_pair("d9d9f7 d820 a1 6161 01"), (Pair{1, std::nullopt}));
  // The array needs one item for each field, even though b is optional and could be left out of a
  // map. Wrong lengths use the second description passed in, wrong types the first.
  EXPECT_EQ(decode_error([&] { read_pair("81 01"); }).detail(),
            "invalid length 1, expected struct variant X::P with 2 elements");
  EXPECT_EQ(decode_error([&] { read_pair("83 01 02 03"); }).detail(),
            "invalid length 3, expected struct variant X::P with 2 elements");
  EXPECT_EQ(decode_error([&] { read_pair("41 01"); }).detail(),
            "invalid type: byte array, expected struct variant X::P");
  EXPECT_EQ(decode_error([&] { read_pair("03"); }).detail(),
            "invalid type: integer `3`, expected struct variant X::P");
}

TEST(CborTimeTest, DurationsAndTimeStamps) {
  // The nanoseconds come first here: the two keys are matched by name, not by position.
  EXPECT_EQ(decode<Duration>(from_hex("a2 656e616e6f73 00 6473656373 01")), (Duration{1, 0}));
  // Unlike in a record, an unknown key is an error, even with both required keys already present.
  EXPECT_EQ(decode_error([] {
              decode<Duration>(from_hex("a3 6473656373 01 656e616e6f73 00 6178 00"));
            }).detail(),
            "unknown field `x`, expected `secs` or `nanos`");
  EXPECT_EQ(decode_error([] { decode<Duration>(from_hex("a1 6473656373 01")); }).detail(),
            "missing field `nanos`");
  // 1.5 billion nanoseconds carry into the seconds.
  std::vector<std::uint8_t> ts;
  Writer w(ts);
  w.write_map(2);
  w.write_text("secs_since_epoch");
  w.write_unsigned(10);
  w.write_text("nanos_since_epoch");
  w.write_unsigned(1'500'000'000);
  EXPECT_EQ(decode<Timestamp>(ts), (Timestamp{11, 500'000'000}));
  // 2^64 - 1 seconds plus 1,000,000,000 ns: the carry of one second no longer fits 64 bits.
  EXPECT_EQ(
      decode_error([] {
        decode<Duration>(from_hex("a2 6473656373 1bffffffffffffffff 656e616e6f73 1a3b9aca00"));
      }).kind(),
      ErrorKind::Semantic);
  // A time before the epoch fails on writing, because the seconds go out as an unsigned number.
  EXPECT_THROW(encode(Timestamp{-1, 0}), EncodeError);
  EXPECT_EQ(decode<Timestamp>(encode(Timestamp{1700000000, 5})), (Timestamp{1700000000, 5}));
}

TEST(RecordDebugTest, PrintsFieldByFieldAndRedactsSecrets) {
  const std::string text = rec::debug_string(sample());
  // Byte data is printed in decimal, so 0x18 shows as 24, and the empty optional prints as None.
  EXPECT_NE(text.find("Sample { count: 300, text: \"hi\", note: None, data: [0, 24, 255]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("items: [Inner { name: \"x\", pid: Some(-1) }]"), std::string::npos) << text;
  EXPECT_NE(text.find("color: Green"), std::string::npos) << text;
  EXPECT_NE(text.find("secret: <redacted>"), std::string::npos) << text;
  // Searches the whole output, so the secret may not turn up under another field either.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorn::cbor
