// Layer unpacking: one layer blob (plain, gzip or zstd) becomes files in a target directory that
// already holds the lower layers, under the OCI whiteout rules, and its uncompressed stream is
// proven to be the layer the image names by its SHA-256 diff id. A layer from a registry is
// hostile input: nothing it names may land outside its target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-storage/chain.hpp"
#include "vorn-storage/extract.hpp"
#include "vorn-storage/tar.hpp"

namespace vorn::storage {

inline constexpr std::string_view kUnpackTarget = "vorn_storage::unpack";

enum class LayerCompression { gzip, zstd, none };

struct UnpackSummary {
  std::uint64_t entries = 0;            // tar entries written to the target
  std::uint64_t whiteouts = 0;          // whiteout entries applied
  std::uint64_t opaque_dirs = 0;        // opaque-directory markers applied
  std::uint64_t devices_skipped = 0;    // device entries that could not be written
  std::uint64_t ownership_skipped = 0;  // written entries whose numeric owner was not applied

  friend bool operator==(const UnpackSummary&, const UnpackSummary&) = default;
};

// Passes another reader's bytes on and hashes exactly the bytes it hands out.
class HashingReader final : public ByteReader {
 public:
  explicit HashingReader(ByteReader& inner) : inner_(inner) {}
  std::size_t read(std::span<std::uint8_t> out) override;
  // The SHA-256 of every byte read, 64 lower-case hex digits.
  std::string finalize_hex() &&;

 private:
  ByteReader& inner_;
  Sha256 sha_;
};

class UnpackError : public Error {
 public:
  enum class Kind {
    unsupported_media_type,
    invalid_diff_id,
    open,
    diff_id_mismatch,
    unsafe_path,
    read_tar,
    unpack_entry,
    whiteout,
    cancelled,
  };

  // "unsupported layer media type <quoted>"
  static UnpackError unsupported_media_type(std::string_view media_type);
  // "invalid expected diff id: <ChainIdError text>"
  static UnpackError invalid_diff_id(const ChainIdError& error);
  // "failed to open layer blob <path>: <error>"
  static UnpackError open(const std::filesystem::path& blob, std::string_view error);
  // "layer diff id mismatch: manifest says <expected>, blob content is <actual>"
  static UnpackError diff_id_mismatch(std::string expected, std::string actual);
  // "unsafe path in layer tar entry <quoted entry>: <reason>"
  static UnpackError unsafe_path(std::string entry, std::string reason);
  // "failed to read layer tar stream from <path>: <error>"
  static UnpackError read_tar(const std::filesystem::path& blob, std::string_view error,
                              std::exception_ptr cause = nullptr);
  // "failed to unpack tar entry <quoted entry> to <path>: <error>"
  static UnpackError unpack_entry(std::string entry, std::string target, std::string_view error,
                                  std::exception_ptr cause = nullptr);
  // "failed to apply whiteout <quoted entry> (removing <path>): <error>"
  static UnpackError whiteout(std::string entry, std::string removing, std::string_view error);
  // "layer unpack task was cancelled"
  static UnpackError cancelled();

  Kind kind() const noexcept { return kind_; }
  // The entry of UnsafePath, UnpackEntry and Whiteout; empty otherwise.
  const std::string& entry() const noexcept { return entry_; }

 private:
  UnpackError(Kind kind, std::string message, std::string entry = {},
              std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind), entry_(std::move(entry)) {}
  Kind kind_;
  std::string entry_;
};

// Unpacks `blob` into `target` on a blocking worker thread. A wait that is cancelled gives
// UnpackError::cancelled(); any other exception of the job reaches the caller unchanged.
boost::asio::awaitable<UnpackSummary> unpack_layer(std::filesystem::path blob,
                                                   LayerCompression compression,
                                                   std::string expected_diff_id,
                                                   std::filesystem::path target);

// The same, on the calling thread. Throws UnpackError.
UnpackSummary unpack_layer_sync(const std::filesystem::path& blob, LayerCompression compression,
                                std::string_view expected_diff_id,
                                const std::filesystem::path& target);

// The steps for one entry, exposed for the layer tests. `extractor` holds the target.
// resolve_no_symlink lives with the extractor (vorn-storage/extract.hpp).
void process_entry(Extractor& extractor, TarReader& reader, const TarEntry& entry,
                   UnpackSummary& summary);
void apply_whiteout(const std::string& target, const std::string& parent, std::string_view victim,
                    const std::string& entry);
void apply_opaque(const std::string& target, const std::string& parent, const std::string& entry);
void apply_ownership(const TarEntry& entry, const std::string& entry_text,
                     const std::string& destination, UnpackSummary& summary);
}  // namespace vorn::storage
