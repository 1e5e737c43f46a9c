// Test support: tar streams with exact headers (any type, path, link name, ids, mode, time, a
// broken checksum), compressed in memory, and the scratch directories and tree listings the
// layer tests compare.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::storage::tar_testing {

enum class TarMagic { ustar, gnu, old };

struct TarHeaderSpec {
  char type = '0';
  std::string name = {};    // the 100-byte name field, as given
  std::string prefix = {};  // the ustar prefix field
  std::string link = {};
  std::uint64_t mode = 0644;
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t mtime = 1700000000;
  std::optional<std::uint64_t> size = std::nullopt;  // the size field; the data's length when unset
  TarMagic magic = TarMagic::ustar;
  bool bad_checksum = false;
  // Raw bytes put over the header at the given offsets after the fields were written (sparse
  // maps and other fields this spec does not name); the checksum is computed afterwards.
  std::vector<std::pair<std::size_t, std::string>> patches = {};
};

// The 512-byte header of `spec` for `data_size` bytes of data. Numbers that do not fit their
// octal field are written in base-256.
std::string tar_header(const TarHeaderSpec& spec, std::uint64_t data_size);

class TarWriter {
 public:
  // A header, the data and the padding to the next block.
  TarWriter& add(const TarHeaderSpec& spec, std::string_view data = {});
  TarWriter& file(std::string path, std::string_view data, std::uint64_t mode = 0644);
  TarWriter& dir(std::string path, std::uint64_t mode = 0755);
  TarWriter& symlink(std::string path, std::string link);
  TarWriter& hard_link(std::string path, std::string link);
  // A PAX extended header ('x', or 'g' for a global one) with these records.
  TarWriter& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  TarWriter& raw(std::string_view bytes);
  // The stream with its two zero blocks.
  std::string finish() const;
  // The stream so far, without end-of-archive blocks.
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

std::string gzip_compress(std::string_view data);
// One gzip member of `data` with a full flush after its first `flush_at` bytes: cutting the
// member at `prefix_size` leaves a stream that decodes to exactly those bytes and then ends.
struct FlushedGzip {
  std::string member;
  std::size_t prefix_size = 0;
};
FlushedGzip gzip_with_flush(std::string_view data, std::size_t flush_at);
std::string zstd_compress(std::string_view data);
std::string sha256_digest(std::string_view data);  // "sha256:" plus hex

// A fresh directory under the system's temporary directory, removed with everything below it.
using TempDir = vorn::testing::TempDir;

void write_file(const std::filesystem::path& path, std::string_view data);
std::string read_file(const std::filesystem::path& path);

struct TreeOptions {
  bool owners = false;      // list uid:gid
  bool file_times = false;  // list the modification time of files and links
};

// One line per entry below `root`, sorted by path: "<path> <kind> <mode>[ <uid>:<gid>][ t=<mtime>]"
// followed by " -> <link>" for links and the content for files ("=<content>", or "sha=<hex>"
// beyond 64 bytes). Kinds: dir, file, link, other. Hard links show as files.
std::vector<std::string> list_tree(const std::filesystem::path& root, TreeOptions options = {});

// Runs a shell command line; its exit status.
int run_shell(const std::string& command);

}  // namespace vorn::storage::tar_testing
