// Registry credentials, WWW-Authenticate challenges, token answers and the per-client token
// cache. Credentials print as "<redacted>" wherever they are formatted.
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vorn::image {

// The credentials a caller hands to a registry client.
struct RegistryAuth {
  std::string username;
  std::string password;
};

struct BearerChallenge {
  std::string realm;  // the token endpoint's URL
  std::optional<std::string> service;
  std::optional<std::string> scope;

  bool operator==(const BearerChallenge&) const = default;
};

struct BasicChallenge {
  bool operator==(const BasicChallenge&) const = default;
};

// A parsed challenge: Bearer with its parameters, or Basic (whose parameters are not kept).
using Challenge = std::variant<BearerChallenge, BasicChallenge>;

// The challenge a WWW-Authenticate value asks for, or none for an empty value, an unknown
// scheme or a Bearer challenge without a realm.
std::optional<Challenge> parse_www_authenticate(std::string_view header);

// The token endpoint's JSON answer.
struct TokenResponse {
  std::optional<std::string> token;
  std::optional<std::string> access_token;

  // An object with "token" and "access_token" (strings or null, other keys ignored, no key
  // twice), or an array of exactly those two values. Throws json::JsonError.
  static TokenResponse from_json(std::string_view text);
  // The token when it is not empty, else the access token when it is not empty.
  std::optional<std::string> into_token() &&;
};

// Tokens by (registry name, scope). Entries are never expired or removed; a put replaces.
class TokenCache {
 public:
  TokenCache() = default;
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  std::optional<std::string> get(std::string_view registry, std::string_view scope) const;
  void put(std::string registry, std::string scope, std::string token);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> tokens_;
};

}  // namespace vorn::image

template <>
struct fmt::formatter<vorn::image::RegistryAuth> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const vorn::image::RegistryAuth&, Context& context) const {
    return fmt::formatter<std::string_view>::format("<redacted>", context);
  }
};
