// The node's data-encryption key (DEK), the sealed-record format of everything vorn keeps
// encrypted at rest, the plain and sealed key files of the consensus directory, and the unlock
// keys of autolock.
//
// Sealed record: 0x01, a fresh 24-byte nonce, then the XChaCha20-Poly1305 ciphertext of the
// plaintext followed by its 16-byte tag (no associated data); plaintext length + 41 bytes.
//
// Key material never reaches a display text or a log line: Dek formats as "<redacted>", and every
// buffer that held key bytes is wiped before it is released.
//
// Key files are mode 0600 from their first byte and flushed with their folder
// (Durability::file_and_folder): a key the node used survives a power loss with what it sealed.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn::cluster {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kDekLen = 32;
inline constexpr std::uint8_t kSealedVersion = 0x01;
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
// 1 version byte + nonce + tag: the length of a sealed empty plaintext, the shortest record.
inline constexpr std::size_t kSealOverhead = 1 + kNonceLen + kTagLen;
inline constexpr std::size_t kUnlockKeyTextLen = 44;

// A failure around the plain key file `dek` (or a key-file write).
class DekError : public Error {
 public:
  enum class Kind { Io, Permissions, WrongLength };

  // `op` is one of "stat", "read", "create", "write", "fsync", "set permissions", "rename".
  static DekError io(std::filesystem::path path, std::string op, std::error_code ec);
  static DekError permissions(std::filesystem::path path, unsigned mode);
  static DekError wrong_length(std::filesystem::path path, std::size_t len);

  Kind kind() const noexcept { return kind_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::string& op() const noexcept { return op_; }
  std::error_code code() const noexcept { return code_; }
  unsigned mode() const noexcept { return mode_; }
  std::size_t len() const noexcept { return len_; }

 private:
  DekError(Kind kind, std::string message, std::exception_ptr cause, std::filesystem::path path)
      : Error(std::move(message), std::move(cause)), kind_(kind), path_(std::move(path)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string op_;
  std::error_code code_;
  unsigned mode_ = 0;
  std::size_t len_ = 0;
};

// Why a sealed record does not open.
class UnsealError : public Error {
 public:
  enum class Kind { UnsupportedVersion, Truncated, Aead };

  static UnsealError unsupported_version(std::uint8_t found);
  static UnsealError truncated(std::size_t len);
  static UnsealError aead();

  Kind kind() const noexcept { return kind_; }
  std::uint8_t found() const noexcept { return found_; }
  std::size_t len() const noexcept { return len_; }

 private:
  UnsealError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

  Kind kind_;
  std::uint8_t found_ = 0;
  std::size_t len_ = 0;
};

// Why an unlock key text is not a key. The texts never contain the key itself.
class UnlockKeyError : public Error {
 public:
  enum class Kind { NotBase64, WrongLength };

  static UnlockKeyError not_base64();
  static UnlockKeyError wrong_length(std::size_t len);

  Kind kind() const noexcept { return kind_; }
  std::size_t len() const noexcept { return len_; }

 private:
  UnlockKeyError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

  Kind kind_;
  std::size_t len_ = 0;
};

// Why `dek.sealed` does not yield a DEK. Callers only tell success from failure: a wrong unlock
// key and a damaged file look the same to them.
class SealedDekError : public Error {
 public:
  enum class Kind { Read, Unseal, WrongLength };

  static SealedDekError read(std::filesystem::path path, std::error_code ec);
  static SealedDekError unseal(UnsealError error);
  static SealedDekError wrong_length(std::filesystem::path path);

  Kind kind() const noexcept { return kind_; }
  // Set for Kind::Unseal.
  const UnsealError* unseal_error() const noexcept { return unseal_ ? &*unseal_ : nullptr; }

 private:
  SealedDekError(Kind kind, std::string message, std::exception_ptr cause)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}

  Kind kind_;
  std::optional<UnsealError> unseal_;
};

// A 32-byte XChaCha20-Poly1305 key: the node's DEK, or a key-encryption key (KEK) made from an
// unlock key. Immutable; copies are independent and each wipes its bytes when destroyed. seal and
// open may run concurrently on any threads.
class Dek {
 public:
  using KeyBytes = std::array<std::uint8_t, kDekLen>;

  // A key made of the given bytes.
  explicit Dek(const KeyBytes& bytes) noexcept;
  // A new key of 32 bytes from the secure random source.
  static Dek generate();

  Dek(const Dek& other) noexcept;
  Dek& operator=(const Dek& other) noexcept;
  ~Dek();

  // Loads the plain key file at `path`, or, when it does not exist, creates a new random key
  // there. Throws DekError. A new key is published only once it is complete and on disk, and
  // never replaces a file that appeared in the meantime. `created`, when given, tells whether
  // this call made the key.
  static Dek load_or_create(const std::filesystem::path& path, bool* created = nullptr);

  // Reads `dek.sealed` at `path` and opens it with `kek`.
  static tl::expected<Dek, SealedDekError> open_sealed(const Dek& kek,
                                                       const std::filesystem::path& path);

  // Seals `plaintext` with a fresh random nonce; the result is plaintext.size() + 41 bytes.
  Bytes seal(std::span<const std::uint8_t> plaintext) const;
  Bytes seal(std::string_view plaintext) const;
  // Seals each plaintext as seal() does. The nonces of all of them come from one read of the
  // random source: a system call per record is a good part of the cost of sealing a small one.
  std::vector<Bytes> seal_each(std::span<const Bytes> plaintexts) const;

  // Opens a sealed record.
  tl::expected<Bytes, UnsealError> open(std::span<const std::uint8_t> record) const;

  // Writes this key sealed under `kek` (73 bytes) to `path` with write_key_file. Throws DekError.
  void seal_to(const Dek& kek, const std::filesystem::path& path) const;
  // Writes this key's 32 raw bytes to `path` with write_key_file. Throws DekError.
  void store_to(const std::filesystem::path& path) const;

  // Constant-time comparison of the key bytes.
  bool same_key(const Dek& other) const noexcept;

 private:
  Bytes seal_with(std::span<const std::uint8_t> plaintext,
                  std::span<const std::uint8_t, kNonceLen> nonce) const;

  KeyBytes key_;
};

std::ostream& operator<<(std::ostream& os, const Dek& dek);

// The temporary sibling a key file is written through: the target with its extension replaced
// by "tmp" ("dek" and "dek.sealed" both become "dek.tmp").
std::filesystem::path key_file_tmp_path(const std::filesystem::path& target);

// Writes a key file atomically: the temporary sibling is created with mode 0600 (a leftover one
// is reset to 0600 before any key byte goes in), written, flushed, renamed over `target`, and the
// directory is flushed. Throws DekError carrying `target`; a failure leaves `target` untouched.
void write_key_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// A new unlock key: 32 random bytes as padded standard Base64 (44 characters). The text is the
// secret the operator keeps; the caller shows it only to the operator who asked for it.
std::string generate_unlock_key();

// The KEK of an unlock key text. Surrounding white space is ignored; the rest must be canonical
// padded standard Base64 of exactly 32 bytes.
tl::expected<Dek, UnlockKeyError> kek_from_unlock_key(std::string_view text);

// True exactly when `dek.sealed` exists in `dir` and `dek` does not (links followed; any
// metadata failure counts as absent).
bool is_locked(const std::filesystem::path& dir);

}  // namespace vorn::cluster

template <>
struct fmt::formatter<vorn::cluster::Dek> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vorn::cluster::Dek&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("<redacted>", ctx);
  }
};
