/*
 * Join tokens are created, parsed, rotated and checked here. A token combines a digest of the root
 * bundle with a random secret, and its text carries no role: parsing leaves the role empty, and
 * the stored pair fills it in from the slot each token came from. A joining node uses the digest
 * to check the bundle it received, while a presented secret is matched against the pair to find
 * the role it grants.
 */
#include "vorn-ca/token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

#include "vorn-base/text/text.hpp"
#include "vorn-ca/base36.hpp"

namespace vorn::ca {

TokenError TokenError::field_count(std::size_t fields) {
  return {Kind::FieldCount,
          fmt::format("malformed join token: expected 4 dash-separated fields ({}-{}-<{} char "
                      "digest>-<{} char secret>), found {}",
                      kTokenPrefix, kTokenVersion, kDigestLength, kSecretLength, fields)};
}

TokenError TokenError::prefix(std::string_view found) {
  return {Kind::Prefix, fmt::format("malformed join token: prefix is {}, expected {}",
                                    quoted(found), quoted(kTokenPrefix))};
}

TokenError TokenError::version(std::string_view found) {
  return {Kind::Version,
          fmt::format("unsupported join token version {}: this build of vorn speaks version {}; "
                      "the token was issued by a newer cluster",
                      quoted(found), kTokenVersion)};
}

// Names the field and its length but leaves out its text, so a mistyped secret does not end up in
// a log through this message.
TokenError TokenError::field_length(std::string_view field, std::size_t len, std::size_t expected) {
  return {Kind::FieldLength,
          fmt::format("malformed join token: {} field is {} characters, expected exactly {}", field,
                      len, expected)};
}

TokenError TokenError::alphabet(std::string_view field) {
  return {Kind::Alphabet,
          fmt::format("malformed join token: {} field contains characters outside base36 [0-9a-z]",
                      field)};
}

// The first digest is the token's and the second is that of the received bundle. Swapping them
// would compile and mislead the reader.
TokenError TokenError::bundle_digest_mismatch(std::string_view expected, std::string_view actual,
                                              std::size_t bundle_len) {
  return {Kind::BundleDigestMismatch,
          fmt::format("root CA bundle does not match the join token: token pins digest {}, the {} "
                      "byte bundle received hashes to {}. Refusing to trust it (a "
                      "man-in-the-middle may have replaced or appended a root certificate). Check "
                      "that the join token was copied from this cluster; if its root CA was "
                      "rotated since (vorn ca rotate), every older token is void - fetch a fresh "
                      "one with 'vorn swarm join-token' on a manager",
                      expected, bundle_len, actual)};
}

// 36^49 is less than 2^256 and 36^50 is greater, so 50 digits are the fewest that can hold every
// SHA-256 value. The hash covers the exact bytes, so even a changed line ending in the bundle
// gives another digest.
std::string bundle_digest(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return base36::encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), kDigestLength);
}

tl::expected<void, TokenError> check_field(std::string_view field, std::string_view text,
                                           std::size_t expected) {
  std::size_t chars = 0;
  // Counts characters, not bytes; decode_utf8 moves pos forward. A secret of 24 letters plus "é"
  // is 26 bytes but 25 characters, so it passes the length check and is refused for its alphabet.
  for (std::size_t pos = 0; pos < text.size(); ++chars) decode_utf8(text, pos);
  if (chars != expected) return tl::unexpected(TokenError::field_length(field, chars, expected));
  // Testing single bytes is enough, because every byte of a multi-byte UTF-8 character falls
  // outside both ranges. Upper case is refused, not folded.
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    if (!ok) return tl::unexpected(TokenError::alphabet(field));
  }
  return {};
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // Returning early reveals only that the lengths differ, and the length of a valid secret is a
  // public constant.
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, so it is settled before the memory comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

std::string fresh_secret() {
  // 16 bytes are 128 bits. 24 base-36 digits hold about 124 bits and 25 hold about 129, hence the
  // length of the secret.
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success. Going on after a failure could encode the zeroed buffer,
  // giving a secret anyone could predict.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's secure random generator failed");
  }
  return base36::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        kSecretLength);
}

}  // namespace

JoinToken JoinToken::generate(core::NodeRole role, std::string_view bundle) {
  return JoinToken(bundle_digest(bundle), fresh_secret(), role);
}

tl::expected<JoinToken, TokenError> JoinToken::parse(std::string_view text) {
  text = trim_whitespace(text);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    // For the last field dash is npos, and substr then takes the rest of the text. Empty text
    // still gives one empty field, and two dashes in a row give an empty field between them.
    fields.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // The count must be checked before any field is indexed. Prefix and version come before the
  // lengths, so a four-field token of another version is reported as such and not as malformed.
  if (fields.size() != 4) return tl::unexpected(TokenError::field_count(fields.size()));
  if (fields[0] != kTokenPrefix) return tl::unexpected(TokenError::prefix(fields[0]));
  if (fields[1] != kTokenVersion) return tl::unexpected(TokenError::version(fields[1]));
  if (auto ok = check_field("digest", fields[2], kDigestLength); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = check_field("secret", fields[3], kSecretLength); !ok) {
    return tl::unexpected(ok.error());
  }
  // The fields are views into the caller's text, so they are copied into strings that the token
  // owns.
  return JoinToken(std::string(fields[2]), std::string(fields[3]), std::nullopt);
}

JoinToken JoinToken::rotate() const { return JoinToken(digest_, fresh_secret(), role_); }

tl::expected<void, TokenError> JoinToken::verify_ca_bundle(std::string_view bundle) const {
  const std::string actual = bundle_digest(bundle);
  if (constant_time_equal(digest_, actual)) return {};
  return tl::unexpected(TokenError::bundle_digest_mismatch(digest_, actual, bundle.size()));
}

// Base 36 contains no dash, so parse splits this text back into exactly four fields. The role is
// lost on the way.
std::string JoinToken::text() const {
  return fmt::format("{}-{}-{}-{}", kTokenPrefix, kTokenVersion, digest_, secret_);
}

// Both tokens carry the same digest, but each draws its own secret.
JoinTokens JoinTokens::generate(std::string_view bundle) {
  JoinToken worker = JoinToken::generate(core::NodeRole::Worker, bundle);
  JoinToken manager = JoinToken::generate(core::NodeRole::Manager, bundle);
  return JoinTokens(std::move(worker), std::move(manager));
}

tl::expected<JoinTokens, TokenError> JoinTokens::from_stored(const core::JoinTokens& stored) {
  auto worker = JoinToken::parse(stored.worker);
  if (!worker) return tl::unexpected(worker.error());
  auto manager = JoinToken::parse(stored.manager);
  if (!manager) return tl::unexpected(manager.error());
  // Parsed tokens have no role, so the slot decides it. Swapping the two stored texts would swap
  // the roles they grant.
  worker->role_ = core::NodeRole::Worker;
  manager->role_ = core::NodeRole::Manager;
  return JoinTokens(std::move(*worker), std::move(*manager));
}

// The other token is copied unchanged and keeps its secret. This pair is not modified, so the
// rotation takes effect only where the returned pair is used.
JoinTokens JoinTokens::rotate(bool manager) const {
  if (manager) return JoinTokens(worker_, manager_.rotate());
  return JoinTokens(worker_.rotate(), manager_);
}

std::optional<core::NodeRole> JoinTokens::role_for(std::string_view secret) const noexcept {
  // Both comparisons finish before either result is used, so the time taken does not show which
  // one matched. Keep them out of the conditions below, where a manager match would skip the
  // second.
  const bool is_manager = constant_time_equal(secret, manager_.secret_);
  const bool is_worker = constant_time_equal(secret, worker_.secret_);
  if (is_manager) return core::NodeRole::Manager;
  if (is_worker) return core::NodeRole::Worker;
  return std::nullopt;
}

// Only the secret counts here; the role held by the token object is not consulted.
std::optional<core::NodeRole> JoinTokens::role_for_token(const JoinToken& token) const noexcept {
  return role_for(token.secret());
}

// Roles are not written out. from_stored recovers them from the field names, so each text must
// stay in its own field.
core::JoinTokens JoinTokens::to_stored() const {
  return core::JoinTokens{.worker = worker_.text(), .manager = manager_.text()};
}

}  // namespace vorn::ca
