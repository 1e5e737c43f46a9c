#include "vorn-storage/extract.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "vorn-base/file.hpp"
#include "vorn-storage/decompress.hpp"

namespace vorn::storage {

namespace {

constexpr std::size_t kCopyBufferSize = 256 * 1024;

Error os_error(int code) { return Error(std::error_code(code, std::system_category()).message()); }

[[noreturn]] void fail_os(int code) { throw os_error(code); }

std::string join_components(const std::string& base, const std::vector<std::string_view>& parts,
                            std::size_t count) {
  std::string path = base;
  for (std::size_t i = 0; i < count; ++i) {
    path += '/';
    path += parts[i];
  }
  return path;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The canonical path, or an ExtractError "<error> while canonicalizing <path>".
std::string canonicalize(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    const int code = errno;
    throw ExtractError(fmt::format("{} while canonicalizing {}",
                                   std::error_code(code, std::system_category()).message(), path),
                       std::make_exception_ptr(os_error(code)));
  }
  return std::string(resolved.get());
}

// The times of an entry: both set to its modification time, 0 written as 1 s so that no tool
// takes the file for one without a time.
std::optional<timespec> entry_time(const TarEntry& entry) {
  const auto mtime = entry.header.mtime();
  if (!mtime) return std::nullopt;
  const std::uint64_t seconds = *mtime == 0 ? 1 : *mtime;
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) return std::nullopt;
  return timespec{static_cast<time_t>(seconds), 0};
}

mode_t permission_bits(std::uint64_t mode) { return static_cast<mode_t>(mode & 07777); }

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  const auto error = vorn::write_all(fd, {reinterpret_cast<const char*>(data), size});
  if (error) fail_os(error.value());
}

// The process's umask from /proc/self/status ("Umask:\t0022"), or none. Read rather than set
// and put back with umask(2), which other threads would see meanwhile.
std::optional<mode_t> process_umask() {
  // The umask line is within the first few lines.
  const auto text = read_file_start("/proc/self/status", 4095);
  if (!text) return std::nullopt;
  const std::string_view status(*text);
  const auto at = status.find("\nUmask:");
  if (at == std::string_view::npos) return std::nullopt;
  mode_t mask = 0;
  std::size_t i = at + 7;
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  const std::size_t first = i;
  for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i) {
    mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(status[i] - '0'));
  }
  if (i == first || mask > 0777) return std::nullopt;
  return mask;
}

}  // namespace

bool is_directory_entry(const TarEntry& entry) {
  return entry.header.type() == '5' ||
         (!entry.header.is_ustar() && !entry.path.empty() && entry.path.back() == '/');
}

std::optional<std::vector<std::string_view>> normal_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

bool path_is_within(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

Extractor::Extractor(std::string target) : target_(std::move(target)), umask_(process_umask()) {
  // "/layers/x/" and "/layers/x" name the same target; joined paths get one separator.
  while (target_.size() > 1 && target_.back() == '/') target_.pop_back();
}

const std::string& Extractor::canonical_target() {
  // Nothing an entry writes can replace the target itself, so its canonical form is taken once.
  if (!canonical_target_) canonical_target_ = canonicalize(target_);
  return *canonical_target_;
}

std::string Extractor::validate_inside(const std::string& path) {
  std::string canonical = canonicalize(path);
  const std::string& root = canonical_target();
  if (!path_is_within(canonical, root)) {
    throw ExtractError(fmt::format("trying to unpack outside of destination path: {}", root));
  }
  return canonical;
}

void Extractor::ensure_dir_created(const std::string& dir) {
  // Collect the missing ancestors, then create them from the top, each only after its own
  // parent was seen to resolve inside the target: a symbolic link planted by an earlier entry
  // cannot lead the creation elsewhere.
  std::vector<std::string> missing;
  struct stat st;
  for (std::string ancestor = dir; !ancestor.empty() && ::lstat(ancestor.c_str(), &st) != 0;
       ancestor = parent_of(ancestor)) {
    missing.push_back(ancestor);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string above = parent_of(*it);
    const std::string canonical_above = validate_inside(above);
    const std::string_view name = std::string_view(*it).substr(above.size() + 1);
    note_name(above, name);
    if (::mkdir(it->c_str(), 0777) == 0) {
      if (is_direct(above, canonical_above)) note_created_dir(*it);
    } else {
      const int code = errno;
      if (code != EEXIST || ::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail_os(code);
    }
  }
}

bool Extractor::is_direct(const std::string& path, const std::string& canonical) {
  const std::string& root = canonical_target();
  return canonical.size() == root.size() + (path.size() - target_.size()) &&
         canonical.starts_with(root) &&
         std::string_view(canonical).substr(root.size()) ==
             std::string_view(path).substr(target_.size());
}

void Extractor::note_created_dir(const std::string& dir) {
  if (!noting_) return;
  auto& names = created_dirs_[dir];
  noted_names_ -= names.size();
  names.clear();
}

void Extractor::note_name(const std::string& dir, std::string_view name) {
  if (!noting_) return;
  const auto found = created_dirs_.find(dir);
  if (found == created_dirs_.end()) return;
  if (found->second.emplace(name).second && ++noted_names_ > kMaxNotedNames) {
    noting_ = false;
    created_dirs_.clear();
  }
}

bool Extractor::known_absent(const std::string& dir, std::string_view name) const {
  if (!noting_) return false;
  const auto found = created_dirs_.find(dir);
  return found != created_dirs_.end() && !found->second.contains(name);
}

std::optional<std::string> resolve_no_symlink(const std::string& target,
                                              std::string_view relative) {
  std::string path = target;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (!part.empty()) {
      path += '/';
      path += part;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return path;
}

const std::optional<std::string>& Extractor::parent_without_symlink(const std::string& parent) {
  if (!walked_parent_ || *walked_parent_ != parent) {
    walked_result_ = resolve_no_symlink(target_, parent);
    walked_parent_ = parent;
  }
  return walked_result_;
}

Extractor::Outcome Extractor::extract(TarReader& reader, const TarEntry& entry,
                                      std::optional<Owner> owner) {
  owner_result_.reset();
  const auto parts = normal_components(entry.path);
  if (!parts) return Outcome::refused;
  if (parts->empty()) return Outcome::written;
  const std::string destination = join_components(target_, *parts, parts->size());
  const std::string parent = join_components(target_, *parts, parts->size() - 1);
  if (resolved_parent_.empty() || resolved_parent_ != parent) {
    try {
      ensure_dir_created(parent);
    } catch (const std::exception&) {
      throw ExtractError(fmt::format("failed to create `{}`", parent), std::current_exception());
    }
    resolved_canonical_ = validate_inside(parent);
    resolved_parent_ = parent;
    // Entries are written relative to the directory checked here, held open until the next
    // entry's parent differs: no look-up of the whole path per entry, and none that could
    // resolve differently.
    resolved_fd_.reset(::open(resolved_canonical_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // The entry is written below its canonical parent, so that no later look-up of the path can
  // resolve differently from the one checked here.
  const std::string path = resolved_canonical_ + "/" + std::string(parts->back());
  const Place place =
      resolved_fd_ ? Place{resolved_fd_.get(), path.c_str() + resolved_canonical_.size() + 1, path}
                   : Place{AT_FDCWD, path.c_str(), path};
  note_name(parent, parts->back());
  try {
    if (unpack(reader, entry, place, owner) && is_direct(parent, resolved_canonical_)) {
      note_created_dir(destination);
    }
  } catch (const std::exception&) {
    throw ExtractError(fmt::format("failed to unpack `{}`", destination), std::current_exception());
  }
  written_ = path;
  return Outcome::written;
}

bool Extractor::unpack(TarReader& reader, const TarEntry& entry, const Place& place,
                       std::optional<Owner> owner) {
  if (is_directory_entry(entry)) return unpack_dir(place, entry.header.mode());
  // A new link may stand where a later entry's parent resolves (the held parent of this entry
  // stays what it is).
  if (entry.header.type() == '1' || entry.header.type() == '2') forget_resolved_paths();
  switch (entry.header.type()) {
    case '1':
      unpack_hard_link(entry, place);
      break;
    case '2':
      unpack_symlink(entry, place);
      break;
    default:
      // Regular and contiguous files, sparse files, devices, FIFOs and unknown types alike.
      unpack_file(reader, entry, place, owner);
  }
  return false;
}

bool Extractor::unpack_dir(const Place& place, std::optional<std::uint64_t> mode) {
  bool created = true;
  if (::mkdirat(place.dir, place.name, 0777) != 0) {
    const int code = errno;
    struct stat st;
    if (code != EEXIST || ::fstatat(place.dir, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail_os(code);
    }
    if (S_ISLNK(st.st_mode)) {
      forget_resolved_paths();
      // Only reachable below a symbolically linked parent (the clearing step removes a link in
      // the entry's own place otherwise). Merging into whatever the link names would chmod a
      // directory the link may lead to outside the target, so the link gives way.
      if (::unlinkat(place.dir, place.name, 0) != 0 ||
          ::mkdirat(place.dir, place.name, 0777) != 0) {
        fail_os(errno);
      }
    } else if (!S_ISDIR(st.st_mode)) {
      fail_os(code);
    } else {
      created = false;
    }
  }
  if (mode && ::fchmodat(place.dir, place.name, permission_bits(*mode), 0) != 0) fail_os(errno);
  return created;
}

void Extractor::unpack_hard_link(const TarEntry& entry, const Place& place) {
  const std::string& path = place.path;
  if (entry.link.empty()) {
    throw ExtractError(fmt::format("hard link listed for `{}` but no link name found", path));
  }
  const std::string source =
      entry.link.front() == '/' ? entry.link : canonical_target() + "/" + entry.link;
  validate_inside(source);
  // linkat without AT_SYMLINK_FOLLOW: a link to a symbolic link links the link itself.
  for (int attempt = 0;; ++attempt) {
    if (::linkat(AT_FDCWD, source.c_str(), place.dir, place.name, 0) == 0) return;
    const int code = errno;
    if (code != EEXIST || attempt > 0 || ::unlinkat(place.dir, place.name, 0) != 0) {
      throw ExtractError(fmt::format("{} when hard linking {} to {}",
                                     std::error_code(code, std::system_category()).message(),
                                     source, path));
    }
  }
}

void Extractor::unpack_symlink(const TarEntry& entry, const Place& place) {
  if (entry.link.empty()) {
    throw ExtractError(fmt::format("symlink listed for `{}` but no link name found", place.path));
  }
  for (int attempt = 0;; ++attempt) {
    if (::symlinkat(entry.link.c_str(), place.dir, place.name) == 0) break;
    const int code = errno;
    if (code != EEXIST || attempt > 0 || ::unlinkat(place.dir, place.name, 0) != 0) fail_os(code);
  }
  if (const auto time = entry_time(entry)) {
    const timespec times[2] = {*time, *time};
    if (::utimensat(place.dir, place.name, times, AT_SYMLINK_NOFOLLOW) != 0) fail_os(errno);
  }
}

void Extractor::unpack_file(TarReader& reader, const TarEntry& entry, const Place& place,
                            std::optional<Owner> owner) {
  // Created anew: O_EXCL with O_NOFOLLOW never opens through a link or into an old file. With
  // permissions the umask leaves whole and no set-id or sticky bit (which a change of owner may
  // clear), the file is created with them and needs no change of mode afterwards.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const auto mode = entry.header.mode();
  const bool mode_at_creation =
      mode && umask_ && (*mode & 07000) == 0 && (permission_bits(*mode) & *umask_) == 0;
  const mode_t creation_mode = mode_at_creation ? permission_bits(*mode) : 0666;
  int raw = ::openat(place.dir, place.name, flags, creation_mode);
  if (raw < 0 && errno == EEXIST) {
    forget_resolved_paths();
    if (::unlinkat(place.dir, place.name, 0) != 0) fail_os(errno);
    raw = ::openat(place.dir, place.name, flags, creation_mode);
  }
  if (raw < 0) fail_os(errno);
  UniqueFd fd(raw);
  if (buffer_.empty()) buffer_.resize(kCopyBufferSize);
  const auto copy = [&](std::uint64_t length) {
    while (length > 0) {
      const auto chunk = std::span(buffer_).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_.size())));
      const std::size_t got = reader.read_data(chunk);
      write_all(fd.get(), chunk.data(), got);
      length -= got;
    }
  };
  if (entry.is_sparse()) {
    if (entry.sparse_real_size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      fail_os(EFBIG);
    }
    for (const auto& region : entry.sparse) {
      if (::lseek(fd.get(), static_cast<off_t>(region.offset), SEEK_SET) < 0) fail_os(errno);
      copy(region.length);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(entry.sparse_real_size)) != 0) fail_os(errno);
  } else {
    copy(entry.data_size);
  }
  if (const auto time = entry_time(entry)) {
    const timespec times[2] = {*time, *time};
    if (::futimens(fd.get(), times) != 0) fail_os(errno);
  }
  // The owner before the permissions: a change of owner may clear the set-user-id and
  // set-group-id bits (Linux always does), the mode set afterwards keeps them.
  if (owner) owner_result_ = ::fchown(fd.get(), owner->uid, owner->gid) == 0 ? 0 : errno;
  if (mode && !mode_at_creation) {
    if (::fchmod(fd.get(), permission_bits(*mode)) != 0) fail_os(errno);
  }
  if (fd.close() != 0) fail_os(errno);
}

}  // namespace vorn::storage
