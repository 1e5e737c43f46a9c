// Layer digests and OCI chain ids. A layer dataset is named by the chain id of the layer stack it
// completes; both programs validate digests with the same rule and compute chains the same way.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn::storage {

// A digest that failed validation: "invalid sha256 digest <quoted input>: <reason>".
class ChainIdError : public Error {
 public:
  ChainIdError(std::string input, std::string reason);
  const std::string& input() const noexcept { return input_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string input_;
  std::string reason_;
};

// The chain id of a layer stack: exactly 64 lower-case hexadecimal characters. Dataset names use
// the bare hex; the display form is "sha256:" plus the hex.
class ChainId {
 public:
  static tl::expected<ChainId, ChainIdError> from_digest(std::string_view digest);

  const std::string& hex() const noexcept { return hex_; }
  std::string digest() const { return "sha256:" + hex_; }

  friend bool operator==(const ChainId&, const ChainId&) = default;

 private:
  friend tl::expected<ChainId, ChainIdError> chain_id(const std::optional<ChainId>& parent,
                                                      std::string_view diff_id);
  explicit ChainId(std::string hex) : hex_(std::move(hex)) {}
  std::string hex_;
};

// "sha256:" followed by 64 lower-case hex digits: the 64 digits, or why not.
tl::expected<std::string, ChainIdError> parse_sha256_digest(std::string_view digest);

// The OCI ChainID of `diff_id` on top of `parent` (none for the bottom layer).
tl::expected<ChainId, ChainIdError> chain_id(const std::optional<ChainId>& parent,
                                             std::string_view diff_id);

// The chain id of every prefix of an image's diff ids (element i covers layers 0 to i), or the
// first invalid digest.
tl::expected<std::vector<ChainId>, ChainIdError> chains_of(
    const std::vector<std::string>& diff_ids);

// The same chain ids as their 64 hex digits; throws the first invalid digest's ChainIdError.
std::vector<std::string> chain_hexes_of(const std::vector<std::string>& diff_ids);

// An incremental SHA-256 (OpenSSL EVP) giving its digest in lower-case hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far; the hash must not be fed afterwards.
  std::string finish_hex();

 private:
  void* context_;  // EVP_MD_CTX, kept out of this header
};

}  // namespace vorn::storage

template <>
struct fmt::formatter<vorn::storage::ChainId> : fmt::formatter<std::string_view> {
  auto format(const vorn::storage::ChainId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.digest(), ctx);
  }
};
