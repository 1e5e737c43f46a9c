// The engine's settings. Defaults are those the embedding system runs with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/result.hpp"

namespace vorn::raft {

struct LogsSinceLast {
  std::uint64_t n{};
  bool operator==(const LogsSinceLast&) const = default;
};
struct Never {
  bool operator==(const Never&) const = default;
};

struct Config {
  std::chrono::milliseconds heartbeat_interval{1000};
  std::chrono::milliseconds election_timeout_min{10000};
  std::chrono::milliseconds election_timeout_max{20000};
  std::variant<LogsSinceLast, Never> snapshot_policy = LogsSinceLast{10000};
  std::uint64_t max_payload_entries = 2;  // per AppendEntries message
  std::uint64_t snapshot_max_chunk_size = 1'048'576;
  std::uint64_t max_in_snapshot_log_to_keep = 500;
  // Bounds by size beside the counts (0: none). A snapshot is also built once the entries applied
  // since the last one hold this many payload bytes, and the entries kept behind a snapshot hold
  // at most `max_in_snapshot_log_bytes_to_keep`: a few thousand large writes (a huge service's
  // tasks) would otherwise stay in memory until the count comes round.
  std::uint64_t snapshot_log_bytes = 0;
  std::uint64_t max_in_snapshot_log_bytes_to_keep = 0;
  // With false, a node whose membership names no other member keeps no entries behind a
  // snapshot: no follower reads them, and a member added later starts from the snapshot anyway
  // (its log would begin before the kept tail).
  bool keep_log_behind_snapshot_alone = true;
  // A snapshot is also built once nothing was applied for `idle_snapshot_after` while the entries
  // applied since the last one hold at least `idle_snapshot_log_bytes` payload bytes (0: never),
  // so that the log a burst of writes left behind is not held through the quiet that follows.
  std::uint64_t idle_snapshot_log_bytes = 0;
  std::chrono::milliseconds idle_snapshot_after{0};
  // A snapshot whose build failed (its file could not be written: a full disk) is built again
  // after this long. A failed snapshot loses nothing: the log it would have let go stays.
  std::chrono::milliseconds snapshot_retry_after{3000};
  std::uint64_t max_payload_bytes = 3 * 1024 * 1024;  // at least one entry per message
  // A target more than this many entries behind the leader's log (a new learner, a follower
  // back from an outage) gets up to this many entries per message, still within
  // max_payload_bytes: at max_payload_entries per message it caught up at a few hundred entries
  // a second. Never below max_payload_entries.
  std::uint64_t catch_up_entries = 512;
  // The largest entry a client write may carry: one entry must fit a single peer message
  // (4 MiB on gRPC, less room for the request's envelope).
  std::uint64_t max_entry_bytes = 4 * 1024 * 1024 - 4096;
  std::chrono::milliseconds append_entries_timeout{5000};
  std::chrono::milliseconds install_snapshot_timeout{10000};
  std::chrono::milliseconds unreachable_backoff{500};
  std::uint64_t purge_batch_size = 1;
  bool enable_tick = true;
  bool enable_heartbeat = true;
  bool enable_elect = true;
  bool check_quorum = true;

  // Checks the settings: election_timeout_min < election_timeout_max, heartbeat_interval <
  // election_timeout_min, append_entries_timeout below election_timeout_min, at least one entry
  // and one byte per message, an entry of at least one byte, a snapshot chunk of at least one
  // byte.
  static Result<Config, ConfigError> validate(Config c);
};

}  // namespace vorn::raft
