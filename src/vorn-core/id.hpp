// Object identifiers: 25 characters from [0-9a-z], generated from 17 random bytes.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/error.hpp"

namespace vorn::core {

inline constexpr std::size_t kIdLength = 25;

// True when `text` is 25 bytes, each an ASCII digit or lower-case letter.
bool is_valid_id(std::string_view text) noexcept;

class Id {
 public:
  // An empty placeholder, not a valid id: what a record holds before it is filled or read.
  Id() = default;

  // A new random id (17 bytes from the operating system's secure random source).
  static Id generate();
  // The id the generator makes from these 17 bytes.
  static Id from_random_bytes(const std::array<std::uint8_t, 17>& bytes);

  // Checks and copies the text; no trimming, no case folding.
  static tl::expected<Id, InvalidId> parse(std::string_view text);
  // Checks the text and moves it into the id, or into the error.
  static tl::expected<Id, InvalidId> try_from(std::string text);
  // As try_from, throwing the InvalidId.
  static Id checked(std::string text);

  const std::string& str() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  // True when `prefix` is not empty, not longer than the id and equals its first bytes exactly.
  bool matches_prefix(std::string_view prefix) const noexcept;

  friend auto operator<=>(const Id&, const Id&) = default;
  friend bool operator==(const Id&, const Id&) = default;

 private:
  explicit Id(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vorn::core

template <>
struct fmt::formatter<vorn::core::Id> : fmt::formatter<std::string_view> {
  // The text as it is: width and alignment are ignored.
  template <class Ctx>
  auto format(const vorn::core::Id& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", id.str());
  }
};

namespace vorn::cbor {
// A text string; reading checks it as an id and fails with the InvalidId message.
template <>
struct Codec<core::Id> {
  static constexpr bool custom = true;
  static void write(Writer& w, const core::Id& id) { w.write_text(id.str()); }
  static core::Id read(Reader& r);
  static std::string expecting() { return "string"; }
};
}  // namespace vorn::cbor

namespace vorn::rec {
template <>
struct Debug<core::Id> {
  static constexpr bool custom = true;
  static void append(std::string& out, const core::Id& id) {
    out += "Id(";
    append_quoted(out, id.str());
    out += ")";
  }
};
}  // namespace vorn::rec
