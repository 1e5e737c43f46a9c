// The YAML reader of compose files: libyaml's event parser under our own composer, which builds
// one document's node tree and bounds what a hostile file can make it do.
//
// Rules the compose records rely on:
//   - one document per input; an empty or comments-only input is a null document;
//   - a key repeated within one mapping is an error at its second occurrence;
//   - only a plain, untagged `<<` key merges: its value is a mapping or a list of mappings;
//     explicit keys win wherever they stand, earlier mappings of a list win over later ones, and
//     merged keys are never repeats;
//   - anchors are shared subtrees; an alias adds its anchor's whole node count to the node
//     budget, so expansion is paid for before anything reads it;
//   - every limit of `Limits` is checked as the events arrive, each with its own message.
// Tags: `!!str`, `!!null`, `!!bool`, `!!int`, `!!float`, `!!binary` and the non-specific `!` on
// scalars; any other tag is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::cli::yaml {

// A position in the text: 1-based line and column, columns counted in characters.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Mark&) const = default;
};

// A reader failure with the position it refers to.
class Error : public std::runtime_error {
 public:
  Error(std::string message, Mark mark);

  const std::string& message() const noexcept { return message_; }
  const Mark& mark() const noexcept { return mark_; }

  // "{message} at line L column C", then " --> {path}:L:C", the source line (at most 120
  // characters around the column) and a caret under the column.
  std::string render(std::string_view source, std::string_view path) const;

 private:
  std::string message_;
  Mark mark_;
};

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Entry {
  NodePtr key;
  NodePtr value;
};

struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  std::string text;  // a scalar's text
  std::string tag;   // "" when untagged; "!!str" for the core schema's tags, else as written
  Mark mark;
  std::vector<NodePtr> items;  // a sequence's items
  std::vector<Entry> entries;  // a mapping's entries after merging, in document order
  std::uint64_t count = 1;     // nodes of the subtree with aliases expanded (saturating)
  std::uint32_t height = 0;    // collection levels below this node (0 for a scalar)
};

struct Limits {
  std::uint64_t events = 1'000'000;
  std::uint64_t alias_uses = 50'000;
  std::uint64_t anchors = 50'000;
  std::uint32_t depth = 64;
  std::uint64_t nodes = 250'000;
  std::uint64_t scalar_bytes = 64ull << 20;
  std::uint64_t comment_bytes = 64ull << 20;
  // Alias uses per distinct anchor, judged at the end once there are `per_anchor_floor` uses.
  std::uint64_t uses_per_anchor = 10;
  std::uint64_t per_anchor_floor = 100;
  std::uint64_t input_bytes = 256ull << 20;
  std::uint64_t merge_keys = 10'000;
};

// Reads the one document of `text`; a null document is a plain empty scalar at 1:1.
NodePtr compose(std::string_view text, const Limits& limits = {});

// Byte ranges [begin, end) of a text.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The comments of `text`, each from its "#" to the end of its line (a carriage return before the
// line feed left out), in text order; where the text fails to read, those before the failure.
Spans comment_spans(std::string_view text, const Limits& limits = {});

// ---------------------------------------------------------------------------------------------
// Typing of scalars.

enum class Type : std::uint8_t { Null, Bool, Int, Float, String, Binary };

struct Typed {
  Type type = Type::String;
  bool boolean = false;
  // Int: the sign and the magnitude, none when it does not fit in 64 bits.
  bool negative = false;
  std::optional<std::uint64_t> magnitude;
  double number = 0;  // Float (may be non-finite)
  std::string bytes;  // Binary: the decoded bytes
};

// The kind of a scalar: its tag, else for a plain scalar null, bool, int, float, else string;
// quoted and block scalars are strings. Throws an Error for a tagged value of the wrong form.
Typed typed(const Node& node);

// What a type error says of a node: `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "byte array", "sequence", "map".
std::string describe(const Node& node);

// The shortest decimal digits that read back as `value`, without an exponent: 2.0 → "2",
// 1.10 → "1.1", 1e300 → "1" and 300 zeros.
std::string shortest_text(double value);

// The decimal text of a typed integer; throws for one that does not fit in 64 bits.
std::string integer_text(const Node& node, const Typed& t);

[[noreturn]] void fail_type(const Node& node, std::string_view expected);
[[noreturn]] void fail_value(const Node& node, std::string_view expected);
// A plain scalar that reads as infinite or not a number, where any scalar kind may stand.
[[noreturn]] void fail_non_finite(const Node& node);

}  // namespace vorn::cli::yaml
