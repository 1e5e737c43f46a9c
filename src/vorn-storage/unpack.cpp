/*
 * Turns one layer blob into files below a target directory. Bytes run from the blob's descriptor
 * through a decoder and a buffer into a hashing reader, which the tar reader pulls from.
 * process_entry takes one entry at a time: it settles whiteout names, clears what stands in the
 * way, extracts, and sees to the owner. The digest is known only after the last byte, so a
 * mismatch or a late failure leaves the entries written before it in the target. The extractor
 * keeps resolved paths between entries, so code that removes something has to make it forget them.
 */
#include "vorn-storage/unpack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-storage/decompress.hpp"
#include "vorn-storage/extract.hpp"

namespace vorn::storage {

namespace {

// The opaque marker begins with the AUFS prefix, and that begins with the whiteout prefix, so
// apply_special_name must test the longest first.
constexpr std::string_view kWhiteoutPrefix = ".wh.";
constexpr std::string_view kAufsMetaPrefix = ".wh..wh.";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";
// An id has to be below this for the casts to uid_t and gid_t to keep its value: 4294967296 would
// turn into 0, which is root.
constexpr std::uint64_t kIdLimit = std::uint64_t{1} << 32;

std::string os_message(int code) { return std::error_code(code, std::system_category()).message(); }

// An extraction failure with the reasons below it, in one line ("failed to unpack `x`: No space
// left on device"): the display text is all an engine API client gets to see, so it must say why.
// A reason already spelt out by the text before it is not repeated.
std::string failure_text(const std::exception& error) {
  std::string text;
  for (const std::string& message : error_chain(error)) {
    if (text.empty()) {
      text = message;
    } else if (text.find(message) == std::string::npos) {
      // The search runs over the whole text so far. "failed to unpack `x`" followed by "No space
      // left on device" gives both, joined by a colon; a third message "No space" would be
      // dropped.
      text += ": " + message;
    }
  }
  return text;
}

// Joins as plain text. With std::filesystem's operator/ a name that starts with a slash would
// replace the base instead of going below it.
std::string join_path(const std::string& base, std::string_view name) {
  std::string path = base;
  path += '/';
  path += name;
  return path;
}

// Lets a unique_ptr own the listing, so that the throws in the middle of apply_opaque close it
// too.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes `path` without following a link: a directory with everything below it, anything
// else by unlinking it. The error of a failed removal, or none.
std::optional<std::string> remove_entry(const std::string& path, bool is_directory) {
  // Callers take the flag from lstat: unlink refuses a directory, and a link to a directory has to
  // count as a link.
  if (is_directory) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) return error.message();
    return std::nullopt;
  }
  if (::unlink(path.c_str()) != 0) return os_message(errno);
  return std::nullopt;
}

// A decoder that fails while it is built becomes an open error; failures of later reads surface as
// TarStreamError in the reading loop. The caller keeps the descriptor, which has to outlive the
// returned reader.
std::unique_ptr<ByteReader> open_decoder(int fd, LayerCompression compression,
                                         const std::filesystem::path& blob) {
  std::unique_ptr<ByteReader> decoder;
  try {
    switch (compression) {
      case LayerCompression::gzip:
        decoder = std::make_unique<GzipReader>(fd);
        break;
      case LayerCompression::zstd:
        decoder = std::make_unique<ZstdReader>(fd);
        break;
      case LayerCompression::none:
        decoder = std::make_unique<FileReader>(fd);
        break;
    }
  } catch (const TarStreamError& e) {
    throw UnpackError::open(blob, e.what());
  }
  // A value outside the three enumerators matches no case and leaves the pointer null.
  if (!decoder) throw UnpackError::open(blob, "unknown layer compression");
  return std::make_unique<BufferedReader>(std::move(decoder));
}

// The entry's path with its parent and name split, after the component rules: a root component
// or ".." refuses the entry, "." components are dropped.
struct EntryPath {
  // The views point into the path that was split, so an EntryPath must not outlive its TarEntry.
  // For "./a/b" the parts are "a" and "b", the parent is "a" and the name is "b".
  std::vector<std::string_view> parts;
  std::string relative() const { return joined(parts.size()); }
  // Needs at least one part: with none, the count would wrap round and name() would read past the
  // vector. process_entry returns early for an empty path.
  std::string parent() const { return joined(parts.size() - 1); }
  std::string_view name() const { return parts.back(); }

 private:
  std::string joined(std::size_t count) const {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) path += '/';
      path += parts[i];
    }
    return path;
  }
};

// Splits the raw bytes of the path; entry_text is the form repaired to UTF-8 and serves the
// messages only. "a/../b" is refused although it would stay inside the target.
EntryPath split_entry_path(std::string_view path, const std::string& entry_text) {
  if (!path.empty() && path.front() == '/') {
    throw UnpackError::unsafe_path(entry_text, "absolute paths are not allowed in layer tars");
  }
  auto parts = normal_components(path);
  if (!parts) {
    throw UnpackError::unsafe_path(entry_text, "`..` path traversal is not allowed in layer tars");
  }
  return EntryPath{std::move(*parts)};
}

// Handles the OCI and AUFS names; true when the entry was one of them and is done.
bool apply_special_name(const std::string& target, const EntryPath& path,
                        const std::string& entry_text, UnpackSummary& summary) {
  const std::string_view name = path.name();
  // A name that is not UTF-8 is treated as an ordinary entry, even if it begins with ".wh.".
  if (!is_valid_utf8(name)) return false;
  if (name == kOpaqueMarker) {
    apply_opaque(target, path.parent(), entry_text);
    ++summary.opaque_dirs;
    return true;
  }
  // Without this branch ".wh..wh.plnk" would pass for a whiteout of ".wh.plnk". Such an entry is
  // neither written nor counted.
  if (name.starts_with(kAufsMetaPrefix)) {
    VORN_WARN(kUnpackTarget)
        .field("entry", entry_text)
        .message("ignoring unknown AUFS metadata entry");
    return true;
  }
  if (!name.starts_with(kWhiteoutPrefix)) return false;
  const std::string_view victim = name.substr(kWhiteoutPrefix.size());
  // With an empty name the joined path would be the parent with a slash after it, and the whiteout
  // would remove that whole directory.
  if (victim.empty()) {
    throw UnpackError::unsafe_path(entry_text, "whiteout entry with empty target name");
  }
  // ".wh.." and ".wh..." would name the parent itself or the directory above it: a top-level
  // ".wh..." would remove the directory that holds the target and every other layer.
  if (victim == "." || victim == "..") {
    throw UnpackError::unsafe_path(entry_text, "whiteout entry names `.` or `..`");
  }
  // "a/.wh.b" arrives here as parent "a" and victim "b".
  apply_whiteout(target, path.parent(), victim, entry_text);
  ++summary.whiteouts;
  return true;
}

// Makes room for the entry: a link in its place goes, and so does a directory where a
// non-directory comes or a non-directory where a directory comes. Below a symbolically linked
// parent nothing is done here; the extractor's own checks decide.
void clear_the_way(Extractor& extractor, const EntryPath& path, bool entry_is_directory,
                   const std::string& entry_text, const std::string& destination) {
  const auto& parent = extractor.parent_without_symlink(path.parent());
  if (!parent) return;
  if (extractor.known_absent(*parent, path.name())) return;
  // This is a copy of the path, so it stays usable after forget_resolved_paths, whatever becomes
  // of the parent reference.
  const std::string existing = join_path(*parent, path.name());
  struct stat st;
  if (::lstat(existing.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw UnpackError::unpack_entry(entry_text, destination, os_message(errno));
  }
  const bool is_link = S_ISLNK(st.st_mode);
  const bool is_directory = S_ISDIR(st.st_mode);
  // A directory over a directory keeps its contents, and a file over a file is left to the
  // extractor. A link goes in either case, so that new data or a new mode cannot pass through it
  // to what it points at.
  if (is_link || is_directory != entry_is_directory) {
    // Comes before the removal, so that no remembered path below the entry outlives it, even when
    // the removal fails half way.
    extractor.forget_resolved_paths();
    if (const auto error = remove_entry(existing, is_directory && !is_link)) {
      throw UnpackError::unpack_entry(entry_text, destination, *error);
    }
  }
}

// The numeric owner of the entry's header fields when both are readable and in range; the
// others are apply_ownership's to report.
std::optional<Extractor::Owner> header_owner(const TarEntry& entry) {
  const auto uid = entry.header.uid();
  const auto gid = entry.header.gid();
  // One bad id drops the pair: uid 7 with gid 4294967296 gives no owner at all.
  if (!uid || !gid || *uid >= kIdLimit || *gid >= kIdLimit) return std::nullopt;
  return Extractor::Owner{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

// Type flags '3' and '4' are character and block devices. The answer matters only after a failed
// extraction, which process_entry then counts as skipped instead of failing the layer.
bool is_device_entry(const TarEntry& entry) {
  return entry.header.type() == '3' || entry.header.type() == '4';
}

}  // namespace

std::size_t HashingReader::read(std::span<std::uint8_t> out) {
  const std::size_t got = inner_.read(out);
  // Only the bytes the inner reader delivered go into the hash; the rest of the buffer holds
  // nothing of the stream. At the end of the stream this adds zero bytes.
  sha_.update(out.first(got));
  return got;
}

// Finishing uses up the hash state, hence the call on an rvalue: no read may follow.
std::string HashingReader::finalize_hex() && { return sha_.finish_hex(); }

UnpackError UnpackError::unsupported_media_type(std::string_view media_type) {
  return UnpackError(Kind::unsupported_media_type,
                     fmt::format("unsupported layer media type {}", vorn::quoted(media_type)));
}

UnpackError UnpackError::invalid_diff_id(const ChainIdError& error) {
  return UnpackError(Kind::invalid_diff_id,
                     fmt::format("invalid expected diff id: {}", error.what()));
}

UnpackError UnpackError::open(const std::filesystem::path& blob, std::string_view error) {
  return UnpackError(Kind::open,
                     fmt::format("failed to open layer blob {}: {}", blob.string(), error));
}

UnpackError UnpackError::diff_id_mismatch(std::string expected, std::string actual) {
  return UnpackError(Kind::diff_id_mismatch,
                     fmt::format("layer diff id mismatch: manifest says {}, blob content is {}",
                                 expected, actual));
}

UnpackError UnpackError::unsafe_path(std::string entry, std::string reason) {
  // The text is built before the entry is moved into the error. Inside one call the order of the
  // two would be unspecified, and the message could quote an emptied string.
  auto message = fmt::format("unsafe path in layer tar entry {}: {}", vorn::quoted(entry), reason);
  return UnpackError(Kind::unsafe_path, std::move(message), std::move(entry));
}

UnpackError UnpackError::read_tar(const std::filesystem::path& blob, std::string_view error,
                                  std::exception_ptr cause) {
  // The empty braces leave the entry blank, since a failure between entries has none to name.
  return UnpackError(
      Kind::read_tar,
      fmt::format("failed to read layer tar stream from {}: {}", blob.string(), error), {},
      std::move(cause));
}

UnpackError UnpackError::unpack_entry(std::string entry, std::string target, std::string_view error,
                                      std::exception_ptr cause) {
  auto message =
      fmt::format("failed to unpack tar entry {} to {}: {}", vorn::quoted(entry), target, error);
  return UnpackError(Kind::unpack_entry, std::move(message), std::move(entry), std::move(cause));
}

UnpackError UnpackError::whiteout(std::string entry, std::string removing, std::string_view error) {
  auto message = fmt::format("failed to apply whiteout {} (removing {}): {}", vorn::quoted(entry),
                             removing, error);
  return UnpackError(Kind::whiteout, std::move(message), std::move(entry));
}

UnpackError UnpackError::cancelled() {
  return UnpackError(Kind::cancelled, "layer unpack task was cancelled");
}

void apply_whiteout(const std::string& target, const std::string& parent, std::string_view victim,
                    const std::string& entry) {
  // Refuses a symlinked parent: with "up" pointing to "..", the entry "up/.wh.out" would otherwise
  // remove a file beside the target. The victim itself may be a link, and then only the link goes.
  const auto base = resolve_no_symlink(target, parent);
  if (!base) throw UnpackError::unsafe_path(entry, "whiteout path traverses a symlinked directory");
  const std::string path = join_path(*base, victim);
  VORN_DEBUG(kUnpackTarget).field("victim", path).message("applying whiteout");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A victim that no lower layer holds is no error, and the caller still counts the whiteout.
    if (errno == ENOENT) return;
    throw UnpackError::whiteout(entry, path, os_message(errno));
  }
  if (const auto error = remove_entry(path, S_ISDIR(st.st_mode))) {
    throw UnpackError::whiteout(entry, path, *error);
  }
}

// Empties the directory but keeps the directory itself. Whatever is there at this moment goes,
// including what the same layer wrote before the marker; later entries stay.
void apply_opaque(const std::string& target, const std::string& parent, const std::string& entry) {
  const auto dir = resolve_no_symlink(target, parent);
  if (!dir) {
    throw UnpackError::unsafe_path(entry, "opaque marker path traverses a symlinked directory");
  }
  VORN_DEBUG(kUnpackTarget).field("dir", *dir).message("applying opaque directory marker");
  const std::unique_ptr<DIR, DirCloser> listing(::opendir(dir->c_str()));
  if (!listing) {
    // A directory that does not exist has nothing to hide.
    if (errno == ENOENT) return;
    throw UnpackError::whiteout(entry, *dir, os_message(errno));
  }
  // The names are listed first: removing while the listing runs may hide children from it.
  std::vector<std::string> children;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before the call.
    errno = 0;
    const dirent* child = ::readdir(listing.get());
    if (child == nullptr) {
      if (errno != 0) throw UnpackError::whiteout(entry, *dir, os_message(errno));
      break;
    }
    const std::string_view name = child->d_name;
    // Removing "." or ".." would reach the directory itself or the one above it.
    if (name != "." && name != "..") children.emplace_back(name);
  }
  for (const auto& name : children) {
    const std::string path = join_path(*dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw UnpackError::whiteout(entry, path, os_message(errno));
    }
    if (const auto error = remove_entry(path, S_ISDIR(st.st_mode))) {
      throw UnpackError::whiteout(entry, path, *error);
    }
  }
}

// Sets the owner by path, for entries on which the extractor reports no owner result. An owner
// that cannot be read, is out of range or is not permitted counts as skipped and leaves the entry
// in place; other failures end the unpack.
void apply_ownership(const TarEntry& entry, const std::string& entry_text,
                     const std::string& destination, UnpackSummary& summary) {
  const auto uid = entry.header.uid();
  const auto gid = entry.header.gid();
  if (!uid || !gid) {
    VORN_WARN(kUnpackTarget)
        .field("entry", entry_text)
        .message("unreadable numeric uid/gid in tar header, skipping chown");
    ++summary.ownership_skipped;
    return;
  }
  if (*uid >= kIdLimit || *gid >= kIdLimit) {
    VORN_WARN(kUnpackTarget)
        .field("entry", entry_text)
        .field("uid", *uid)
        .field("gid", *gid)
        .message("uid/gid out of range, skipping chown");
    ++summary.ownership_skipped;
    return;
  }
#if defined(__linux__)
  // Linux clears the set-user-id and set-group-id bits on every chown, the superuser's
  // included; the mode is put back afterwards so that they survive as elsewhere. A hard link
  // shares its source's mode, which only the file itself tells.
  std::optional<mode_t> restore_mode;
  const char type = entry.header.type();
  if (type == '1') {
    struct stat before;
    // chmod follows links, so a hard link to a symbolic link must not have a mode put back.
    if (::lstat(destination.c_str(), &before) == 0 && !S_ISLNK(before.st_mode)) {
      restore_mode = before.st_mode & 07777;
    }
  } else if (type != '2' && entry.header.mode()) {
    // The same holds for symbolic links, type '2', which are left out here. The mask drops bits
    // beyond the permissions and the set-id and sticky bits.
    restore_mode = static_cast<mode_t>(*entry.header.mode() & 07777);
  }
  // Without a set-id bit the chown takes nothing away, so 0644 needs no chmod afterwards while
  // 04755 does.
  if (restore_mode && !(*restore_mode & (S_ISUID | S_ISGID))) restore_mode.reset();
#endif
  // lchown changes a link itself, not the file it points at.
  if (::lchown(destination.c_str(), static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)) != 0) {
    const int code = errno;
    if (code == EPERM || code == EACCES) {
      ++summary.ownership_skipped;
      return;
    }
    throw UnpackError::unpack_entry(entry_text, destination, os_message(code));
  }
#if defined(__linux__)
  // Has to follow the lchown, which would clear the bits again.
  if (restore_mode && ::chmod(destination.c_str(), *restore_mode) != 0) {
    throw UnpackError::unpack_entry(entry_text, destination, os_message(errno));
  }
#endif
}

void process_entry(Extractor& extractor, TarReader& reader, const TarEntry& entry,
                   UnpackSummary& summary) {
  const std::string entry_text = to_valid_utf8(entry.path);
  const std::string& target = extractor.target();
  const EntryPath path = split_entry_path(entry.path, entry_text);
  if (path.parts.empty()) return;  // "./" and the like name the target itself
  if (apply_special_name(target, path, entry_text, summary)) {
    extractor.forget_resolved_paths();  // a whiteout or opaque marker removed something
    return;
  }
  const std::string destination = join_path(target, path.relative());
  // Runs before the extraction, so that the extractor does not meet a link or an entry of the
  // other kind under this name.
  clear_the_way(extractor, path, is_directory_entry(entry), entry_text, destination);
  Extractor::Outcome outcome;
  try {
    outcome = extractor.extract(reader, entry, header_owner(entry));
  } catch (const ExtractError& e) {
    if (is_device_entry(entry)) {
      VORN_WARN(kUnpackTarget)
          .field("entry", entry_text)
          .field("error", logging::display(failure_text(e)))
          .message("cannot create device node (unprivileged run?), skipping");
      ++summary.devices_skipped;
      return;
    }
    throw UnpackError::unpack_entry(entry_text, destination, failure_text(e));
  }
  if (outcome == Extractor::Outcome::refused) {
    throw UnpackError::unsafe_path(entry_text,
                                   "rejected by tar unpack (would escape the target directory)");
  }
  // Counted before the owner is settled, so an entry with a skipped owner appears in both counts.
  ++summary.entries;
  if (const auto given = extractor.owner_result()) {
    // A file took its owner through its descriptor while it was written.
    if (*given == EPERM || *given == EACCES) {
      ++summary.ownership_skipped;
    } else if (*given != 0) {
      throw UnpackError::unpack_entry(entry_text, extractor.written_path(), os_message(*given));
    }
    return;
  }
  // Reached when the extractor has no owner result for this entry.
  apply_ownership(entry, entry_text, extractor.written_path(), summary);
}

UnpackSummary unpack_layer_sync(const std::filesystem::path& blob, LayerCompression compression,
                                std::string_view expected_diff_id,
                                const std::filesystem::path& target) {
  const logging::Span span("layer_unpack", {{"blob", blob.string()},
                                            {"target", target.string()},
                                            {"diff_id", std::string(expected_diff_id)}});
  // Checked before the blob is opened, so a malformed digest fails without touching the target.
  auto expected = parse_sha256_digest(expected_diff_id);
  if (!expected) throw UnpackError::invalid_diff_id(expected.error());
  const int raw = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw UnpackError::open(blob, os_message(errno));
  // Descriptor, decoder, hashing reader and tar reader are declared in this order because each
  // uses the one before; destruction runs the other way round.
  const UniqueFd fd(raw);
  const auto decoder = open_decoder(fd.get(), compression, blob);
  HashingReader hashing(*decoder);
  TarReader tar(hashing);
  Extractor extractor(target.string());
  UnpackSummary summary;
  while (true) {
    std::optional<TarEntry> entry;
    try {
      // Only the step to the next header is guarded here. A stream that breaks inside an entry's
      // data fails in process_entry and names that entry.
      entry = tar.next();
    } catch (const TarStreamError& e) {
      throw UnpackError::read_tar(blob, e.what(), e.cause());
    }
    if (!entry) break;
    process_entry(extractor, tar, *entry, summary);
  }
  // The digest covers the whole stream: the end-of-archive blocks and anything after them.
  try {
    std::array<std::uint8_t, 64 * 1024> rest;
    // The bytes themselves are thrown away; pulling them through the hashing reader is what
    // counts.
    while (hashing.read(rest) > 0) {
    }
  } catch (const TarStreamError& e) {
    throw UnpackError::read_tar(blob, e.what(), e.cause());
  }
  const std::string actual = std::move(hashing).finalize_hex();
  if (actual != *expected) {
    // The parsed digest is bare hexadecimal, so the prefix is put back on both sides for the
    // message.
    throw UnpackError::diff_id_mismatch(fmt::format("{}{}", "sha256:", *expected),
                                        fmt::format("{}{}", "sha256:", actual));
  }
  // One warning gives the total for the layer.
  if (summary.ownership_skipped > 0) {
    VORN_WARN(kUnpackTarget)
        .in(span)
        .field("skipped", summary.ownership_skipped)
        .message("could not apply numeric ownership (unprivileged run?)");
  }
  VORN_INFO(kUnpackTarget)
      .in(span)
      .field("entries", summary.entries)
      .field("whiteouts", summary.whiteouts)
      .field("opaque_dirs", summary.opaque_dirs)
      .field("devices_skipped", summary.devices_skipped)
      .message("layer unpacked");
  return summary;
}

boost::asio::awaitable<UnpackSummary> unpack_layer(std::filesystem::path blob,
                                                   LayerCompression compression,
                                                   std::string expected_diff_id,
                                                   std::filesystem::path target) {
  // The job keeps its own exception so that the caller gets it as thrown, not wrapped.
  struct Outcome {
    // One of the two fields is set: the summary on success, the exception otherwise.
    std::optional<UnpackSummary> summary;
    std::exception_ptr error;
  };
  // The job owns copies of its arguments, because it can go on running after a cancelled wait has
  // ended the coroutine and its parameters.
  auto job = [blob = std::move(blob), compression, expected = std::move(expected_diff_id),
              target = std::move(target)]() -> Outcome {
    try {
      return Outcome{unpack_layer_sync(blob, compression, expected, target), nullptr};
    } catch (...) {
      return Outcome{std::nullopt, std::current_exception()};
    }
  };
  Outcome outcome;
  try {
    outcome = co_await run_blocking(std::move(job), "layer unpack");
  } catch (const boost::system::system_error& e) {
    // Only an aborted wait counts as cancelled; other system errors pass on as they are.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    throw UnpackError::cancelled();
  } catch (const BlockingTaskError&) {
    // The pool shut down before the job ran.
    throw UnpackError::cancelled();
  }
  // Rethrown outside the try block, so that an exception of the job cannot be taken for one of the
  // wait.
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return *outcome.summary;
}

}  // namespace vorn::storage
