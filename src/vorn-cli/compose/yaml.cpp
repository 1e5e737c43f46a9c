/*
 * Turns YAML text into a tree of shared nodes by feeding libyaml events to a stack of open
 * collections, and works out the type of a scalar later, when asked. Limits on size, depth,
 * aliases and merges are checked while reading, so an oversized document fails before its tree is
 * complete. An alias shares the node of its anchor instead of copying it, so a finished node must
 * not be changed. Failures are thrown as Error with a one-based position, which can be rendered
 * against the source.
 */
#include "vorn-cli/compose/yaml.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <unordered_set>

#include "vorn-base/assert.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::cli::yaml {

// The base class is initialized first, so the message is formatted into what() before it is moved
// into message_. The bare message is kept because render adds the position itself.
Error::Error(std::string message, Mark mark)
    : std::runtime_error(fmt::format("{} at line {} column {}", message, mark.line, mark.column)),
      message_(std::move(message)),
      mark_(mark) {}

namespace {

bool utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The byte offset of the `chars`-th character of `s` (the end when there are fewer).
std::size_t yaml_byte_of_char(std::string_view s, std::size_t from_byte, std::size_t chars) {
  // `from_byte` has to be the first byte of a character, otherwise the walk starts in the middle
  // of one and the count is off.
  std::size_t i = from_byte;
  while (chars > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && utf8_continuation(static_cast<unsigned char>(s[i]))) ++i;
    --chars;
  }
  return i;
}

std::size_t yaml_char_count(std::string_view s) {
  // Only bytes that start a character are counted, so `é`, two bytes long, counts one.
  std::size_t n = 0;
  for (const char c : s) n += utf8_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

}  // namespace

// Finds the marked line by counting newlines, cuts a long line down to a window around the mark
// and puts a caret below it. Positions are counted in characters and turned into byte offsets only
// for slicing, so a multi-byte character is not split.
std::string Error::render(std::string_view source, std::string_view path) const {
  std::string out = fmt::format("{} at line {} column {}\n --> {}:{}:{}\n", message_, mark_.line,
                                mark_.column, path, mark_.line, mark_.column);
  // The source line of the mark.
  std::size_t start = 0;
  // A mark past the last line leaves `start` at the end of the source, which shows an empty line
  // instead of reading beyond it.
  for (std::size_t line = 1; line < mark_.line && start < source.size(); ++line) {
    const std::size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) {
      start = source.size();
      break;
    }
    start = nl + 1;
  }
  std::size_t end = source.find('\n', start);
  if (end == std::string_view::npos) end = source.size();
  std::string_view line = source.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  constexpr std::size_t kWidth = 120;
  const std::size_t chars = yaml_char_count(line);
  // The column becomes zero-based here; a mark with column 0 is treated as column 1 so that the
  // subtraction cannot wrap.
  const std::size_t column = std::max<std::size_t>(mark_.column, 1) - 1;
  std::size_t first = 0;
  // The window puts the mark near its middle but does not run past the end of the line. With 300
  // characters and zero-based column 200 it starts at min(140, 180) = 140, and the caret lands 60
  // characters in.
  if (chars > kWidth && column >= kWidth / 2) first = std::min(column - kWidth / 2, chars - kWidth);
  const std::size_t from = yaml_byte_of_char(line, 0, first);
  const std::size_t to = yaml_byte_of_char(line, from, kWidth);
  const std::string_view shown = line.substr(from, to - from);
  out += shown;
  out += '\n';
  // The caret line keeps the tabs of the line so that it lines up under any tab width.
  std::size_t before = column - std::min(column, first);
  std::size_t i = 0;
  while (before > 0 && i < shown.size()) {
    out += shown[i] == '\t' ? '\t' : ' ';
    i = yaml_byte_of_char(shown, i, 1);
    --before;
  }
  // A mark beyond the shown text, such as one at the end of the line, still gets its remaining
  // distance in spaces.
  out.append(before, ' ');
  out += '^';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Typing

namespace {

bool yaml_is_digit(char c) { return c >= '0' && c <= '9'; }

// `lower` must already be in lower case. Only ASCII letters are folded, and mixed case such as
// `tRuE` matches too.
bool yaml_equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The empty text counts as null, which is what makes the value of a bare `key:` null.
bool yaml_is_null_text(std::string_view s) {
  return s.empty() || s == "~" || yaml_equals_lower(s, "null");
}

std::optional<bool> yaml_bool_of(std::string_view s) {
  if (yaml_equals_lower(s, "true")) return true;
  if (yaml_equals_lower(s, "false")) return false;
  return std::nullopt;
}

// [-+]? decimal without a leading zero, or 0x/0o/0b digits. Sets `t` and returns true on a match.
bool yaml_int_of(std::string_view s, Typed& t) {
  // More than two characters are required, so a lone `0x` drops to the decimal branch and fails
  // there. A sign before the prefix is not accepted either: `-0x10` has an `x` among its digits
  // below.
  if (s.size() > 2 && s[0] == '0' &&
      (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O' || s[1] == 'b' || s[1] == 'B')) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so `X`, `O` and `B` need no
    // cases of their own.
    const char p = static_cast<char>(s[1] | 0x20);
    const unsigned base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
    std::uint64_t v = 0;
    bool fits = true;
    for (const char c : s.substr(2)) {
      unsigned d = 0;
      if (yaml_is_digit(c)) {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      if (d >= base) return false;
      // The test comes before the multiplication because unsigned overflow would wrap silently.
      // After an overflow the loop goes on only to validate the remaining digits, so a bad digit
      // still means no match.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) fits = false;
      if (fits) v = v * base + d;
    }
    t.type = Type::Int;
    t.negative = false;
    t.magnitude = fits ? std::optional<std::uint64_t>(v) : std::nullopt;
    return true;
  }
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), yaml_is_digit)) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  t.type = Type::Int;
  // Zero has no sign here: `-0` gives a magnitude of 0 that is not negative.
  t.negative = negative && v != 0;
  // A number too large for 64 bits is still an integer, but without a magnitude:
  // 18446744073709551615 has one, 18446744073709551616 does not. Whoever needs the value has to
  // check for it.
  t.magnitude = ec == std::errc{} && ptr == digits.data() + digits.size()
                    ? std::optional<std::uint64_t>(v)
                    : std::nullopt;
  if (negative && digits == "0") t.negative = false;
  return true;
}

// YAML 1.2 core floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf and .nan
// (either with a sign).
bool yaml_float_of(std::string_view s, Typed& t) {
  // Walks the grammar by hand and converts only after the whole text has matched. `t` is written
  // only on a match, so a failed call leaves it as it was.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    t.type = Type::Float;
    t.number = negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    return true;
  }
  if (body == ".nan" || body == ".NaN" || body == ".NAN") {
    t.type = Type::Float;
    // The sign of a NaN is accepted and dropped.
    t.number = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && yaml_is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && yaml_is_digit(body[i])) ++i, ++frac_digits;
    // Digits are needed on at least one side of the point: `1.` and `.5` match, `.` does not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    const std::size_t exp_start = i;
    while (i < body.size() && yaml_is_digit(body[i])) ++i;
    if (i == exp_start) return false;
  }
  if (i != body.size()) return false;
  // strtod needs a terminated string, which a view does not promise. A text such as `1e999`
  // matches the grammar and comes out as infinity, so a match does not mean a finite number.
  const std::string copy(body);
  const double v = std::strtod(copy.c_str(), nullptr);
  t.type = Type::Float;
  t.number = negative ? -v : v;
  return true;
}

// Gives -1 for any other character; padding and white space are handled by the caller before it
// asks.
int yaml_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (yaml_is_digit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects six bits per character and emits a byte as soon as eight are waiting. For `TQ==` the
// values 19 and 16 make 1232 in twelve bits; shifted right by four that is 77, the letter `M`, and
// the four spare bits are dropped.
std::optional<std::string> yaml_base64_decode(std::string_view s) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pads = 0;
  for (const char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    // Padding may only stand at the end, so data after a `=` is refused.
    if (pads > 0) return std::nullopt;
    const int v = yaml_base64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits run off the top of `acc` harmlessly, because fewer than eight bits are still
    // waiting after each step.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pads > 2) return std::nullopt;
  return out;
}

}  // namespace

// An explicit tag decides the type, and text that does not fit it throws. Without a tag only a
// plain scalar is examined, so a quoted \"12\" comes back as the default Typed, as does a
// collection.
Typed typed(const Node& node) {
  Typed t;
  if (node.kind != Kind::Scalar) return t;
  const std::string_view s = node.text;
  if (node.tag == "!!str" || node.tag == "!") return t;
  if (node.tag == "!!null") {
    if (!yaml_is_null_text(s)) fail_value(node, "null");
    t.type = Type::Null;
    return t;
  }
  if (node.tag == "!!bool") {
    const auto b = yaml_bool_of(s);
    if (!b) fail_value(node, "a boolean");
    t.type = Type::Bool;
    t.boolean = *b;
    return t;
  }
  if (node.tag == "!!int") {
    if (!yaml_int_of(s, t)) fail_value(node, "an integer");
    return t;
  }
  if (node.tag == "!!float") {
    if (!yaml_float_of(s, t)) {
      // Reached by prefixed integers, since plain digits already match the float grammar: `!!float
      // 0x10` becomes 16.0. An integer without a magnitude has no value to convert and fails.
      if (!yaml_int_of(s, t) || !t.magnitude) fail_value(node, "a floating point number");
      const double m = static_cast<double>(*t.magnitude);
      // Clears the integer fields that yaml_int_of has just filled in, so the result carries only
      // a float.
      t = Typed{};
      t.type = Type::Float;
      t.number = s.starts_with('-') ? -m : m;
    }
    return t;
  }
  if (node.tag == "!!binary") {
    auto bytes = yaml_base64_decode(s);
    if (!bytes) fail_value(node, "base64 text");
    t.type = Type::Binary;
    t.bytes = std::move(*bytes);
    return t;
  }
  if (node.style != Style::Plain) return t;
  if (yaml_is_null_text(s)) {
    t.type = Type::Null;
    return t;
  }
  if (const auto b = yaml_bool_of(s)) {
    t.type = Type::Bool;
    t.boolean = *b;
    return t;
  }
  // Integers have to be tried first: the float grammar accepts bare digits as well and would turn
  // `12` into a float.
  if (yaml_int_of(s, t)) return t;
  if (yaml_float_of(s, t)) return t;
  t = Typed{};
  return t;
}

// Writes a double in plain decimal notation, without an exponent, using the fewest digits that
// read back as the same value. A whole number gets no decimal point, and a very large one gets all
// its zeros: 1e300 takes 301 characters.
std::string shortest_text(double value) {
  // A NaN is the only value unequal to itself; it is tested before the sign because each ordered
  // comparison with it is false.
  if (!std::isfinite(value)) return value != value ? ".nan" : value < 0 ? "-.inf" : ".inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // The exponent text carries its sign, as in `+03` or `-04`, and atoi accepts both.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits d1 d2 ... with the decimal point after d1, moved by `exponent`.
  const long point = 1 + exponent;
  const long n = static_cast<long>(digits.size());
  // Three places for the point. 0.00015 has digits 15 and point -3, giving `0.` with three zeros
  // and 15; 1500 has digits 15 and point 4, so two zeros are appended; 15.25 has digits 1525 and
  // point 2, so the point falls inside.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Normalizes the spelling: `0x10` gives 16 and `+5` gives 5. `t` is expected to be the integer
// result of typed for this same node, because the node serves only to report a missing magnitude.
std::string integer_text(const Node& node, const Typed& t) {
  if (!t.magnitude) fail_value(node, "an integer of at most 64 bits");
  return fmt::format("{}{}", t.negative ? "-" : "", *t.magnitude);
}

// Names what was found, for error messages. A scalar has to be typed first, so one whose tag does
// not fit its text throws from here instead of returning.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "map";
    case Kind::Scalar:
      break;
  }
  const Typed t = typed(node);
  switch (t.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return fmt::format("boolean `{}`", t.boolean ? "true" : "false");
    case Type::Int:
      return fmt::format("integer `{}`", node.text);
    case Type::Float:
      // shortest_text shows `1.50` as 1.5; infinities and NaN keep the spelling of the document.
      return fmt::format("floating point `{}`",
                         std::isfinite(t.number) ? shortest_text(t.number) : node.text);
    case Type::Binary:
      return "byte array";
    case Type::String:
      break;
  }
  return "string " + vorn::quoted(node.text);
}

// For a value of the wrong kind. The description is built before the throw, so a scalar that
// contradicts its own tag is reported as that instead.
void fail_type(const Node& node, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.mark);
}

void fail_value(const Node& node, std::string_view expected) {
  // A scalar is quoted directly rather than described: describe calls typed, which calls this
  // function when a tag does not fit, and the two would recurse without end.
  const std::string found = node.kind == Kind::Scalar ? vorn::quoted(node.text) : describe(node);
  throw Error(fmt::format("invalid value: {}, expected {}", found, expected), node.mark);
}

void fail_non_finite(const Node& node) {
  throw Error(
      fmt::format("invalid value: floating point `{}`, expected a finite number", node.text),
      node.mark);
}

// ---------------------------------------------------------------------------------------------
// Composer

namespace {

// Sticks at the maximum instead of wrapping. Expanded alias counts multiply with each level of
// nesting, and a wrapped total could slip back under its limit.
std::uint64_t yaml_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Ties the libyaml parser to a scope so that a thrown Error releases it too. Copying is disabled
// because two destructors would free the same buffers.
struct YamlParser {
  yaml_parser_t parser;
  YamlParser() { yaml_parser_initialize(&parser); }
  ~YamlParser() { yaml_parser_delete(&parser); }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;
};

struct YamlEvent {
  yaml_event_t event{};
  // Set only after a successful parse; an event that was never filled in is not deleted.
  bool held = false;
  ~YamlEvent() {
    if (held) yaml_event_delete(&event);
  }
};

// libyaml counts lines and columns from zero, the marks here from one.
Mark yaml_mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

// A collection that has started but not ended. Its node reaches the parent, and its anchor becomes
// known, only when it closes.
struct Frame {
  std::shared_ptr<Node> node;
  std::string anchor;
  // Mappings: keys and values in document order, a key waiting for its value, the explicit
  // keys seen so far.
  std::vector<Entry> pairs;
  // Null means that the next node placed is a key; otherwise the next node is this key's value.
  NodePtr pending_key;
  // Holds the text of scalar keys, both to refuse duplicates and to let explicit keys win over
  // merged ones.
  std::unordered_set<std::string> keys;
};

// Builds one tree from one text, driven by run, and is meant for a single run because its counters
// are never reset. Scalars and aliases are placed at once; collections wait on the stack until
// their end event, so children are complete before their parent. The text and the limits are held
// by reference and have to outlive the object.
class Composer {
 public:
  Composer(std::string_view text, const Limits& limits, Spans* comments = nullptr)
      : text_(text), limits_(limits), comments_(comments) {}

  NodePtr run();

 private:
  [[noreturn]] void fail(std::string message, Mark mark) { throw Error(std::move(message), mark); }

  void scan_comments(std::size_t to_char);
  void add_nodes(std::uint64_t n, Mark mark);
  void open(std::shared_ptr<Node> node, std::string anchor, Mark mark);
  void place(NodePtr node, Mark mark);
  void close_mapping(Frame& frame);
  void remember(const std::string& anchor, const NodePtr& node, Mark mark);
  [[noreturn]] void fail_overused_anchors();
  void next_event(YamlParser& p, YamlEvent& ev);
  NodePtr finish();
  void on_alias(const yaml_event_t& e, Mark mark);
  void on_scalar(const yaml_event_t& e, Mark mark);
  void on_collection_start(const yaml_event_t& e, Mark mark);
  void on_collection_end();
  static std::string tag_of(const unsigned char* tag);
  void check_tag(const Node& node);

  std::string_view text_;
  const Limits& limits_;
  std::vector<Frame> stack_;
  NodePtr root_;
  // Holds the latest definition of each name. Entries are replaced but not removed, so a name
  // found once can be looked up again later.
  std::map<std::string, NodePtr, std::less<>> anchors_;
  std::uint64_t events_ = 0;
  std::uint64_t nodes_ = 0;
  std::uint64_t alias_uses_ = 0;
  // Alias uses by anchor name, for the guard's message.
  std::map<std::string, std::uint64_t, std::less<>> uses_;
  std::uint64_t scalar_bytes_ = 0;
  std::uint64_t comment_bytes_ = 0;
  std::uint64_t merges_ = 0;
  // May be null, in which case comments are still counted against their limit but not recorded.
  Spans* comments_;
  // Comment scanning: the characters up to `scanned_char_` are done; `cursor_*` caches a
  // character index with its byte offset (marks move forward).
  std::size_t scanned_char_ = 0;
  std::size_t cursor_char_ = 0;
  std::size_t cursor_byte_ = 0;
};

// Looks for comments between the last event and the next one, where a `#` is taken to start one.
// libyaml reports positions in characters while the text is sliced in bytes, hence the
// conversions.
void Composer::scan_comments(std::size_t to_char) {
  if (to_char <= scanned_char_) return;
  if (scanned_char_ < cursor_char_) {
    cursor_char_ = 0;
    cursor_byte_ = 0;
  }
  // Continues from the cached position, so the text before it is not walked again for each event.
  cursor_byte_ = yaml_byte_of_char(text_, cursor_byte_, scanned_char_ - cursor_char_);
  cursor_char_ = scanned_char_;
  const std::size_t from = cursor_byte_;
  const std::size_t to = yaml_byte_of_char(text_, from, to_char - scanned_char_);
  // Searches stay inside the stretch: a search to the end of the text for every event would
  // make reading grow with the square of its length.
  const std::string_view stretch = text_.substr(0, std::min(to, text_.size()));
  std::size_t i = from;
  while (i < to) {
    const std::size_t hash = stretch.find('#', i);
    if (hash == std::string_view::npos) break;
    std::size_t end = stretch.find('\n', hash);
    if (end == std::string_view::npos) end = stretch.size();
    std::size_t length = end - hash;
    // The carriage return of a CRLF line end is not part of the comment.
    if (length > 0 && text_[end - 1] == '\r') --length;
    if (comments_ != nullptr) comments_->emplace_back(hash, hash + length);
    comment_bytes_ = yaml_saturating_add(comment_bytes_, length);
    if (comment_bytes_ > limits_.comment_bytes) {
      const std::size_t line_start = text_.rfind('\n', hash);
      const std::size_t ls = line_start == std::string_view::npos ? 0 : line_start + 1;
      // The line and column are worked out from the start of the text only on failure, so the cost
      // is paid at most once.
      const std::size_t line =
          1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + hash, '\n'));
      fail(fmt::format("the comments exceed {} bytes", limits_.comment_bytes),
           Mark{line, 1 + yaml_char_count(text_.substr(ls, hash - ls))});
    }
    i = end;
  }
  // Moves on even when no comment was found, so the same stretch is not searched twice.
  cursor_char_ = to_char;
  cursor_byte_ = to;
  scanned_char_ = to_char;
}

// `n` is 1 for a node read from the text and the whole expanded size for an alias, so a small text
// that unfolds into a huge tree hits the limit.
void Composer::add_nodes(std::uint64_t n, Mark mark) {
  nodes_ = yaml_saturating_add(nodes_, n);
  if (nodes_ > limits_.nodes) {
    fail(fmt::format("the document exceeds {} nodes (aliases counted expanded)", limits_.nodes),
         mark);
  }
}

// libyaml expands `!!int` to its full form; this shortens it again so that the other code can
// compare short names. No tag gives an empty string.
std::string Composer::tag_of(const unsigned char* tag) {
  if (tag == nullptr) return {};
  std::string t(reinterpret_cast<const char*>(tag));
  constexpr std::string_view standard = "tag:yaml.org,2002:";
  if (t.starts_with(standard)) return "!!" + t.substr(standard.size());
  return t;
}

// A collection may carry no tag at all, not even `!!map`; a scalar only one that typed can handle.
void Composer::check_tag(const Node& node) {
  if (node.tag.empty()) return;
  if (node.kind == Kind::Scalar) {
    static constexpr std::string_view known[] = {"!",     "!!str",   "!!null",  "!!bool",
                                                 "!!int", "!!float", "!!binary"};
    if (std::find(std::begin(known), std::end(known), node.tag) != std::end(known)) return;
  }
  fail(fmt::format("unsupported tag `{}`", node.tag), node.mark);
}

void Composer::remember(const std::string& anchor, const NodePtr& node, Mark mark) {
  if (anchor.empty()) return;
  const auto it = anchors_.find(anchor);
  if (it != anchors_.end()) {
    // Defining a name again replaces the node for later aliases only; earlier ones keep the node
    // they share. It does not count as another anchor.
    it->second = node;
    return;
  }
  if (anchors_.size() >= limits_.anchors) {
    fail(fmt::format("the document defines more than {} anchors", limits_.anchors), mark);
  }
  anchors_.emplace(anchor, node);
}

// Names the anchor used most (the first by name of those used as often), at its definition.
void Composer::fail_overused_anchors() {
  const auto most = std::max_element(
      uses_.begin(), uses_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // finish calls this only when the alias count is above a bound of zero or more, and on_alias
  // counts each use by name as well, so an entry exists.
  VORN_ASSERT(most != uses_.end(), "alias uses were counted for no anchor");
  fail(
      fmt::format("{} alias uses for {} anchors: more than {} uses per anchor (the anchor `{}` "
                  "is used {} times)",
                  alias_uses_, anchors_.size(), limits_.uses_per_anchor, most->first, most->second),
      anchors_.at(most->first)->mark);
}

void Composer::open(std::shared_ptr<Node> node, std::string anchor, Mark mark) {
  // The new collection counts as a level of its own, so exactly `depth` nested collections are
  // still allowed.
  if (stack_.size() + 1 > limits_.depth) {
    fail(fmt::format("collections nest deeper than {} levels", limits_.depth), mark);
  }
  check_tag(*node);
  add_nodes(1, mark);
  stack_.push_back(Frame{std::move(node), std::move(anchor), {}, nullptr, {}});
}

// Only an untagged plain `<<` merges; in quotes it is an ordinary key.
bool yaml_is_merge_key(const Node& key) {
  return key.kind == Kind::Scalar && key.style == Style::Plain && key.tag.empty() &&
         key.text == "<<";
}

// Hands a finished node to the innermost open collection, or makes it the root when none is open.
// In a mapping, nodes arrive alternately as key and value. Node counts of a mapping are left to
// close_mapping, because merging changes its entries.
void Composer::place(NodePtr node, Mark mark) {
  if (stack_.empty()) {
    if (root_) fail("the input holds more than one YAML document", mark);
    root_ = std::move(node);
    return;
  }
  Frame& top = stack_.back();
  Node& parent = *top.node;
  parent.height = std::max(parent.height, node->height + 1);
  if (parent.kind == Kind::Sequence) {
    parent.count = yaml_saturating_add(parent.count, node->count);
    parent.items.push_back(std::move(node));
    return;
  }
  if (!top.pending_key) {
    // Keys are compared by their text alone, so `1` and \"1\" clash. Merge keys are exempt and may
    // repeat; collections used as keys are not compared.
    if (node->kind == Kind::Scalar && !yaml_is_merge_key(*node)) {
      if (!top.keys.insert(node->text).second) {
        fail(fmt::format("duplicate key `{}`", node->text), node->mark);
      }
    }
    top.pending_key = std::move(node);
    return;
  }
  top.pairs.push_back(Entry{std::move(top.pending_key), std::move(node)});
  top.pending_key = nullptr;
}

// Builds the final entries in document order, with merged ones standing where their `<<` stood. It
// runs when the mapping ends because only then are all explicit keys known: in `{<<: {a: 2, b: 3},
// a: 1}` the result is b: 3, a: 1.
void Composer::close_mapping(Frame& frame) {
  Node& map = *frame.node;
  // Shared by all merge keys of this mapping, so of several sources offering the same key the
  // first one wins.
  std::unordered_set<std::string> merged;
  auto merge_from = [&](const Node& source) {
    for (const Entry& e : source.entries) {
      if (e.key->kind == Kind::Scalar) {
        if (frame.keys.contains(e.key->text) || !merged.insert(e.key->text).second) continue;
      }
      // Copies the entry but not its nodes, which stay shared with the source mapping.
      map.entries.push_back(e);
    }
  };
  for (Entry& pair : frame.pairs) {
    if (!yaml_is_merge_key(*pair.key)) {
      map.entries.push_back(std::move(pair));
      continue;
    }
    if (++merges_ > limits_.merge_keys) {
      fail(fmt::format("the document has more than {} merge keys", limits_.merge_keys),
           pair.key->mark);
    }
    const Node& value = *pair.value;
    if (value.kind == Kind::Mapping) {
      merge_from(value);
    } else if (value.kind == Kind::Sequence) {
      for (const NodePtr& item : value.items) {
        if (item->kind != Kind::Mapping) {
          fail("a merge key takes a mapping or a list of mappings", item->mark);
        }
      }
      for (const NodePtr& item : value.items) merge_from(*item);
    } else {
      fail("a merge key takes a mapping or a list of mappings", value.mark);
    }
  }
  // Starts at one for the mapping itself and includes merged entries, so an alias to this mapping
  // is charged for its real size.
  std::uint64_t count = 1;
  for (const Entry& e : map.entries) {
    count = yaml_saturating_add(count, yaml_saturating_add(e.key->count, e.value->count));
  }
  map.count = count;
}

// Takes the parser's next event into `ev`, counting it against the limits and reading the
// comments that stand before it.
void Composer::next_event(YamlParser& p, YamlEvent& ev) {
  if (!yaml_parser_parse(&p.parser, &ev.event)) {
    std::string message = p.parser.problem ? p.parser.problem : "malformed YAML";
    if (p.parser.context) message += fmt::format(" {}", p.parser.context);
    const Mark mark = p.parser.error == YAML_READER_ERROR ? Mark{1, 1 + p.parser.problem_offset}
                                                          : yaml_mark_of(p.parser.problem_mark);
    fail(std::move(message), mark);
  }
  ev.held = true;
  const yaml_event_t& e = ev.event;
  if (++events_ > limits_.events) {
    fail(fmt::format("the document has more than {} parse events", limits_.events),
         yaml_mark_of(e.start_mark));
  }
  // The gap before the event is scanned first, then the event's own span is skipped. In `a: \"x #
  // y\" # z` only `# z` is taken as a comment.
  scan_comments(e.start_mark.index);
  scanned_char_ = std::max(scanned_char_, e.end_mark.index);
}

NodePtr Composer::finish() {
  // The ratio can be judged only at the end, when all anchors are known. The floor spares small
  // documents: with a floor of 100, 10 uses per anchor and 5 anchors, 99 uses pass and 100 fail.
  if (alias_uses_ >= limits_.per_anchor_floor &&
      alias_uses_ > limits_.uses_per_anchor * anchors_.size()) {
    fail_overused_anchors();
  }
  // Input without any content gives a default node, so the caller never receives null.
  if (!root_) return std::make_shared<Node>();
  return root_;
}

// Resolves an alias to the node its anchor has at this point. A collection's anchor is registered
// only at its end, so an alias inside it cannot point back to it and the tree has no cycles.
void Composer::on_alias(const yaml_event_t& e, Mark mark) {
  const std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
  const auto it = anchors_.find(name);
  if (it == anchors_.end()) fail(fmt::format("unknown anchor `{}`", name), mark);
  ++uses_[name];
  if (++alias_uses_ > limits_.alias_uses) {
    fail(fmt::format("the document uses aliases more than {} times", limits_.alias_uses), mark);
  }
  const NodePtr& target = it->second;
  // The height stands for the levels the target brings along: with three collections open, a
  // target of height 2 needs a depth limit of at least 5.
  if (stack_.size() + target->height > limits_.depth) {
    fail(fmt::format("collections nest deeper than {} levels", limits_.depth), mark);
  }
  add_nodes(target->count, mark);
  place(target, mark);
}

Style style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return Style::Folded;
    default:
      return Style::Plain;
  }
}

void Composer::on_scalar(const yaml_event_t& e, Mark mark) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::Scalar;
  node->mark = mark;
  // The length is passed explicitly because a double-quoted scalar may contain a NUL, which would
  // otherwise cut the text short.
  node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  node->style = style_of(e.data.scalar.style);
  node->tag = tag_of(e.data.scalar.tag);
  scalar_bytes_ = yaml_saturating_add(scalar_bytes_, e.data.scalar.length);
  if (scalar_bytes_ > limits_.scalar_bytes) {
    fail(fmt::format("the scalars exceed {} bytes of text", limits_.scalar_bytes), mark);
  }
  check_tag(*node);
  add_nodes(1, mark);
  const std::string anchor =
      e.data.scalar.anchor ? reinterpret_cast<const char*>(e.data.scalar.anchor) : "";
  NodePtr done = node;
  remember(anchor, done, mark);
  place(std::move(done), mark);
}

void Composer::on_collection_start(const yaml_event_t& e, Mark mark) {
  const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
  auto node = std::make_shared<Node>();
  node->kind = seq ? Kind::Sequence : Kind::Mapping;
  node->mark = mark;
  // An empty collection is one level high; place raises this as children arrive.
  node->height = 1;
  // The event data is a union, so tag and anchor must be read from the member that matches the
  // event type.
  const unsigned char* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
  const unsigned char* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
  node->tag = tag_of(tag);
  open(std::move(node), anchor ? reinterpret_cast<const char*>(anchor) : "", mark);
}

// The frame is taken off the stack first so that place finds the parent on top. The mapping is
// closed before it is placed, because a sequence above it adds its count immediately.
void Composer::on_collection_end() {
  Frame frame = std::move(stack_.back());
  stack_.pop_back();
  if (frame.node->kind == Kind::Mapping) close_mapping(frame);
  const Mark at = frame.node->mark;
  NodePtr done = frame.node;
  remember(frame.anchor, done, at);
  place(std::move(done), at);
}

NodePtr Composer::run() {
  // Checked before the parser starts, so an oversized input costs no parsing.
  if (text_.size() > limits_.input_bytes) {
    fail(fmt::format("the input exceeds {} bytes", limits_.input_bytes), Mark{});
  }
  YamlParser p;
  // The parser reads from this buffer without taking a copy, so the text has to stay alive until
  // the loop ends.
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text_.data()),
                               text_.size());
  bool document_seen = false;
  for (;;) {
    // Declared inside the loop so that each event is released after its turn, and also when a
    // handler throws.
    YamlEvent ev;
    next_event(p, ev);
    const yaml_event_t& e = ev.event;
    const Mark mark = yaml_mark_of(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        // The loop ends here or by a thrown Error.
        return finish();
      case YAML_DOCUMENT_START_EVENT:
        if (document_seen) fail("the input holds more than one YAML document", mark);
        document_seen = true;
        break;
      case YAML_ALIAS_EVENT:
        on_alias(e, mark);
        break;
      case YAML_SCALAR_EVENT:
        on_scalar(e, mark);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        on_collection_start(e, mark);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        on_collection_end();
        break;
    }
  }
}

}  // namespace

NodePtr compose(std::string_view text, const Limits& limits) {
  Composer c(text, limits);
  return c.run();
}

// Runs the full reader just to collect comments, as half-open byte ranges in text order. An error
// or an exceeded limit stops the collection early, and the caller gets the ranges found so far
// without being told.
Spans comment_spans(std::string_view text, const Limits& limits) {
  Spans out;
  try {
    Composer(text, limits, &out).run();
  } catch (const Error&) {
    // The comments before the error are known; reading the text again reports the error.
  }
  return out;
}

}  // namespace vorn::cli::yaml
