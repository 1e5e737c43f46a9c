// Join tokens: "VORN-1-<50 char root bundle digest>-<25 char secret>". The secret grants a role
// in the cluster (decided by the cluster's stored pair, never by the text); the digest pins the
// root CA bundle a joining node must receive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-base/error.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/node.hpp"

namespace vorn::ca {

inline constexpr std::string_view kTokenPrefix = "VORN";
inline constexpr std::string_view kTokenVersion = "1";
inline constexpr std::size_t kDigestLength = 50;
inline constexpr std::size_t kSecretLength = 25;

class TokenError : public Error {
 public:
  enum class Kind { FieldCount, Prefix, Version, FieldLength, Alphabet, BundleDigestMismatch };

  static TokenError field_count(std::size_t fields);
  static TokenError prefix(std::string_view found);
  static TokenError version(std::string_view found);
  static TokenError field_length(std::string_view field, std::size_t len, std::size_t expected);
  static TokenError alphabet(std::string_view field);
  static TokenError bundle_digest_mismatch(std::string_view expected, std::string_view actual,
                                           std::size_t bundle_len);

  Kind kind() const noexcept { return kind_; }

 private:
  TokenError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// SHA-256 of the bytes as a 256-bit big-endian number in base 36, 50 characters.
std::string bundle_digest(std::string_view bytes);

// `text` has exactly `expected` characters (Unicode scalar values), each byte 0-9 or a-z.
tl::expected<void, TokenError> check_field(std::string_view field, std::string_view text,
                                           std::size_t expected);

// Equal length and equal bytes, examining every byte whatever the first difference.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

class JoinToken {
 public:
  // A token for `role` pinning `bundle`, with a fresh secret.
  static JoinToken generate(core::NodeRole role, std::string_view bundle);
  // Reads a token text (surrounding white space ignored); the result has no role.
  static tl::expected<JoinToken, TokenError> parse(std::string_view text);

  // The same digest and role with a fresh secret.
  JoinToken rotate() const;
  // Whether `bundle` hashes to the pinned digest (compared in constant time).
  tl::expected<void, TokenError> verify_ca_bundle(std::string_view bundle) const;

  const std::string& digest() const noexcept { return digest_; }
  // The secret grants a role: never log it.
  const std::string& secret() const noexcept { return secret_; }
  const std::optional<core::NodeRole>& role() const noexcept { return role_; }
  // "VORN-1-<digest>-<secret>".
  std::string text() const;

 private:
  JoinToken(std::string digest, std::string secret, std::optional<core::NodeRole> role)
      : digest_(std::move(digest)), secret_(std::move(secret)), role_(role) {}
  friend class JoinTokens;

  std::string digest_;
  std::string secret_;
  std::optional<core::NodeRole> role_;
};

// The cluster's pair of tokens.
class JoinTokens {
 public:
  // The worker token first, then the manager token, both pinning `bundle`.
  static JoinTokens generate(std::string_view bundle);
  // Reads the cluster object's texts: worker first; the first parse error is the result.
  static tl::expected<JoinTokens, TokenError> from_stored(const core::JoinTokens& stored);

  // A pair in which the manager (flag set) or worker token has a fresh secret.
  JoinTokens rotate(bool manager) const;
  // The role whose secret equals `secret` (manager first); both are always compared.
  std::optional<core::NodeRole> role_for(std::string_view secret) const noexcept;
  std::optional<core::NodeRole> role_for_token(const JoinToken& token) const noexcept;

  core::JoinTokens to_stored() const;

  const JoinToken& worker() const noexcept { return worker_; }
  const JoinToken& manager() const noexcept { return manager_; }

 private:
  JoinTokens(JoinToken worker, JoinToken manager)
      : worker_(std::move(worker)), manager_(std::move(manager)) {}
  JoinToken worker_;
  JoinToken manager_;
};

}  // namespace vorn::ca
