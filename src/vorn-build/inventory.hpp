// The inventory of a root file system: every object below the root with its kind, permission
// bits, owner, size, time, link target and device number; the difference of two inventories;
// the content hash of a COPY source; and the whiteout names of removed paths.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::build {

enum class EntryKind : std::uint8_t { File, Dir, Symlink, Fifo, CharDevice, BlockDevice, Socket };

// "file", "dir", "symlink", "fifo", "char_device", "block_device", "socket".
std::string_view entry_kind_name(EntryKind kind) noexcept;

struct Entry {
  EntryKind kind = EntryKind::File;
  std::uint32_t mode = 0;  // permission bits (mode & 07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;  // files only
  std::int64_t mtime_ns = 0;
  std::optional<std::string> link;    // symbolic links whose target could be read
  std::optional<std::uint64_t> rdev;  // devices only
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Relative paths compared component by component, each as a byte string: a/b before a-b.
struct PathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using Inventory = std::map<std::string, Entry, PathLess>;

struct Diff {
  std::vector<std::string> changed;  // new or different, in inventory order
  std::vector<std::string> removed;  // the topmost path of every removed subtree
  friend bool operator==(const Diff&, const Diff&) = default;
};

// Everything below `root`, links never followed. Throws std::system_error.
Inventory walk(const std::string& root);
// The recursive worker: adds the entries below the open directory `dir` (relative path `rel`).
void walk_into(int dir, const std::string& rel, Inventory& out);

Diff diff(const Inventory& before, const Inventory& after);

// The content hash of a file or tree: kinds, names, permission bits, owners, contents and link
// targets (not times). Throws std::system_error.
std::string source_hash(const std::string& path);

// etc/hosts -> etc/.wh.hosts
std::string whiteout_name(std::string_view path);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The Entry JSON form. Writing fails (vorn::Error "path contains invalid UTF-8 characters") for a
// link target that is not UTF-8; reading throws json::JsonError.
void write_entry(std::string& out, const Entry& entry, bool indented = false);
std::string entry_to_json(const Entry& entry);
Entry entry_from_json(std::string_view text);

}  // namespace vorn::build

namespace vorn::json {
class JsonReader;
class JsonWriter;
}  // namespace vorn::json

namespace vorn::build {
// The same forms inside a larger document.
void write_entry(json::JsonWriter& writer, const Entry& entry);
Entry read_entry(json::JsonReader& reader);
// Opens the object that starts here, or fails with the reader's type error naming `expected`.
void begin_json_object(json::JsonReader& reader, std::string_view expected);
}  // namespace vorn::build
