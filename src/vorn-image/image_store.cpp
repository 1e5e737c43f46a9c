/*
 * Keeps pulled and locally built images in a directory tree: layer blobs and JSON documents named
 * by digest, plus one index, repositories.json, that maps a reference to its manifest digest.
 * Reading follows index, manifest and config in that order, and writing goes the other way, so a
 * record appears only after what it points at. Index changes are read-modify-write cycles under a
 * process lock and a file lock. File work mostly runs on the blocking pool while the coroutines
 * wait. The content gate and the per-reference pull locks keep the search for unreferenced files
 * apart from work still in progress.
 */
#include "vorn-image/image_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <tl/expected.hpp>
#include <variant>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/codec/json.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-image/store_io.hpp"

namespace vorn::image {

namespace fs = std::filesystem;

using store_io::last_error;
using store_io::on_blocking_pool;
using store_io::read_document_bytes;

namespace {

// Temporary names of every store object of the process: with the process id they are unique
// across the processes that share a root.
std::atomic<std::uint64_t> g_temporary_names{0};

// The error carries the path that write_file reports, which need not be `target`. Callers pass a
// `tmp` under the same root as the target.
void write_replacing(const fs::path& tmp, const fs::path& target, std::string_view bytes) {
  const auto written =
      write_file(target, bytes, Durability::file_and_folder, {.mode = {}, .staging = tmp});
  if (!written) throw ImageError::io(written.error().path, written.error().code);
}

// An exclusive flock on the index's lock file, released when the descriptor is closed. It keeps
// writers of one root in different processes (the daemon and the command-line program) from
// losing each other's updates between their read and their rename.
class IndexFileLock {
 public:
  explicit IndexFileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  IndexFileLock(IndexFileLock&&) noexcept = default;
  // Assigning over a held lock would close its descriptor and release it midway, so a lock can
  // only be moved into a new object.
  IndexFileLock& operator=(IndexFileLock&&) = delete;

 private:
  UniqueFd fd_;
};

// Blocks its thread until the lock is free, so it belongs on the blocking pool. The lock file is
// separate from the index because each index update renames a new file into place: a lock on the
// old file would not stop a writer that opens the new one.
IndexFileLock lock_index_file(const fs::path& path) {
  // Close-on-exec matters here: an flock belongs to the open file description, so a program
  // started meanwhile would inherit it and keep the lock held.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) throw ImageError::io(path, last_error());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait without the lock being taken, so only EINTR leads to another
    // attempt.
    if (errno != EINTR) throw ImageError::io(path, last_error());
  }
  return IndexFileLock(std::move(fd));
}

// The document at `path`; a missing file is a corrupt store, for the reason `missing` gives.
template <class Reason>
std::string read_document_file(const fs::path& path, Reason missing) {
  auto bytes = read_document_bytes(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::no_such_file_or_directory) {
    // `missing` is a callable, so its text is formatted only when the file is really absent.
    throw ImageError(StoreCorrupt{missing()});
  }
  throw ImageError::io(path, bytes.error());
}

// Follows the record to its manifest, the manifest to its config, and pairs the layers of both. It
// reads files on the calling thread, so load_image and read_images call it from blocking-pool
// jobs. `key` serves as the reference in every error raised on the way.
PulledImage load_image_now(const ImageStore& store, const std::string& key,
                           const RepositoryEntry& entry) {
  const std::string manifest_bytes =
      read_document_file(store.manifest_meta_path(entry.manifest_digest), [&] {
        return fmt::format("repositories.json entry {} points at missing manifest {}", key,
                           entry.manifest_digest);
      });
  // The stored document comes without a media type from a registry, hence the empty hint.
  const ImageManifest manifest = parse_image_manifest(manifest_bytes, "", key);
  const std::string config_bytes =
      read_document_file(store.config_meta_path(manifest.config.digest), [&] {
        return fmt::format("manifest {} of {} points at missing config {}", entry.manifest_digest,
                           key, manifest.config.digest);
      });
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

std::string render_repositories(const RepositoriesFile& file) {
  std::string out;
  json::JsonWriter w(out, json::JsonLayout::indented);
  json::write(w, file);
  return out;
}

RepositoriesFile parse_repositories(std::string_view bytes, const fs::path& file) {
  try {
    return read_document<RepositoriesFile>(bytes);
  } catch (const json::JsonError& e) {
    // A path may hold any bytes, so it is made valid UTF-8 before it goes into the error.
    throw ImageError::parse("repositories.json", to_valid_utf8(file.native()), e);
  }
}

// Matches the two lists by position: layer i of the manifest is the stored blob whose unpacked
// content has diff_ids[i]. Three layers against two diff ids would leave one without a partner, so
// unequal counts throw before anything is paired.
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
    const Descriptor& layer = manifest.layers[i];
    (void)layer_compression(layer.media_type);
    out.push_back(LayerDescriptor{layer.digest, diff_ids[i], layer.media_type, layer.size});
  }
  return out;
}

// Accepts an image manifest only; an index at this point would need another choice of platform, so
// it is refused with UnsupportedMediaType.
ImageManifest parse_image_manifest(std::string_view bytes, std::string_view hint,
                                   std::string_view reference) {
  ManifestKind kind = ManifestKind::parse(bytes, hint, reference);
  if (ImageManifest* manifest = std::get_if<ImageManifest>(&kind.document)) {
    // The pointer leads into the local `kind`, so the manifest can be moved out instead of copied.
    return std::move(*manifest);
  }
  throw ImageError(UnsupportedMediaType{
      std::string(hint),
      fmt::format("nested image index for {} (expected an image manifest)", reference)});
}

// Creates the tree before handing out the store; folders that already exist are no error, so
// opening a root again is fine. Later steps count on these folders: the index and its lock file
// are created directly in meta, which exists because its subfolders do.
boost::asio::awaitable<std::shared_ptr<ImageStore>> ImageStore::open(fs::path root) {
  auto store = std::make_shared<ImageStore>(std::move(root));
  auto make_directories = [root = store->root()] {
    for (const fs::path& dir : {root / "blobs" / "sha256", root / "tmp",
                                root / "meta" / "manifests", root / "meta" / "configs"}) {
      std::error_code error;
      fs::create_directories(dir, error);
      if (error) throw ImageError::io(dir, error);
    }
  };
  co_await on_blocking_pool(std::move(make_directories), store->root());
  co_return store;
}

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

fs::path ImageStore::tmp_path(std::string_view label) const {
  // One counter serves all labels, so a process might produce meta-4242-0 and then blob-4242-1.
  // Relaxed order is enough because only the uniqueness of the number matters.
  const std::uint64_t n = g_temporary_names.fetch_add(1, std::memory_order_relaxed);
  return root_ / "tmp" / fmt::format("{}-{}-{}", label, ::getpid(), n);
}

boost::asio::awaitable<void> ImageStore::write_meta_atomic(fs::path target,
                                                           std::string bytes) const {
  auto job = [tmp = tmp_path("meta"), target, bytes = std::move(bytes)] {
    write_replacing(tmp, target, bytes);
  };
  co_await on_blocking_pool(std::move(job), target);
}

// Takes no lock itself. record_repository and remove call it with the index lock held, since they
// write back what they read; other callers get a snapshot that may be outdated by the time they
// use it.
boost::asio::awaitable<RepositoriesFile> ImageStore::read_repositories() const {
  const fs::path path = repositories_path();
  auto job = [path]() -> std::optional<std::string> {
    auto bytes = read_document_bytes(path);
    if (bytes) return std::move(*bytes);
    // No index yet means a store without images. An index that exists but is empty is still passed
    // to the parser.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw ImageError::io(path, bytes.error());
  };
  std::optional<std::string> bytes = co_await on_blocking_pool(std::move(job), path);
  if (!bytes) co_return RepositoriesFile{};
  co_return parse_repositories(*bytes, path);
}

namespace {

// Both locks of the index's writers: this process's, then every process's.
struct IndexWriteLock {
  AsyncMutex::Guard in_process;
  IndexFileLock across_processes;
};

// The process lock comes first so that writers of this store queue as suspended coroutines, and at
// most one of them occupies a pool thread waiting in flock. Two store objects on the same root do
// not share the mutex and are kept apart by the file lock.
boost::asio::awaitable<IndexWriteLock> lock_index(AsyncMutex& mutex, fs::path root) {
  AsyncMutex::Guard in_process = co_await mutex.lock();
  const fs::path lock_path = root / "meta" / "repositories.json.lock";
  auto take_file_lock = [lock_path] { return lock_index_file(lock_path); };
  IndexFileLock across_processes = co_await on_blocking_pool(std::move(take_file_lock), lock_path);
  co_return IndexWriteLock{std::move(in_process), std::move(across_processes)};
}

}  // namespace

// Replaces an existing record of the same key. The lock spans the read and the write, so records
// that others added in the meantime are kept. Do not call it with the index lock held: it would
// wait for its own caller.
boost::asio::awaitable<void> ImageStore::record_repository(std::string key,
                                                           RepositoryEntry entry) const {
  IndexWriteLock lock = co_await lock_index(index_lock_, root_);
  RepositoriesFile file = co_await read_repositories();
  file.repositories.insert_or_assign(std::move(key), std::move(entry));
  co_await write_meta_atomic(repositories_path(), render_repositories(file));
}

// Moves the file into tmp under the root, from where register_local can rename it into the blobs.
// After a successful rename `source` is gone; after a copy it is still there. Failures arrive as
// std::system_error, not ImageError.
boost::asio::awaitable<fs::path> ImageStore::stage_blob(fs::path source) const {
  auto job = [source, staged = tmp_path("blob")]() -> tl::expected<fs::path, std::error_code> {
    // Any rename failure leads to the copy. If the source does not exist, the copy fails too and
    // its error is the one reported.
    if (::rename(source.c_str(), staged.c_str()) == 0) return staged;
    // Most often the source lies on another file system: copy it and leave it in place.
    std::error_code error;
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing, error);
    // The copy is renamed into the blobs later: on disk first.
    if (!error) {
      const UniqueFd copy(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
      if (!copy || ::fsync(copy.get()) != 0) error = last_error();
    }
    if (error) {
      // A partial copy is removed, and a failure to do so is kept apart so that it cannot replace
      // the error that caused it.
      std::error_code ignored;
      fs::remove(staged, ignored);
      return tl::unexpected(error);
    }
    return staged;
  };
  tl::expected<fs::path, std::error_code> result = co_await run_blocking(std::move(job));
  if (!result) throw std::system_error(result.error());
  co_return std::move(*result);
}

// Writes layers, then config, then manifest, then the record. If it stops partway, the files
// placed so far are merely unreferenced and audit_content can list them; the reverse order could
// leave a record pointing at a missing manifest. The gate share is held until after the record,
// because until then the new files look unreferenced.
boost::asio::awaitable<void> ImageStore::register_local(const ImageReference& reference,
                                                        LocalImage image) {
  const std::string key = reference.canonical();
  // The staged blobs are placed before the record reaches them.
  ContentGate::Share writing = co_await content_gate_.share();
  for (const auto& [digest, staged] : image.layers) {
    const fs::path blob = blob_path(digest);
    auto place = [blob, staged = staged] {
      struct stat st {};
      // A blob already stored is kept; the staged copy stays in tmp.
      if (::stat(blob.c_str(), &st) == 0) return;
      if (::rename(staged.c_str(), blob.c_str()) != 0) throw ImageError::io(blob, last_error());
      // The rename itself has to reach the disk: without syncing the folder, a crash could keep
      // the record and lose the blob's name.
      if (auto error = sync_parent_directory(blob)) throw ImageError::io(blob, error);
    };
    co_await on_blocking_pool(std::move(place), blob);
  }
  // The digest is taken before the bytes are moved into the write; the manifest below needs the
  // same order.
  const Digest config_digest = Digest::sha256_of(image.config);
  co_await write_meta_atomic(config_meta_path(config_digest), std::move(image.config));
  const Digest manifest_digest = Digest::sha256_of(image.manifest);
  co_await write_meta_atomic(manifest_meta_path(manifest_digest), std::move(image.manifest));
  // A local build has no manifest list, so that digest stays empty.
  RepositoryEntry entry{std::nullopt, manifest_digest, std::move(image.platform)};
  co_await record_repository(key, std::move(entry));
  VORN_INFO(kStoreTarget)
      .field("reference", key)
      .field("manifest_digest", manifest_digest.text())
      .message("locally built image registered");
}

boost::asio::awaitable<PulledImage> ImageStore::load_image(std::string key,
                                                           RepositoryEntry entry) const {
  // Taken before `entry` is moved into the job. The job also holds a plain `this`, so the store
  // must stay alive until it has finished.
  fs::path manifest_path = manifest_meta_path(entry.manifest_digest);
  auto job = [this, key = std::move(key), entry = std::move(entry)] {
    return load_image_now(*this, key, entry);
  };
  co_return co_await on_blocking_pool(std::move(job), std::move(manifest_path));
}

// One record that cannot be loaded makes the whole listing fail, since the exception leaves the
// loop.
boost::asio::awaitable<std::vector<PulledImage>> ImageStore::read_images() const {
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

namespace {

// A version written this long ago cannot share its time stamp with a later write.
constexpr std::int64_t kSettledNs = 1'000'000'000;

// A replaced index normally differs in inode, size or time stamp. A missing file gives the default
// version. The time is in nanoseconds: 2 s and 5 ns become 2000000005.
ImageStore::IndexVersion index_version(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return ImageStore::IndexVersion{
      true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// An index modified at 10.0 s is not settled at 10.4 s or at exactly 11.0 s, but is just after. A
// time stamp in the future gives a negative age and counts as not settled.
bool settled(const ImageStore::IndexVersion& version) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return now_ns - version.modified_ns > kSettledNs;
}

}  // namespace

boost::asio::awaitable<std::vector<PulledImage>> ImageStore::list() const {
  const std::shared_ptr<const std::vector<PulledImage>> images = co_await listing();
  co_return *images;
}

// Serves the remembered listing while the index version is unchanged. The index alone decides,
// because the documents behind it are named by digest. Callers share one immutable vector, which
// stays valid for them after a newer listing replaces it.
boost::asio::awaitable<std::shared_ptr<const std::vector<PulledImage>>> ImageStore::listing()
    const {
  // Taken before the read, so a listing can never be filed under a version newer than the one it
  // was read from.
  const IndexVersion before = index_version(repositories_path());
  {
    // Held for the comparison only. A std::mutex must not be held across co_await, as the
    // coroutine may resume on another thread. Callers arriving together may therefore each read
    // the images.
    const std::lock_guard lock(listed_mutex_);
    if (listed_ && listed_->first == before) co_return listed_->second;
  }
  auto images = std::make_shared<const std::vector<PulledImage>>(co_await read_images());
  // The version must be the same after the read and old enough that a later write cannot look
  // identical. Otherwise the listing is returned but not remembered, and the next call reads
  // again.
  if (settled(before) && index_version(repositories_path()) == before) {
    const std::lock_guard lock(listed_mutex_);
    listed_.emplace(before, images);
  }
  co_return images;
}

boost::asio::awaitable<std::optional<PulledImage>> ImageStore::resolve(
    ImageReference reference) const {
  std::string key = reference.canonical();
  RepositoriesFile file = co_await read_repositories();
  auto found = file.repositories.find(key);
  // An unknown reference gives none, whereas a record whose manifest or config is missing throws
  // StoreCorrupt from load_image.
  if (found == file.repositories.end()) co_return std::nullopt;
  co_return co_await load_image(std::move(key), std::move(found->second));
}

// Adds a second record for the same manifest; no content is copied. The target's pull lock makes
// this wait for other holders working on that reference, and the gate share is held until the new
// record is written.
boost::asio::awaitable<void> ImageStore::tag(ImageReference source, ImageReference target) const {
  const logging::Span span("image.tag",
                           {{"source", source.display()}, {"target", target.display()}});
  const std::string from = source.canonical();
  const std::string to = target.canonical();
  ContentGate::Share writing = co_await content_gate_.share();
  AsyncMutex::Guard held = co_await pull_lock(to);
  RepositoriesFile file = co_await read_repositories();
  auto found = file.repositories.find(from);
  if (found == file.repositories.end()) throw ImageError(NotFound{from});
  // Comes after the lookup, so tagging an unknown image with its own name still throws NotFound,
  // while a known one is left unwritten.
  if (from == to) co_return;
  // Only the entry is taken from the snapshot read above; record_repository reads the index afresh
  // under its lock, so other changes are not overwritten.
  co_await record_repository(to, found->second);
  VORN_INFO(kStoreTarget)
      .field("source", from)
      .field("target", to)
      .in(span)
      .message("image tagged");
}

// Deletes the record and leaves manifest, config and layers on disk, where other records may still
// use them; audit_content finds those that none does. An unknown key returns false without
// rewriting the index.
boost::asio::awaitable<bool> ImageStore::remove(std::string key) const {
  IndexWriteLock lock = co_await lock_index(index_lock_, root_);
  RepositoriesFile file = co_await read_repositories();
  if (file.repositories.erase(key) == 0) co_return false;
  std::string text;
  try {
    text = render_repositories(file);
  } catch (const json::JsonError& e) {
    throw ImageError::parse("repositories.json", key, e);
  }
  co_await write_meta_atomic(repositories_path(), std::move(text));
  VORN_INFO(kStoreTarget).field("reference", key).message("image record removed");
  co_return true;
}

// A count at one moment that never waits. With three references in the table and one of them
// locked the result is 1. Holders other than pulls count too, such as tag on its target.
std::uint64_t ImageStore::pulls_in_flight() const {
  std::optional<AsyncMutex::Guard> table = pull_table_lock_.try_lock();
  // With the table busy the locks cannot be counted, and 1 is reported rather than a zero that
  // would claim nothing is running.
  if (!table) return 1;
  std::uint64_t held = 0;
  for (const auto& [key, mutex] : pull_locks_) {
    // A lock obtained by the probe is released at the end of the condition.
    if (!mutex->try_lock()) ++held;
  }
  return held;
}

// Gives null at once when the gate cannot be had exclusively. Otherwise the hold lasts until the
// last copy of the returned pointer is dropped.
ContentHold ImageStore::try_hold_content() const {
  std::optional<AsyncMutex::Guard> held = content_gate_.try_exclusive();
  if (!held) return nullptr;
  return std::make_shared<AsyncMutex::Guard>(std::move(*held));
}

std::string_view content_kind_name(ContentKind kind) noexcept {
  switch (kind) {
    case ContentKind::Blob:
      return "blob";
    case ContentKind::Manifest:
      return "manifest";
    case ContentKind::Config:
      return "config";
  }
  // Reached only by a value outside the enumeration.
  return "blob";
}

namespace {

// The regular files of `dir` whose names end in `suffix` and whose rest is not in `referenced`.
void unreferenced_in(const fs::path& dir, const std::set<std::string>& referenced,
                     std::string_view suffix, ContentKind kind, std::vector<ContentFile>& out) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  // A missing folder holds nothing to list; other failures to open it throw.
  if (error == std::errc::no_such_file_or_directory) return;
  if (error) throw ImageError::io(dir, error);
  // A failed increment turns the iterator into the end iterator, which is why the error is looked
  // at after the loop.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    struct stat st {};
    // lstat does not follow symbolic links, so a link is skipped like a folder, as is a file that
    // vanished since it was listed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name) || !name.ends_with(suffix)) continue;
    // With ".json", "ab12.json" is looked up as "ab12". Blobs pass an empty suffix, so their whole
    // name is compared.
    std::string hex = name.substr(0, name.size() - suffix.size());
    if (referenced.contains(hex)) continue;
    out.push_back(ContentFile{path, std::move(hex), static_cast<std::uint64_t>(st.st_size), kind});
  }
  if (error) throw ImageError::io(dir, error);
}

}  // namespace

// Collects the digests reachable from the index, then lists the files in the three content folders
// that are not among them. It deletes nothing; remove_content does that one file at a time.
boost::asio::awaitable<ContentAudit> ImageStore::audit_content() const {
  ContentAudit audit;
  audit.pulls_in_flight = pulls_in_flight();
  RepositoriesFile file = co_await read_repositories();
  auto job = [this, file = std::move(file), audit = std::move(audit)]() mutable {
    std::set<std::string> manifests;
    std::set<std::string> configs;
    std::set<std::string> layers;
    bool incomplete = false;
    for (const auto& [key, entry] : file.repositories) {
      manifests.emplace(entry.manifest_digest.hex());
      // The list digest is kept as a manifest too, so a stored manifest list is not reported as
      // unreferenced.
      if (entry.manifest_list_digest) manifests.emplace(entry.manifest_list_digest->hex());
      const fs::path path = manifest_meta_path(entry.manifest_digest);
      auto bytes = read_document_bytes(path);
      if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
        VORN_WARN(kStoreTarget)
            .field("reference", key)
            .field("manifest", entry.manifest_digest.text())
            .message(
                "image record points at a missing manifest; its layers cannot be accounted for, "
                "so nothing will be reclaimed on this pass");
        incomplete = true;
        // Goes on with the other records, so that each missing manifest gets its warning and the
        // rest is still counted.
        continue;
      }
      if (!bytes) throw ImageError::io(path, bytes.error());
      const ImageManifest manifest = parse_image_manifest(*bytes, "", key);
      configs.emplace(manifest.config.digest.hex());
      for (const Descriptor& layer : manifest.layers) layers.emplace(layer.digest.hex());
    }
    // Sets count shared content once: two images with a manifest and a config each, sharing one of
    // three distinct layers, give 2 + 2 + 3 = 7.
    audit.referenced = manifests.size() + configs.size() + layers.size();
    // Without the missing manifest its layers would look unreferenced, so the audit goes back with
    // no files at all. The explicit move is needed because `audit` is a capture, not a local
    // variable.
    if (incomplete) return std::move(audit);
    unreferenced_in(root_ / "blobs" / "sha256", layers, "", ContentKind::Blob, audit.files);
    unreferenced_in(root_ / "meta" / "manifests", manifests, ".json", ContentKind::Manifest,
                    audit.files);
    unreferenced_in(root_ / "meta" / "configs", configs, ".json", ContentKind::Config, audit.files);
    // Largest first, with equal sizes ordered by name so that the result does not depend on
    // directory order.
    std::sort(audit.files.begin(), audit.files.end(),
              [](const ContentFile& a, const ContentFile& b) {
                if (a.size != b.size) return a.size > b.size;
                return a.hex < b.hex;
              });
    return std::move(audit);
  };
  co_return co_await on_blocking_pool(std::move(job), root_);
}

boost::asio::awaitable<void> ImageStore::remove_content(ContentFile file) const {
  auto job = [path = file.path] {
    // A file that is already gone counts as removed, so repeating the call is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw ImageError::io(path, last_error());
  };
  co_await on_blocking_pool(std::move(job), file.path);
}

// Finds or creates the mutex of `key`, then waits for it; different keys do not wait for each
// other beyond the short table access.
boost::asio::awaitable<AsyncMutex::Guard> ImageStore::pull_lock(std::string key) const {
  std::shared_ptr<AsyncMutex> entry;
  {
    // The table's lock is held only to find or add the entry, never while waiting for it.
    AsyncMutex::Guard table = co_await pull_table_lock_.lock();
    std::shared_ptr<AsyncMutex>& slot = pull_locks_[key];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    // `slot` refers into the table, which may be used only under its lock, so the pointer is
    // copied before the guard ends.
    entry = slot;
  }
  co_return co_await entry->lock();
}

}  // namespace vorn::image
