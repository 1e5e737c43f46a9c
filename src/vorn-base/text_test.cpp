/*
 * Checks the text helpers against literal expected values: quoting, line splitting, UTF-8
 * validation and repair, trimming, character classes and case mapping. Many of the tests are
 * tables of input and expected output walked by one loop, and the loop streams the input into the
 * failure message so that a failing row can be found. The tests share no state and can run in any
 * order. The two case-mapping tests at the end sit outside the vorn namespace, so they qualify
 * their calls.
 */
#include "vorn-base/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorn {
namespace {

using namespace std::string_view_literals;

struct QuotedCase {
  std::string_view input;
  std::string_view expected;
};

TEST(Quoted, EscapesExactlyTheDocumentedCharacters) {
  const QuotedCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\)", R"("a\"b\\")"},
      {"tab\there", R"("tab\there")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {"nul\0end"sv, R"("nul\0end")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"e\u0301", R"("e\u{301}")"},          // combining acute accent after a letter
      {"\u0301x", R"("\u{301}x")"},          // ... and at the start
      {"\u00e9", "\"\u00e9\""},              // é stays
      {"\u65e5\u672c", "\"\u65e5\u672c\""},  // 日本 stays
      {"nbsp\u00a0", R"("nbsp\u{a0}")"},     // a separator other than the space
      {"soft\u00ad", R"("soft\u{ad}")"},     // a format character
      {"\u2028", R"("\u{2028}")"},           // line separator
      {"\U0001F600", "\"\U0001F600\""},      // emoji are printable
      {"\U000E0001", R"("\u{e0001}")"},      // a tag character (format)
      {"\U0010FFFF", R"("\u{10ffff}")"},     // a non-character
      {"'single'", R"("'single'")"},         // single quotes stay in the double-quoted form
      {"bad\xff", "\"bad\ufffd\""},          // invalid UTF-8 shows as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(SplitLines, CutsAtLineFeedsWithoutAnEmptyLastLine) {
  // Empty text has no lines, while a lone line feed ends one empty line. A carriage return is
  // dropped only as part of a CR LF pair, so "last\r" keeps its own.
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\n\nthree\n", {"one", "", "three"}},
      {"cr\rinside\n", {"cr\rinside"}},
      {"last\r", {"last\r"}},
  };
  // Quoting the text in the message makes its CR and LF characters visible.
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << quoted(c.text);
}

// The delimiter decides which quote is escaped: here the single quote is and the double quote
// stays, the reverse of the string form.
TEST(Quoted, SingleCharacterForm) {
  EXPECT_EQ(quoted_char(U'a'), "'a'");
  EXPECT_EQ(quoted_char(U'\''), R"('\'')");
  EXPECT_EQ(quoted_char(U'"'), R"('"')");
  EXPECT_EQ(quoted_char(U'\n'), R"('\n')");
  EXPECT_EQ(quoted_char(U'\u0301'), R"('\u{301}')");
  EXPECT_EQ(quoted_char(U'\u00e9'), "'\u00e9'");
}

TEST(Utf8, ValidationFollowsTheWellFormedByteTable) {
  // The rows that start with 8 or 16 ASCII letters put the multi-byte sequence right after a whole
  // block of eight bytes. One literal is split after \x80 because a hex escape takes in every hex
  // digit that follows, and the letters a to f would become part of it.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"ascii", true},
      {"\u00e9\u65e5\U0001F600", true},
      {"\xef\xbf\xbd", true},           // U+FFFD written out
      {"\xc3", false},                  // truncated
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate U+D800
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf0\x9f\x98", false},          // truncated 4-byte sequence
      {"\xf0\x9f\x98\x80\x80", false},  // stray continuation byte
      {"\xff", false},
      // After runs of eight and more ASCII bytes.
      {"abcdefghijklmnop\u00e9qrstuvwx", true},
      {"abcdefghijklmnop\xc3", false},
      {"abcdefgh\xed\xa0\x80"
       "abcdefgh",
       false},
  };
  for (const auto& [input, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(input), valid) << quoted(input);
  }
}

TEST(Utf8, CharCountCountsCodePointsAcrossAsciiRuns) {
  // Code points are counted, not bytes: the 23 is 10 letters, 2 characters, 10 letters and 1
  // emoji. The 17 letters leave one byte over after two blocks of eight.
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"abcdefgh", 8},
      {"abcdefghijklmnopq", 17},
      {"abcdefghij\u00e9\u65e5klmnopqrst\U0001F600", 23},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 5},
  };
  for (const auto& [input, count] : cases) EXPECT_EQ(char_count(input), count) << quoted(input);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  // F0 9F 98 is one incomplete sequence (one U+FFFD); FF is another; 'a' survives.
  EXPECT_EQ(to_valid_utf8("\xf0\x9f\x98"
                          "a\xff"),
            "\ufffd"
            "a\ufffd");
  // ED may not be followed by A0, so no two of these bytes form the start of a valid sequence and
  // each becomes its own U+FFFD.
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");
  EXPECT_EQ(to_valid_utf8("fine \u00e9"), "fine \u00e9");
  std::string out;
  // A surrogate has no UTF-8 form, so the encoder writes the replacement character instead of ED
  // A0 80.
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\ufffd");
}

TEST(Whitespace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_whitespace("  a b \t\n"), "a b");
  // These spaces take two or three bytes in UTF-8, so trimming has to step over whole characters
  // at both ends.
  EXPECT_EQ(trim_whitespace("\u00a0\u3000x\u2009\u0085"), "x");
  EXPECT_EQ(trim_whitespace("\v\f\r"), "");
  EXPECT_EQ(trim_whitespace(""), "");
  // U+200B ZERO WIDTH SPACE is not White_Space and stays.
  EXPECT_EQ(trim_whitespace("\u200bx\u200b"), "\u200bx\u200b");
  // Invalid bytes are never trimmed.
  EXPECT_EQ(trim_whitespace(" \xff "), "\xff");
  // The separator stands between two letters, so looking at the ends of the text would miss it.
  EXPECT_TRUE(contains_whitespace("a\u2028b"));
  EXPECT_FALSE(contains_whitespace("a-b"));
}

TEST(CharacterClasses, PrintableAndCombining) {
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'~'));
  EXPECT_TRUE(is_printable(U'\u00e9'));
  EXPECT_TRUE(is_printable(U'\u0301'));  // printable, but escaped as a combining mark
  EXPECT_FALSE(is_printable(U'\x7f'));
  EXPECT_FALSE(is_printable(U'\u0378'));  // unassigned
  EXPECT_FALSE(is_printable(U'\ue000'));  // private use
  // One past the last code point, U+10FFFF. No character literal can name it, hence the cast.
  EXPECT_FALSE(is_printable(static_cast<char32_t>(0x110000)));
  EXPECT_TRUE(is_combining_mark(U'\u0301'));
  EXPECT_TRUE(is_combining_mark(U'\u20dd'));  // enclosing circle
  // The class does not follow the general category of marks: this format character belongs to it,
  // while the spacing mark U+0903 below does not.
  EXPECT_TRUE(is_combining_mark(U'\u200c'));  // zero width non-joiner
  EXPECT_FALSE(is_combining_mark(U'a'));
  EXPECT_FALSE(is_combining_mark(U'\u0903'));  // a spacing mark that does not extend
}

}  // namespace
}  // namespace vorn

TEST(Uppercase, FullMappingIncludingMultiCharacterResults) {
  struct Case {
    char32_t c;
    const char* upper;
  };
  // One character may grow to three, as U+0390 does, which is why the result is appended to a
  // string. The titlecase letter U+01C5 maps to the same capital as its lower-case partner U+01C6,
  // and characters without a mapping come back unchanged.
  const Case cases[] = {
      {U'a', "A"},
      {U'z', "Z"},
      {U'A', "A"},
      {U'1', "1"},
      {U'\u00E9', "\u00C9"},
      {U'\u00DF', "SS"},
      {U'\u0149', "\u02BCN"},
      {U'\u0390', "\u0399\u0308\u0301"},
      {U'\u01C6', "\u01C4"},
      {U'\u01C5', "\u01C4"},
      {U'\u00FF', "\u0178"},
      {U'\u0131', "I"},
      {U'\u017F', "S"},
      {U'\u00B5', "\u039C"},
      {U'\uFB00', "FF"},
      {U'\U00010428', "\U00010400"},
      {U'\u0100', "\u0100"},
      {U'\u0101', "\u0100"},
      {U'\u0102', "\u0102"},
      {U'\u0103', "\u0102"},
      {U'\u4E00', "\u4E00"},
  };
  for (const auto& c : cases) {
    std::string out;
    vorn::append_uppercase(out, c.c);
    // The code point is printed as a number, since a narrow stream does not accept a char32_t.
    EXPECT_EQ(out, c.upper) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(Text, LowercaseFullMapping) {
  // U+0130 is the row that grows, to an i and a combining dot. Capital sigma gives the ordinary
  // small sigma, as a single character carries no word context that could select the final form.
  const struct {
    char32_t c;
    const char* lower;
  } cases[] = {
      {U'A', "a"},
      {U'a', "a"},
      {U'1', "1"},
      {U'\u00C9', "\u00E9"},
      {U'\u0130', "i\u0307"},
      {U'\u212A', "k"},
      {U'\u2126', "\u03C9"},
      {U'\u01C5', "\u01C6"},
      {U'\u01C4', "\u01C6"},
      {U'\u0100', "\u0101"},
      {U'\u0101', "\u0101"},
      {U'\u03A3', "\u03C3"},
      {U'\U00010400', "\U00010428"},
      {U'\u4E00', "\u4E00"},
  };
  for (const auto& c : cases) {
    std::string out;
    vorn::append_lowercase(out, c.c);
    EXPECT_EQ(out, c.lower) << static_cast<std::uint32_t>(c.c);
  }
}
