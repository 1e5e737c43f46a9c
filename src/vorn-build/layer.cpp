/*
 * Turns an inventory difference into a gzip tar layer held wholly in memory. build_layer writes a
 * whiteout for each removed path, then packs the changed paths with metadata from the inventory
 * and contents from the root file system, and only then hashes and compresses. Both lists are
 * sorted first, so their order in the Diff does not affect the bytes.
 */
#include "vorn-build/layer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-build/confine.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/gzip.hpp"
#include "vorn-build/run.hpp"
#include "vorn-build/tar.hpp"

namespace vorn::build {

namespace {

// In this order a path precedes everything below it, so a directory's entry comes before those of
// its contents.
std::vector<std::string> in_inventory_order(std::vector<std::string> paths) {
  std::stable_sort(paths.begin(), paths.end(), PathLess{});
  return paths;
}

// Exactly `size` bytes of the file: cut when it grew since the walk, zero-padded when it shrank,
// so the archive stays valid either way.
void append_file(TarWriter& tar, int root, const std::string& path, std::uint64_t size) {
  confine::Parent parent = confine::open_parent(root, path, false);
  auto reader = FileReader::open_at(parent.dir.get(), parent.name);
  if (!reader) throw std::system_error(reader.error());
  std::string& out = tar.buffer();
  const std::size_t start = out.size();
  // The header has already promised `size` bytes, so the room is made first and filled in place.
  // With size 10 and a read of 6 bytes followed by end of file, the last 4 bytes stay zero.
  out.resize(start + size);
  std::uint64_t done = 0;
  while (done < size) {
    const auto n = reader->read(std::span(out.data() + start + done, size - done));
    if (!n) throw std::system_error(n.error());
    if (*n == 0) break;  // shrank: the rest stays zero
    done += *n;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(start + done), out.end(), '\0');
  tar.pad();
}

char tar_type(EntryKind kind) {
  switch (kind) {
    case EntryKind::Dir:
      return '5';
    case EntryKind::Symlink:
      return '2';
    case EntryKind::Fifo:
      return '6';
    // Regular files; devices and sockets would land here too, but append() returns before it asks
    // for their type.
    default:
      return '0';
  }
}

// Appends the entry of one changed path (devices and sockets are not packed).
void append(TarWriter& tar, int root, const std::string& path, const Entry& e) {
  if (e.kind == EntryKind::CharDevice || e.kind == EntryKind::BlockDevice ||
      e.kind == EntryKind::Socket) {
    VORN_DEBUG(kBuildTarget)
        .field("path", to_valid_utf8(path))
        .field("kind", entry_kind_variant(e.kind))
        .message("unpackable entry in a build diff: not packed");
    return;
  }
  // Tar times are whole seconds: 1'999'999'999 ns is written as 1.
  TarHeader h;
  h.name = path;
  h.type = tar_type(e.kind);
  h.mode = e.mode;
  h.uid = e.uid;
  h.gid = e.gid;
  // A time before the epoch is written as 0.
  h.mtime = e.mtime_ns > 0 ? static_cast<std::uint64_t>(e.mtime_ns / 1'000'000'000) : 0;
  if (e.kind == EntryKind::File) h.size = e.size;
  if (e.kind == EntryKind::Symlink) h.link = e.link.value_or("");
  // Reading can fail with a system error and the tar writer with an Error, such as for a link
  // target over 100 bytes; both are reported under this path.
  try {
    tar.header(h);
    if (e.kind == EntryKind::File) append_file(tar, root, path, e.size);
  } catch (const std::system_error& err) {
    throw LayerError::packing(path, os_error_text(err.code().value()));
  } catch (const Error& err) {
    throw LayerError::packing(path, err.what());
  }
}

}  // namespace

LayerError LayerError::packing(const std::string& path, std::string_view error) {
  return LayerError(Kind::Packing, fmt::format("packing {}: {}", vorn::quoted(path), error), path);
}

LayerError LayerError::missing_entry(const std::string& path) {
  return LayerError(Kind::MissingEntry,
                    fmt::format("diff entry {} is missing from the inventory", vorn::quoted(path)),
                    path);
}

LayerError LayerError::tar(std::string_view error) {
  return LayerError(Kind::Tar, fmt::format("layer tar: {}", error), "");
}

std::string_view entry_kind_variant(EntryKind kind) noexcept {
  switch (kind) {
    case EntryKind::File:
      return "File";
    case EntryKind::Dir:
      return "Dir";
    case EntryKind::Symlink:
      return "Symlink";
    case EntryKind::Fifo:
      return "Fifo";
    case EntryKind::CharDevice:
      return "CharDevice";
    case EntryKind::BlockDevice:
      return "BlockDevice";
    case EntryKind::Socket:
      return "Socket";
  }
  return "File";
}

std::optional<LayerBlob> build_layer(const std::string& rootfs, const Diff& diff,
                                     const Inventory& after) {
  // Only an empty diff gives no layer. One that lists nothing but devices or sockets still gives
  // an archive with just its end blocks.
  if (diff.changed.empty() && diff.removed.empty()) return std::nullopt;
  std::string bytes;
  TarWriter tar(bytes);
  for (const auto& removed : in_inventory_order(diff.removed)) {
    TarHeader h;
    h.name = whiteout_name(removed);
    h.mode = 0644;
    h.owner_fields = false;
    try {
      tar.header(h);
    } catch (const Error& err) {
      throw LayerError::packing(removed, err.what());
    }
  }
  UniqueFd root;
  try {
    // The root is opened even when there are only removals, so a missing rootfs fails then too;
    // the path is empty because no entry is to blame.
    root = confine::open_root(rootfs);
  } catch (const std::system_error& err) {
    throw LayerError::packing("", os_error_text(err.code().value()));
  }
  for (const auto& path : in_inventory_order(diff.changed)) {
    const auto it = after.find(path);
    if (it == after.end()) throw LayerError::missing_entry(path);
    append(tar, root.get(), path, it->second);
  }
  // The end blocks must be in `bytes` before it is hashed for diff_id. digest and size describe
  // the compressed bytes, so they come after gzip.
  tar.finish();
  LayerBlob blob;
  blob.diff_id = "sha256:" + sha256_hex(bytes);
  blob.bytes = gzip(bytes);
  blob.digest = "sha256:" + sha256_hex(blob.bytes);
  blob.size = blob.bytes.size();
  return blob;
}

std::optional<LayerBlob> pack_layer(const std::string& rootfs, const Diff& diff,
                                    const Inventory& after) {
  try {
    return build_layer(rootfs, diff, after);
  } catch (const LayerError& e) {
    // Only the message is handed on; errors other than LayerError pass through unchanged.
    throw BuildError::layer(e.what());
  }
}

}  // namespace vorn::build
