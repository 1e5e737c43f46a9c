#include "vorn-cluster/store/state_machine.hpp"

#include "vorn-base/assert.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::cluster {

namespace {

raft::StorageError snapshot_storage_error(raft::ErrorVerb verb, const std::string& message,
                                          const std::filesystem::path& path) {
  return raft::StorageError{
      raft::StorageIOError{raft::ErrorSubject{raft::ErrorSubject::Kind::Snapshot, std::nullopt,
                                              std::nullopt, std::nullopt},
                           verb, fmt::format("{} (snapshot file {})", message, path.string())}};
}

// The text of a blocking job that ended without a result.
std::string join_failure(const std::exception& e) { return e.what(); }

}  // namespace

// ----- SnapshotBuilder ---------------------------------------------------------------------------

SnapshotBuilder::SnapshotBuilder(std::filesystem::path path, std::shared_ptr<StoreCell> cell,
                                 Dek dek, boost::asio::any_io_executor blocking,
                                 std::function<void()> built)
    : path_(std::move(path)),
      cell_(std::move(cell)),
      dek_(std::move(dek)),
      blocking_(std::move(blocking)),
      built_(std::move(built)) {}

raft::StorageError SnapshotBuilder::storage_err(const std::string& message) const {
  return snapshot_storage_error(raft::ErrorVerb::Write, message, path_);
}

StorageResult<raft::Snapshot> SnapshotBuilder::build_snapshot() {
  std::optional<SnapshotPayload> payload;
  {
    StoreReadLock lock(*cell_);
    payload.emplace(
        SnapshotPayload::from_store(lock.inner(), new_snapshot_id(lock.inner().last_applied)));
  }
  raft::SnapshotMeta meta = payload->meta();
  VORN_INFO(kStateMachineTarget)
      .field("snapshot_id", meta.snapshot_id)
      .field("last_log_id", raft::to_string(meta.last_log_id))
      .message("building store snapshot");

  // The job is a named local (docs/conventions.md).
  auto job = [path = path_, dek = dek_, record = std::move(*payload)] {
    return persist_built_snapshot(path, dek, record);
  };
  tl::expected<std::vector<std::uint8_t>, std::string> blob;
  try {
    blob = co_await run_blocking(blocking_, std::move(job), std::string("snapshot build task"));
  } catch (const std::exception& e) {
    blob = tl::unexpected(fmt::format("snapshot build task failed: {}", join_failure(e)));
  }
  if (!blob) {
    VORN_WARN(kStateMachineTarget)
        .field("snapshot_id", meta.snapshot_id)
        .field("error", blob.error())
        .message(
            "the store snapshot could not be written; the log it would replace is kept and the "
            "snapshot is built again later");
    co_return raft::err(storage_err(blob.error()));
  }
  VORN_INFO(kStateMachineTarget)
      .field("snapshot_id", meta.snapshot_id)
      .field("bytes", blob->size())
      .message("store snapshot written");
  if (built_) built_();
  auto data = std::make_shared<raft::SnapshotData>();
  data->bytes = std::move(*blob);
  co_return raft::Snapshot{std::move(meta), std::move(data)};
}

// ----- StoreStateMachine -------------------------------------------------------------------------

StoreStateMachine::StoreStateMachine(std::filesystem::path path, std::shared_ptr<StoreCell> cell,
                                     EventFeed::Sender events, Dek dek,
                                     boost::asio::any_io_executor blocking)
    : path_(std::move(path)),
      cell_(std::move(cell)),
      events_(std::move(events)),
      dek_(std::move(dek)),
      blocking_(std::move(blocking)),
      freed_(blocking_, FreedMemory::Settings{}) {}

tl::expected<std::shared_ptr<StoreStateMachine>, StateMachineError> StoreStateMachine::open(
    const std::filesystem::path& dir, Dek dek, boost::asio::any_io_executor blocking) {
  std::filesystem::path path = dir / kSnapshotFileName;
  // The channel's first receiver is dropped: watchers subscribe through the store handle.
  EventFeed::Sender sender = EventFeed::channel(kEventFeedCapacity).first;
  auto cell = std::make_shared<StoreCell>();
  auto loaded = read_snapshot_file(path, dek);
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  if (*loaded) {
    SnapshotPayload& payload = **loaded;
    VORN_INFO(kStateMachineTarget)
        .field("path", path.string())
        .field("snapshot_id", payload.snapshot_id)
        .field("last_applied", raft::to_string(payload.last_applied))
        .message("loaded persisted store snapshot");
    std::move(payload).install_into(cell->inner);
  }
  return std::shared_ptr<StoreStateMachine>(new StoreStateMachine(
      std::move(path), std::move(cell), std::move(sender), std::move(dek), std::move(blocking)));
}

raft::StorageError StoreStateMachine::snapshot_err(raft::ErrorVerb verb,
                                                   const std::string& message) const {
  return snapshot_storage_error(verb, message, path_);
}

StorageResult<StoreStateMachine::AppliedState> StoreStateMachine::applied_state() {
  StoreReadLock lock(*cell_);
  co_return AppliedState{lock.inner().last_applied, lock.inner().last_membership};
}

StorageResult<std::vector<ProposalResponse>> StoreStateMachine::apply(
    std::vector<ConsensusEntry> committed) {
  std::vector<ProposalResponse> responses;
  if (committed.empty()) co_return responses;

  // Read pass, before any lock: each normal entry's proposal, and the size of its encoding (the
  // bytes it arrived in).
  std::vector<std::uint64_t> sizes(committed.size(), 0);
  std::vector<LogEntry> entries;
  entries.reserve(committed.size());
  for (std::size_t i = 0; i < committed.size(); ++i) {
    ConsensusEntry& entry = committed[i];
    if (auto* membership = std::get_if<raft::Membership>(&entry.payload)) {
      entries.push_back(LogEntry{entry.log_id, std::move(*membership)});
      continue;
    }
    const auto* bytes = std::get_if<raft::Payload>(&entry.payload);
    if (!bytes) {
      entries.push_back(LogEntry{entry.log_id, raft::Blank{}});
      continue;
    }
    sizes[i] = bytes->size();
    // An entry this node proposed still holds its proposal; one read back or received decodes.
    if (auto local = bytes->take_local<Proposal>()) {
      entries.push_back(LogEntry{entry.log_id, std::move(*local)});
      continue;
    }
    auto proposal = decode_proposal(bytes->bytes());
    if (!proposal) {
      co_return raft::err(raft::StorageError{raft::StorageIOError{
          raft::ErrorSubject{raft::ErrorSubject::Kind::Apply, entry.log_id, std::nullopt,
                             std::nullopt},
          raft::ErrorVerb::Read, fmt::format("read proposal: {}", proposal.error().message())}});
    }
    entries.push_back(LogEntry{entry.log_id, std::move(*proposal)});
  }

  responses.reserve(committed.size());
  // One event per action and one per transaction, reserved at once: an event holds whole
  // objects, and a list that grew step by step would copy every earlier one each time (their
  // moves may throw, so the vector copies).
  std::size_t event_count = 0;
  for (const LogEntry& entry : entries) {
    if (const auto* proposal = std::get_if<Proposal>(&entry.payload)) {
      event_count += proposal->actions.size() + 1;
    }
  }
  std::vector<core::StoreEvent> events;
  events.reserve(event_count);
  // Where each entry's events end.
  std::vector<std::size_t> entry_ends;
  entry_ends.reserve(entries.size());
  {
    StoreWriteLock lock(*cell_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The engine applies each index once, in log order: an entry at or below the applied
      // position would change the store a second time.
      const auto& applied = lock.inner().last_applied;
      VORN_ASSERT(!applied || entries[i].log_id.index > applied->index,
                  "entry {} is applied after entry {}", entries[i].log_id.index, applied->index);
      responses.emplace_back(apply_entry(lock.inner(), std::move(entries[i]), sizes[i], events));
      entry_ends.push_back(events.size());
    }
  }
  // Published once the batch is visible: a watcher that reacts by taking a view sees at least
  // the state each event describes. A send without subscribers drops the event.
  publish_events(events_, std::move(events), entry_ends);
  std::uint64_t bytes = 0;
  for (const std::uint64_t size : sizes) bytes += size;
  freed_.note(bytes);
  co_return responses;
}

std::unique_ptr<raft::SnapshotBuilder<ClusterRaftTypes>> StoreStateMachine::get_snapshot_builder() {
  // The log behind a new snapshot goes: its memory is given back once things are quiet.
  return std::make_unique<SnapshotBuilder>(path_, cell_, dek_, blocking_, freed_.asker());
}

boost::asio::awaitable<std::shared_ptr<raft::SnapshotData>>
StoreStateMachine::begin_receiving_snapshot() {
  co_return std::make_shared<raft::SnapshotData>();
}

StorageResult<void> StoreStateMachine::install_snapshot(const raft::SnapshotMeta& meta,
                                                        std::shared_ptr<raft::SnapshotData> data) {
  VORN_INFO(kStateMachineTarget)
      .field("snapshot_id", meta.snapshot_id)
      .field("last_log_id", raft::to_string(meta.last_log_id))
      .message("installing store snapshot");
  // The whole content from its first byte, whatever the buffer's position.
  std::vector<std::uint8_t> blob = data ? data->bytes : std::vector<std::uint8_t>{};

  auto job = [path = path_, dek = dek_, blob = std::move(blob)]() mutable {
    return persist_received_snapshot(path, dek, std::move(blob));
  };
  tl::expected<SnapshotPayload, std::string> payload;
  try {
    payload = co_await run_blocking(blocking_, std::move(job), std::string("install task"));
  } catch (const std::exception& e) {
    payload = tl::unexpected(fmt::format("install task failed: {}", join_failure(e)));
  }
  if (!payload) {
    VORN_WARN(kStateMachineTarget)
        .field("snapshot_id", meta.snapshot_id)
        .field("error", payload.error())
        .message(
            "the store snapshot received from the leader could not be installed; the store "
            "stays as it was and the leader sends the snapshot again");
    co_return raft::err(snapshot_err(raft::ErrorVerb::Write, payload.error()));
  }

  {
    StoreWriteLock lock(*cell_);
    std::move(*payload).install_into(lock.inner());
    lock.inner().last_applied = meta.last_log_id;
    lock.inner().last_membership = meta.last_membership;
  }
  // The store was replaced whole: no per-object events describe the change, so every watcher is
  // told it missed changes and rebuilds from a fresh view.
  events_.send(nullptr);
  co_return raft::Result<void, raft::StorageError>{};
}

StorageResult<std::optional<raft::Snapshot>> StoreStateMachine::get_current_snapshot() {
  auto job = [path = path_, dek = dek_] { return load_snapshot_file(path, dek); };
  tl::expected<std::optional<LoadedSnapshot>, std::string> loaded;
  try {
    loaded = co_await run_blocking(blocking_, std::move(job), std::string("read task"));
  } catch (const std::exception& e) {
    co_return raft::err(
        snapshot_err(raft::ErrorVerb::Read, fmt::format("read task failed: {}", join_failure(e))));
  }
  if (!loaded) co_return raft::err(snapshot_err(raft::ErrorVerb::Read, loaded.error()));
  if (!*loaded) co_return std::optional<raft::Snapshot>();
  auto snapshot_data = std::make_shared<raft::SnapshotData>();
  snapshot_data->bytes = std::move((*loaded)->blob);
  co_return std::optional<raft::Snapshot>(
      raft::Snapshot{std::move((*loaded)->meta), std::move(snapshot_data)});
}

}  // namespace vorn::cluster
