/*
 * Turns a store into a record and back, encodes records as CBOR and keeps them in a sealed file.
 * Outward, data goes from StoreInner through SnapshotPayload to a plaintext blob, which is sealed
 * and written; inward, the file is read, unsealed and decoded, and the record can then be
 * installed into a store. Both persist functions hold a mutex chosen by path while they write.
 * Read_snapshot_file reports a typed error, the other file steps a text.
 */
#include "vorn-cluster/store/snapshot.hpp"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "vorn-base/file.hpp"

namespace vorn::cluster {

namespace {

// Copies the shared handles in the map's iteration order, not the objects behind them, so the time
// spent under the store's read lock stays small even with large objects.
template <class T>
std::vector<Shared<T>> collect(const ObjectMap<T>& map) {
  std::vector<Shared<T>> out;
  out.reserve(map.size());
  for (const auto& [id, object] : map) out.push_back(object);
  return out;
}

// Moves every handle out of the list, which keeps its length but holds spent elements afterwards.
// That is why install_into can be called only on an rvalue record.
template <class T>
void insert_all(StoreInner& store, std::vector<Shared<T>>& list) {
  for (auto& object : list) store.insert_shared<T>(std::move(object));
}

// The most a snapshot file is read with. A snapshot holds the whole store, which is in memory
// anyway once it is decoded; the bound refuses a file that cannot be one.
constexpr std::size_t kSnapshotFileBytes = std::size_t{64} << 30;

// The built-snapshot and received-snapshot steps write the same temporary file and rename it
// over the same target: they are serialised per snapshot path for their whole write.
std::mutex& persist_lock(const std::filesystem::path& path) {
  // Guards the registry alone. It is released on return, before the caller locks the mutex it was
  // given, so writers of different paths don't wait for each other's writes.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  // The key is the absolute, normalised path, so "snapshot" and "a/../snapshot" in the same
  // working directory share one mutex.
  auto& slot = registry[std::filesystem::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  // The reference outlives the registry guard: entries are never erased, and the mutex sits behind
  // a unique_ptr, so its address stays put as the map grows.
  return *slot;
}

// Seals and atomically replaces the file (mode 0600). The caller holds persist_lock(path).
tl::expected<void, std::string> write_sealed(const std::filesystem::path& path, const Dek& dek,
                                             std::span<const std::uint8_t> blob) {
  const Bytes sealed = dek.seal(blob);
  try {
    AtomicWriteOptions options;
    options.mode = 0600;
    write_file_atomic(path,
                      std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()),
                      options);
  } catch (const Error& e) {
    return tl::unexpected(fmt::format("persist snapshot to {}: {}", path.string(), e.message()));
  } catch (const std::exception& e) {
    return tl::unexpected(fmt::format("persist snapshot to {}: {}", path.string(), e.what()));
  }
  return {};
}

}  // namespace

// ----- record ------------------------------------------------------------------------------------

SnapshotPayload SnapshotPayload::from_store(const StoreInner& store, std::string snapshot_id) {
  // The position, the membership and the objects must come from the same moment, which the
  // caller's read lock ensures; a position newer than the objects would make replay skip entries
  // whose effects are not in the record.
  SnapshotPayload p;
  p.snapshot_id = std::move(snapshot_id);
  p.last_applied = store.last_applied;
  p.last_membership = store.last_membership;
  p.removed_raft_ids = store.removed_raft_ids;
  p.clusters = collect(store.objects<core::Cluster>());
  p.nodes = collect(store.objects<core::Node>());
  p.services = collect(store.objects<core::Service>());
  p.tasks = collect(store.objects<core::Task>());
  p.networks = collect(store.objects<core::Network>());
  p.secrets = collect(store.objects<core::Secret>());
  p.configs = collect(store.objects<core::Config>());
  return p;
}

raft::SnapshotMeta SnapshotPayload::meta() const {
  return raft::SnapshotMeta{last_applied, last_membership, snapshot_id};
}

void SnapshotPayload::install_into(StoreInner& store) && {
  // The new contents are built aside and moved in as the last step, so a throw during the inserts
  // leaves the old store as it was. Inserting object by object also restores lookups, such as
  // those by name, that the record does not carry.
  StoreInner fresh;
  fresh.last_applied = last_applied;
  fresh.last_membership = std::move(last_membership);
  fresh.removed_raft_ids = std::move(removed_raft_ids);
  insert_all(fresh, clusters);
  insert_all(fresh, nodes);
  insert_all(fresh, services);
  insert_all(fresh, tasks);
  insert_all(fresh, networks);
  insert_all(fresh, secrets);
  insert_all(fresh, configs);
  store = std::move(fresh);
}

std::string new_snapshot_id(const std::optional<raft::LogId>& last_applied,
                            std::uint64_t unix_nanos) {
  // Without a position there is no term, node or index to print, so the word "none" stands in
  // their place and the time alone tells such ids apart.
  if (!last_applied) return fmt::format("none-{}", unix_nanos);
  return fmt::format("T{}-N{}-{}-{}", last_applied->leader_id.term, last_applied->leader_id.node_id,
                     last_applied->index, unix_nanos);
}

std::string new_snapshot_id(const std::optional<raft::LogId>& last_applied) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A negative count must not reach the cast: -1 would turn into 18446744073709551615.
  return new_snapshot_id(last_applied, nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos));
}

// ----- errors ------------------------------------------------------------------------------------

StateMachineError StateMachineError::io(std::filesystem::path path, std::string op,
                                        std::error_code ec) {
  // The text is built first because the return statement moves path away.
  std::string text = fmt::format("snapshot file {}: {}: {}", path.string(), op, ec.message());
  return StateMachineError(Kind::Io, std::move(path), std::move(text));
}

StateMachineError StateMachineError::unseal(std::filesystem::path path, const UnsealError& error) {
  std::string text = fmt::format("snapshot file {}: {}", path.string(), error.message());
  return StateMachineError(Kind::Unseal, std::move(path), std::move(text));
}

StateMachineError StateMachineError::decode(std::filesystem::path path, std::string message) {
  std::string text = fmt::format("snapshot file {}: decode: {}", path.string(), message);
  return StateMachineError(Kind::Decode, std::move(path), std::move(text));
}

// ----- codec -------------------------------------------------------------------------------------

tl::expected<std::vector<std::uint8_t>, std::string> encode_snapshot_blob(
    const SnapshotPayload& payload) {
  try {
    return cbor::encode(payload);
  } catch (const Error& e) {
    return tl::unexpected(fmt::format("encode snapshot: {}", e.message()));
  }
}

tl::expected<SnapshotPayload, StateMachineError> decode_snapshot_blob(
    const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The path serves only to name the file in the error text. Nothing is read from it, so this also
  // decodes blobs that have not been on disk.
  try {
    return cbor::decode<SnapshotPayload>(bytes);
  } catch (const cbor::DecodeError& e) {
    return tl::unexpected(StateMachineError::decode(path, e.message()));
  }
}

// ----- file steps --------------------------------------------------------------------------------

tl::expected<std::optional<SnapshotPayload>, StateMachineError> read_snapshot_file(
    const std::filesystem::path& path, const Dek& dek) {
  auto bytes = read_file_bytes(path, kSnapshotFileBytes);
  if (!bytes) {
    // A missing file is the one read failure that counts as success, with an empty optional. Any
    // other, such as denied permission, must stay an error, or a node would start as if it had no
    // snapshot.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<SnapshotPayload>();
    }
    return tl::unexpected(StateMachineError::io(path, "read", bytes.error()));
  }
  auto plain = dek.open(*bytes);
  if (!plain) return tl::unexpected(StateMachineError::unseal(path, plain.error()));
  auto payload = decode_snapshot_blob(path, *plain);
  if (!payload) return tl::unexpected(std::move(payload.error()));
  return std::optional<SnapshotPayload>(std::move(*payload));
}

tl::expected<std::optional<LoadedSnapshot>, std::string> load_snapshot_file(
    const std::filesystem::path& path, const Dek& dek) {
  auto bytes = read_file_bytes(path, kSnapshotFileBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<LoadedSnapshot>();
    }
    return tl::unexpected(
        fmt::format("read snapshot {}: {}", path.string(), bytes.error().message()));
  }
  auto plain = dek.open(*bytes);
  if (!plain) {
    return tl::unexpected(
        fmt::format("unseal snapshot {}: {}", path.string(), plain.error().message()));
  }
  // The blob is decoded here only to get its metadata and to prove it readable; the caller
  // receives the plaintext, not the record.
  auto payload = decode_snapshot_blob(path, *plain);
  // Passed on without a prefix, since the decode text already names the file, unlike the read and
  // unseal errors above.
  if (!payload) return tl::unexpected(payload.error().message());
  return std::optional<LoadedSnapshot>(LoadedSnapshot{payload->meta(), std::move(*plain)});
}

tl::expected<SnapshotPayload, std::string> persist_received_snapshot(
    const std::filesystem::path& path, const Dek& dek, std::vector<std::uint8_t> blob) {
  // Decoding comes before the lock, so the lock covers just the sealing and the write, and a
  // refused blob leaves the current file in place.
  auto payload = decode_snapshot_blob(path, blob);
  if (!payload) return tl::unexpected(payload.error().message());
  std::lock_guard guard(persist_lock(path));
  // The bytes are sealed as they were received, not encoded again from the record, so opening the
  // file gives back exactly what was sent.
  if (auto written = write_sealed(path, dek, blob); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return std::move(*payload);
}

tl::expected<std::vector<std::uint8_t>, std::string> persist_built_snapshot(
    const std::filesystem::path& path, const Dek& dek, const SnapshotPayload& payload) {
  auto blob = encode_snapshot_blob(payload);
  if (!blob) return tl::unexpected(std::move(blob.error()));
  std::lock_guard guard(persist_lock(path));
  // On failure the blob is dropped and only the error is returned, so a caller that gets a blob
  // knows the file holds it too.
  if (auto written = write_sealed(path, dek, *blob); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return std::move(*blob);
}

}  // namespace vorn::cluster
