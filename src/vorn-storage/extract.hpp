// Writes one tar entry into a target directory. Every path it touches is checked to resolve
// inside the target: parents are created one level at a time after their own parent was checked,
// the entry's parent must canonicalise inside the target, hard-link sources too, and a final
// symbolic link is never followed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-storage/tar.hpp"

namespace vorn::storage {

// An extraction failure: the text says what failed ("failed to unpack `<dst>`", "failed to
// create `<dir>`", "trying to unpack outside of destination path: <target>" ...), the cause
// carries the system's error.
class ExtractError : public Error {
 public:
  using Error::Error;
};

// Whether an entry is extracted as a directory: its type, or an old-style (non-ustar) header
// whose name ends with "/".
bool is_directory_entry(const TarEntry& entry);

class Extractor {
 public:
  enum class Outcome { written, refused };

  explicit Extractor(std::string target);
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  const std::string& target() const { return target_; }

  // A numeric owner for the files an entry writes.
  struct Owner {
    uid_t uid;
    gid_t gid;
  };

  // Extracts `entry`, reading its data from `reader`. Refused when its path holds a ".."
  // component. On success `written_path()` is the path that was written (inside the canonical
  // target). Throws ExtractError. With `owner`, an entry written as a regular file is given that
  // owner through its descriptor before its permissions are set, and `owner_result()` tells how
  // that went; a failure to give it does not fail the extraction.
  Outcome extract(TarReader& reader, const TarEntry& entry, std::optional<Owner> owner = {});
  const std::string& written_path() const { return written_; }
  // For the last extraction: 0 when the owner was given, the system's error code when giving it
  // failed, none when no owner was given (not asked, or not a regular file).
  std::optional<int> owner_result() const { return owner_result_; }

  // Called after anything below the target was removed or replaced: the canonical form of the
  // last entry's parent, kept so that a run of entries in one directory resolves it once, may
  // no longer hold.
  void forget_resolved_paths() {
    resolved_parent_.clear();
    walked_parent_.reset();
  }

  // resolve_no_symlink(target, parent), remembered for the next entry with the same parent
  // until something is removed or replaced.
  const std::optional<std::string>& parent_without_symlink(const std::string& parent);

  // True when `name` certainly does not exist in `dir` (a path formed as the target joined with
  // an entry's parent components): `dir` was created by this unpack and no entry has written
  // that name in it since. Lets a layer of new files skip a look-up per entry.
  bool known_absent(const std::string& dir, std::string_view name) const;

 private:
  const std::string& canonical_target();
  // The canonical form of `path`, which must lie inside the canonical target.
  std::string validate_inside(const std::string& path);
  void ensure_dir_created(const std::string& dir);
  // Where an entry is written: `name` in the directory `dir` (the entry's resolved parent, held
  // open, or the current directory with `name` the whole path), `path` the same place as one
  // path for the texts.
  struct Place {
    int dir;
    const char* name;
    const std::string& path;
  };
  // Both answer whether they created a new directory.
  bool unpack(TarReader& reader, const TarEntry& entry, const Place& place,
              std::optional<Owner> owner);
  bool unpack_dir(const Place& place, std::optional<std::uint64_t> mode);
  void unpack_hard_link(const TarEntry& entry, const Place& place);
  void unpack_symlink(const TarEntry& entry, const Place& place);
  void unpack_file(TarReader& reader, const TarEntry& entry, const Place& place,
                   std::optional<Owner> owner);

  // A directory this unpack created is empty at first; every name written into it is noted
  // before it is written, so that the names it holds are always among those noted.
  void note_created_dir(const std::string& dir);
  void note_name(const std::string& dir, std::string_view name);
  // True when `path` (the target joined with components) reaches `canonical`, its canonical
  // form, through no symbolic link: only such directories are noted, under the name the
  // clearing step uses for them.
  bool is_direct(const std::string& path, const std::string& canonical);

  // Bounds the noted names; beyond it nothing is taken as known absent any more.
  static constexpr std::size_t kMaxNotedNames = std::size_t{1} << 20;

  std::string target_;
  std::optional<std::string> canonical_target_;
  std::string written_;
  std::optional<int> owner_result_;
  std::vector<std::uint8_t> buffer_;
  std::string resolved_parent_;  // the parent of the last entry, when its canonical form holds
  std::string resolved_canonical_;
  UniqueFd resolved_fd_;  // resolved_canonical_ held open, or none
  // The process's file mode creation mask when the unpack began, when known (Linux tells it): a
  // file whose permissions it leaves whole is created with them and needs no change of mode
  // afterwards. Nothing in the daemon changes its umask there while layers unpack.
  std::optional<mode_t> umask_;
  std::optional<std::string> walked_parent_;  // the parent whose walk is remembered
  std::optional<std::string> walked_result_;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  using Names = std::unordered_set<std::string, NameHash, std::equal_to<>>;
  std::unordered_map<std::string, Names> created_dirs_;
  std::size_t noted_names_ = 0;
  bool noting_ = true;
};

// The normal components of a tar path: empty, root and "." components dropped; none when a ".."
// component is present.
std::optional<std::vector<std::string_view>> normal_components(std::string_view path);

// `target` joined with `relative`, or none when an existing component on the way is a symbolic
// link (components that do not exist yet are passed over).
std::optional<std::string> resolve_no_symlink(const std::string& target, std::string_view relative);

// True when `path` is `root` or below it, compared component by component.
bool path_is_within(std::string_view path, std::string_view root);

}  // namespace vorn::storage
