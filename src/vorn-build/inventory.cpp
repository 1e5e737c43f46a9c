/*
 * Records a directory tree as a sorted map from relative path to metadata, compares two such maps,
 * and moves single entries to and from JSON. The walk goes through directory descriptors, depth
 * first, and takes metadata and link targets but does not read file contents. The comparison
 * yields changed paths and the topmost removed ones. A separate recursion, which does read
 * contents, reduces a file or tree to one SHA-256 over a JSON list of records. Failed system calls
 * surface mostly as std::system_error carrying the path.
 */
#include "vorn-build/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <system_error>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-storage/chain.hpp"

namespace vorn::build {

namespace {

// Reads errno itself, so call it straight after the failed call, before anything else can
// overwrite the value.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Regular files and any type not listed both end up as File.
EntryKind kind_of_mode(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryKind::Dir;
    case S_IFLNK:
      return EntryKind::Symlink;
    case S_IFIFO:
      return EntryKind::Fifo;
    case S_IFCHR:
      return EntryKind::CharDevice;
    case S_IFBLK:
      return EntryKind::BlockDevice;
    case S_IFSOCK:
      return EntryKind::Socket;
    default:
      return EntryKind::File;
  }
}

// readlinkat cuts a long target short without an error, so a result that fills the buffer is
// treated as possibly truncated and read again at twice the size. A target of exactly 256 bytes
// fills the first buffer and is accepted in the second round, where 256 < 512. Gives nullopt when
// the link can't be read.
std::optional<std::string> read_link_at(int dir, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Entry entry_of(int dir, const char* name, const struct stat& st) {
  Entry e;
  e.kind = kind_of_mode(st.st_mode);
  // Drops the type bits and keeps permissions plus setuid, setgid and sticky: 040755 becomes 0755.
  e.mode = st.st_mode & 07777;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  // Only regular files carry a size; what the file system reports for a directory or link is left
  // out, so it can't make two entries differ.
  e.size = e.kind == EntryKind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Widened to 64 bits before multiplying; 1 s and 500'000'000 ns give 1'500'000'000.
  e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (e.kind == EntryKind::Symlink) e.link = read_link_at(dir, name);
  if (e.kind == EntryKind::CharDevice || e.kind == EntryKind::BlockDevice) {
    e.rdev = static_cast<std::uint64_t>(st.st_rdev);
  }
  return e;
}

// Opens `name` below `dir` as a directory, without following a link.
int open_dir_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The root is the empty string, so its children get plain names without a leading slash: "" and
// "a" give "a", then "a" and "b" give "a/b".
std::string join_rel(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out += rel;
  out += '/';
  out += name;
  return out;
}

// Names of the entries of an open directory (without . and ..).
std::vector<std::string> list_dir(UniqueFd fd, const std::string& what) {
  DirHandle d(::fdopendir(fd.get()));
  if (!d) throw_errno(what);
  fd.release();  // the directory stream owns it now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) throw_errno(what);
      break;
    }
    const std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

using storage::Sha256;

// Hashes in 64 KiB blocks, so memory use doesn't grow with the file. A read of zero bytes marks
// the end.
std::string sha256_of_file_at(int dir, const char* name, const std::string& what) {
  auto reader = FileReader::open_at(dir, name);
  if (!reader) throw std::system_error(reader.error(), what);
  Sha256 sha;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const auto n = reader->read(std::span(buf));
    if (!n) throw std::system_error(n.error(), what);
    if (*n == 0) break;
    sha.update(std::string_view(buf.data(), *n));
  }
  return sha.finish_hex();
}

// These strings go into the source hash, so changing one changes the hash of every tree holding
// such a node. They differ from entry_kind_name for devices: "char" here, "char_device" there.
std::string_view hash_kind_name(mode_t mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "dir";
    case S_IFLNK:
      return "symlink";
    case S_IFIFO:
      return "fifo";
    case S_IFCHR:
      return "char";
    case S_IFBLK:
      return "block";
    case S_IFSOCK:
      return "socket";
    default:
      return "file";
  }
}

// Appends the records of the node `name` in `dir` (relative name `rel`) and its subtree.
void hash_into(int dir, const char* name, const std::string& rel, json::JsonWriter& out) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(rel);
  const std::string_view kind = hash_kind_name(st.st_mode);
  std::string content;
  if (kind == "file") {
    content = sha256_of_file_at(dir, name, rel);
  } else if (kind == "symlink") {
    content = read_link_at(dir, name).value_or("");
  }
  // One record: path, kind, mode, uid, gid, content. Content is the file's SHA-256 or the link's
  // target, and stays empty for other kinds. Modification time is left out, so touching a file
  // doesn't alter the hash. A mode of 0100644 is written as "0644".
  out.begin_array();
  out.string_value(to_valid_utf8(rel));
  out.string_value(kind);
  out.string_value(fmt::format("{:04o}", st.st_mode & 07777));
  out.string_value(fmt::format("{}", st.st_uid));
  out.string_value(fmt::format("{}", st.st_gid));
  out.string_value(to_valid_utf8(content));
  out.end_array();
  if (kind != "dir") return;
  UniqueFd fd(open_dir_at(dir, name));
  if (!fd) throw_errno(rel);
  // list_dir uses up the descriptor it is given, so a duplicate is kept for opening the children.
  const UniqueFd keep(::dup(fd.get()));
  if (!keep) throw_errno(rel);
  auto names = list_dir(std::move(fd), rel);
  // Directory order is arbitrary; sorting makes the hash depend on the tree alone.
  std::sort(names.begin(), names.end());
  for (const auto& child : names) hash_into(keep.get(), child.c_str(), join_rel(rel, child), out);
}

// Cuts the path at each slash from the right: for "a/b/c" it looks up "a/b", then "a". The path
// itself is not looked up, and a slash at position 0 ends the search.
bool has_proper_ancestor_in(const std::string& path, const std::set<std::string, PathLess>& set) {
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (set.contains(std::string_view(path).substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

void begin_json_object(json::JsonReader& r, std::string_view expected) {
  // Peeks before consuming, so a value of another type is reported against `expected`.
  if (r.peek_value() != '{') r.fail_invalid_type(expected);
  r.begin_object();
}

// read_entry matches these names when parsing, so changing one makes JSON written earlier
// unreadable.
std::string_view entry_kind_name(EntryKind kind) noexcept {
  switch (kind) {
    case EntryKind::File:
      return "file";
    case EntryKind::Dir:
      return "dir";
    case EntryKind::Symlink:
      return "symlink";
    case EntryKind::Fifo:
      return "fifo";
    case EntryKind::CharDevice:
      return "char_device";
    case EntryKind::BlockDevice:
      return "block_device";
    case EntryKind::Socket:
      return "socket";
  }
  return "file";
}

bool PathLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // The separator sorts below every byte a name can hold, so comparing with '/' as the smallest
  // byte is comparing component by component.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Adding 1 keeps 0 for the separator alone. "a/b" sorts before "a-b" (0 against 46), although
    // plain byte order puts '-' first; a directory's subtree thus follows it directly.
    const unsigned ca = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]) + 1u;
    const unsigned cb = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]) + 1u;
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

// Adds to `out` and replaces entries already there under the same path. A node that vanishes
// between listing and fstatat ends the walk with an exception. Each level of depth keeps one
// descriptor open during the recursion.
void walk_into(int dir, const std::string& rel, Inventory& out) {
  // The duplicate shares its read position with `dir`, which is therefore at its end afterwards;
  // listing it again without rewinding would find nothing.
  UniqueFd listing(::dup(dir));
  if (!listing) throw_errno(rel);
  for (const auto& name : list_dir(std::move(listing), rel)) {
    struct stat st {};
    std::string path = join_rel(rel, name);
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(path);
    Entry entry = entry_of(dir, name.c_str(), st);
    // Taken now because the entry is moved into the map on the next line.
    const bool is_dir = entry.kind == EntryKind::Dir;
    out.insert_or_assign(path, std::move(entry));
    if (!is_dir) continue;
    const UniqueFd child(open_dir_at(dir, name.c_str()));
    if (!child) throw_errno(path);
    walk_into(child.get(), path, out);
  }
}

Inventory walk(const std::string& root) {
  // A root that is a link to a directory is followed here, unlike links below it, which are
  // recorded as links. The root itself gets no entry.
  const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno(root);
  Inventory out;
  walk_into(fd.get(), "", out);
  return out;
}

// `changed` holds both new paths and those whose entry differs. Removed paths are collected first
// and then thinned out: if "d" and "d/x" are both gone, only "d" is reported.
Diff diff(const Inventory& before, const Inventory& after) {
  Diff d;
  for (const auto& [path, entry] : after) {
    const auto it = before.find(path);
    if (it == before.end() || !(it->second == entry)) d.changed.push_back(path);
  }
  std::set<std::string, PathLess> gone;
  for (const auto& [path, entry] : before) {
    if (!after.contains(path)) gone.insert(path);
  }
  for (const auto& path : gone) {
    if (!has_proper_ancestor_in(path, gone)) d.removed.push_back(path);
  }
  return d;
}

// The top node is recorded under an empty relative name, so the location of `path` doesn't enter
// the hash. If `path` is a link, the link itself is hashed, not its target.
std::string source_hash(const std::string& path) {
  std::string doc;
  json::JsonWriter out(doc);
  out.begin_array();
  hash_into(AT_FDCWD, path.c_str(), "", out);
  out.end_array();
  return sha256_hex(doc);
}

// Puts ".wh." before the last component, the name by which an image layer marks a deletion: "a/b/"
// gives "a/.wh.b", and "/etc" gives ".wh.etc" without its leading slash.
std::string whiteout_name(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return fmt::format(".wh.{}", path);
  const std::string_view parent = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  if (parent.empty()) return fmt::format(".wh.{}", name);
  return fmt::format("{}/.wh.{}", parent, name);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.finish_hex();
}

void write_entry(json::JsonWriter& w, const Entry& e) {
  // Checked before the object is opened, so a bad link target doesn't leave a half-written entry.
  if (e.link && !is_valid_utf8(*e.link)) throw Error("path contains invalid UTF-8 characters");
  w.begin_object();
  w.key("kind");
  w.string_value(entry_kind_name(e.kind));
  w.key("mode");
  w.uint_value(e.mode);
  w.key("uid");
  w.uint_value(e.uid);
  w.key("gid");
  w.uint_value(e.gid);
  w.key("size");
  w.uint_value(e.size);
  w.key("mtime_ns");
  w.int_value(e.mtime_ns);
  if (e.link) {
    w.key("link");
    w.string_value(*e.link);
  }
  if (e.rdev) {
    w.key("rdev");
    w.uint_value(*e.rdev);
  }
  w.end_object();
}

void write_entry(std::string& out, const Entry& entry, bool indented) {
  json::JsonWriter w(out, indented ? json::JsonLayout::indented : json::JsonLayout::compact);
  write_entry(w, entry);
}

std::string entry_to_json(const Entry& entry) {
  std::string out;
  write_entry(out, entry);
  return out;
}

Entry read_entry(json::JsonReader& r) {
  // The positions are the case numbers in the switch below: "size" is at 4 and handled by case 4.
  // The first six fields are required, the last two optional, so keep that order when adding a
  // field.
  static constexpr std::array<std::string_view, 8> kFields{"kind", "mode",     "uid",  "gid",
                                                           "size", "mtime_ns", "link", "rdev"};
  Entry e;
  std::array<bool, kFields.size()> seen{};
  begin_json_object(r, "struct Entry");
  bool first = true;
  std::string_view key;
  while (r.next_key(first, key)) {
    const auto it = std::find(kFields.begin(), kFields.end(), key);
    if (it == kFields.end()) {
      // Unknown fields are skipped with their whole value.
      r.read_colon();
      r.skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(it - kFields.begin());
    // Checked by presence, so a repeated "link" is rejected even if the first one was null.
    if (seen[index]) r.fail(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    r.read_colon();
    switch (index) {
      case 0: {
        const std::string name = r.read_string();
        static constexpr std::array<EntryKind, 7> kKinds{
            EntryKind::File,       EntryKind::Dir,         EntryKind::Symlink, EntryKind::Fifo,
            EntryKind::CharDevice, EntryKind::BlockDevice, EntryKind::Socket};
        const auto k = std::find_if(kKinds.begin(), kKinds.end(),
                                    [&](EntryKind c) { return entry_kind_name(c) == name; });
        // The code relies on `fail` not returning, since `k` is dereferenced right after.
        if (k == kKinds.end()) {
          r.fail(
              fmt::format("unknown variant `{}`, expected one of `file`, `dir`, `symlink`, "
                          "`fifo`, `char_device`, `block_device`, `socket`",
                          name));
        }
        e.kind = *k;
        break;
      }
      case 1:
        e.mode = r.read_integer<std::uint32_t>();
        break;
      case 2:
        e.uid = r.read_integer<std::uint32_t>();
        break;
      case 3:
        e.gid = r.read_integer<std::uint32_t>();
        break;
      case 4:
        e.size = r.read_integer<std::uint64_t>();
        break;
      case 5:
        e.mtime_ns = r.read_integer<std::int64_t>();
        break;
      case 6:
        // Null counts the same as a missing field, and the optional stays empty.
        if (!r.consume_null()) e.link = r.read_string();
        break;
      default:
        if (!r.consume_null()) e.rdev = r.read_integer<std::uint64_t>();
        break;
    }
  }
  for (std::size_t i = 0; i < 6; ++i) {
    if (!seen[i]) r.fail(fmt::format("missing field `{}`", kFields[i]));
  }
  r.end_object();
  return e;
}

// read_entry can also read an entry inside a larger document; ending the input with `finish` is
// therefore left to this function, which owns the whole text.
Entry entry_from_json(std::string_view text) {
  json::JsonReader r(text);
  Entry e = read_entry(r);
  r.finish();
  return e;
}

}  // namespace vorn::build
