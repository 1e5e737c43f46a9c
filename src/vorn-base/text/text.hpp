// Text helpers shared by every library: the quoted form of a value in messages, UTF-8 checking
// and decoding, Unicode white-space trimming, and the character classes those need.
//
// The character classes come from compact range tables generated from the Unicode Character
// Database (version 14.0); no outside Unicode library is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The bytes of a text, and the text of some bytes (taken as they are, not checked as UTF-8).
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}
inline std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The replacement character put in place of an invalid UTF-8 sequence.
inline constexpr char32_t kReplacementChar = U'\uFFFD';

// The quoted form of a text, as messages show request values and operator input:
//   - the text between double quotes;
//   - `"` and `\` preceded by a backslash; tab, carriage return, line feed and NUL written as
//     \t, \r, \n and \0;
//   - every other character that is not printable, and every combining mark (wherever it
//     stands), written as \u{...} with its code point in lower-case hexadecimal without leading
//     zeros (U+0007 as \u{7}, U+0301 as \u{301});
//   - every other character unchanged, printable non-ASCII ones included ("é", "日本").
// Bytes that are not valid UTF-8 are shown as U+FFFD, one per maximal invalid subsequence.
std::string quoted(std::string_view s);

// An optional value in a message or a log field: the value as `render` writes it, or "none".
template <class T, class Render>
std::string text_or_none(const std::optional<T>& value, Render&& render) {
  return value ? std::string(render(*value)) : std::string("none");
}

// The lines of a text: cut at each line feed, a carriage return just before it dropped. A final
// line feed ends the last line rather than starting an empty one; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Appends the quoted form of `s` to `out`.
void append_quoted(std::string& out, std::string_view s);

// The quoted form of a single character: between single quotes, escaped as in `quoted` except
// that a double quote stays as it is and a single quote is written as \'.
std::string quoted_char(char32_t c);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Decodes the character that starts at byte `pos` of `s` (pos < s.size()) and advances `pos`
// past it. An invalid sequence yields kReplacementChar and advances past its maximal invalid
// subpart (at least one byte), the way lossy UTF-8 decoders commonly do.
char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept;

// The number of characters in `s`, each invalid sequence counted as one, as decode_utf8 reads it.
std::size_t char_count(std::string_view s) noexcept;

// Appends the UTF-8 encoding of `c` (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_whitespace(char32_t c) noexcept;

// `s` without leading and trailing Unicode white space. Invalid UTF-8 is never trimmed.
std::string_view trim_whitespace(std::string_view s) noexcept;

// True when the text holds at least one white-space character.
bool contains_whitespace(std::string_view s) noexcept;

// A character is printable unless it is a control (Cc), format (Cf), surrogate (Cs), private
// use (Co) or unassigned (Cn) code point, or a separator (Zs, Zl, Zp) other than the space.
bool is_printable(char32_t c) noexcept;

// A combining mark: a character that extends the grapheme before it (Unicode Grapheme_Extend:
// the non-spacing and enclosing marks plus a few spacing marks and joiners).
bool is_combining_mark(char32_t c) noexcept;

// Appends the full Unicode upper-case mapping of `c` (UnicodeData plus the unconditional
// mappings of SpecialCasing, so "ß" gives "SS" and "ŉ" gives "ʼN"); a character without one is
// appended unchanged.
void append_uppercase(std::string& out, char32_t c);

// Appends the full Unicode lower-case mapping of `c` (UnicodeData plus the unconditional
// mappings of SpecialCasing, so "İ" gives "i̇" and the Kelvin sign gives "k"); a character without
// one is appended unchanged.
void append_lowercase(std::string& out, char32_t c);

}  // namespace vorn
