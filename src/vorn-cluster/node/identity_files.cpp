/*
 * Keeps a node's two ids on disk and refuses to start on a directory whose key or log has gone
 * missing. Both loaders follow one path: read the file as text, parse it strictly, and create and
 * store an id only when the file does not exist. Every other read or parse failure is thrown as a
 * NodeError that names the path, so a damaged identity is not silently replaced by a new one. The
 * two refusals only inspect the directory and change nothing. They have to run before a key or log
 * is created there, because a fresh file could satisfy them.
 */
#include "vorn-cluster/node/identity_files.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vorn-base/file.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cluster/log/log_db.hpp"
#include "vorn-cluster/node/node_error.hpp"

namespace vorn::cluster {
namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The most an identity file is read with: it holds one short line.
constexpr std::size_t kIdentityFileBytes = 64 * 1024;

// The whole file as text; nothing when it does not exist.
std::optional<std::string> read_text(const fs::path& path, std::string_view op) {
  auto read = read_file(path, kIdentityFileBytes);
  if (!read) {
    // Only absence gives an empty result. If another failure did so too, the callers would take an
    // unreadable id for a missing one and generate a new identity.
    if (read.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw NodeError::io(path, op, read.error());
  }
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) {
    throw NodeError::io(path, op, std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return text;
}

}  // namespace

tl::expected<std::uint64_t, std::string> parse_raft_id(std::string_view text) {
  std::string_view s = trim_whitespace(text);
  if (s.empty()) return tl::make_unexpected("cannot parse integer from empty string");
  const bool plus = s.front() == '+';
  if (plus) s.remove_prefix(1);
  // Catches a lone "+". In "++1" the second sign is left in the text and fails the digit check
  // below.
  if (s.empty()) return tl::make_unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  // Overflow is only noted here, so a bad character further on still wins: a far too long number
  // ending in "x" is reported as an invalid digit. The wrapped value is never returned, and
  // wrapping is well defined for unsigned types.
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return tl::make_unexpected("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap. With 1844674407370955161 read so
    // far, a next digit 5 gives the limit (2^64 - 1)/10 = 1844674407370955161 and fits; a 6 lowers
    // it to ...160 and overflows.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return tl::make_unexpected("number too large to fit in target type");
  // Checked on the value, not the text, so "+000" is refused like "0".
  if (value == 0) return tl::make_unexpected("raft IDs must be nonzero");
  return value;
}

std::optional<std::uint64_t> read_raft_id(const std::filesystem::path& dir) {
  const fs::path path = dir / kRaftIdFile;
  const auto text = read_text(path, "read raft ID");
  if (!text) return std::nullopt;
  auto id = parse_raft_id(*text);
  if (!id) throw NodeError::corrupt_raft_id(path, id.error());
  return *id;
}

void write_raft_id(const std::filesystem::path& dir, std::uint64_t id) {
  const fs::path path = dir / kRaftIdFile;
  // parse_raft_id rejects zero, so a stored 0 would stop the next start. It is refused before the
  // file is touched.
  if (id == 0) {
    throw NodeError::corrupt_raft_id(
        path, "the leader assigned raft ID 0, which is not a valid member ID");
  }
  try {
    AtomicWriteOptions options;
    options.mode = 0644;
    write_file_atomic(path, fmt::format("{}\n", id), options);
  } catch (const Error& e) {
    throw NodeError::io(path, "write raft ID", e);
  }
}

std::uint64_t load_or_create_raft_id(const std::filesystem::path& dir) {
  if (auto id = read_raft_id(dir)) return *id;
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  std::uint64_t id = 0;
  while (id == 0) randombytes_buf(&id, sizeof id);
  write_raft_id(dir, id);
  return id;
}

core::Id load_or_create_node_id(const std::filesystem::path& dir,
                                const std::optional<core::Id>& certificate_node_id) {
  const fs::path path = dir / kNodeIdFile;
  const auto text = read_text(path, "read node ID");
  if (!text) {
    // With a certificate the node takes over that id, since the two must agree at every later
    // start that presents one.
    const core::Id id = certificate_node_id ? *certificate_node_id : core::Id::generate();
    try {
      AtomicWriteOptions options;
      options.mode = 0644;
      write_file_atomic(path, fmt::format("{}\n", id), options);
    } catch (const Error& e) {
      throw NodeError::io(path, "write node ID", e);
    }
    return id;
  }
  auto stored = core::Id::parse(trim_whitespace(*text));
  if (!stored) throw NodeError::corrupt_node_id(path, stored.error());
  // Without a certificate there is nothing to compare, and the stored id is accepted as it is.
  if (certificate_node_id && *certificate_node_id != *stored) {
    throw NodeError::identity_mismatch(path, stored->str(), certificate_node_id->str());
  }
  return *stored;
}

// First collects signs of earlier membership, then looks at the log database. With "raft-id"
// present and a database of 0 bytes it throws with the state "empty"; with neither sign present
// the directory counts as new and passes. A database of any other size passes too, as its content
// is not examined here.
void refuse_a_lost_log(const std::filesystem::path& dir) {
  std::vector<std::string> evidence;
  for (std::string_view name : {kRaftIdFile, kSnapshotFile}) {
    if (file_exists(dir / name)) evidence.push_back((dir / name).string());
  }
  if (evidence.empty()) return;
  const fs::path db = dir / kLogDbFile;
  struct stat st {};
  std::string_view state;
  if (::stat(db.c_str(), &st) != 0) {
    if (errno != ENOENT) return;  // any other failure is the open's to report
    state = "missing";
  } else if (st.st_size == 0) {
    state = "empty";
  } else {
    return;
  }
  throw NodeError::lost_log(db, state, fmt::format("{}", fmt::join(evidence, " and ")));
}

void refuse_sealed_state_without_a_key(const std::filesystem::path& dir) {
  // The mere presence of "dek" ends the check; whether the key is usable is decided when it is
  // loaded.
  if (file_exists(dir / kDekFile)) return;
  std::vector<std::string_view> found;
  for (std::string_view name : {kLogDbFile, kSnapshotFile}) {
    if (file_exists(dir / name)) found.push_back(name);
  }
  if (found.empty()) return;
  throw NodeError::missing_dek(dir, dir / kDekFile, fmt::format("{}", fmt::join(found, " and ")));
}

}  // namespace vorn::cluster
