#include "vorn-core/id.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace vorn::core {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

void fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read the secure random source");
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

bool is_valid_id(std::string_view text) noexcept {
  return text.size() == kIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

Id Id::from_random_bytes(const std::array<std::uint8_t, 17>& bytes) {
  std::array<std::uint8_t, 17> n = bytes;
  n[0] |= 0x80;
  // Repeated long division by 36, least significant digit first.
  std::string digits;
  std::size_t start = 0;
  while (true) {
    while (start < n.size() && n[start] == 0) ++start;
    if (start == n.size()) break;
    unsigned remainder = 0;
    for (std::size_t i = start; i < n.size(); ++i) {
      const unsigned cur = remainder * 256 + n[i];
      n[i] = static_cast<std::uint8_t>(cur / 36);
      remainder = cur % 36;
    }
    digits.push_back(kDigits[remainder]);
  }
  std::reverse(digits.begin(), digits.end());
  digits.resize(kIdLength);  // N >= 2^135 always has 27 digits; the last two are dropped
  return Id(std::move(digits));
}

Id Id::generate() {
  std::array<std::uint8_t, 17> bytes{};
  fill_random(bytes.data(), bytes.size());
  return from_random_bytes(bytes);
}

tl::expected<Id, InvalidId> Id::parse(std::string_view text) {
  if (!is_valid_id(text)) return tl::unexpected(InvalidId(std::string(text)));
  return Id(std::string(text));
}

tl::expected<Id, InvalidId> Id::try_from(std::string text) {
  if (!is_valid_id(text)) return tl::unexpected(InvalidId(std::move(text)));
  return Id(std::move(text));
}

Id Id::checked(std::string text) {
  auto id = try_from(std::move(text));
  if (!id) throw id.error();
  return std::move(*id);
}

bool Id::matches_prefix(std::string_view prefix) const noexcept {
  return !prefix.empty() && prefix.size() <= text_.size() &&
         std::string_view(text_).substr(0, prefix.size()) == prefix;
}

}  // namespace vorn::core

namespace vorn::cbor {

core::Id Codec<core::Id>::read(Reader& r) {
  auto id = core::Id::try_from(read_text(r));
  if (!id) Reader::fail(id.error().message());
  return std::move(*id);
}

}  // namespace vorn::cbor
