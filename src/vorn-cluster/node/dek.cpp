/*
 * Makes, stores and loads the node's 32-byte key, and seals and opens byte records with it. A key
 * comes from the random source, a plain key file, a sealed key file opened with another key, or a
 * Base64 text. Both kinds of key file are read through read_all, and key files are written through
 * write_key, either to replace a file or to publish one that must not exist yet. Failures of plain
 * key files and of writes are thrown as DekError, while records, sealed files and unlock texts
 * that do not open come back as error values. Functions that draw random bytes or run the cipher
 * call ensure_sodium first or are reached through one that does.
 */
#include "vorn-cluster/node/dek.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::cluster {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vorn_cluster::crypto";

void ensure_sodium() {
  // The static's initialiser runs once even when several threads arrive together. If it throws,
  // the static stays uninitialised and the next call tries again.
  static const bool ready = [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) {
      throw std::runtime_error("libsodium could not be initialised");
    }
    return true;
  }();
  (void)ready;
}

// Reads errno, so it must run before any other call that could change it.
std::error_code errno_code() { return {errno, std::system_category()}; }

// A buffer that wipes its contents when it goes away; for key bytes read from or bound for disk.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  explicit WipedBuffer(std::size_t n) : bytes_(n) {}
  // Deleting the copies also leaves the class without moves, so the bytes stay with one owner that
  // wipes them.
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe(); }

  void wipe() {
    // Covers size() bytes, not the capacity: code that shrinks the vector must wipe the cut-off
    // tail first. sodium_memzero is used because the compiler may drop a plain memset on memory
    // that is about to be freed.
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

// Reads the whole file into `out` (wiped by its owner), in pieces: key bytes are never copied
// into a buffer nobody wipes.
std::error_code read_all(const fs::path& path, Bytes& out) {
  auto reader = FileReader::open(path);
  if (!reader) return reader.error();
  // This stack buffer holds key bytes too, so it is wiped on the error return as well as at the
  // end.
  std::uint8_t chunk[256];
  while (true) {
    const auto n = reader->read(std::span(chunk));
    if (!n) {
      sodium_memzero(chunk, sizeof chunk);
      return n.error();
    }
    // A read of zero bytes marks the end of the file. An empty file therefore succeeds with an
    // empty `out`, and the length check is left to the caller.
    if (*n == 0) break;
    // Grow by hand so that no reallocation leaves an unwiped copy of key bytes behind.
    if (out.size() + *n > out.capacity()) {
      Bytes bigger;
      // At least doubles the capacity, or takes just what is needed if that is more. For a
      // 300-byte file the first 256 bytes reserve 256, and the next 44 reserve max(512, 300) =
      // 512.
      bigger.reserve(std::max<std::size_t>(out.capacity() * 2, out.size() + *n));
      bigger.assign(out.begin(), out.end());
      // The old storage must be wiped before the swap, since `bigger` then frees it at the end of
      // this block.
      if (!out.empty()) sodium_memzero(out.data(), out.size());
      out.swap(bigger);
    }
    // The capacity is sufficient by now, so this insert does not reallocate.
    out.insert(out.end(), chunk, chunk + *n);
  }
  sodium_memzero(chunk, sizeof chunk);
  return {};
}

// The operation a key file's failed write step is reported as.
std::string_view key_write_operation(WriteFailedAt at) {
  // There is no default case, so a compiler can warn when an enumerator is added without a name
  // here. The return after the switch covers values outside the enumeration.
  switch (at) {
    case WriteFailedAt::create:
      return "create";
    case WriteFailedAt::set_mode:
      return "set permissions";
    case WriteFailedAt::write:
    case WriteFailedAt::close:
      return "write";
    case WriteFailedAt::rename:
      return "rename";
    case WriteFailedAt::flush:
    case WriteFailedAt::flush_folder:
      return "fsync";
  }
  return "write";
}

// Writes `bytes` as a key file (mode 0600, set before the first byte goes in, so a leftover
// temporary file with wider bits never holds key material): in place at `path` with
// Durability::file, or staged at `staging` and renamed with Durability::file_and_folder. Errors
// name `target`.
void write_key(const fs::path& path, const fs::path& target, std::span<const std::uint8_t> bytes,
               const fs::path& staging) {
  // A view of the same bytes in the type write_file takes; no second copy of the key is made.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // An empty `staging` selects Durability::file, which leaves flushing the folder to the caller,
  // as create_key_file does after its link.
  const auto written =
      write_file(path, text, staging.empty() ? Durability::file : Durability::file_and_folder,
                 {.mode = 0600, .staging = staging, .after_step = {}});
  if (!written) {
    throw DekError::io(target, std::string(key_write_operation(written.error().at)),
                       written.error().code);
  }
}

// Publishes a brand-new key file: written and flushed under the temporary name, then linked to
// `path`, which fails if `path` exists, so an existing key is never replaced and a crash never
// leaves a partly written `dek` behind.
void create_key_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path tmp = key_file_tmp_path(path);
  // Writes to `tmp` but passes `path` as the target, so an error names the key file and not its
  // temporary sibling.
  write_key(tmp, path, bytes, {});
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    // The link's errno is saved before unlink, which could overwrite it. If `path` already exists
    // the error is EEXIST, reported under "create".
    const auto ec = errno_code();
    ::unlink(tmp.c_str());
    throw DekError::io(path, "create", ec);
  }
  ::unlink(tmp.c_str());
  // Flushed after the link, so that the new directory entry survives a power loss. If this fails
  // the call throws although `path` already exists, and a later load_or_create reads that file.
  if (auto ec = sync_parent_directory(path)) throw DekError::io(path, "fsync", ec);
}

}  // namespace

// ---- errors -------------------------------------------------------------------------------------

DekError DekError::io(std::filesystem::path path, std::string op, std::error_code ec) {
  // `path` is copied, not moved, because the message argument reads it too and the order in which
  // arguments are evaluated is not fixed. `op` can be moved afterwards, once the message has been
  // built.
  DekError e(Kind::Io, fmt::format("DEK file {}: {}: {}", path.string(), op, ec.message()),
             std::make_exception_ptr(std::system_error(ec)), path);
  e.op_ = std::move(op);
  e.code_ = ec;
  return e;
}

// The mode is printed as four octal digits, so 0640 shows as "0640". The number itself stays
// available through mode().
DekError DekError::permissions(std::filesystem::path path, unsigned mode) {
  DekError e(Kind::Permissions,
             fmt::format("DEK file {} has mode {:04o}; it must not be group- or world-accessible. "
                         "Run: chmod 600 {}",
                         path.string(), mode, path.string()),
             nullptr, path);
  e.mode_ = mode;
  return e;
}

DekError DekError::wrong_length(std::filesystem::path path, std::size_t len) {
  DekError e(Kind::WrongLength,
             fmt::format("DEK file {} is {} bytes, expected exactly {}; the file is corrupt or not "
                         "a Vorn DEK. Restore it from backup (data sealed under the old key is "
                         "unreadable without it)",
                         path.string(), len, kDekLen),
             nullptr, path);
  e.len_ = len;
  return e;
}

// The byte is printed with its prefix and two digits: 2 shows as 0x02.
UnsealError UnsealError::unsupported_version(std::uint8_t found) {
  UnsealError e(Kind::UnsupportedVersion,
                fmt::format("sealed record has unsupported format version {:#04x} (this build "
                            "writes {:#04x})",
                            found, kSealedVersion));
  e.found_ = found;
  return e;
}

UnsealError UnsealError::truncated(std::size_t len) {
  UnsealError e(
      Kind::Truncated,
      fmt::format("sealed record is truncated: {} bytes, need at least {}", len, kSealOverhead));
  e.len_ = len;
  return e;
}

UnsealError UnsealError::aead() {
  return UnsealError(
      Kind::Aead,
      "sealed record failed authenticated decryption: wrong DEK or corrupted/tampered data");
}

UnlockKeyError UnlockKeyError::not_base64() {
  return UnlockKeyError(Kind::NotBase64, "invalid unlock key: not base64");
}

UnlockKeyError UnlockKeyError::wrong_length(std::size_t len) {
  UnlockKeyError e(
      Kind::WrongLength,
      fmt::format("invalid unlock key: decodes to {} bytes, expected exactly {}", len, kDekLen));
  e.len_ = len;
  return e;
}

SealedDekError SealedDekError::read(std::filesystem::path path, std::error_code ec) {
  return SealedDekError(Kind::Read,
                        fmt::format("sealed DEK file {}: read: {}", path.string(), ec.message()),
                        std::make_exception_ptr(std::system_error(ec)));
}

// Keeps the UnsealError twice: as the exception cause, and in unseal_ for unseal_error(). The text
// and the cause are made from `error` first, so the move into unseal_ has to come last.
SealedDekError SealedDekError::unseal(UnsealError error) {
  SealedDekError e(Kind::Unseal, fmt::format("sealed DEK file does not open: {}", error.message()),
                   std::make_exception_ptr(error));
  e.unseal_.emplace(std::move(error));
  return e;
}

SealedDekError SealedDekError::wrong_length(std::filesystem::path path) {
  return SealedDekError(
      Kind::WrongLength,
      fmt::format("sealed DEK file {} does not hold a {}-byte key", path.string(), kDekLen),
      nullptr);
}

// ---- Dek ----------------------------------------------------------------------------------------

Dek::Dek(const KeyBytes& bytes) noexcept : key_(bytes) {}

Dek Dek::generate() {
  ensure_sodium();
  KeyBytes bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // The constructor copies the bytes, so the local array is a second copy of the key and is wiped
  // once the Dek exists. The other functions that build a key follow the same pattern.
  Dek dek(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return dek;
}

// With a copy constructor and a destructor declared, the class has no implicit move: moving a Dek
// copies it, and the source still wipes its own bytes when destroyed.
Dek::Dek(const Dek& other) noexcept : key_(other.key_) {}

Dek& Dek::operator=(const Dek& other) noexcept {
  key_ = other.key_;
  return *this;
}

Dek::~Dek() { sodium_memzero(key_.data(), key_.size()); }

Dek Dek::load_or_create(const std::filesystem::path& path, bool* created) {
  // Set before anything can throw, so the caller's flag is true only after a new key file has been
  // published.
  if (created != nullptr) *created = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file leads to a new key. On any other stat failure a key may well exist, and
    // a fresh one could not open the data sealed under it.
    if (errno != ENOENT) throw DekError::io(path, "stat", errno_code());
    Dek dek = generate();
    // If another process publishes a key after the stat above, this throws and the key generated
    // here is dropped; the other key is not loaded by this call.
    create_key_file(path, dek.key_);
    VORN_INFO(kLogTarget).field("path", logging::display(path.string())).message("created new DEK");
    if (created != nullptr) *created = true;
    return dek;
  }
  // Drops the file-type bits and keeps the permission and special bits: 0100640 becomes 0640, and
  // 0640 & 077 = 040 is refused. The check comes before the file is read.
  const unsigned mode = static_cast<unsigned>(st.st_mode) & 07777u;
  if ((mode & 077u) != 0) throw DekError::permissions(path, mode);

  WipedBuffer buf;
  if (auto ec = read_all(path, buf.bytes())) throw DekError::io(path, "read", ec);
  // The file must hold exactly 32 raw bytes; even one added newline makes it 33 and is refused.
  if (buf.bytes().size() != kDekLen) throw DekError::wrong_length(path, buf.bytes().size());
  KeyBytes bytes;
  std::copy(buf.bytes().begin(), buf.bytes().end(), bytes.begin());
  Dek dek(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return dek;
}

tl::expected<Dek, SealedDekError> Dek::open_sealed(const Dek& kek,
                                                   const std::filesystem::path& path) {
  WipedBuffer record;
  if (auto ec = read_all(path, record.bytes())) {
    return tl::make_unexpected(SealedDekError::read(path, ec));
  }
  // The tag is checked here, so a wrong `kek` and a damaged file both end in Kind::Unseal.
  auto opened = kek.open(record.bytes());
  if (!opened) return tl::make_unexpected(SealedDekError::unseal(std::move(opened.error())));
  Bytes& plain = *opened;
  // Reached when the record is authentic under `kek` but its plaintext is not a key's length. The
  // plaintext is wiped on this path too, because a plain Bytes does not wipe itself.
  if (plain.size() != kDekLen) {
    sodium_memzero(plain.data(), plain.size());
    return tl::make_unexpected(SealedDekError::wrong_length(path));
  }
  KeyBytes bytes;
  std::copy(plain.begin(), plain.end(), bytes.begin());
  sodium_memzero(plain.data(), plain.size());
  Dek dek(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return dek;
}

Bytes Dek::seal(std::span<const std::uint8_t> plaintext) const {
  ensure_sodium();
  // A nonce must not repeat under one key. At 24 bytes, random choice makes a repeat negligible,
  // so no counter has to be stored or shared between threads.
  std::array<std::uint8_t, kNonceLen> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return seal_with(plaintext, nonce);
}

std::vector<Bytes> Dek::seal_each(std::span<const Bytes> plaintexts) const {
  if (plaintexts.empty()) return {};
  ensure_sodium();
  // One block holds all the nonces: record i uses bytes i * 24 to i * 24 + 23, so record 2 takes
  // 48 to 71. The results keep the order of the plaintexts.
  std::vector<std::uint8_t> nonces(plaintexts.size() * kNonceLen);
  randombytes_buf(nonces.data(), nonces.size());
  std::vector<Bytes> out;
  out.reserve(plaintexts.size());
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    out.push_back(seal_with(plaintexts[i], std::span<const std::uint8_t, kNonceLen>(
                                               nonces.data() + i * kNonceLen, kNonceLen)));
  }
  return out;
}

// The caller must supply a nonce not yet used with this key, and must have run ensure_sodium. For
// a 32-byte plaintext the record is 73 bytes: the version at 0, the nonce at 1 to 24, then 48
// bytes of ciphertext and tag from 25.
Bytes Dek::seal_with(std::span<const std::uint8_t> plaintext,
                     std::span<const std::uint8_t, kNonceLen> nonce_bytes) const {
  Bytes out(plaintext.size() + kSealOverhead);
  out[0] = kSealedVersion;
  std::uint8_t* nonce = out.data() + 1;
  std::memcpy(nonce, nonce_bytes.data(), kNonceLen);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonceLen, &clen,
                                                 plaintext.data(), plaintext.size(), nullptr, 0,
                                                 nullptr, nonce, key_.data()) != 0 ||
      clen != plaintext.size() + kTagLen) {
    throw std::logic_error("XChaCha20-Poly1305 sealing of in-memory buffers cannot fail");
  }
  return out;
}

Bytes Dek::seal(std::string_view plaintext) const {
  return seal(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

tl::expected<Bytes, UnsealError> Dek::open(std::span<const std::uint8_t> record) const {
  // A short record is judged by its version byte before its length.
  if (record.size() < kSealOverhead) {
    // An empty record has no version byte to judge, so this test must come before record[0] is
    // read. A lone 0x01 gives truncated(1), while a lone 0x02 gives unsupported_version(2).
    if (record.empty()) return tl::make_unexpected(UnsealError::truncated(0));
    if (record[0] == kSealedVersion) {
      return tl::make_unexpected(UnsealError::truncated(record.size()));
    }
    return tl::make_unexpected(UnsealError::unsupported_version(record[0]));
  }
  if (record[0] != kSealedVersion) {
    return tl::make_unexpected(UnsealError::unsupported_version(record[0]));
  }
  ensure_sodium();
  const std::uint8_t* nonce = record.data() + 1;
  const std::uint8_t* cipher = record.data() + 1 + kNonceLen;
  // Cannot wrap: the record has at least 41 bytes here, so clen is at least 16 and clen - kTagLen
  // at least 0. A 41-byte record opens to an empty plaintext.
  const std::size_t clen = record.size() - 1 - kNonceLen;
  Bytes plain(clen - kTagLen);
  unsigned long long mlen = 0;
  // Decryption checks the tag first; on failure the caller gets the error and no plaintext.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &mlen, nullptr, cipher, clen,
                                                 nullptr, 0, nonce, key_.data()) != 0) {
    return tl::make_unexpected(UnsealError::aead());
  }
  plain.resize(mlen);
  return plain;
}

void Dek::seal_to(const Dek& kek, const std::filesystem::path& path) const {
  // The file holds only the sealed record, which open_sealed reads back with the same `kek`.
  write_key_file(path, kek.seal(key_));
}

void Dek::store_to(const std::filesystem::path& path) const { write_key_file(path, key_); }

bool Dek::same_key(const Dek& other) const noexcept {
  // sodium_memcmp returns 0 for equal bytes and takes the same time wherever they differ, so it
  // says nothing about their order.
  return sodium_memcmp(key_.data(), other.key_.data(), key_.size()) == 0;
}

std::ostream& operator<<(std::ostream& os, const Dek&) { return os << "<redacted>"; }

// ---- key files ----------------------------------------------------------------------------------

std::filesystem::path key_file_tmp_path(const std::filesystem::path& target) {
  fs::path tmp = target;
  // Different key files in one folder share this name, so two writes there must not run at the
  // same time.
  tmp.replace_extension("tmp");
  return tmp;
}

void write_key_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  // The staged write ends in a rename, so an existing `target` is replaced, unlike in
  // create_key_file.
  write_key(target, target, bytes, key_file_tmp_path(target));
}

bool is_locked(const std::filesystem::path& dir) {
  struct stat st {};
  // The result of each stat is only compared with 0, so `st` is never read. When both files exist
  // the folder counts as not locked.
  const bool sealed = ::stat((dir / "dek.sealed").c_str(), &st) == 0;
  const bool plain = ::stat((dir / "dek").c_str(), &st) == 0;
  return sealed && !plain;
}

// ---- unlock keys --------------------------------------------------------------------------------

std::string generate_unlock_key() {
  ensure_sodium();
  Dek::KeyBytes bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // The macro counts the terminating NUL: 32 bytes give 11 groups of 4 characters, 44 in all, plus
  // 1. sodium_bin2base64 needs that room, and the resize below removes it again.
  std::string text(sodium_base64_ENCODED_LEN(kDekLen, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  sodium_memzero(bytes.data(), bytes.size());
  text.resize(kUnlockKeyTextLen);  // drop the terminating NUL
  return text;
}

tl::expected<Dek, UnlockKeyError> kek_from_unlock_key(std::string_view text) {
  ensure_sodium();
  const std::string_view b64 = trim_whitespace(text);
  // Strict decoding: padding required, no characters ignored, no non-zero trailing bits.
  WipedBuffer bin(b64.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // The buffer has room to spare (44 characters give 44 / 4 * 3 + 3 = 36 bytes), so a text of the
  // wrong length is still decoded and reported as such. With a null end pointer, the call also
  // fails if any character is left over.
  if (sodium_base642bin(bin.bytes().data(), bin.bytes().size(), b64.data(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return tl::make_unexpected(UnlockKeyError::not_base64());
  }
  // Valid Base64 of another length ends here: "AAAA" gives wrong_length(3), and an empty text
  // gives wrong_length(0).
  if (len != kDekLen) return tl::make_unexpected(UnlockKeyError::wrong_length(len));
  Dek::KeyBytes bytes;
  // Copies the first 32 bytes only, because the buffer is longer than the decoded key.
  std::copy(bin.bytes().begin(), bin.bytes().begin() + kDekLen, bytes.begin());
  Dek kek(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return kek;
}

}  // namespace vorn::cluster
