/*
 * Turns nodes of a parsed YAML tree into C++ scalars, item lists and JSON values, and throws
 * errors tied to the offending node. The record and container templates in read.hpp recurse
 * through the tree and call these functions at its leaves. yaml::typed decides what a scalar is;
 * each reader then accepts or refuses that type, and text readers return the source spelling
 * instead of a converted value. No state is kept between calls.
 */
#include "vorn-cli/compose/read.hpp"

#include <cmath>
#include <limits>

#include "vorn-base/text/text.hpp"

namespace vorn::cli::compose {

using yaml::Kind;
using yaml::Node;
using yaml::Type;

bool is_null(const Node& node) {
  return node.kind == Kind::Scalar && yaml::typed(node).type == Type::Null;
}

std::string read_text(const Node& node) {
  if (node.kind != Kind::Scalar) yaml::fail_type(node, expect::text);
  const yaml::Typed t = yaml::typed(node);
  // Numbers and booleans pass, so an unquoted 3.10 stays "3.10" rather than becoming 3.1. Null is
  // refused here, so callers that allow it must test is_null first.
  if (t.type == Type::Null || t.type == Type::Binary) yaml::fail_type(node, expect::text);
  return node.text;
}

bool read_bool(const Node& node) {
  const yaml::Typed t = yaml::typed(node);
  if (node.kind != Kind::Scalar || t.type != Type::Bool) yaml::fail_type(node, expect::boolean);
  return t.boolean;
}

namespace {

// A scalar's number by the plain-scalar rules, quoted text included ("3" reads as 3).
yaml::Typed compose_number_of(const Node& node) {
  if (node.kind != Kind::Scalar) return yaml::typed(node);
  // An explicit tag outranks the quotes, so a tagged scalar keeps the type its tag gives it.
  if (node.style == yaml::Style::Plain || !node.tag.empty()) return yaml::typed(node);
  // The restyling is done on a copy because the caller's node must keep its quotes: to_json would
  // otherwise see a number where text was written.
  Node plain = node;
  plain.style = yaml::Style::Plain;
  yaml::Typed t = yaml::typed(plain);
  // Quoted words stay words: only numbers are taken from quoted text.
  if (t.type != Type::Int && t.type != Type::Float) t = yaml::Typed{};
  return t;
}

std::uint64_t compose_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
  const yaml::Typed t = compose_number_of(node);
  if (node.kind != Kind::Scalar || t.type != Type::Int) yaml::fail_type(node, expected);
  // The magnitude is empty when the integer does not fit 64 bits, so it must be tested before it
  // is dereferenced. The limit itself is accepted: 4294967295 passes for u32, 4294967296 does not.
  if (t.negative || !t.magnitude || *t.magnitude > max) {
    throw yaml::Error(fmt::format("invalid value: integer `{}`, expected {}", node.text, expected),
                      node.mark);
  }
  return *t.magnitude;
}

}  // namespace

std::uint64_t read_u64(const Node& node) {
  return compose_unsigned(node, std::numeric_limits<std::uint64_t>::max(), expect::u64);
}

std::uint32_t read_u32(const Node& node) {
  return static_cast<std::uint32_t>(
      compose_unsigned(node, std::numeric_limits<std::uint32_t>::max(), expect::u32));
}

float read_f32(const Node& node) {
  const yaml::Typed t = compose_number_of(node);
  double v = 0;
  if (node.kind == Kind::Scalar && t.type == Type::Int && t.magnitude) {
    v = static_cast<double>(*t.magnitude);
    if (t.negative) v = -v;
  } else if (node.kind == Kind::Scalar && t.type == Type::Float) {
    v = t.number;
  } else {
    yaml::fail_type(node, expect::f32);
  }
  // The range is checked while the value is still a double, since narrowing an out-of-range double
  // to float is undefined. 1e39 is finite as a double but above the float maximum of about 3.4e38,
  // so it is refused.
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) {
    throw yaml::Error(
        fmt::format("invalid value: floating point `{}`, expected {}", node.text, expect::f32),
        node.mark);
  }
  return static_cast<float>(v);
}

std::string key_text(const Node& key) {
  if (key.kind != Kind::Scalar) yaml::fail_type(key, expect::text);
  // The key is not typed, so 8080 or true as a key gives exactly those characters.
  return key.text;
}

nlohmann::json to_json(const Node& node) {
  switch (node.kind) {
    case Kind::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const yaml::NodePtr& item : node.items) out.push_back(to_json(*item));
      return out;
    }
    case Kind::Mapping: {
      nlohmann::json out = nlohmann::json::object();
      // If a key occurs twice, the later value replaces the earlier one.
      for (const yaml::Entry& e : node.entries) out[key_text(*e.key)] = to_json(*e.value);
      return out;
    }
    case Kind::Scalar:
      break;
  }
  const yaml::Typed t = yaml::typed(node);
  switch (t.type) {
    case Type::Null:
      return nullptr;
    case Type::Bool:
      return t.boolean;
    case Type::Int:
      if (!t.magnitude) yaml::fail_value(node, "an integer of at most 64 bits");
      if (!t.negative) return *t.magnitude;
      // The negative range reaches one further than the positive: magnitude 9223372036854775808 is
      // allowed here and becomes the smallest int64.
      if (*t.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        yaml::fail_value(node, "an integer of at most 64 bits");
      }
      // Subtracting in unsigned arithmetic wraps instead of overflowing, even for the smallest
      // int64. Magnitude 5 gives 2^64 - 5, which the cast turns into -5.
      return static_cast<std::int64_t>(0 - *t.magnitude);
    case Type::Float:
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(t.number)) yaml::fail_non_finite(node);
      return t.number;
    case Type::Binary: {
      nlohmann::json out = nlohmann::json::array();
      // Plain char may be signed; without the cast, byte 0xFF could become -1 instead of 255.
      for (const char c : t.bytes) out.push_back(static_cast<unsigned char>(c));
      return out;
    }
    case Type::String:
      break;
  }
  return node.text;
}

std::vector<yaml::NodePtr> sequence_items(const Node& node, std::string_view expected) {
  // The returned vector is a copy, but its pointers still refer to the tree's own nodes.
  if (node.kind == Kind::Sequence) return node.items;
  if (node.kind == Kind::Scalar) {
    const yaml::Typed t = yaml::typed(node);
    if (t.type == Type::Binary) {
      std::vector<yaml::NodePtr> out;
      out.reserve(t.bytes.size());
      for (const char c : t.bytes) {
        auto byte = std::make_shared<Node>();
        byte->text = std::to_string(static_cast<unsigned char>(c));
        // The tag marks the digits as an integer, so element readers handle a byte like a written
        // number: byte 0x41 arrives as 65. The mark copied below makes errors point at the binary
        // scalar.
        byte->tag = "!!int";
        byte->mark = node.mark;
        out.push_back(std::move(byte));
      }
      return out;
    }
  }
  // Null ends here too, which is why read_yaml returns an empty list for it before calling.
  yaml::fail_type(node, expected);
}

std::string scalar_text(const Node& node, std::string_view expected) {
  if (node.kind != Kind::Scalar) yaml::fail_type(node, expected);
  const yaml::Typed t = yaml::typed(node);
  switch (t.type) {
    case Type::Null:
    case Type::Binary:
      yaml::fail_type(node, expected);
    case Type::Bool:
      return t.boolean ? "true" : "false";
    case Type::Int:
      return yaml::integer_text(node, t);
    case Type::Float:
      if (!std::isfinite(t.number)) yaml::fail_non_finite(node);
      return yaml::shortest_text(t.number);
    case Type::String:
      break;
  }
  return node.text;
}

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    // Unsigned values need their own case: 18446744073709551615 read as int64 would print as -1.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", yaml::shortest_text(value.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + vorn::quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "sequence";
    default:
      return "map";
  }
}

void detail::fail_duplicate(const Node& key, std::string_view name) {
  // The mark is that of the key passed in, which read_record makes the repeated one, not the
  // first.
  throw yaml::Error(fmt::format("duplicate field `{}`", name), key.mark);
}

}  // namespace vorn::cli::compose
