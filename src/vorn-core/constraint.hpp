// The placement-constraint language: "<key>==<value>" or "<key>!=<value>", matched against node
// records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-core/error.hpp"
#include "vorn-core/node.hpp"

namespace vorn::core {

enum class ConstraintOp { Eq, Ne };

// The keys a constraint can match nodes by, as refusals list them.
inline constexpr std::string_view kKnownConstraintKeys =
    "node.id, node.hostname, node.ip, node.role, node.platform.os, node.platform.arch, "
    "node.labels.<name>, engine.labels.<name>";

class Constraint {
 public:
  // Splits at the first "==" (only when there is none, at the first "!="), trims both sides and
  // checks the key and value syntax. Unknown keys parse.
  static tl::expected<Constraint, InvalidConstraint> parse(std::string_view text);

  // Whether the node satisfies the constraint; a key that names nothing known never matches.
  bool matches(const Node& node) const;
  // Whether the key names something a node can be matched by (kKnownConstraintKeys). A new
  // service is refused any other key, since its tasks would wait for ever; stored specifications
  // are read as they are.
  bool has_known_key() const;

  const std::string& key() const { return key_; }
  ConstraintOp op() const { return op_; }
  const std::string& value() const { return value_; }

  bool operator==(const Constraint&) const = default;

 private:
  Constraint(std::string key, ConstraintOp op, std::string value)
      : key_(std::move(key)), op_(op), value_(std::move(value)) {}
  std::string key_;
  ConstraintOp op_;
  std::string value_;
};

class Constraints {
 public:
  // Parses in order; the error of the first text that fails.
  static tl::expected<Constraints, InvalidConstraint> parse_all(std::span<const std::string> texts);
  // True when every constraint matches; an empty list matches every node.
  bool matches(const Node& node) const;

  const std::vector<Constraint>& items() const { return items_; }

 private:
  std::vector<Constraint> items_;
};

// Whether the first `bits` bits of a and b are equal (callers pass two 4-byte or two 16-byte
// addresses and at most 32 or 128 bits).
bool prefix_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::uint32_t bits);

}  // namespace vorn::core
