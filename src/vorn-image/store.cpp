/*
 * Keeps images in a directory tree: blobs named by digest, manifests and configurations as
 * separate documents, and one index file that maps a reference to its manifest. File work runs on
 * the blocking pool, so coroutines do not hold up their executor. Documents are written under a
 * temporary name and renamed, which lets readers go without a lock. Changes to the index hold a
 * mutex and then a file lock from the read to the rename. Registration writes the index last, and
 * loading follows the same links from index entry to manifest to configuration.
 */
#include "vorn-image/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <tl/expected.hpp>
#include <variant>

#include "vorn-base/json.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-base/text.hpp"

namespace vorn::image {

namespace fs = std::filesystem;

namespace {

// Temporary names of every store object of the process: with the process id they are unique
// across the processes that share a root.
std::atomic<std::uint64_t> g_temporary_names{0};

// Must be called straight after the failed call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Runs `job` (which may throw ImageError) on the blocking pool. A job the pool could not run, or
// that failed with anything else, is an I/O error at `path` with the text "background task
// failed".
template <class Job>
auto on_blocking_pool(Job job, fs::path path)
    -> boost::asio::awaitable<std::invoke_result_t<Job&>> {
  using R = std::invoke_result_t<Job&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // An ImageError crosses from the pool as a value, so its kind and fields arrive intact. Other
  // exceptions are left to run_blocking, which reports them as BlockingTaskError. A void job
  // yields a monostate, so both sorts of job share the code below.
  auto guarded = [job = std::move(job)]() mutable -> tl::expected<Value, ImageError> {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        return Value{};
      } else {
        return job();
      }
    } catch (const ImageError& e) {
      return tl::unexpected(e);
    }
  };
  // Filled inside the try block and read after it, so that the error rethrown below is outside the
  // reach of that handler.
  std::optional<tl::expected<Value, ImageError>> result;
  try {
    result.emplace(co_await run_blocking(std::move(guarded), "image store task"));
  } catch (const BlockingTaskError&) {
    throw ImageError::io(path, std::make_error_code(std::errc::io_error), "background task failed");
  }
  if (!*result) throw result->error();
  if constexpr (!std::is_void_v<R>) co_return std::move(**result);
}

// The whole content of a file; the error code when it cannot be read.
tl::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  // Close-on-exec keeps the descriptor from leaking into programs that the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  std::string out;
  struct stat st {};
  // The size only saves reallocations. If it is unknown, zero or out of date the result is still
  // right, because the loop reads until the end of the file.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      const std::error_code error = last_error();
      ::close(fd);
      return tl::unexpected(error);
    }
  }
  ::close(fd);
  return out;
}

// Creates or truncates `path` and writes all of `bytes` (no flush to stable storage).
std::error_code write_whole(const fs::path& path, std::string_view bytes) {
  // The umask of the process narrows the mode 0666.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code error;
  // A write may take only part of the bytes: if 4 of 10 are written, the next round offers the
  // remaining 6. An interrupted call is simply repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      error = last_error();
      break;
    }
  }
  // Some file systems report a failed write only on close. An earlier error is kept, as it is
  // nearer to the cause.
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

// Both paths must be on one file system, or the rename fails. A reader opening `target` gets the
// old content or the new, never a half-written file.
void write_replacing(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  if (auto error = write_whole(tmp, bytes)) throw ImageError::io(tmp, error);
  if (::rename(tmp.c_str(), target.c_str()) != 0) throw ImageError::io(target, last_error());
}

// An exclusive flock on the index's lock file, released when the descriptor is closed. It keeps
// writers of one root in different processes (the daemon and the command-line program) from
// losing each other's updates between their read and their rename.
class IndexFileLock {
 public:
  // Takes over the descriptor and will close it.
  explicit IndexFileLock(int fd) noexcept : fd_(fd) {}
  // The source is left with -1, so destroying it closes nothing. Without this the lock would be
  // dropped as soon as it is moved out of the job that took it.
  IndexFileLock(IndexFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // A copy would close the same descriptor a second time.
  IndexFileLock(const IndexFileLock&) = delete;
  IndexFileLock& operator=(const IndexFileLock&) = delete;
  IndexFileLock& operator=(IndexFileLock&&) = delete;
  ~IndexFileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Waits in the calling thread until the lock is free, so it belongs on the blocking pool. The file
// is created when missing, and its content does not matter.
IndexFileLock lock_index_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw ImageError::io(path, last_error());
  // Owns the descriptor before the wait begins, so it is closed even when flock fails and the loop
  // throws.
  IndexFileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw ImageError::io(path, last_error());
  }
  return lock;
}

// The document at `path`; a missing file is a corrupt store, for the reason `missing` gives.
template <class Reason>
std::string read_document_file(const fs::path& path, Reason missing) {
  // `missing` is called only when the file is not there, so the text is not built for a successful
  // read. Other failures, such as a refused permission, stay I/O errors at this path.
  auto bytes = read_whole(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::no_such_file_or_directory) {
    throw ImageError(StoreCorrupt{missing()});
  }
  throw ImageError::io(path, bytes.error());
}

// Follows the entry to the manifest and from there to the configuration, reading both files in the
// calling thread. Layer blobs are not opened; only their descriptions go into the result.
PulledImage load_image_now(const ImageStore& store, const std::string& key,
                           const RepositoryEntry& entry) {
  const std::string manifest_bytes =
      read_document_file(store.manifest_meta_path(entry.manifest_digest), [&] {
        return fmt::format("repositories.json entry {} points at missing manifest {}", key,
                           entry.manifest_digest);
      });
  const ImageManifest manifest = parse_image_manifest(manifest_bytes, "", key);
  const std::string config_bytes =
      read_document_file(store.config_meta_path(manifest.config.digest), [&] {
        return fmt::format("manifest {} of {} points at missing config {}", entry.manifest_digest,
                           key, manifest.config.digest);
      });
  // The configuration supplies the diff ids that are paired with the manifest's layers. `config`
  // is moved into the result afterwards, and `diff_ids` is not touched by that.
  ParsedConfig parsed = parse_config(config_bytes, key);
  std::vector<LayerDescriptor> layers = zip_layers(manifest, parsed.diff_ids, key);
  return PulledImage{key,
                     entry.manifest_digest,
                     std::move(parsed.config),
                     entry.platform,
                     std::move(layers),
                     parsed.created};
}

}  // namespace

// Indented, so that the index can be read by people as well.
std::string render_repositories(const RepositoriesFile& file) {
  std::string out;
  json::JsonWriter w(out, json::JsonLayout::indented);
  json::write(w, file);
  return out;
}

// A path may hold any bytes, so it is turned into valid UTF-8 before it goes into the error.
RepositoriesFile parse_repositories(std::string_view bytes, const fs::path& file) {
  try {
    return read_document<RepositoriesFile>(bytes);
  } catch (const json::JsonError& e) {
    throw ImageError::parse("repositories.json", to_valid_utf8(file.native()), e);
  }
}

// Pairs the two lists by position: the manifest knows the digest of the stored, possibly
// compressed layer, the configuration the digest of the unpacked one. Three layers with two diff
// ids cannot be paired and are refused with both counts.
std::vector<LayerDescriptor> zip_layers(const ImageManifest& manifest,
                                        const std::vector<Digest>& diff_ids,
                                        std::string_view reference) {
  if (manifest.layers.size() != diff_ids.size()) {
    throw ImageError(
        LayerCountMismatch{std::string(reference), manifest.layers.size(), diff_ids.size()});
  }
  std::vector<LayerDescriptor> out;
  out.reserve(diff_ids.size());
  for (std::size_t i = 0; i < diff_ids.size(); ++i) {
    // The result of layer_compression is dropped below, so that call matters only for the error it
    // may raise.
    const Descriptor& layer = manifest.layers[i];
    (void)layer_compression(layer.media_type);
    out.push_back(LayerDescriptor{layer.digest, diff_ids[i], layer.media_type, layer.size});
  }
  return out;
}

// Accepts a single image only. An index is refused here, because the callers need layers and a
// configuration, which an index does not have.
ImageManifest parse_image_manifest(std::string_view bytes, std::string_view hint,
                                   std::string_view reference) {
  ManifestKind kind = ManifestKind::parse(bytes, hint, reference);
  // Null when the document is of another kind. Moving out of it is fine, as `kind` is local.
  if (ImageManifest* manifest = std::get_if<ImageManifest>(&kind.document)) {
    return std::move(*manifest);
  }
  throw ImageError(UnsupportedMediaType{
      std::string(hint),
      fmt::format("nested image index for {} (expected an image manifest)", reference)});
}

// Creates the directories before handing out the store, so later writes can count on them.
boost::asio::awaitable<std::shared_ptr<ImageStore>> ImageStore::open(fs::path root) {
  auto store = std::make_shared<ImageStore>(std::move(root));
  // The job carries its own copy of the root.
  auto make_directories = [root = store->root()] {
    for (const fs::path& dir : {root / "blobs" / "sha256", root / "tmp",
                                root / "meta" / "manifests", root / "meta" / "configs"}) {
      std::error_code error;
      // A directory that is already there is no error, so an existing store opens in the same way
      // as a new one.
      fs::create_directories(dir, error);
      if (error) throw ImageError::io(dir, error);
    }
  };
  co_await on_blocking_pool(std::move(make_directories), store->root());
  co_return store;
}

// The file name is the hex part alone: "sha256:e3b0..." is found at blobs/sha256/e3b0... below the
// root.
fs::path ImageStore::blob_path(const Digest& digest) const {
  return root_ / "blobs" / "sha256" / std::string(digest.hex());
}

fs::path ImageStore::manifest_meta_path(const Digest& digest) const {
  return root_ / "meta" / "manifests" / fmt::format("{}.json", digest.hex());
}

fs::path ImageStore::config_meta_path(const Digest& digest) const {
  return root_ / "meta" / "configs" / fmt::format("{}.json", digest.hex());
}

fs::path ImageStore::repositories_path() const { return root_ / "meta" / "repositories.json"; }

// With the label "meta", process 41 and counter value 7 the name is tmp/meta-41-7. Relaxed order
// is enough, because the counter only has to give distinct numbers. No file is created here.
fs::path ImageStore::tmp_path(std::string_view label) const {
  const std::uint64_t n = g_temporary_names.fetch_add(1, std::memory_order_relaxed);
  return root_ / "tmp" / fmt::format("{}-{}-{}", label, ::getpid(), n);
}

// The temporary file lies under the same root as the targets, which the rename needs. `target` is
// copied into the job because it is used again to report a failure of the pool.
boost::asio::awaitable<void> ImageStore::write_meta_atomic(fs::path target,
                                                           std::string bytes) const {
  auto job = [tmp = tmp_path("meta"), target, bytes = std::move(bytes)] {
    write_replacing(tmp, target, bytes);
  };
  co_await on_blocking_pool(std::move(job), target);
}

// Takes no lock, since the file is only ever replaced whole. A missing file means a store without
// images yet and gives an empty index, unlike a missing manifest, which is reported as corruption.
boost::asio::awaitable<RepositoriesFile> ImageStore::read_repositories() const {
  const fs::path path = repositories_path();
  auto job = [path]() -> std::optional<std::string> {
    auto bytes = read_whole(path);
    if (bytes) return std::move(*bytes);
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw ImageError::io(path, bytes.error());
  };
  std::optional<std::string> bytes = co_await on_blocking_pool(std::move(job), path);
  if (!bytes) co_return RepositoriesFile{};
  co_return parse_repositories(*bytes, path);
}

// Adds or replaces one entry by rewriting the whole index. The locks are always taken in this
// order, and both guards live until the coroutine ends, after the rename.
boost::asio::awaitable<void> ImageStore::record_repository(std::string key, RepositoryEntry entry) {
  // Comes first so that writers of this process wait here as coroutines, without each blocking a
  // pool thread in flock.
  AsyncMutex::Guard in_process = co_await index_lock_.lock();
  // A file of its own, because the index is replaced by renaming: a lock on the index would stay
  // with the old file while the next writer locked the new one.
  const fs::path lock_path = root_ / "meta" / "repositories.json.lock";
  auto take_file_lock = [lock_path] { return lock_index_file(lock_path); };
  IndexFileLock across_processes = co_await on_blocking_pool(std::move(take_file_lock), lock_path);
  // Must follow both locks. If two writers read the same old index, the later rename would wipe
  // out the entry of the earlier one.
  RepositoriesFile file = co_await read_repositories();
  file.repositories.insert_or_assign(std::move(key), std::move(entry));
  co_await write_meta_atomic(repositories_path(), render_repositories(file));
}

// Moves a finished file into the store's own tmp directory, from where a later rename to its place
// as a blob stays on one file system. Failures come out as std::system_error, not as ImageError.
boost::asio::awaitable<fs::path> ImageStore::stage_blob(fs::path source) const {
  auto job = [source, staged = tmp_path("blob")]() -> tl::expected<fs::path, std::error_code> {
    if (::rename(source.c_str(), staged.c_str()) == 0) return staged;
    // Most often the source lies on another file system: copy it and leave it in place.
    std::error_code error;
    // Overwriting covers a file left under this name by an earlier process that had the same
    // process id.
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing, error);
    if (error) return tl::unexpected(error);
    return staged;
  };
  tl::expected<fs::path, std::error_code> result = co_await run_blocking(std::move(job));
  if (!result) throw std::system_error(result.error());
  co_return std::move(*result);
}

// Puts the blobs in place first, then the configuration, the manifest and at last the index entry.
// If a step fails, the index does not yet name the new image.
boost::asio::awaitable<void> ImageStore::register_local(const ImageReference& reference,
                                                        LocalImage image) {
  const std::string key = reference.canonical();
  for (const auto& [digest, staged] : image.layers) {
    const fs::path blob = blob_path(digest);
    // The structured binding is copied into a capture of its own, so the job owns the path it
    // renames.
    auto place = [blob, staged = staged] {
      struct stat st {};
      // A blob already stored is kept; the staged copy stays in tmp.
      if (::stat(blob.c_str(), &st) == 0) return;
      if (::rename(staged.c_str(), blob.c_str()) != 0) throw ImageError::io(blob, last_error());
    };
    co_await on_blocking_pool(std::move(place), blob);
  }
  // The digest must be taken before the next statement moves the text away; the manifest below is
  // handled in the same order.
  const Digest config_digest = Digest::sha256_of(image.config);
  co_await write_meta_atomic(config_meta_path(config_digest), std::move(image.config));
  const Digest manifest_digest = Digest::sha256_of(image.manifest);
  co_await write_meta_atomic(manifest_meta_path(manifest_digest), std::move(image.manifest));
  // No index digest, as a locally built image was not chosen from an image index.
  RepositoryEntry entry{std::nullopt, manifest_digest, std::move(image.platform)};
  co_await record_repository(key, std::move(entry));
  VORN_INFO(kStoreTarget)
      .field("reference", key)
      .field("manifest_digest", manifest_digest.text())
      .message("locally built image registered");
}

boost::asio::awaitable<PulledImage> ImageStore::load_image(std::string key,
                                                           RepositoryEntry entry) const {
  // Worked out before `entry` is moved into the job. It is the path named if the pool itself
  // fails.
  fs::path manifest_path = manifest_meta_path(entry.manifest_digest);
  // The job uses the store through `this`, so the caller must keep the store alive until the
  // result is there.
  auto job = [this, key = std::move(key), entry = std::move(entry)] {
    return load_image_now(*this, key, entry);
  };
  co_return co_await on_blocking_pool(std::move(job), std::move(manifest_path));
}

// Works on the index as it was read at the start; entries recorded later are not seen. An image
// that cannot be loaded ends the whole listing with its error.
boost::asio::awaitable<std::vector<PulledImage>> ImageStore::list() const {
  RepositoriesFile file = co_await read_repositories();
  // One trip to the blocking pool for the whole listing rather than one per image.
  auto job = [this, file = std::move(file)] {
    std::vector<PulledImage> images;
    images.reserve(file.repositories.size());
    for (const auto& [key, entry] : file.repositories) {
      images.push_back(load_image_now(*this, key, entry));
    }
    return images;
  };
  co_return co_await on_blocking_pool(std::move(job), root_);
}

// Gives one mutex per key, so pulls of the same key take turns while different keys do not wait
// for each other. The lock is held for as long as the caller keeps the returned guard.
boost::asio::awaitable<AsyncMutex::Guard> ImageStore::pull_lock(std::string key) {
  std::shared_ptr<AsyncMutex> entry;
  {
    // The table's lock is held only to find or add the entry, never while waiting for it.
    AsyncMutex::Guard table = co_await pull_table_lock_.lock();
    // A new key gets an empty slot, which the first caller fills. The reference is used only under
    // the table's lock; the shared pointer copied from it keeps the mutex alive during the wait.
    std::shared_ptr<AsyncMutex>& slot = pull_locks_[key];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    entry = slot;
  }
  co_return co_await entry->lock();
}

}  // namespace vorn::image
