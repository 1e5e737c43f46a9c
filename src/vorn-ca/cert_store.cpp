/*
 * Stores a node's key, certificate and CA as three files that load reads back as one identity, in
 * a way that survives a crash in the middle of a save. save writes a redo record of all three,
 * replaces the files, then removes the record; load, save and rewrite_key_form complete any record
 * they find first. Writers take an exclusive lock on the directory. A process-wide table of seals,
 * one per directory, decides whether the key goes to disk sealed, so the seal has to be set before
 * a sealed key can be loaded.
 */
#include "vorn-ca/cert_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-ca/key_seal.hpp"
#include "vorn-core/state_layout.hpp"

namespace vorn::ca {

namespace fs = std::filesystem;

namespace {

// File names are arbitrary bytes, so a path is made valid UTF-8 before it enters a message or a
// log field.
std::string shown(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string octal(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode)); }

// First line of the redo record. decode_pending demands it byte for byte and refuses a record that
// begins otherwise.
constexpr std::string_view kPendingHeader = "vorn node identity pending save v1\n";

}  // namespace

StoreError StoreError::directory(const fs::path& dir, std::string_view source) {
  return {Kind::Directory,
          fmt::format("failed to prepare the certificate directory {}: {}", shown(dir), source)};
}
StoreError StoreError::read(const fs::path& path, std::string_view source) {
  return {Kind::Read, fmt::format("failed to read {}: {}", shown(path), source)};
}
StoreError StoreError::write(const fs::path& path, const fs::path& temp, std::string_view source) {
  return {Kind::Write, fmt::format("failed to write {} (via the temporary file {}): {}",
                                   shown(path), shown(temp), source)};
}
StoreError StoreError::incomplete(const fs::path& dir, std::string_view present,
                                  std::string_view missing) {
  return {Kind::Incomplete,
          fmt::format("the certificate directory {} is incomplete: {} is present but {} is "
                      "missing. Remove the directory to re-join the cluster, or restore the "
                      "missing file",
                      shown(dir), present, missing)};
}
StoreError StoreError::key_permissions(const fs::path& path, mode_t mode, mode_t expected) {
  return {Kind::KeyPermissions,
          fmt::format("refusing to load the node private key {}: mode is {}, which lets the group "
                      "or other users read this node's identity. Run `chmod 0600 {}` (vorn writes "
                      "it {})",
                      shown(path), octal(mode), shown(path), octal(expected))};
}

void write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  // The staging path is fixed here and passed on, so that the error can name the file actually
  // used.
  const fs::path temp = atomic_temp_path(target);
  const auto written = write_file(target, bytes, Durability::file, {.mode = mode, .staging = temp});
  if (!written) throw StoreError::write(target, temp, written.error().code.message());
}

std::string certs_path_hint(const fs::path& state_dir) {
  return shown(core::StateLayout(state_dir).certs());
}

namespace {

// Holds the directory open and locked for one save (or the redo of one).
class DirectoryLock {
 public:
  // Waits until the lock is free. An flock lock belongs to the open descriptor, so a second
  // DirectoryLock on the same directory would wait even within one process. That is why
  // replace_files and finish_pending take the caller's lock by reference and do not make their
  // own.
  explicit DirectoryLock(const fs::path& dir)
      : dir_(dir), fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) throw StoreError::directory(dir, errno_text(errno));
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      // A signal interrupted the wait; the lock is still wanted, so it is asked for again.
      if (errno == EINTR) continue;
      throw StoreError::directory(dir, errno_text(errno));
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Flushes the directory's entries (renames, removals) to stable storage.
  void sync() const {
    if (::fsync(fd_.get()) != 0) throw StoreError::directory(dir_, errno_text(errno));
  }

 private:
  fs::path dir_;
  UniqueFd fd_;
};

// Whether the file's metadata can be read; any error counts as absent.
bool present(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a missing file counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

// The most a file of the directory is read with: a key, a certificate chain, or the redo
// record that holds all three.
constexpr std::size_t kCertFileBytes = 1024 * 1024;

// The whole file, or a Read error naming it.
std::string read_whole(const fs::path& path) {
  auto data = read_file(path, kCertFileBytes);
  if (!data) throw StoreError::read(path, data.error().message());
  return std::move(*data);
}

std::string read_text(const fs::path& path) {
  std::string data = read_whole(path);
  if (!is_valid_utf8(data)) throw StoreError::read(path, "stream did not contain valid UTF-8");
  return data;
}

// Header, a line with the three lengths, then the three texts back to back. Texts of 3, 2 and 4
// bytes give "3 2 4\n" and 9 bytes. With the lengths up front the contents need no escaping. Any
// change has to be matched in decode_pending.
std::string encode_pending(const NodeIdentity& id) {
  std::string out(kPendingHeader);
  out += fmt::format("{} {} {}\n", id.key_pem.size(), id.cert_pem.size(), id.ca_pem.size());
  out += id.key_pem;
  out += id.cert_pem;
  out += id.ca_pem;
  return out;
}

std::optional<NodeIdentity> decode_pending(std::string_view data) {
  if (!data.starts_with(kPendingHeader)) return std::nullopt;
  data.remove_prefix(kPendingHeader.size());
  std::size_t lens[3] = {};
  for (std::size_t& len : lens) {
    const auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), len);
    // Digits running to the very end leave no separator, and the next line must not read past the
    // data.
    if (ec != std::errc() || end == data.data() + data.size()) return std::nullopt;
    const char sep = *end;
    data.remove_prefix(static_cast<std::size_t>(end - data.data()) + 1);
    // The first two lengths are followed by a space, the last by a newline.
    if (sep != (&len == &lens[2] ? '\n' : ' ')) return std::nullopt;
  }
  // A record cut short holds fewer bytes than its lengths add up to and is refused here.
  if (data.size() != lens[0] + lens[1] + lens[2]) return std::nullopt;
  NodeIdentity id;
  id.key_pem = std::string(data.substr(0, lens[0]));
  id.cert_pem = std::string(data.substr(lens[0], lens[1]));
  id.ca_pem = std::string(data.substr(lens[0] + lens[1]));
  return id;
}

// Replaces the three files from `id` and removes the redo record, under the directory lock.
void replace_files(const CertStore& store, const DirectoryLock& lock, const NodeIdentity& id) {
  const auto [key, cert, ca] = store.paths();
  write_atomic(ca, id.ca_pem, kCertMode);
  write_atomic(cert, id.cert_pem, kCertMode);
  write_atomic(key, id.key_pem, kKeyMode);
  // The new files must be on stable storage before the record goes. Otherwise a crash could keep
  // the removal but lose a replacement, leaving a mixed set and nothing to redo it from.
  lock.sync();
  const fs::path pending = store.dir() / kPendingFile;
  // A record that is already gone is fine, as its absence is the goal.
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) {
    throw StoreError::write(pending, pending, errno_text(errno));
  }
  // Makes the removal itself durable, so the finished save is not redone after a crash.
  lock.sync();
}

// Completes a save that a crash interrupted, if the redo record is there.
void finish_pending(const CertStore& store, const DirectoryLock& lock) {
  const fs::path pending = store.dir() / kPendingFile;
  // Tested with the lock held, so another process cannot be in the middle of its own save.
  if (!present(pending)) return;
  const std::optional<NodeIdentity> id = decode_pending(read_whole(pending));
  // A damaged record is an error and not ignored, so loading and saving stop instead of using
  // files that may be half replaced.
  if (!id) throw StoreError::read(pending, "the record of an interrupted save is malformed");
  // Writes all three again however far the interrupted save came. The key goes out as the record
  // holds it, sealed or clear, so no seal is needed here.
  replace_files(store, lock, *id);
  VORN_INFO(kStoreTarget)
      .field("dir", shown(store.dir()))
      .message("completed an interrupted save of the node identity");
}

// The mutex guards the map. The seals are shared, so a caller can go on using one after another
// thread has replaced it.
struct KeySeals {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const KeySeal>> by_dir;
};

KeySeals& key_seals() {
  static KeySeals seals;
  return seals;
}

// Normalises the text only, so "a/./b" and "a/b" share a slot, but a relative and an absolute
// spelling of one directory do not.
std::string seal_slot(const fs::path& dir) { return dir.lexically_normal().string(); }

// The PEM key of a key file's contents: the contents themselves, or the sealed form opened with
// the first of the seals that opens it.
std::string open_key_text(std::string contents, const fs::path& path, const KeySeal* current,
                          const KeySeal* previous) {
  // A clear key needs no seal and passes through unchanged.
  if (!is_sealed_key(contents)) return contents;
  for (const KeySeal* seal : {previous, current}) {
    // Either seal may be null; load, for one, has no previous seal to offer.
    if (!seal) continue;
    if (auto opened = seal->open(contents)) return std::move(*opened);
  }
  throw StoreError::read(path,
                         "the node key is sealed (manager autolock) and this process holds no "
                         "unlock key that opens it");
}

}  // namespace

bool is_sealed_key(std::string_view contents) noexcept {
  return contents.starts_with(kSealedKeyBegin);
}

// Changes only the table, and a null seal removes the entry. The key file keeps its form until
// rewrite_key_form or the next save.
void set_key_seal(const fs::path& dir, std::shared_ptr<const KeySeal> seal) {
  KeySeals& seals = key_seals();
  const std::lock_guard lock(seals.mutex);
  if (seal) {
    seals.by_dir.insert_or_assign(seal_slot(dir), std::move(seal));
  } else {
    seals.by_dir.erase(seal_slot(dir));
  }
}

std::shared_ptr<const KeySeal> key_seal(const fs::path& dir) {
  KeySeals& seals = key_seals();
  const std::lock_guard lock(seals.mutex);
  const auto found = seals.by_dir.find(seal_slot(dir));
  return found == seals.by_dir.end() ? nullptr : found->second;
}

// Brings the key file into the form the current seal asks for and returns true only if it was
// rewritten. After a change of seal, the caller passes the old one as previous, since the file may
// still be sealed with it.
bool rewrite_key_form(const CertStore& store, const KeySeal* previous) {
  const fs::path key = store.dir() / kKeyFile;
  const DirectoryLock lock(store.dir());
  finish_pending(store, lock);
  if (!present(key)) return false;
  const std::shared_ptr<const KeySeal> seal = key_seal(store.dir());
  std::string contents = read_text(key);
  const bool sealed = is_sealed_key(contents);
  // With a seal set, the file is left alone if it is sealed and matches that seal; with none set,
  // if it is clear. The other cases go on: a clear key to be sealed, one sealed differently, or
  // one to be unsealed.
  if (seal ? sealed && seal->matches(contents) : !sealed) return false;
  const std::string pem = open_key_text(std::move(contents), key, seal.get(), previous);
  write_atomic(key, seal ? seal->seal(pem) : pem, kKeyMode);
  lock.sync();
  VORN_DEBUG(kStoreTarget)
      .field("dir", shown(store.dir()))
      .field("form", seal ? "sealed" : "clear")
      .message("rewrote the node key in the form autolock asks for");
  return true;
}

CertStore CertStore::open(const fs::path& dir) {
  struct stat st {};
  // An existing path is taken as it is, with its mode unchanged; only a directory made here gets
  // kDirMode.
  if (::stat(dir.c_str(), &st) == 0) return CertStore(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw StoreError::directory(dir, ec.message());
  // create_directories leaves the mode to the umask, so it is set explicitly. This touches the
  // last directory only, not parents made along with it.
  if (::chmod(dir.c_str(), kDirMode) != 0) throw StoreError::directory(dir, errno_text(errno));
  VORN_DEBUG(kStoreTarget)
      .field("dir", shown(dir))
      .field("mode", "0700")
      .message("created certificate directory");
  return CertStore(dir);
}

// The order key, certificate, CA is relied on by the callers, which unpack the array by position.
std::array<fs::path, 3> CertStore::paths() const {
  return {dir_ / kKeyFile, dir_ / kCertFile, dir_ / kCaFile};
}

// Returns nothing only if none of the three files exists; a partial set throws an Incomplete error
// instead.
std::optional<NodeIdentity> CertStore::load() const {
  // An ordinary load takes no lock. When a record is seen, finish_pending looks again under the
  // lock, because another process may have completed the save in the meantime.
  if (present(dir_ / kPendingFile)) {
    const DirectoryLock lock(dir_);
    finish_pending(*this, lock);
  }
  const auto [key, cert, ca] = paths();
  const bool has_key = present(key);
  const bool has_cert = present(cert);
  const bool has_ca = present(ca);
  if (!has_key) {
    if (!has_cert && !has_ca) {
      VORN_DEBUG(kStoreTarget).field("dir", shown(dir_)).message("no stored node identity");
      return std::nullopt;
    }
    throw StoreError::incomplete(dir_, has_cert ? kCertFile : kCaFile, kKeyFile);
  }
  if (!has_cert || !has_ca)
    throw StoreError::incomplete(dir_, kKeyFile, !has_cert ? kCertFile : kCaFile);

  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) throw StoreError::read(key, errno_text(errno));
  // Refuses any group or other bit before the key is read: 0640 & 077 is 040 and fails, while 0600
  // and 0400 pass.
  if ((st.st_mode & 077) != 0) throw StoreError::key_permissions(key, st.st_mode & 0777, kKeyMode);

  NodeIdentity identity;
  identity.cert_pem = read_text(cert);
  identity.key_pem = open_key_text(read_text(key), key, key_seal(dir_).get(), nullptr);
  identity.ca_pem = read_text(ca);
  VORN_DEBUG(kStoreTarget)
      .field("dir", shown(dir_))
      .field("cert_bytes", identity.cert_pem.size())
      .message("loaded node identity");
  return identity;
}

void CertStore::save(const NodeIdentity& clear) const {
  // Under autolock the key goes to disk sealed only, the redo record included.
  NodeIdentity identity = clear;
  // Sealed before anything is written, so the record and the key file both receive the same sealed
  // text.
  if (const auto seal = key_seal(dir_)) identity.key_pem = seal->seal(clear.key_pem);
  const DirectoryLock lock(dir_);
  // An earlier interrupted save is finished first, so the redo record always holds the latest.
  finish_pending(*this, lock);
  const fs::path pending = dir_ / kPendingFile;
  // The record contains the key, so it gets the key's mode and not the certificate's.
  write_atomic(pending, encode_pending(identity), kKeyMode);
  // The record must be durable before the first file is replaced; otherwise a crash could leave
  // mixed files with no record to finish from.
  lock.sync();
  try {
    replace_files(*this, lock, identity);
  } catch (const StoreError&) {
    // A save that failed (rather than crashed) is reported to the caller and not redone at the
    // next start: the files already replaced stay beside the older ones, which still load.
    ::unlink(pending.c_str());
    // Passes on the original error; a failed unlink just above does not hide it.
    throw;
  }
  VORN_INFO(kStoreTarget)
      .field("dir", shown(dir_))
      .field("key_mode", "0600")
      .message("stored node identity");
}

}  // namespace vorn::ca
