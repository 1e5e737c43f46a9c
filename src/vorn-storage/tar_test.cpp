/*
 * Checks the tar reader against streams that TarWriter builds in memory, with exact header bytes
 * where a case needs them. ChunkedReader feeds those bytes to a TarReader in short pieces;
 * list_entries drains the reader into plain records, and list_error turns the exception from the
 * same walk into its text. Data belongs to the current entry, so it has to be read before the next
 * call to next(). Tests that need the stream position, the sparse map or a partial read drive the
 * reader themselves.
 */
#include "vorn-storage/tar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vorn-base/testing/error_text.hpp"
#include "vorn-storage/testing/tar_writer.hpp"

namespace vorn::storage {
namespace {

using tar_testing::TarHeaderSpec;
using tar_testing::TarMagic;
using tar_testing::TarWriter;

// Hands out an in-memory stream a few bytes at a time, so that every read path meets short
// reads.
class ChunkedReader final : public ByteReader {
 public:
  explicit ChunkedReader(std::string data, std::size_t chunk = 7)
      : data_(std::move(data)), chunk_(chunk) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    // With the default chunk of 7, a 512-byte header takes at least 74 calls (73 * 7 = 511). Once
    // pos_ reaches the end this gives 0, the end-of-stream signal of ByteReader, so a chunk of 0
    // would make any stream look empty.
    const std::size_t n = std::min({out.size(), chunk_, data_.size() - pos_});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Drains the current entry until read_data returns 0. The 100-byte buffer is smaller than a block,
// so the 1000-byte entry below needs at least ten calls.
std::string read_all_data(TarReader& reader) {
  std::string out;
  std::uint8_t buffer[100];
  while (const std::size_t n = reader.read_data(buffer)) out.append(buffer, buffer + n);
  return out;
}

struct Listed {
  char type;
  std::string path;
  std::string link;
  std::string data;
};

std::vector<Listed> list_entries(std::string stream) {
  ChunkedReader in(std::move(stream));
  TarReader reader(in);
  std::vector<Listed> entries;
  while (auto entry = reader.next()) {
    // Braced initialisers run left to right and finish before the loop calls next() again, so the
    // data is still that of `entry`. Reading it later would find it already skipped.
    entries.push_back({entry->header.type(), entry->path, entry->link, read_all_data(reader)});
  }
  return entries;
}

std::string list_error(std::string stream) {
  return vorn::testing::error_of([&] { list_entries(std::move(stream)); });
}

std::vector<std::uint8_t> field(std::initializer_list<int> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// A view made from a bare literal stops at its first NUL: "  644 \0" arrives as six bytes. Rows
// that need the NUL inside the field pass an explicit length.
std::vector<std::uint8_t> text_field(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(TarNumber, OctalAndBase256Forms) {
  struct Case {
    std::vector<std::uint8_t> field;
    std::optional<std::uint64_t> value;
  };
  // The base-256 rows are big-endian: a 1 at index 3 of 8 bytes weighs 256^4 = 2^32, while at
  // index 3 of 12 bytes it weighs 256^8 = 2^64 and no longer fits. An empty or all-NUL field has
  // to give none, not zero, and so does a digit outside octal such as the 9 in "0000649".
  const Case cases[] = {
      {text_field(std::string_view("0000644\0", 8)), 0644},
      {text_field("  644 \0"), 0644},
      {text_field(std::string_view("17\0garbage", 10)), 017},
      {text_field("77777777777"), 077777777777},
      {text_field(""), std::nullopt},
      {text_field(std::string_view("\0\0\0\0", 4)), std::nullopt},
      {text_field("0000649"), std::nullopt},
      {text_field("-1"), std::nullopt},
      {field({0x80, 0, 0, 1, 0, 0, 0, 0}), std::uint64_t{1} << 32},
      {field({0x80, 0, 0, 0, 0, 0, 0x03, 0xe8}), 1000},
      {field({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), std::nullopt},
      {field({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},  // beyond 64 bits
      {field({0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tar_number(c.field), c.value) << std::string(c.field.begin(), c.field.end());
  }
}

TEST(TarReader, ReadsTypesNamesPrefixAndDataAcrossShortReads) {
  TarWriter tar;
  // The 1000-byte entry ends 24 bytes short of a block boundary, so the entry after it is found
  // only if that padding is skipped. The last entry has no magic at all and must still be read by
  // its plain name field.
  tar.file("a.txt", "hello")
      .dir("d/")
      .symlink("d/l", "../a.txt")
      .hard_link("d/h", "a.txt")
      .add({.name = "file", .prefix = "deep/prefix"}, std::string(1000, 'x'))
      .add({.name = "old/", .magic = TarMagic::old});
  const auto entries = list_entries(tar.finish());
  ASSERT_EQ(entries.size(), 6U);
  EXPECT_EQ(entries[0].path, "a.txt");
  EXPECT_EQ(entries[0].data, "hello");
  EXPECT_EQ(entries[1].type, '5');
  EXPECT_EQ(entries[2].link, "../a.txt");
  EXPECT_EQ(entries[3].type, '1');
  EXPECT_EQ(entries[4].path, "deep/prefix/file");
  EXPECT_EQ(entries[4].data, std::string(1000, 'x'));
  EXPECT_EQ(entries[5].path, "old/");
}

TEST(TarReader, UnreadDataIsReadThroughBeforeTheNextHeader) {
  TarWriter tar;
  tar.file("big", std::string(5000, 'b')).file("next", "n");
  // A chunk of 1000 lets one stream read supply the ten bytes asked for below, which a chunk of 7
  // could not.
  ChunkedReader in(tar.finish(), 1000);
  TarReader reader(in);
  ASSERT_TRUE(reader.next());
  std::uint8_t some[10];
  EXPECT_EQ(reader.read_data(some), 10U);
  // The ten bytes read leave 4990 of data and 120 of padding (5120 - 5000) for next() to pass
  // over.
  const auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, "next");
  EXPECT_EQ(read_all_data(reader), "n");
  EXPECT_FALSE(reader.next());
  // Stopped at the first zero block: the second one is left for the caller.
  EXPECT_EQ(in.consumed(), 512U + 5120 + 512 + 512 + 512);
}

TEST(TarReader, GnuLongNamesAndLinksApplyToTheNextEntryOnly) {
  const std::string long_name = std::string(150, 'n') + "/file";
  const std::string long_link = std::string(120, 'l');
  TarWriter tar;
  // The terminating NUL counts as data, 156 bytes for a name of 155, and must not show up in the
  // path. The name and the link are both longer than the 100-byte header fields, and both
  // extension headers have to be held until the '2' entry arrives.
  tar.add({.type = 'L', .name = "././@LongLink", .magic = TarMagic::gnu}, long_name + '\0')
      .add({.type = 'K', .name = "././@LongLink", .magic = TarMagic::gnu}, long_link + '\0')
      .add({.type = '2', .name = "short", .link = "shortlink", .magic = TarMagic::gnu})
      .file("plain", "p");
  const auto entries = list_entries(tar.finish());
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].path, long_name);
  EXPECT_EQ(entries[0].link, long_link);
  EXPECT_EQ(entries[1].path, "plain");
  // An empty link here shows that the pending long link was dropped once the entry before had used
  // it.
  EXPECT_EQ(entries[1].link, "");
}

TEST(TarReader, PaxPathLinkpathAndSizeOverrideTheHeader) {
  TarWriter tar;
  // The \xff byte is not valid UTF-8 and has to come through unchanged. The size record must win
  // over the header's 99: taking 99 would return "abc" followed by 96 bytes of padding.
  tar.pax({{"path", "p\xc3\xa4th/\xff"}, {"linkpath", "target"}, {"mtime", "1.5"}, {"size", "3"}})
      .add({.name = "header-name", .size = 99}, "abc")
      .pax({{"comment", "global"}, {"path", "ignored"}}, 'g')
      .file("after-global", "g");
  const auto entries = list_entries(tar.finish());
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].path, "p\xc3\xa4th/\xff");
  EXPECT_EQ(entries[0].link, "target");
  EXPECT_EQ(entries[0].data, "abc");
  EXPECT_EQ(entries[1].path, "after-global");
}

TEST(TarReader, ChecksumsAreUnsignedOrSignedSums) {
  // A name byte above 0x7f makes the signed sum differ from the unsigned one.
  std::string header = tar_testing::tar_header({.name = "caf\xe9"}, 0);
  // The sum is taken with the eight checksum bytes as blanks, so they are blanked before adding
  // up. Byte 0xe9 counts as 233 unsigned but -23 signed, which puts the two sums 256 apart.
  std::fill(header.begin() + 148, header.begin() + 156, ' ');
  int signed_sum = 0;
  for (const char c : header) signed_sum += static_cast<signed char>(c);
  const std::string field = fmt::format("{:06o}", signed_sum);
  std::copy(field.begin(), field.end(), header.begin() + 148);
  header[154] = '\0';
  TarWriter tar;
  // The finished header goes in through raw(), because add() would build its own with the unsigned
  // sum.
  tar.raw(header);
  EXPECT_EQ(list_entries(tar.finish()).at(0).path, "caf\xe9");

  TarWriter bad;
  bad.file("ok", "1").add({.name = "broken", .bad_checksum = true});
  EXPECT_EQ(list_error(bad.finish()), "archive header checksum mismatch");
}

TEST(TarReader, OldGnuSparseMapsWithExtensionBlocks) {
  // Five regions: four in the header, one in an extension block; the file is 1 MiB long.
  const auto region = [](std::uint64_t offset, std::uint64_t length) {
    return fmt::format("{:011o}", offset) + '\0' + fmt::format("{:011o}", length) + '\0';
  };
  std::string map;
  // Each region is two 12-byte numbers, 24 bytes in all, so four fill offsets 386 to 481 and end
  // right before the extension flag at 482.
  for (int i = 0; i < 4; ++i) map += region(static_cast<std::uint64_t>(i) * 65536, 10);
  std::string extension(512, '\0');
  const std::string last = region(1048576 - 10, 10);
  std::copy(last.begin(), last.end(), extension.begin());
  TarWriter tar;
  // The size is given explicitly because add() gets no data here: the extension block has to stand
  // between the header and the data, so both follow through raw(). The 50 bytes are the five
  // regions of 10 and leave out the extension block.
  tar.add({.type = 'S',
           .name = "sparse",
           .size = 50,
           .magic = TarMagic::gnu,
           .patches = {{386, map}, {482, "\1"}, {483, fmt::format("{:011o}", 1048576)}}});
  tar.raw(extension).raw(std::string(50, 's')).raw(std::string(512 - 50, '\0'));
  ChunkedReader in(tar.finish());
  TarReader reader(in);
  const auto entry = reader.next();
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->sparse.size(), 5U);
  EXPECT_EQ(entry->sparse[3].offset, 3U * 65536);
  EXPECT_EQ(entry->sparse[4].offset, 1048576U - 10);
  EXPECT_EQ(entry->sparse_real_size, 1048576U);
  // The data comes back as the stored bytes alone, with the holes between regions not filled in.
  EXPECT_EQ(read_all_data(reader), std::string(50, 's'));
  EXPECT_FALSE(reader.next());
}

TEST(TarReader, MalformedSparseMapsAreRefused) {
  const auto sparse = [](std::string map, std::uint64_t size, std::uint64_t real) {
    TarWriter tar;
    tar.add({.type = 'S',
             .name = "s",
             .size = size,
             .magic = TarMagic::gnu,
             .patches = {{386, map}, {483, fmt::format("{:011o}", real)}}});
    return tar.raw(std::string(512, '\0')).finish();
  };
  const auto region = [](std::uint64_t offset, std::uint64_t length) {
    return fmt::format("{:011o}", offset) + '\0' + fmt::format("{:011o}", length) + '\0';
  };
  // The three maps fail in turn because 50 lies before the end of the first region at 110, because
  // 995 + 10 passes the length of 1000, and because 10 mapped bytes do not add up to a size of 11.
  EXPECT_EQ(list_error(sparse(region(100, 10) + region(50, 10), 20, 1000)),
            "sparse regions out of order, overlapping or beyond the file's length");
  EXPECT_EQ(list_error(sparse(region(995, 10), 10, 1000)),
            "sparse regions out of order, overlapping or beyond the file's length");
  EXPECT_EQ(list_error(sparse(region(0, 10), 11, 1000)),
            "sparse regions do not match the entry's data size");
}

TEST(TarReader, SparseMapsLongerThanTheirEntryCanHaveAreRefusedNamingIt) {
  const auto region = [](std::uint64_t offset, std::uint64_t length) {
    return fmt::format("{:011o}", offset) + '\0' + fmt::format("{:011o}", length) + '\0';
  };
  // An extension block of `count` regions of one byte each from `first`, and its flag.
  const auto extension = [&](std::uint64_t first, std::size_t count, bool more) {
    std::string block(512, '\0');
    for (std::size_t i = 0; i < count; ++i) {
      // One-byte regions two apart never touch: from 8, 21 of them run to offset 48, after the
      // header's last at 6. They take 21 * 24 = 504 bytes, which is all the room before the flag
      // at 504.
      const std::string r = region(first + 2 * i, 1);
      std::copy(r.begin(), r.end(), block.begin() + static_cast<std::ptrdiff_t>(i * 24));
    }
    block[504] = more ? '\1' : '\0';
    return block;
  };
  const auto sparse = [](std::string name, std::string map, std::uint64_t size,
                         std::vector<std::string> extensions) {
    TarWriter tar;
    tar.add({.type = 'S',
             .name = std::move(name),
             .size = size,
             .magic = TarMagic::gnu,
             .patches = {{386, map},
                         {482, extensions.empty() ? std::string("\0", 1) : "\1"},
                         {483, fmt::format("{:011o}", 1 << 20)}}});
    for (const auto& block : extensions) tar.raw(block);
    return tar.raw(std::string(512, '\0')).finish();
  };
  const std::string four = region(0, 1) + region(2, 1) + region(4, 1) + region(6, 1);
  struct Case {
    std::string name;
    std::string stream;
    std::string error;  // empty: read whole
  };
  // The limit is the data size plus one. With 21 regions in the extension block the map has 4 + 21
  // = 25: one too many for 23 bytes (limit 24), but fine for 25 (limit 26). The \xff in the last
  // name must appear as U+FFFD in the message.
  const Case cases[] = {
      // Two data bytes make at most two data regions and the closing empty one.
      {"four regions for two bytes", sparse("two", four, 2, {}),
       "sparse map of tar entry \"two\" holds more than 3 regions"},
      {"one region too many in an extension block",
       sparse("x", four, 23, {extension(8, 21, false)}),
       "sparse map of tar entry \"x\" holds more than 24 regions"},
      {"as many regions as data bytes", sparse("fits", four, 25, {extension(8, 21, false)}), "ok"},
      // Empty extension blocks add no region but are bounded all the same.
      {"a chain of empty extension blocks",
       sparse("e\xff", four, 4, {extension(0, 0, true), extension(0, 0, true)}),
       "sparse map of tar entry \"e\uFFFD\" holds more than 5 regions"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_error(c.stream), c.error) << c.name;
  }
  // Reads the fitting stream again to count its regions, which the error text cannot show.
  ChunkedReader in(sparse("fits", four, 25, {extension(8, 21, false)}));
  TarReader reader(in);
  const auto entry = reader.next();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sparse.size(), 25U);
}

TEST(TarReader, TruncatedAndInconsistentStreams) {
  TarWriter one;
  one.file("f", std::string(600, 'x'));
  // The stream is a header up to 512, data up to 1112 and padding up to 1536, so the cuts at 300,
  // 800 and 1200 each fall in a different part.
  const std::string full = one.bytes();
  struct Case {
    std::string stream;
    std::string error;
  };
  TarWriter dangling;
  dangling.add({.type = 'L', .name = "././@LongLink", .magic = TarMagic::gnu}, "name");
  TarWriter huge;
  // Claims 2^40 bytes with none behind it, so the expected text requires the limit to be checked
  // before the data is read.
  huge.add({.type = 'L',
            .name = "././@LongLink",
            .size = std::uint64_t{1} << 40,
            .magic = TarMagic::gnu});
  TarWriter bad_pax;
  // The record is 12 bytes long but declares 13, one more than the data holds.
  bad_pax.add({.type = 'x', .name = "pax"}, "13 path=abc\n");
  const Case cases[] = {
      {full.substr(0, 300), "unexpected end of archive inside a header"},
      {full.substr(0, 800), "unexpected end of archive inside an entry's data"},
      {full.substr(0, 1200), "unexpected end of archive inside an entry's padding"},
      {dangling.finish(), "extension headers describe an entry that is not there"},
      {huge.finish(), "GNU long name of 1099511627776 bytes exceeds the limit of 1048576 bytes"},
      {bad_pax.finish(), "malformed pax extension record"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_error(c.stream), c.error);
  // A stream that ends on a block boundary without end-of-archive blocks is complete.
  EXPECT_EQ(list_entries(full).size(), 1U);
  EXPECT_TRUE(list_entries("").empty());
}

}  // namespace
}  // namespace vorn::storage
