// The node certificate directory: "node.key" (0600), "node.crt" and "ca.crt" (0644) in a
// directory created 0700. Loading tells a node without identity from a damaged directory and
// refuses a key others can read; saving replaces the three files crash-safely.
//
// A save first writes a redo record "node.pending" (0600) holding all three texts, then replaces
// the files one at a time, then removes the record. A crash part-way leaves the record behind, and
// the next load (or save) finishes the interrupted save first, so a new certificate is never
// paired with the old key. Saves into one directory are serialised by a lock on the directory;
// each file is flushed before its rename and the directory after the renames.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"

namespace vorn::ca {

inline constexpr std::string_view kStoreTarget = "vorn_ca::store";
inline constexpr std::string_view kKeyFile = "node.key";
inline constexpr std::string_view kCertFile = "node.crt";
inline constexpr std::string_view kCaFile = "ca.crt";
inline constexpr std::string_view kPendingFile = "node.pending";
inline constexpr mode_t kKeyMode = 0600;
inline constexpr mode_t kCertMode = 0644;
inline constexpr mode_t kDirMode = 0700;

class StoreError : public Error {
 public:
  enum class Kind { Directory, Read, Write, Incomplete, KeyPermissions };

  static StoreError directory(const std::filesystem::path& dir, std::string_view source);
  static StoreError read(const std::filesystem::path& path, std::string_view source);
  static StoreError write(const std::filesystem::path& path, const std::filesystem::path& temp,
                          std::string_view source);
  static StoreError incomplete(const std::filesystem::path& dir, std::string_view present,
                               std::string_view missing);
  static StoreError key_permissions(const std::filesystem::path& path, mode_t mode,
                                    mode_t expected);

  Kind kind() const noexcept { return kind_; }

 private:
  StoreError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// A node's TLS material as PEM texts. The key is a secret: it is never logged or printed.
struct NodeIdentity {
  std::string key_pem;
  std::string cert_pem;  // the node certificate, possibly followed by its chain
  std::string ca_pem;    // the root certificates the node trusts
  bool operator==(const NodeIdentity&) const = default;
};

class CertStore {
 public:
  // Uses an existing directory as it is; creates a missing one (and its parents) with 0700.
  static CertStore open(const std::filesystem::path& dir);

  // "node.key", "node.crt", "ca.crt", in that order.
  std::array<std::filesystem::path, 3> paths() const;
  // The stored identity, none when the directory holds none of the three files.
  std::optional<NodeIdentity> load() const;
  // Replaces the three files (see above).
  void save(const NodeIdentity& identity) const;

  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  explicit CertStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Writes `bytes` to the target's sibling "<stem>.tmp" (made 0600, written, given exactly `mode`,
// flushed), then renames it over the target: Durability::file, since a save flushes the
// directory itself once its renames are done. Throws StoreError (Write).
void write_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// The certificate store of `state_dir` (core::StateLayout::certs), as operator messages show it.
std::string certs_path_hint(const std::filesystem::path& state_dir);

}  // namespace vorn::ca
