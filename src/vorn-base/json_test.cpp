/*
 * Checks the JSON reader and writer against exact results: error wording with line and column,
 * decoded values, and output byte for byte. Many reader tests go through outcome, which runs one
 * read on a fresh reader, requires the end of the input and turns a JsonError into its text, so
 * that tables of Case can be compared in a loop. Tests that need the values or the step-by-step
 * calls make a reader themselves. The writer tests append to a string that starts empty and
 * compare the whole of it.
 */
#include "vorn-base/codec/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::json {
namespace {

// The error text of reading `input` with `read` (then requiring the end), or "ok".
std::string outcome(std::string_view input, const std::function<void(JsonReader&)>& read) {
  // finish runs inside the try block, so input left over after a good read is reported like any
  // other fault. Only JsonError becomes text; another exception leaves this function and fails the
  // test.
  try {
    JsonReader r(input);
    read(r);
    r.finish();
    return "ok";
  } catch (const JsonError& e) {
    return e.what();
  }
}

// The value is dropped because callers of outcome want the error text alone; the cast marks that
// as intended.
void any(JsonReader& r) { (void)r.read_any(); }

// In reader tables `expected` is an error text, "ok" or the decoded text; in the escaping table it
// is the written JSON. Both members are std::string, so a zero byte can be part of the input.
struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonReader, SyntaxFaultsCarryTheirTextAndPosition) {
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      // The same faults past runs of eight and more plain bytes.
      {"\"abcdefghijk\x1f\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 13"},
      {"\"abcdefghijklmnop\xc3\x28\"", "invalid unicode code point at line 1 column 20"},
      {"\"abcdefghijklmnop\\q\"", "invalid escape at line 1 column 19"},
      {"[\"abcdefghijklmnopqrstuvwxyz", "EOF while parsing a string at line 1 column 28"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trx", "expected ident at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{}\n\f", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input, any), c.expected) << c.input;
  }
}

TEST(JsonReader, ReadsValuesWhole) {
  JsonReader r(R"( {"b":1,"a":[true,null,-2,1.5,"x\u00e9\ud83d\ude00\n"],"b":2} )");
  const nlohmann::json v = r.read_any();
  r.finish();
  EXPECT_EQ(v["b"], 2);  // a repeated member keeps the later value
  EXPECT_EQ(v["a"][2].get<std::int64_t>(), -2);
  EXPECT_EQ(v["a"][3].get<double>(), 1.5);
  EXPECT_EQ(v["a"][4].get<std::string>(), "x\xc3\xa9\xf0\x9f\x98\x80\n");
  std::string out;
  // The writer appends to `out`. Members come out as "a" then "b" although the input starts with
  // "b", because nlohmann::json keeps object keys sorted by default.
  JsonWriter w(out);
  w.any_value(v);
  EXPECT_EQ(out, "{\"a\":[true,null,-2,1.5,\"x\xc3\xa9\xf0\x9f\x98\x80\\n\"],\"b\":2}");
}

TEST(JsonReader, TypedReadsNameWhatTheyFound) {
  // A wrong scalar is reported at its last byte, an array or object at the count of bytes before
  // its bracket, hence column 1 for " [1]" and 0 for "{}". An integer too large for 64 bits is
  // treated as floating point: 18446744073709551616 is 2^64, one more than the largest unsigned
  // value. "-0" is floating point too, which keeps its sign.
  const Case cases[] = {
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"},
      {"4789.0", "invalid type: floating point `4789.0`, expected u32 at line 1 column 6"},
      {"1e5", "invalid type: floating point `100000.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 20"},
      {"\"5\"", "invalid type: string \"5\", expected u32 at line 1 column 3"},
      {"\"a\\\"\\n\"", "invalid type: string \"a\\\"\\n\", expected u32 at line 1 column 7"},
      {"true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected u32 at line 1 column 1"},
      {"{}", "invalid type: map, expected u32 at line 1 column 0"},
      {"4294967295", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input, [](JsonReader& r) { (void)r.read_integer<std::uint32_t>(); }),
              c.expected)
        << c.input;
  }
  // 2^63 is one past the largest i64 but still fits an unsigned 64-bit integer, so the message
  // calls it an integer of invalid value, not a floating point number.
  EXPECT_EQ(
      outcome("9223372036854775808", [](JsonReader& r) { (void)r.read_integer<std::int64_t>(); }),
      "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(outcome("5", [](JsonReader& r) { (void)r.read_string(); }),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(outcome("null", [](JsonReader& r) { (void)r.read_bool(); }),
            "invalid type: null, expected a boolean at line 1 column 4");
  // With true as the second argument the message names the kind of value found but leaves out its
  // content, here `pw`.
  EXPECT_EQ(outcome("\"pw\"", [](JsonReader& r) { (void)r.read_bool("a boolean", true); }),
            "invalid type: string, expected a boolean at line 1 column 4");
  EXPECT_EQ(outcome("12", [](JsonReader& r) { (void)r.read_string("a string", true); }),
            "invalid type: integer, expected a string at line 1 column 2");
}

// A plain string is a view into the input; a string with escapes is unescaped into text the
// reader keeps, which later reads leave alone; the failures are read_string's.
TEST(JsonReader, StringViewsPointIntoTheInputOrTheReadersOwnText) {
  // The input is a named string because the views and the pointer comparison below refer to its
  // bytes; it has to outlive them.
  const std::string input = R"(["plain","a\"b","x\u00e9\n","tail"])";
  JsonReader r(input);
  r.begin_array();
  bool first = true;
  // The views are collected first and compared after finish, so the unescaped text of the second
  // element has to survive the unescaping of the third.
  std::vector<std::string_view> views;
  while (r.next_element(first)) views.push_back(r.read_string_view());
  r.end_array();
  r.finish();
  // An assertion that ends the test, since the indexing below would run past the vector if fewer
  // elements were read.
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0], "plain");
  // Offset 2 skips the opening bracket and the first quote. Equal pointers show that the text was
  // not copied.
  EXPECT_EQ(views[0].data(), input.data() + 2);
  EXPECT_EQ(views[1], "a\"b");
  EXPECT_EQ(views[2], "x\u00e9\n");
  EXPECT_EQ(views[3], "tail");
  EXPECT_EQ(outcome("5", [](JsonReader& r) { (void)r.read_string_view(); }),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  // The two readers are compared with each other, so this holds whatever the wording, as long as
  // both fail alike.
  EXPECT_EQ(outcome("\"a\\x\"", [](JsonReader& r) { (void)r.read_string_view(); }),
            outcome("\"a\\x\"", [](JsonReader& r) { (void)r.read_string(); }));
  EXPECT_EQ(outcome("\"\xff\"", [](JsonReader& r) { (void)r.read_string_view(); }),
            "invalid unicode code point at line 1 column 3");
}

// The scan for a string's end finds a quote, a backslash, a control byte or a non-ASCII byte at
// any place in a string, inside or beyond the bytes it compares at once, and looks at nothing
// past the closing quote.
TEST(JsonReader, StringEndsAndFaultsFoundAtEveryPosition) {
  // The input holds the same string twice: the first is read as a view, the second as a copy, and
  // the two must agree. finish is not called, so bytes after the second string may be anything.
  // detail() gives the message without its position, which lets one expected text serve for each
  // length.
  const auto read = [](const std::string& input) -> std::string {
    try {
      JsonReader r(input);
      std::string text(r.read_string_view());
      if (r.read_string() != text) return "views and copies differ";
      return text;
    } catch (const JsonError& e) {
      return e.detail();
    }
  };
  // Lengths 0 to 39 meet each remainder modulo 8 five times, so the byte of interest falls at each
  // place within a group of eight and also behind several full groups.
  for (std::size_t n = 0; n < 40; ++n) {
    const std::string run(n, 'a');
    // These bytes follow the second closing quote directly. A scan that judged bytes beyond the
    // quote would report the 0xff or the 0x01 instead of returning the text.
    const std::string tail = "\xff\x01\"";
    EXPECT_EQ(read("\"" + run + "\"" + "\"" + run + "\"" + tail), run) << n;
    EXPECT_EQ(read("\"" + run + "\xc3\xa9\"\"" + run + "\xc3\xa9\""), run + "\xc3\xa9") << n;
    EXPECT_EQ(read("\"" + run + "\\n" + run + "\"\"" + run + "\\n" + run + "\""), run + "\n" + run)
        << n;
    EXPECT_EQ(read("\"" + run + "\xff\"\"" + run + "\xff\""), "invalid unicode code point") << n;
    EXPECT_EQ(read("\"" + run + "\x01\"\"" + run + "\x01\""),
              "control character (\\u0000-\\u001F) found while parsing a string")
        << n;
    // There is no closing quote here; with n = 0 the input is a lone opening quote.
    EXPECT_EQ(read("\"" + run), "EOF while parsing a string") << n;
  }
}

TEST(JsonReader, ReadsIntegerAndFloatRanges) {
  JsonReader a("18446744073709551615");
  EXPECT_EQ(a.read_integer<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  JsonReader b("-9223372036854775808");
  EXPECT_EQ(b.read_integer<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  JsonReader c("0.25");
  EXPECT_EQ(c.read_float(), 0.25F);
  // A number without a fraction is accepted where a float is wanted.
  JsonReader d("1");
  EXPECT_EQ(d.read_float(), 1.0F);
  // 1e39 is above the largest float, about 3.4e38, and becomes infinity without an error. This
  // differs from 1e400, which does not fit a double and fails in the syntax table above.
  JsonReader big("1e39");
  EXPECT_EQ(big.read_float(), std::numeric_limits<float>::infinity());
  JsonReader small("-3.4028235e38");
  EXPECT_EQ(small.read_float(), -std::numeric_limits<float>::max());
  // A value too small for a double reads as zero, not as out of range.
  JsonReader e("1e-400");
  EXPECT_EQ(e.read_double(), 0.0);
  // One below the smallest i64, so it can only be read as a double, rounded to the nearest one,
  // -2^63.
  JsonReader f("-9223372036854775809");
  EXPECT_EQ(f.read_double(), -9223372036854775809.0);
}

// nested(2) is "[[]]". The count must not be negative, since it is converted to an unsigned
// length.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The limit counts open containers: the 128th bracket is the one refused, and as the text is all
// brackets its column is also 128.
TEST(JsonReader, ReadValuesNestAtMost127Levels) {
  EXPECT_EQ(outcome(nested(127), any), "ok");
  EXPECT_EQ(outcome(nested(128), any), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, AReaderMayBeGivenAnotherDepthLimit) {
  // Unlike outcome, this passes a limit to the constructor and does not call finish. With a limit
  // of 1, "[[]]" fails at the second bracket, column 2.
  const auto read_nested = [](int levels, int limit) {
    try {
      const std::string text = nested(levels);
      JsonReader r(text, limit);
      (void)r.read_any();
      return std::string("ok");
    } catch (const JsonError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(read_nested(128, 128), "ok");
  EXPECT_EQ(read_nested(129, 128), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(read_nested(2, 1), "recursion limit exceeded at line 1 column 2");
}

TEST(JsonReader, SkipsValuesOfAnyDepthWithoutCounting) {
  // A thousand levels are far beyond the 127 that read_any allows by default. The member "y" after
  // them shows that skipping finds its way back to the outer object and still handles numbers,
  // escapes and null.
  const std::string deep = "{\"x\":" + nested(1000) + ",\"y\":{\"a\":[1,-2.5e3,\"s\\n\",null]}}";
  EXPECT_EQ(outcome(deep, [](JsonReader& r) { r.skip_value(); }), "ok");
  // Skipping still checks syntax, but some wording differs from read_any: "[1,]" gives "expected
  // value" here and "trailing comma" there, and "1." gives "invalid number" instead of the
  // end-of-input text.
  const Case cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"1.", "invalid number at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"[}", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.input, [](JsonReader& r) { r.skip_value(); }), c.expected) << c.input;
  }
}

// A 64 KiB stack leaves about 0.07 bytes for each of a million levels, so the test passes only if
// skip_value does not recurse per level. Recursion would crash the whole test program and not
// merely fail one check.
TEST(JsonReader, SkipsAMillionLevelsOnASmallStack) {
  const std::string deep =
      "{\"unknown\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  // Carries the input and the result through the single pointer that a pthread start function
  // receives. It lives on this test's stack, which is fine as long as the thread is joined before
  // the test returns.
  struct Job {
    const std::string* input;
    std::string result;
  } job{&deep, {}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The call refuses sizes below the platform's minimum, and without the check the thread might
  // run on a larger default stack and prove nothing.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes. A JsonError is turned into text by outcome and does not escape the thread, which would
  // end the process.
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->result = outcome(*j->input, [](JsonReader& r) {
      // The object is walked by hand in the order the reader expects: key, colon, value, until
      // next_key returns false, then the end of the object. The `first` flag must start as true
      // for each object.
      r.peek_value();
      r.begin_object();
      bool first = true;
      std::string_view key;
      while (r.next_key(first, key)) {
        r.read_colon();
        r.skip_value();
      }
      r.end_object();
    });
    return nullptr;
  };
  // Must end the test on failure, since `thread` would then hold no valid handle to join.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  // The join has to come before job.result is read: it makes the thread's write visible and keeps
  // `job` and `deep` alive while they are in use.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.result, "ok");
}

// Typed reads take strings without escapes straight from the input; keys and values must read,
// and fail, exactly as strings with escapes do.
TEST(JsonReader, KeysAndStringsWithAndWithoutEscapesReadAlike) {
  // Flattens an object of strings into "key=value;" pieces, so a whole object can be compared as
  // one text.
  const auto pairs = [](JsonReader& r) {
    std::string out;
    r.peek_value();
    r.begin_object();
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key)) {
      // The key is copied into `out` before the value is read, so the result does not depend on
      // how long the view stays valid.
      out += std::string(key) + "=";
      r.read_colon();
      out += r.read_string() + ";";
    }
    r.end_object();
    return out;
  };
  // The callback returns nothing, so the pairs leave through the captured `got`, which stays empty
  // when reading throws. The error text is returned in that case.
  const auto read_pairs = [&](std::string_view input) {
    std::string got;
    const std::string result = outcome(input, [&](JsonReader& r) { got = pairs(r); });
    return result == "ok" ? got : result;
  };
  // An empty key and an empty value are allowed and give "=;". Bad UTF-8 is again reported at the
  // closing quote, for keys as for values: in the key of sixteen letters the opening quote is byte
  // 2, the bad pair bytes 19 and 20, and the quote byte 21.
  const Case cases[] = {
      {R"({"a":"b","":""})", "a=b;=;"},
      {R"({"a\"b":"c\\d","e\u00e9":"\u65e5x"})", "a\"b=c\\d;e\xc3\xa9=\xe6\x97\xa5x;"},
      {"{\"cl\xc3\xa9 longer than eight\":\"\xe6\x97\xa5 and more than eight bytes\"}",
       "cl\xc3\xa9 longer than eight=\xe6\x97\xa5 and more than eight bytes;"},
      {"{\"abcdefghijklmnop\xc3\x28\":\"x\"}", "invalid unicode code point at line 1 column 21"},
      {"{\"a\":\"abcdefghijklmnop\xff\"}", "invalid unicode code point at line 1 column 24"},
      {"{\"a\\n\xff\":\"x\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"a\":\"abcdefghij\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"{\"a\":\"abcdefghij", "EOF while parsing a string at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pairs(c.input), c.expected) << c.input;
}

// When the next value is not null, consume_null returns false and leaves it in place, so the same
// reader can go on to read the 1. An `n` already commits it to null, so "nil" fails at its second
// letter.
TEST(JsonReader, NullIsConsumedOnlyWhenSpelledOut) {
  JsonReader a("  null");
  EXPECT_TRUE(a.consume_null());
  a.finish();
  JsonReader b(" 1");
  EXPECT_FALSE(b.consume_null());
  EXPECT_EQ(b.read_integer<std::uint8_t>(), 1);
  EXPECT_EQ(outcome("nil", [](JsonReader& r) { r.consume_null(); }),
            "expected ident at line 1 column 2");
}

TEST(JsonWriter, EscapesTexts) {
  const Case cases[] = {
      {"a\nb\"\x1f", R"("a\nb\"\u001f")"},
      {"\b\f\t\r\\/", R"("\b\f\t\r\\/")"},
      {"\x7f\xc3\xa9\xe6\x97\xa5", "\"\x7f\xc3\xa9\xe6\x97\xa5\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"a\xff\n", "\"a\xef\xbf\xbd\\n\""},
      // A replacement character written as such is valid text and stays.
      {"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\\\"\""},
      // Valid text before a bad sequence is kept, escapes after it still apply.
      {"\xc3\xa9\"\xed\xa0\x80\t\xe6\x97\xa5",
       "\"\xc3\xa9\\\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\t\xe6\x97\xa5\""},
      // A sequence cut off at the end.
      {"ok\xe6\x97", "\"ok\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

// Long texts take the eight-bytes-at-a-time path: whatever the position of a byte that needs an
// escape or a check, the text is written as its pieces would be one by one.
TEST(JsonWriter, LongTextsAreWrittenAsTheirPieces) {
  // Each piece is either whole characters or a byte that cannot join its neighbours, so escaping
  // the pieces separately gives the same result as escaping the joined text. A piece such as a
  // cut-off sequence would break that.
  const std::string pieces[] = {"a",    "bcdefgh",  "\"",   "\\",           "\n",
                                "\x01", "\xc3\xa9", "\xff", "\xe6\x97\xa5", "\x7f"};
  // Strips the surrounding quotes, which append_string adds on each call, so that the pieces can
  // be joined.
  auto inner = [](const std::string& text) {
    std::string out;
    append_string(out, text);
    return out.substr(1, out.size() - 2);
  };
  // A fixed seed repeats the same texts on each run, so a reported round number is enough to
  // reproduce a failure.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::string expected;
    // From 0 to 23 pieces; 0 covers the empty text, which is written as two quotes.
    const int count = static_cast<int>(random() % 24);
    for (int k = 0; k < count; ++k) {
      const std::string& piece = pieces[random() % std::size(pieces)];
      text += piece;
      expected += inner(piece);
    }
    std::string out;
    append_string(out, text);
    ASSERT_EQ(out, "\"" + expected + "\"") << "round " << round;
  }
}

TEST(JsonWriter, WritesShortestFloats) {
  // The digits are the fewest that read back as the same float, so 1.5e-45F, which is stored as
  // the smallest float above zero, prints as 1e-45. Whole numbers keep a ".0".
  const std::pair<float, std::string> floats[] = {
      {0.0F, "0.0"},       {-0.0F, "-0.0"},         {0.1F, "0.1"},
      {1e-7F, "1e-7"},     {1e-6F, "0.000001"},     {0.25F, "0.25"},
      {1.0F, "1.0"},       {-1.5F, "-1.5"},         {1e10F, "10000000000.0"},
      {1e13F, "1e13"},     {123456.7F, "123456.7"}, {3.4028235e38F, "3.4028235e38"},
      {1.5e-45F, "1e-45"},
  };
  for (const auto& [v, text] : floats) EXPECT_EQ(format_float(v), text) << text;
  // The switch to an exponent differs by type: 1e-6 is written out for a float but not for a
  // double, and 1e13 has an exponent as a float while 1e15 as a double has none. float_display
  // writes out even 1e20 and 1e-7.
  EXPECT_EQ(format_double(0.1), "0.1");
  EXPECT_EQ(format_double(1e16), "1e16");
  EXPECT_EQ(format_double(1e15), "1000000000000000.0");
  EXPECT_EQ(format_double(1e-5), "0.00001");
  EXPECT_EQ(format_double(1e-6), "1e-6");
  EXPECT_EQ(float_display(1.0), "1.0");
  EXPECT_EQ(float_display(1e20), "100000000000000000000.0");
  EXPECT_EQ(float_display(1e-7), "0.0000001");
  EXPECT_EQ(float_display(-2.5), "-2.5");
}

// The calls name only keys, values and container ends; the writer works out the commas and colons.
// The -3 after a closed object checks that the outer array still knows it has elements.
TEST(JsonWriter, PlacesSeparators) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.uint_value(1);
  w.begin_object();
  w.key("b");
  w.null_value();
  w.end_object();
  w.int_value(-3);
  w.end_array();
  w.key("c");
  w.begin_object();
  w.end_object();
  w.key("d");
  // JSON has no spelling for infinity or NaN, so both are written as null.
  w.float_value(std::numeric_limits<float>::infinity());
  w.key("e");
  w.double_value(std::nan(""));
  w.key("f");
  w.bool_value(false);
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,{"b":null},-3],"c":{},"d":null,"e":null,"f":false})");
}

// The indented layout of files people read (bundle configurations, repository indexes): nested
// containers, empty ones kept on one line, no line feed after the end.
TEST(JsonWriter, IndentsTwoBlanksPerLevel) {
  std::string out;
  JsonWriter w(out, JsonLayout::indented);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.uint_value(1);
  w.begin_object();
  w.key("b");
  w.null_value();
  w.key("n");
  // An array closed without elements stays "[]", so the line break after a bracket can be written
  // only once a first element arrives.
  w.begin_array();
  w.end_array();
  w.end_object();
  w.end_array();
  w.key("c");
  w.begin_object();
  w.end_object();
  w.key("d");
  w.string_value("x");
  w.end_object();
  // Blanks are twice the number of open containers: "b" sits inside three and gets six. A closing
  // bracket lines up with the line that opened it.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null,\n"
            "      \"n\": []\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": \"x\"\n"
            "}");

  // The same holds at the top level, where no enclosing container exists.
  std::string empty;
  JsonWriter top(empty, JsonLayout::indented);
  top.begin_array();
  top.end_array();
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace vorn::json
