/*
 * Checks the settings against each other and returns the first broken rule as a ConfigError, or
 * the settings unchanged.
 */
#include "vorn-raft/config.hpp"

#include <string>

namespace vorn::raft {

Result<Config, ConfigError> Config::validate(Config c) {
  auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; };
  // Equal bounds are refused too, so the range between them is never empty.
  if (c.election_timeout_min >= c.election_timeout_max) {
    return err(ConfigError{"election timeout: min(" + ms(c.election_timeout_min) +
                           ") must be < max(" + ms(c.election_timeout_max) + ")"});
  }
  if (c.heartbeat_interval.count() <= 0) {
    return err(ConfigError{"heartbeat interval must be > 0"});
  }
  // With the interval above 0 by now, this also makes the minimum election timeout positive.
  if (c.heartbeat_interval >= c.election_timeout_min) {
    return err(ConfigError{"election timeout min(" + ms(c.election_timeout_min) +
                           ") must be > heartbeat interval(" + ms(c.heartbeat_interval) + ")"});
  }
  // By default 5000 ms lies below the 10000 ms minimum; a timeout of 10000 ms would be refused.
  if (c.append_entries_timeout.count() <= 0 || c.append_entries_timeout >= c.election_timeout_min) {
    return err(ConfigError{"append entries timeout(" + ms(c.append_entries_timeout) +
                           ") must be > 0 and < election timeout min(" +
                           ms(c.election_timeout_min) + ")"});
  }
  if (c.max_payload_entries == 0) {
    return err(ConfigError{"max_payload_entries must be >= 1"});
  }
  if (c.max_payload_bytes == 0) {
    return err(ConfigError{"max_payload_bytes must be >= 1"});
  }
  if (c.max_entry_bytes == 0) {
    return err(ConfigError{"max_entry_bytes must be >= 1"});
  }
  if (c.snapshot_max_chunk_size == 0) {
    return err(ConfigError{"snapshot_max_chunk_size must be >= 1"});
  }
  // get_if gives null for Never, so the count is tested only when the policy has one.
  if (const auto* p = std::get_if<LogsSinceLast>(&c.snapshot_policy); p && p->n == 0) {
    return err(ConfigError{"snapshot policy LogsSinceLast must be >= 1"});
  }
  return c;
}

}  // namespace vorn::raft
