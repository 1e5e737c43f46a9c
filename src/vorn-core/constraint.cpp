#include "vorn-core/constraint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "vorn-base/text/text.hpp"

namespace vorn::core {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_key(std::string_view key) {
  if (key.size() < 2 || !(ascii_alpha(key[0]) || key[0] == '_')) return false;
  for (char c : key.substr(1)) {
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

bool valid_value(std::string_view value) {
  if (value.empty()) return false;
  static constexpr std::string_view kSpecial = ":-_.*()?+[]\\^$|/";
  for (char c : value) {
    const bool ok = ascii_alpha(c) || ascii_digit(c) || c == ' ' || c == '\t' || c == '\n' ||
                    c == '\f' || c == '\r' || kSpecial.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// An IP address: 4 bytes for IPv4 (IPv4-mapped IPv6 addresses included), 16 for IPv6.
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t len = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), len}; }
};

std::optional<IpAddr> parse_ip(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  IpAddr out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.len = 4;
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out.bytes.data(), kMapped.data(), kMapped.size()) == 0) {
      std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
      out.len = 4;
    } else {
      out.len = 16;
    }
    return out;
  }
  return std::nullopt;
}

// The comparison of node.ip: equal / not equal, or none when the value is no address or network
// (which never matches).
std::optional<bool> ip_equal(std::string_view node_addr, std::string_view value) {
  const auto node = parse_ip(node_addr);
  if (const auto addr = parse_ip(value)) {
    return node && node->len == addr->len &&
           std::memcmp(node->bytes.data(), addr->bytes.data(), addr->len) == 0;
  }
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto base = parse_ip(value.substr(0, slash));
  if (!base) return std::nullopt;
  const std::string_view digits = value.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  const std::uint32_t max_bits = base->len == 4 ? 32 : 128;
  std::uint32_t bits = 0;
  for (char c : digits) {
    if (!ascii_digit(c)) return std::nullopt;
    bits = bits * 10 + static_cast<std::uint32_t>(c - '0');
    if (bits > max_bits) return std::nullopt;
  }
  return node && node->len == base->len && prefix_eq(node->view(), base->view(), bits);
}

}  // namespace

bool prefix_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::uint32_t bits) {
  const std::size_t whole = bits / 8;
  if (whole > a.size() || whole > b.size()) return false;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const std::uint32_t rest = bits % 8;
  if (rest == 0) return true;
  if (whole >= a.size() || whole >= b.size()) return false;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

tl::expected<Constraint, InvalidConstraint> Constraint::parse(std::string_view text) {
  ConstraintOp op = ConstraintOp::Eq;
  std::size_t at = text.find("==");
  if (at == std::string_view::npos) {
    at = text.find("!=");
    op = ConstraintOp::Ne;
  }
  if (at == std::string_view::npos) {
    return tl::unexpected(InvalidConstraint::no_operator(std::string(text)));
  }
  const std::string_view key = trim_whitespace(text.substr(0, at));
  const std::string_view value = trim_whitespace(text.substr(at + 2));
  if (!valid_key(key)) {
    return tl::unexpected(InvalidConstraint::bad_key(std::string(text), std::string(key)));
  }
  if (!valid_value(value)) {
    return tl::unexpected(InvalidConstraint::bad_value(std::string(text), std::string(value)));
  }
  return Constraint(std::string(key), op, std::string(value));
}

namespace {

constexpr std::string_view kNodeLabels = "node.labels.";
constexpr std::string_view kEngineLabels = "engine.labels.";
constexpr std::array<std::string_view, 6> kNodeKeys = {
    "node.id", "node.hostname", "node.ip", "node.role", "node.platform.os", "node.platform.arch"};

// A label key with the label's name after its prefix.
bool is_label_key(std::string_view key, std::string_view prefix) {
  return istarts_with(key, prefix) && key.size() > prefix.size();
}

bool is_known_key(std::string_view key) {
  return std::any_of(kNodeKeys.begin(), kNodeKeys.end(),
                     [&](std::string_view known) { return iequals(key, known); }) ||
         is_label_key(key, kNodeLabels) || is_label_key(key, kEngineLabels);
}

}  // namespace

bool Constraint::has_known_key() const { return is_known_key(key_); }

bool Constraint::matches(const Node& node) const {
  static const std::string kEmpty;
  const bool want_equal = op_ == ConstraintOp::Eq;
  auto text_match = [&](std::string_view attribute) {
    return iequals(attribute, value_) == want_equal;
  };
  const auto& desc = node.description;
  if (iequals(key_, "node.id")) return text_match(node.id.str());
  if (iequals(key_, "node.hostname")) return text_match(desc ? desc->hostname : kEmpty);
  if (iequals(key_, "node.ip")) {
    const auto eq = ip_equal(node.status.addr, value_);
    return eq.has_value() && *eq == want_equal;
  }
  if (iequals(key_, "node.role")) {
    const bool eq = node.spec.role == NodeRole::Manager ? iequals(value_, "manager")
                                                        : iequals(value_, "worker");
    return eq == want_equal;
  }
  if (iequals(key_, "node.platform.os")) return text_match(desc ? desc->platform.os : kEmpty);
  if (iequals(key_, "node.platform.arch")) return text_match(desc ? desc->platform.arch : kEmpty);
  if (is_label_key(key_, kNodeLabels)) {
    const auto it = node.spec.labels.find(key_.substr(kNodeLabels.size()));
    return text_match(it == node.spec.labels.end() ? kEmpty : it->second);
  }
  if (is_label_key(key_, kEngineLabels)) {
    if (!desc) return text_match(kEmpty);
    const auto& labels = desc->engine.labels;
    const auto it = labels.find(key_.substr(kEngineLabels.size()));
    return text_match(it == labels.end() ? kEmpty : it->second);
  }
  return false;
}

tl::expected<Constraints, InvalidConstraint> Constraints::parse_all(
    std::span<const std::string> texts) {
  Constraints out;
  out.items_.reserve(texts.size());
  for (const auto& text : texts) {
    auto c = Constraint::parse(text);
    if (!c) return tl::unexpected(std::move(c.error()));
    out.items_.push_back(std::move(*c));
  }
  return out;
}

bool Constraints::matches(const Node& node) const {
  for (const auto& c : items_) {
    if (!c.matches(node)) return false;
  }
  return true;
}

}  // namespace vorn::core
