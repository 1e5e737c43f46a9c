/*
 * Turns layer digests into chain ids. Each digest first passes parse_sha256_digest, which yields
 * its bare hex or a ChainIdError; chain_id then adopts that hex for a bottom layer or hashes it
 * together with the parent's digest. chains_of feeds each result in as the next parent, so a
 * changed digest changes its own id and those above it. Validation errors travel as expected
 * values until chain_hexes_of throws them, while failures of the hash itself are thrown as
 * std::runtime_error.
 */
#include "vorn-storage/chain.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "vorn-base/text/text.hpp"

namespace vorn::storage {

namespace {

constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::size_t kSha256HexLength = 64;

EVP_MD_CTX* evp(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

// The base class is initialised before the members, so the message is formatted while both strings
// are still intact; the moves come after it.
ChainIdError::ChainIdError(std::string input, std::string reason)
    : Error(fmt::format("invalid sha256 digest {}: {}", vorn::quoted(input), reason)),
      input_(std::move(input)),
      reason_(std::move(reason)) {}

tl::expected<std::string, ChainIdError> parse_sha256_digest(std::string_view digest) {
  const auto fail = [&](std::string_view reason) {
    return tl::unexpected(ChainIdError(std::string(digest), std::string(reason)));
  };
  // The <= also refuses a bare "sha256:" here, so it is reported as a missing prefix and not as a
  // wrong length.
  if (digest.size() <= kSha256Prefix.size() || !digest.starts_with(kSha256Prefix)) {
    return fail("missing 'sha256:' prefix");
  }
  // Exactly 7 + 64 = 71 characters. This runs before the character check, so "sha256:abc" is
  // refused for its length.
  if (digest.size() != kSha256Prefix.size() + kSha256HexLength) {
    return fail("expected 64 hex characters after the prefix");
  }
  const std::string_view hex = digest.substr(kSha256Prefix.size());
  for (const char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return fail("expected lowercase hexadecimal characters after the prefix");
    }
  }
  return std::string(hex);
}

tl::expected<ChainId, ChainIdError> ChainId::from_digest(std::string_view digest) {
  return parse_sha256_digest(digest).map([](std::string hex) { return ChainId(std::move(hex)); });
}

tl::expected<ChainId, ChainIdError> chain_id(const std::optional<ChainId>& parent,
                                             std::string_view diff_id) {
  auto hex = parse_sha256_digest(diff_id);
  if (!hex) return tl::unexpected(std::move(hex.error()));
  if (!parent) return ChainId(std::move(*hex));
  Sha256 sha;
  // The hashed text is "sha256:<parent hex> sha256:<diff hex>", 71 + 1 + 71 = 143 bytes. The
  // prefixes and the single space are part of the input; changing any of them changes every id
  // above the bottom layer.
  sha.update(parent->digest());
  sha.update(" ");
  sha.update(kSha256Prefix);
  sha.update(*hex);
  return ChainId(sha.finish_hex());
}

tl::expected<std::vector<ChainId>, ChainIdError> chains_of(
    const std::vector<std::string>& diff_ids) {
  std::vector<ChainId> chains;
  chains.reserve(diff_ids.size());
  std::optional<ChainId> parent;
  for (const auto& diff_id : diff_ids) {
    auto chain = chain_id(parent, diff_id);
    if (!chain) return tl::unexpected(std::move(chain.error()));
    // Copied before the next line moves from it; the other order would store an emptied id.
    chains.push_back(*chain);
    parent = std::move(*chain);
  }
  return chains;
}

std::vector<std::string> chain_hexes_of(const std::vector<std::string>& diff_ids) {
  const auto chains = chains_of(diff_ids);
  if (!chains) throw chains.error();
  std::vector<std::string> out;
  out.reserve(chains->size());
  for (const auto& chain : *chains) out.emplace_back(chain.hex());
  return out;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // A constructor that throws never reaches the destructor, so the context is freed here;
  // EVP_MD_CTX_free accepts null.
  if (context_ == nullptr || EVP_DigestInit_ex(evp(context_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(evp(context_));
    throw std::runtime_error("cannot initialise SHA-256");
  }
}

// The context is null after a move, which the free call ignores.
Sha256::~Sha256() { EVP_MD_CTX_free(evp(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(evp(context_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

void Sha256::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(evp(context_), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 finish failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace vorn::storage
