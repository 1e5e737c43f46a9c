/*
 * Derives the keys under which results of build steps are cached, and keeps those results on disk.
 * A step is described as a JSON payload, and the hash of that payload together with a parent id is
 * the key, which then names the entry file and the layer blob. Everything is written through a
 * temporary file and a rename, the blob before the entry that relies on it, and on reading, a
 * damaged or incomplete entry counts as a miss. Any change to a payload or to its JSON text gives
 * new keys, so existing entries are no longer found.
 */
#include "vorn-build/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-build/copy_source.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/run.hpp"
#include "vorn-build/stage.hpp"
#include "vorn-storage/chain.hpp"

namespace vorn::build {

namespace {

namespace fs = std::filesystem;

// Describes a COPY by the hashes of its resolved sources, so an edited source file changes the key
// even though the instruction reads the same. `copy.from` indexes the stages unchecked and must
// name one already in `ctx.stages`.
nlohmann::json copy_payload(const StepContext& ctx, const PlannedStep::Copy& copy) {
  std::string base = ctx.context;
  std::string under(kBuildContext);
  if (copy.from) {
    base = ctx.stages[*copy.from].rootfs;
    under = stage_place(*copy.from);
  }
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& source : copy.sources) {
    const std::string resolved =
        resolve_copy_source(base, under, source, copy.from ? LinkBase::Root : LinkBase::Host);
    std::string hash;
    try {
      hash = source_hash(resolved);
    } catch (const std::system_error& e) {
      throw BuildError::io(os_error_text(e.code().value()));
    }
    records.emplace_back(to_valid_utf8(source), std::move(hash));
  }
  // Makes the key independent of the order of the sources: `COPY b a /d/` and `COPY a b /d/` give
  // the same payload. Equal names keep their written order.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json sources = nlohmann::json::array();
  for (auto& [s, h] : records) sources.push_back(nlohmann::json::array({s, h}));
  nlohmann::json out = nlohmann::json::object();
  out["dest"] = to_valid_utf8(copy.dest);
  // The stage's index, not the text of the instruction, so with `build` as stage 0, `--from=build`
  // and `--from=0` share a key. A copy from the context has no such field.
  if (copy.from) out["from"] = *copy.from;
  out["kind"] = "copy";
  out["sources"] = std::move(sources);
  return out;
}

// Together with the process id this keeps temporary names apart, both between threads here and
// between processes sharing a cache directory.
std::atomic<std::uint64_t> g_temp_counter{0};

[[noreturn]] void throw_errno_at(const std::string& path) {
  throw std::system_error(errno, std::system_category(), path);
}

// A file that is absent and one that cannot be read both give nullopt, which callers take as a
// miss. An empty file gives an empty string, which their parsers then refuse.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

void write_optional_text(json::JsonWriter& w, const char* key,
                         const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string_value(*v);
  } else {
    w.null_value();
  }
}

}  // namespace

// The `kind` field keeps payloads of different instructions apart. The order of the assignments
// does not matter, since nlohmann::json keeps object keys sorted.
nlohmann::json payload_of(const StepContext& ctx, const PlannedStep& step) {
  return std::visit(Overloaded{
                        [&](const PlannedStep::Pkg&) {
                          // Sorts a copy, so listing the same packages in another order still
                          // hits.
                          std::vector<std::string> packages = ctx.stage.packages;
                          std::sort(packages.begin(), packages.end());
                          nlohmann::json out = nlohmann::json::object();
                          out["abi"] = ctx.pkg_abi;
                          out["kind"] = "pkg";
                          out["packages"] = packages;
                          return out;
                        },
                        [&](const PlannedStep::Copy& copy) { return copy_payload(ctx, copy); },
                        [&](const PlannedStep::Run& run) {
                          // The stage's whole environment goes in, whether or not the command uses
                          // it, so changing one variable re-runs each RUN of the stage. Pairs are
                          // kept as arrays, in the order the stage holds them.
                          nlohmann::json env = nlohmann::json::array();
                          for (const auto& [k, v] : ctx.stage.env)
                            env.push_back(nlohmann::json::array({k, v}));
                          nlohmann::json out = nlohmann::json::object();
                          out["command"] = run.command;
                          out["env"] = std::move(env);
                          out["kind"] = "run";
                          out["workdir"] = run.workdir ? nlohmann::json(*run.workdir) : nullptr;
                          return out;
                        },
                        [&](const PlannedStep::Workdir& workdir) {
                          nlohmann::json out = nlohmann::json::object();
                          out["kind"] = "workdir";
                          out["path"] = workdir.path;
                          return out;
                        },
                    },
                    step.value);
}

// The parent is part of the hashed text, so the same step on top of another parent gets another
// key.
std::string cache_key(std::string_view parent, const nlohmann::json& payload) {
  nlohmann::json doc = nlohmann::json::object();
  doc["parent"] = std::string(parent);
  doc["step"] = payload;
  std::string text;
  json::JsonWriter(text).any_value(doc);
  return sha256_hex(text);
}

std::string base_chain_id(const std::vector<std::string>& diff_ids) {
  const auto chains = storage::chains_of(diff_ids);
  if (!chains)
    throw BuildError::command("base image chain", "invalid base diff id", chains.error().what());
  // No base layers give an empty string, which chain_id() below accepts as having no parent.
  return chains->empty() ? std::string() : chains->back().digest();
}

// Puts one layer on top of `parent`. The two error texts tell a malformed parent from a malformed
// diff id.
std::string chain_id(std::string_view parent, std::string_view diff_id) {
  std::optional<storage::ChainId> base;
  if (!parent.empty()) {
    auto p = storage::ChainId::from_digest(parent);
    if (!p) {
      throw BuildError::command(fmt::format("chain id of {}", vorn::quoted(parent)),
                                "invalid base chain", p.error().what());
    }
    base = std::move(*p);
  }
  auto next = storage::chain_id(base, diff_id);
  if (!next) {
    throw BuildError::command(fmt::format("chain id with {}", vorn::quoted(diff_id)),
                              "invalid diff id", next.error().what());
  }
  return next->digest();
}

WireInventory inventory_to_wire(const Inventory& inventory) {
  WireInventory out;
  // JSON text has to be UTF-8, but file names may hold any bytes. Should two paths turn into the
  // same text, the later one wins.
  for (const auto& [path, entry] : inventory) out.insert_or_assign(to_valid_utf8(path), entry);
  return out;
}

Inventory inventory_from_wire(const WireInventory& wire) {
  Inventory out;
  for (const auto& [path, entry] : wire) out.emplace(path, entry);
  return out;
}

std::string cache_entry_to_json(const CacheEntry& entry) {
  std::string out;
  json::JsonWriter w(out, json::JsonLayout::indented);
  w.begin_object();
  w.key("instruction");
  w.string_value(entry.instruction);
  write_optional_text(w, "diff_id", entry.diff_id);
  write_optional_text(w, "blob_digest", entry.blob_digest);
  w.key("size");
  w.uint_value(entry.size);
  w.key("inventory");
  w.begin_object();
  for (const auto& [path, e] : entry.inventory) {
    w.key(path);
    write_entry(w, e);
  }
  w.end_object();
  w.end_object();
  return out;
}

// Accepts the fields in any order and skips unknown ones, but fails on a repeated field, a
// repeated path or a missing required field. load() turns such a failure into a miss.
CacheEntry cache_entry_from_json(std::string_view text) {
  // The positions are used as numbers below, in the switch and in the list of required fields, so
  // a new key has to be added in step with both; index 4, the inventory, is the default case.
  static constexpr std::array<std::string_view, 5> kKeys{"instruction", "diff_id", "blob_digest",
                                                         "size", "inventory"};
  json::JsonReader r(text);
  CacheEntry entry;
  std::array<bool, kKeys.size()> seen{};
  begin_json_object(r, "struct CacheEntry");
  bool first = true;
  std::string_view key;
  while (r.next_key(first, key)) {
    const auto it = std::find(kKeys.begin(), kKeys.end(), key);
    r.read_colon();
    if (it == kKeys.end()) {
      r.skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(it - kKeys.begin());
    if (seen[index]) r.fail(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    switch (index) {
      case 0:
        entry.instruction = r.read_string();
        break;
      case 1:
        if (!r.consume_null()) entry.diff_id = r.read_string();
        break;
      case 2:
        if (!r.consume_null()) entry.blob_digest = r.read_string();
        break;
      case 3:
        entry.size = r.read_integer<std::uint64_t>();
        break;
      default: {
        begin_json_object(r, "a map");
        bool first_path = true;
        std::string_view path_view;
        while (r.next_key(first_path, path_view)) {
          std::string path(path_view);
          r.read_colon();
          if (entry.inventory.contains(path)) r.fail(fmt::format("duplicate field `{}`", path));
          entry.inventory.emplace(std::move(path), read_entry(r));
        }
        r.end_object();
      }
    }
  }
  // Indexes 1 and 2, `diff_id` and `blob_digest`, may be absent, which means the same as null.
  for (std::size_t i : {0, 3, 4}) {
    if (!seen[i]) r.fail(fmt::format("missing field `{}`", kKeys[i]));
  }
  r.end_object();
  r.finish();
  return entry;
}

// Readers see either the old file or the complete new one. The temporary file lies beside the
// target because rename works only within one file system, and the data is synced before the
// rename so that the final name does not appear ahead of its content. Failures are thrown as
// std::system_error.
void write_atomic(const std::string& path, std::string_view bytes) {
  // For entry `k.json`, process 41 and counter 0 this is `k.json.41.0.tmp`.
  const std::string temp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), g_temp_counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno_at(temp);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: after 4096 of 10000, the next round offers the
    // remaining 5904.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::system_error(err, std::system_category(), temp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::system_category(), temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::system_category(), path);
  }
}

std::string BuildCache::blob_path(const std::string& key) const {
  return (fs::path(dir_) / "blobs" / key).string();
}

std::string BuildCache::entry_path(const std::string& key) const {
  return (fs::path(dir_) / "entries" / (key + ".json")).string();
}

// Nothing wrong with an entry reaches the caller as an error: an absent file is a silent miss, a
// broken one a miss with a warning.
std::optional<CacheEntry> BuildCache::load(const std::string& key) const {
  const auto text = read_whole(entry_path(key));
  if (!text) return std::nullopt;
  CacheEntry entry;
  try {
    entry = cache_entry_from_json(*text);
  } catch (const json::JsonError& e) {
    VORN_WARN(kBuildTarget)
        .field("key", key)
        .field("error", e.what())
        .message("ignoring an unparseable build-cache entry");
    return std::nullopt;
  }
  // Only an entry with a diff id needs a blob. Just its existence is tested here; blob_matches()
  // compares the content.
  if (entry.diff_id) {
    struct stat st {};
    if (::stat(blob_path(key).c_str(), &st) != 0) {
      VORN_WARN(kBuildTarget)
          .field("key", key)
          .message("build-cache entry without its blob; treating as a miss");
      return std::nullopt;
    }
  }
  return entry;
}

void BuildCache::store(const std::string& key, const CacheEntry& entry,
                       std::optional<std::string_view> blob) const {
  fs::create_directories(fs::path(dir_) / "entries");
  fs::create_directories(fs::path(dir_) / "blobs");
  // The blob goes first: if the process stops in between, a blob without an entry is left, which
  // load() never looks at. The other way round, an entry could point to a blob that is not there.
  if (blob) write_atomic(blob_path(key), *blob);
  write_atomic(entry_path(key), cache_entry_to_json(entry));
}

std::optional<std::chrono::system_clock::time_point> BuildCache::image_time(
    const std::string& key) const {
  const auto text = read_whole((fs::path(dir_) / "images" / key).string());
  if (!text) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
  // The whole text must be one non-negative number: `12x` stops before the end, `-5` is negative,
  // and an empty file has no digits. Each is treated as no record.
  if (ec != std::errc() || end != text->data() + text->size() || seconds < 0) {
    VORN_WARN(kBuildTarget).field("key", key).message("ignoring a malformed image time record");
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void BuildCache::store_image_time(const std::string& key,
                                  std::chrono::system_clock::time_point time) const {
  fs::create_directories(fs::path(dir_) / "images");
  // Whole seconds only: 7.9 s after the epoch is stored as `7`.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  write_atomic((fs::path(dir_) / "images" / key).string(), std::to_string(seconds));
}

// Hashes the blob in 64 KiB pieces, so its size does not matter for memory. A missing digest, a
// file that does not open and a read error all answer false.
bool BuildCache::blob_matches(const std::string& key, const CacheEntry& entry) const {
  if (!entry.blob_digest) return false;
  const int fd = ::open(blob_path(key).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  storage::Sha256 sha;
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // An error also ends the loop, but clears `ok` first, so the hash of a partly read file is
    // never accepted.
    if (n < 0) ok = false;
    if (n <= 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return ok && "sha256:" + sha.finish_hex() == *entry.blob_digest;
}

}  // namespace vorn::build
