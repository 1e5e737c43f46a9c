// The node private key at rest while the manager's store is autolocked: "node.key" then holds the
// key sealed under the key that seals the data-encryption key, so that a copy of a locked
// manager's state directory does not hand over its identity.
//
// The certificate directory only knows the text form (a block between the two marker lines); the
// cipher is the daemon's, given as a KeySeal. Which seal a directory's saves use is process-wide:
// the daemon sets it when the store is unlocked and whenever autolock changes, and every save of
// the identity into that directory (renewals, role changes, joins) then writes the sealed form.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-ca/cert_store.hpp"

namespace vorn::ca {

inline constexpr std::string_view kSealedKeyBegin = "-----BEGIN VORN SEALED NODE KEY-----";
inline constexpr std::string_view kSealedKeyEnd = "-----END VORN SEALED NODE KEY-----";

class KeySeal {
 public:
  virtual ~KeySeal() = default;
  // The sealed text form of the PEM key, framed by the marker lines.
  virtual std::string seal(std::string_view key_pem) const = 0;
  // The PEM key of a sealed text; none when it does not open with this seal.
  virtual std::optional<std::string> open(std::string_view sealed) const = 0;
  // Whether the sealed text is in the form this seal writes (nothing to rewrite).
  virtual bool matches(std::string_view sealed) const = 0;
};

// Whether the contents of a key file are the sealed form.
bool is_sealed_key(std::string_view contents) noexcept;

// The seal the saves into `dir` use; null (the default) writes the clear PEM.
void set_key_seal(const std::filesystem::path& dir, std::shared_ptr<const KeySeal> seal);
std::shared_ptr<const KeySeal> key_seal(const std::filesystem::path& dir);

// Rewrites "node.key" into the form the directory's seal asks for, crash-safely and under the
// directory's lock: sealed under the seal, or the clear PEM without one. A sealed key is opened
// with `previous` (the seal it was written with) or the current seal. False when the file was in
// that form already or there is no key. Throws StoreError (a sealed key neither opens: Read).
bool rewrite_key_form(const CertStore& store, const KeySeal* previous);

}  // namespace vorn::ca
