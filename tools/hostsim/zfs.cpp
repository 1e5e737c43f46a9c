// zfs: datasets are directories at their (inherited) mountpoints; pool "zroot". A snapshot is a
// copy of its dataset's directory under <sim>/snap, a clone a copy of its origin snapshot. The
// state is a record a dataset and a snapshot (zfs_store.hpp); a run reads the records it needs:
// the named dataset and the ancestors its mountpoint comes from, what lies below it when the
// form works on a tree, and every dataset only where the answer depends on them all.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "tools.hpp"
#include "vorn-base/unique_fd.hpp"
#include "zfs_store.hpp"

// The records (zfs_store.hpp).
namespace hostsim::zfs_store {

namespace fs = std::filesystem;
using vorn::UniqueFd;

namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kFolderSuffix = ".d";

// The folder that stands for the name part `part`: its record's file name with ".d" for ".json".
std::string folder_name(std::string_view part) {
  std::string name = sim::record_file_name(part);
  name.resize(name.size() - kRecordSuffix.size());
  return name.append(kFolderSuffix);
}

// The folder of the dataset `name` (its children's records and folders, its snapshots' records).
fs::path folder_of(std::string_view name) {
  fs::path out = kFolder;
  for (std::size_t begin = 0;;) {
    const auto slash = name.find('/', begin);
    out /= folder_name(name.substr(begin, slash - begin));
    if (slash == std::string_view::npos) return out;
    begin = slash + 1;
  }
}

// The folder that holds the dataset's record, and the key it is kept under there.
std::pair<fs::path, std::string> place_of(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return {kFolder, std::string(name)};
  return {folder_of(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// A snapshot's dataset and the key of its record in that dataset's folder ("@SNAP"), or none for
// a name that is no snapshot's.
std::optional<std::pair<std::string, std::string>> split_snapshot(std::string_view full) {
  const auto at = full.find('@');
  if (at == std::string_view::npos || at + 1 == full.size()) return std::nullopt;
  const std::string_view dataset = full.substr(0, at);
  if (!dataset_name(dataset)) return std::nullopt;
  return std::make_pair(std::string(dataset), std::string(full.substr(at)));
}

fs::path dataset_file(const std::string& name) {
  if (!dataset_name(name)) throw std::invalid_argument("no dataset name: " + name);
  const auto [folder, key] = place_of(name);
  return sim::record_path(folder, key);
}

fs::path snapshot_file(const std::string& full) {
  const auto split = split_snapshot(full);
  if (!split) throw std::invalid_argument("no snapshot name: " + full);
  return sim::record_path(folder_of(split->first), split->second);
}

// The text of the file `name` in the folder open as `dir` (or AT_FDCWD and a path), or none when
// it is missing. Read with plain calls: a listing reads hundreds of these small files.
std::optional<std::string> read_text_at(int dir, const char* name, const fs::path& shown) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot read " + shown.string());
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot read " + shown.string());
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A record's text as the object it holds; throws, naming the file, on anything else.
Json parse_record(const std::string& text, const fs::path& shown) {
  Json record;
  try {
    record = Json::parse(text);
  } catch (const Json::exception& e) {
    throw std::runtime_error(
        fmt::format("the zfs state record {} does not parse: {}", shown.string(), e.what()));
  }
  if (!record.is_object()) {
    throw std::runtime_error(
        fmt::format("the zfs state record {} is not a JSON object", shown.string()));
  }
  return record;
}

// The record `key` of `folder` (an object), or none when missing.
std::optional<Json> read_object(const fs::path& root, const fs::path& folder,
                                const std::string& key) {
  const fs::path file = root / sim::record_path(folder, key);
  const auto text = read_text_at(AT_FDCWD, file.c_str(), file);
  if (!text) return std::nullopt;
  return parse_record(*text, file);
}

struct FolderList {
  std::vector<std::pair<std::string, std::string>> records;  // their keys and file names
  std::vector<std::string> folders;                          // the name parts they stand for
};

// What the open folder holds, each list sorted by key.
FolderList list_folder(DIR* d) {
  FolderList out;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view file(entry->d_name);
    if (file.ends_with(kRecordSuffix)) {
      if (auto key = sim::record_key(file)) out.records.emplace_back(std::move(*key), file);
    } else if (file.ends_with(kFolderSuffix) && file.size() > kFolderSuffix.size()) {
      std::string as_record(file.substr(0, file.size() - kFolderSuffix.size()));
      as_record += kRecordSuffix;
      if (auto part = sim::record_key(as_record)) out.folders.push_back(std::move(*part));
    }
  }
  std::sort(out.records.begin(), out.records.end());
  std::sort(out.folders.begin(), out.folders.end());
  return out;
}

// An open folder of the tree; none for a missing one.
struct Folder {
  explicit Folder(const fs::path& dir) : dir_(::opendir(dir.c_str())) {}
  ~Folder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

std::string child_name(const std::string& owner, const std::string& part) {
  return owner.empty() ? part : owner + "/" + part;
}

// Adds the records of `folder`, the folder of the dataset `owner` ("" for the top), and of the
// folders below it, `levels` deep (-1: all), to `datasets` and `snapshots`. A folder without its
// dataset's record is read too: what lies below a name belongs to it, whatever lies between.
void walk(const fs::path& root, const fs::path& folder, const std::string& owner, int levels,
          Json& datasets, Json& snapshots) {
  FolderList list;
  {
    const Folder dir(root / folder);
    if (dir.get() == nullptr) return;
    list = list_folder(dir.get());
    // Each record opened from the folder itself, not through the whole path again.
    const auto read = [&](const std::string& file) -> std::optional<Json> {
      const fs::path shown = root / folder / file;
      const auto text = read_text_at(::dirfd(dir.get()), file.c_str(), shown);
      if (!text) return std::nullopt;  // removed meanwhile (a reader without the lock)
      return parse_record(*text, shown);
    };
    for (const auto& [key, file] : list.records) {
      if (key.starts_with('@')) {
        if (owner.empty()) continue;  // no pool's snapshot
        if (auto record = read(file)) snapshots[owner + key] = std::move(*record);
      } else if (key.find_first_of("/@") == std::string::npos) {
        if (auto record = read(file)) datasets[child_name(owner, key)] = std::move(*record);
      }
    }
  }
  if (levels == 1) return;
  for (const auto& part : list.folders) {
    if (part.empty() || part.find_first_of("/@") != std::string::npos) continue;
    walk(root, folder / folder_name(part), child_name(owner, part), levels < 0 ? -1 : levels - 1,
         datasets, snapshots);
  }
}

// Every record file of the tree below `folder`, relative to the root.
void record_files(const fs::path& root, const fs::path& folder, std::vector<fs::path>& out) {
  FolderList list;
  {
    const Folder dir(root / folder);
    if (dir.get() == nullptr) return;
    list = list_folder(dir.get());
  }
  for (const auto& [key, file] : list.records) out.push_back(folder / file);
  for (const auto& part : list.folders) record_files(root, folder / folder_name(part), out);
}

// Throws, saying what is wrong, unless `document` is of read_document's shape.
void check_document(const Json& document) {
  if (!document.is_object()) throw std::runtime_error("it is not a JSON object");
  for (const char* kind : {"datasets", "snapshots"}) {
    if (document.contains(kind) && !document[kind].is_object()) {
      throw std::runtime_error(fmt::format("its \"{}\" is not an object", kind));
    }
  }
  const Json datasets = document.value("datasets", Json::object());
  const Json snapshots = document.value("snapshots", Json::object());
  for (const auto& [name, record] : datasets.items()) {
    if (!dataset_name(name)) throw std::runtime_error(fmt::format("'{}' names no dataset", name));
    if (!record.is_object()) {
      throw std::runtime_error(fmt::format("the dataset '{}' is not an object", name));
    }
  }
  for (const auto& [full, record] : snapshots.items()) {
    if (!split_snapshot(full)) {
      throw std::runtime_error(fmt::format("'{}' names no snapshot", full));
    }
    if (!record.is_object()) {
      throw std::runtime_error(fmt::format("the snapshot '{}' is not an object", full));
    }
  }
}

constexpr const char* kOldDocument = "zfs.json";
// The spare the older build's destroy swapped zfs.json with.
constexpr const char* kOldSpare = ".zfs.json.spare";

}  // namespace

bool dataset_name(std::string_view name) {
  return !name.empty() && name.front() != '/' && name.back() != '/' &&
         name.find("//") == std::string_view::npos && name.find('@') == std::string_view::npos;
}

std::optional<Json> read_dataset(const fs::path& root, const std::string& name) {
  if (!dataset_name(name)) return std::nullopt;
  const auto [folder, key] = place_of(name);
  return read_object(root, folder, key);
}

std::optional<Json> read_snapshot(const fs::path& root, const std::string& full) {
  const auto split = split_snapshot(full);
  if (!split) return std::nullopt;
  return read_object(root, folder_of(split->first), split->second);
}

void read_below(const fs::path& root, const std::string& name, int levels, Json& datasets,
                Json& snapshots) {
  if (!dataset_name(name) || levels == 0) return;
  walk(root, folder_of(name), name, levels, datasets, snapshots);
}

Json read_document(const fs::path& root) {
  Json document{{"datasets", Json::object()}, {"snapshots", Json::object()}};
  walk(root, kFolder, "", -1, document["datasets"], document["snapshots"]);
  return document;
}

void Change::put_dataset(const std::string& name, const Json& record) {
  steps_.push_back(Step{dataset_file(name), record});
}

void Change::drop_dataset(const std::string& name) {
  steps_.push_back(Step{dataset_file(name), std::nullopt});
}

void Change::put_snapshot(const std::string& full, const Json& record) {
  steps_.push_back(Step{snapshot_file(full), record});
}

void Change::drop_snapshot(const std::string& full) {
  steps_.push_back(Step{snapshot_file(full), std::nullopt});
}

void Change::drop_file(const fs::path& file) { steps_.push_back(Step{file, std::nullopt}); }

void Change::commit() {
  sim::StateChange change(root_);
  for (const auto& step : steps_) {
    if (step.record) {
      change.write(step.file, *step.record);
    } else {
      change.remove(step.file);
    }
  }
  change.commit();
  steps_.clear();
}

void replace_document(const fs::path& root, const Json& document) {
  check_document(document);
  Change change(root);
  // Every record there is goes (deepest first, so that each folder goes with its last record),
  // then the document's are written.
  std::vector<fs::path> old_files;
  record_files(root, kFolder, old_files);
  std::stable_sort(old_files.begin(), old_files.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& file : old_files) change.drop_file(file);
  const Json datasets = document.value("datasets", Json::object());
  const Json snapshots = document.value("snapshots", Json::object());
  for (const auto& [name, record] : datasets.items()) change.put_dataset(name, record);
  for (const auto& [full, record] : snapshots.items()) change.put_snapshot(full, record);
  std::error_code ec;
  for (const char* file : {kOldDocument, kOldSpare}) {
    if (fs::exists(root / file, ec)) change.drop_file(file);
  }
  change.commit();
}

bool has_old_document(const fs::path& root) {
  return ::access((root / kOldDocument).c_str(), F_OK) == 0;
}

void upgrade(const fs::path& root) {
  const auto text = sim::read_root_text(root, "zfs");
  if (!text) return;
  // The records land in one change, zfs.json's removal with them: a run that cannot finish
  // leaves the old document, and the next run converts it again.
  try {
    replace_document(root, Json::parse(*text));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot convert {} into records: {}",
                                         (root / kOldDocument).string(), e.what()));
  }
}

}  // namespace hostsim::zfs_store

namespace hostsim {

using vorn::UniqueFd;

namespace fs = std::filesystem;

bool is_path_mountpoint(const std::string& m) {
  return !m.empty() && m != "none" && m != "legacy" && m != "-";
}

// The effective mountpoint: the dataset's own, else its parent's followed by "/" and the leaf.
std::string mountpoint_of(const Json& datasets, const std::string& name) {
  const Json& ds = datasets.at(name);
  if (ds.contains("mountpoint")) return ds["mountpoint"].get<std::string>();
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) return "/" + name;
  const std::string parent = mountpoint_of(datasets, name.substr(0, slash));
  if (!is_path_mountpoint(parent)) return parent;
  return (parent == "/" ? "" : parent) + "/" + name.substr(slash + 1);
}

namespace {

void make_directory(const std::string& mountpoint) {
  if (!is_path_mountpoint(mountpoint)) return;
  std::error_code ec;
  fs::create_directories(mountpoint, ec);
}

// "mountpoint=M" → M; anything else is not a property this stand-in knows.
std::optional<std::string> mountpoint_property(const std::string& arg) {
  static const std::string prefix = "mountpoint=";
  if (arg.rfind(prefix, 0) != 0) return std::nullopt;
  return arg.substr(prefix.size());
}

// A user property's name: "module:name" of lower-case letters, digits and "-_.:", as zfs takes
// it; kept in the dataset's record under that name.
bool user_property(std::string_view name) {
  if (name.find(':') == std::string_view::npos || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == ':';
  });
}

// The properties of `create [-o P=V]... DATASET`: the mountpoint and user properties; none when
// the command is not of that form or sets another property.
std::optional<Json> create_properties(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "create" || args.size() % 2 != 0) return std::nullopt;
  Json properties = Json::object();
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const auto equals = args[i + 1].find('=');
    if (args[i] != "-o" || equals == std::string::npos) return std::nullopt;
    const std::string name = args[i + 1].substr(0, equals);
    if (name != "mountpoint" && !user_property(name)) return std::nullopt;
    properties[name] = args[i + 1].substr(equals + 1);
  }
  return properties;
}

bool valid_name(const std::string& name) { return zfs_store::dataset_name(name); }

// The snapshot's copy: <sim>/snap/<dataset with "/" as "%">@<snap>.
fs::path snapshot_dir(const fs::path& root, const std::string& name) {
  std::string leaf = name;
  for (char& c : leaf) {
    if (c == '/') c = '%';
  }
  return root / "snap" / leaf;
}

// Runs cp without a shell; false when it did not succeed.
bool copy_tree(const std::string& from, const std::string& to) {
  std::vector<std::string> argv{"cp", "-a", "--reflink=auto", from, to};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool path_under(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  return path.rfind(prefix, 0) == 0;
}

// The keys of `object` that start with `prefix`, in order (nlohmann's object keeps its keys
// sorted by name).
std::vector<std::string> keys_from(const Json& object, const std::string& prefix) {
  std::vector<std::string> out;
  const auto& members = object.get_ref<const Json::object_t&>();
  for (auto it = members.lower_bound(prefix); it != members.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->first);
  }
  return out;
}

std::vector<std::string> descendants(const Json& datasets, const std::string& name) {
  return keys_from(datasets, name + "/");
}

std::vector<std::string> direct_children(const Json& datasets, const std::string& name) {
  std::vector<std::string> out = descendants(datasets, name);
  std::erase_if(out, [&](const std::string& child) {
    return child.find('/', name.size() + 1) != std::string::npos;
  });
  return out;
}

std::vector<std::string> snapshots_of(const Json& snapshots, const std::string& name) {
  return keys_from(snapshots, name + "@");
}

// The directory `dir` holds, leaving out the mountpoints of the dataset's descendants: copied,
// then the descendants' contents removed from the copy (their empty directories stay).
bool copy_dataset_files(const Json& datasets, const std::string& name, const std::string& dir,
                        const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to.parent_path(), ec);
  if (!copy_tree(dir, to.string())) return false;
  for (const auto& child : descendants(datasets, name)) {
    const std::string mp = mountpoint_of(datasets, child);
    if (!is_path_mountpoint(mp) || !path_under(mp, dir) || mp == dir) continue;
    const fs::path copy = to / fs::path(mp).lexically_relative(dir);
    for (const auto& entry : fs::directory_iterator(copy, ec)) fs::remove_all(entry.path(), ec);
  }
  return true;
}

// Allocated bytes of the files below `dir`, not descending into other mountpoints.
std::uint64_t allocated_bytes(const std::string& dir, const std::set<std::string>& skip) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (skip.count(path)) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

std::string decode_mountinfo(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct MountRow {
  std::string device;  // major:minor
  std::string source;  // the path inside the device's file system that is mounted
  std::string target;
};

// The whole of an open mount table, read with plain calls.
std::string read_table(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Fields 3 to 5 of each line of a mount table, split by hand.
std::vector<MountRow> parse_mountinfo(std::string_view rest) {
  std::vector<MountRow> rows;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    std::string_view fields[5];
    std::size_t count = 0;
    while (count < 5) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto end = line.find(' ');
      fields[count++] = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    if (count == 5) {
      rows.push_back({std::string(fields[2]), decode_mountinfo(std::string(fields[3])),
                      decode_mountinfo(std::string(fields[4]))});
    }
  }
  return rows;
}

std::vector<MountRow> read_mountinfo() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const std::string text = read_table(fd);
  ::close(fd);
  return parse_mountinfo(text);
}

// The mount table for a destroy's busy check, read before the state lock is taken: the kernel
// takes long to render it next to everything else a destroy does under the lock. An open table
// is marked by the kernel when anything is mounted or unmounted after it was opened, so one that
// was marked is read again: the check sees the mounts of the moment it runs, as before.
class MountTable {
 public:
  MountTable() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    if (fd_) rows_ = parse_mountinfo(read_table(fd_.get()));
  }
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // The rows as they stand now.
  const std::vector<MountRow>& now() {
    pollfd changed{fd_.get(), POLLPRI, 0};
    if (!fd_ || ::poll(&changed, 1, 0) != 0) rows_ = read_mountinfo();
    return rows_;
  }

 private:
  UniqueFd fd_;
  std::vector<MountRow> rows_;
};

// Whether a real mount lies under `dir` or binds a path under it (found through the mount that
// holds `dir`: same device, source below dir's path inside that device).
bool directory_busy(const std::vector<MountRow>& mounts, const std::string& dir) {
  const MountRow* holder = nullptr;
  for (const auto& m : mounts) {
    if (path_under(dir, m.target) && (!holder || m.target.size() >= holder->target.size())) {
      holder = &m;
    }
  }
  std::string inside;
  if (holder) {
    const std::string rel = fs::path(dir).lexically_relative(holder->target).string();
    inside = (fs::path(holder->source) / (rel == "." ? "" : rel)).lexically_normal().string();
    if (inside.size() > 1 && inside.back() == '/') inside.pop_back();
  }
  for (const auto& m : mounts) {
    if (m.target != dir && path_under(m.target, dir)) return true;
    if (holder && &m != holder && m.device == holder->device && path_under(m.source, inside)) {
      return true;
    }
  }
  return false;
}

std::string used_column(const Json& datasets, const std::string& name) {
  const std::string mp = mountpoint_of(datasets, name);
  if (!is_path_mountpoint(mp)) return "0";
  std::set<std::string> skip;
  for (const auto& [other, _] : datasets.items()) {
    if (other == name) continue;
    const std::string omp = mountpoint_of(datasets, other);
    if (is_path_mountpoint(omp) && omp != mp && path_under(omp, mp)) skip.insert(omp);
  }
  return std::to_string(allocated_bytes(mp, skip));
}

struct ListForm {
  int depth = -1;  // -1: no limit
  bool snapshots = false;
  std::vector<std::string> columns;
};

void list_rows(const Json& datasets, const Json& snapshots, const std::string& name,
               const ListForm& form, int level, std::string& out) {
  const auto column = [&](const std::string& row, bool snapshot, const std::string& col) {
    if (col == "name") return row;
    if (col == "origin") {
      if (snapshot) return std::string("-");
      return datasets[row].value("origin", std::string("-"));
    }
    if (col == "mountpoint") return snapshot ? std::string("-") : mountpoint_of(datasets, row);
    if (col != "used") {
      if (snapshot || !datasets[row].contains(col)) return std::string("-");
      return datasets[row][col].get<std::string>();
    }
    return snapshot ? std::string("0") : used_column(datasets, row);
  };
  const auto emit = [&](const std::string& row, bool snapshot) {
    for (std::size_t i = 0; i < form.columns.size(); ++i) {
      if (i) out += '\t';
      out += column(row, snapshot, form.columns[i]);
    }
    out += '\n';
  };
  emit(name, false);
  if (form.depth >= 0 && level >= form.depth) return;
  if (form.snapshots) {
    for (const auto& snap : snapshots_of(snapshots, name)) emit(snap, true);
  }
  for (const auto& child : direct_children(datasets, name)) {
    list_rows(datasets, snapshots, child, form, level + 1, out);
  }
}

// The listing forms: list -H -p -r [-d N] [-t filesystem,snapshot] -o COLUMNS DATASET.
std::optional<ListForm> parse_list_form(const std::vector<std::string>& args) {
  if (args.size() < 7 || args[0] != "list" || args[1] != "-H" || args[2] != "-p" ||
      args[3] != "-r") {
    return std::nullopt;
  }
  ListForm form;
  std::size_t i = 4;
  if (args[i] == "-d" && i + 1 < args.size()) {
    const std::string& d = args[i + 1];
    if (d != "1" && d != "2") return std::nullopt;
    form.depth = d[0] - '0';
    i += 2;
  }
  if (i + 1 < args.size() && args[i] == "-t") {
    if (args[i + 1] != "filesystem,snapshot") return std::nullopt;
    form.snapshots = true;
    i += 2;
  }
  if (i + 3 != args.size() || args[i] != "-o") return std::nullopt;
  const std::string& cols = args[i + 1];
  // name,<user property>,mountpoint: the listing of the volumes with their labels.
  const bool with_property = cols.starts_with("name,") && cols.ends_with(",mountpoint") &&
                             cols.size() > 16 &&
                             user_property(std::string_view(cols).substr(5, cols.size() - 16));
  if (cols != "name,mountpoint" && cols != "name,origin,mountpoint" && cols != "name,origin,used" &&
      !with_property) {
    return std::nullopt;
  }
  std::stringstream split(cols);
  for (std::string c; std::getline(split, c, ',');) form.columns.push_back(c);
  return form;
}

Outcome missing(const std::string& name) {
  return fail(1, fmt::format("cannot open '{}': dataset does not exist\n", name));
}

Outcome refuse_destroy(const std::string& name, const std::string& why,
                       const std::vector<std::string>& names) {
  std::string err = fmt::format(
      "cannot destroy '{}': {}\nuse '-r' (or '-R') to destroy the following datasets:\n", name,
      why);
  for (const auto& n : names) err += n + "\n";
  return fail(1, err);
}

// What a destroy takes out of sight under the lock and removes once the lock is let go:
// removing a tree frees its blocks, which can wait on the disk, and no other tool run needs to
// wait for that. Declared before the lock, so that it empties after it.
class Trash {
 public:
  // `used`: whether this run may take anything; the trash directory is made now, before the lock.
  Trash(const fs::path& root, bool used) : dir_(root / ".trash") {
    if (!used) return;
    std::error_code ec;
    ready_ = fs::is_directory(dir_, ec) || fs::create_directories(dir_, ec);
  }
  ~Trash() {
    // Each name is held open while it goes, so that the last reference to a removed directory
    // falls to the close below: removing a directory frees its blocks while its parent's lock is
    // held, and moves into the trash would wait for that.
    std::error_code ec;
    for (const auto& path : taken_) {
      UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (fd) held_.push_back(std::move(fd));
      if (::unlink(path.c_str()) != 0) fs::remove_all(path, ec);
    }
    held_.clear();
  }
  Trash(const Trash&) = delete;
  Trash& operator=(const Trash&) = delete;

  // Moves `path` into the trash; false, and `path` left where it is, when it cannot be moved
  // there (another file system, say). A missing `path` needs nothing.
  bool take(const fs::path& path) {
    // An empty directory goes at once: held open, it keeps its blocks until after the lock.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY));
    if (fd && ::rmdir(path.c_str()) == 0) {
      held_.push_back(std::move(fd));
      return true;
    }
    fd.reset();
    if (!ready_) return false;
    const fs::path to = next_name();
    if (::rename(path.c_str(), to.c_str()) == 0) {
      taken_.push_back(to);
      return true;
    }
    return errno == ENOENT;
  }

 private:
  fs::path next_name() {
    return dir_ / (std::to_string(::getpid()) + "." + std::to_string(count_++));
  }

  fs::path dir_;
  bool ready_ = false;
  std::vector<fs::path> taken_;
  std::vector<UniqueFd> held_;  // removed already, their last references
  int count_ = 0;
};

// The records a run has read, by name, as the whole state holds them: a dataset is read when it
// is first asked for, its ancestors when its mountpoint is, a tree when the form works on one.
class Known {
 public:
  explicit Known(const fs::path& root) : root_(root) {}

  // The dataset's record, or none.
  const Json* dataset(const std::string& name) {
    if (const auto it = datasets_.find(name); it != datasets_.end()) return &*it;
    if (absent_.contains(name)) return nullptr;
    auto record = zfs_store::read_dataset(root_, name);
    if (!record) {
      absent_.insert(name);
      return nullptr;
    }
    return &(datasets_[name] = std::move(*record));
  }
  bool snapshot(const std::string& full) {
    if (snapshots_.contains(full)) return true;
    auto record = zfs_store::read_snapshot(root_, full);
    if (!record) return false;
    snapshots_[full] = std::move(*record);
    return true;
  }
  // `record` as the dataset's in this run's view (a Change stores it).
  void set(const std::string& name, Json record) {
    datasets_[name] = std::move(record);
    absent_.erase(name);
  }
  // The effective mountpoint of a dataset of the view; its ancestors are read up to the one it
  // inherits from.
  std::string mountpoint(const std::string& name) {
    for (std::string at = name;;) {
      const Json* record = dataset(at);
      if (record == nullptr) {
        throw std::runtime_error(fmt::format(
            "the zfs state holds no dataset '{}', which '{}' takes its mountpoint from", at, name));
      }
      if (record->contains("mountpoint")) break;
      const auto slash = at.rfind('/');
      if (slash == std::string::npos) break;
      at.resize(slash);
    }
    return mountpoint_of(datasets_, name);
  }
  // What lies below the dataset, `levels` folders deep (-1: all of it).
  void below(const std::string& name, int levels) {
    zfs_store::read_below(root_, name, levels, datasets_, snapshots_);
  }
  // Every dataset and snapshot.
  void all() {
    const Json document = zfs_store::read_document(root_);
    datasets_.update(document["datasets"]);
    snapshots_.update(document["snapshots"]);
    absent_.clear();
  }

  const Json& datasets() const { return datasets_; }
  const Json& snapshots() const { return snapshots_; }

 private:
  fs::path root_;
  Json datasets_ = Json::object();
  Json snapshots_ = Json::object();
  std::set<std::string> absent_;
};

Outcome run_snapshot(const fs::path& root, Known& known, const std::string& full) {
  const auto at = full.find('@');
  const std::string name = full.substr(0, at);
  if (at == std::string::npos || at + 1 == full.size()) {
    return fail(1, fmt::format("cannot create snapshot '{}': invalid snapshot name\n", full));
  }
  if (!known.dataset(name)) return missing(name);
  if (known.snapshot(full)) {
    return fail(1, fmt::format("cannot create '{}': dataset already exists\n", full));
  }
  const std::string mp = known.mountpoint(name);
  // The copy leaves out the mountpoints of the datasets below.
  known.below(name, -1);
  if (!copy_dataset_files(known.datasets(), name, mp, snapshot_dir(root, full))) {
    return fail(1, fmt::format("cannot create snapshot '{}': copy failed\n", full));
  }
  zfs_store::Change change(root);
  change.put_snapshot(full, Json::object());
  change.commit();
  return ok();
}

Outcome run_clone(const fs::path& root, Known& known, const std::string& snap,
                  const std::string& target) {
  if (!known.snapshot(snap)) return missing(snap);
  if (!valid_name(target)) {
    return fail(1, fmt::format("cannot create '{}': invalid dataset name\n", target));
  }
  if (known.dataset(target)) {
    return fail(1, fmt::format("cannot create '{}': dataset already exists\n", target));
  }
  const auto slash = target.rfind('/');
  if (slash == std::string::npos || !known.dataset(target.substr(0, slash))) {
    return fail(1, fmt::format("cannot create '{}': parent does not exist\n", target));
  }
  const Json record{{"origin", snap}};
  known.set(target, record);
  const std::string mp = known.mountpoint(target);
  std::error_code ec;
  fs::remove_all(mp, ec);
  fs::create_directories(fs::path(mp).parent_path(), ec);
  if (!copy_tree(snapshot_dir(root, snap).string(), mp)) {
    return fail(1, fmt::format("cannot create '{}': copy failed\n", target));
  }
  zfs_store::Change change(root);
  change.put_dataset(target, record);
  change.commit();
  return ok();
}

// The datasets cloned from the snapshot, in name order.
std::vector<std::string> clones_of(const Json& datasets, const std::string& snap) {
  std::vector<std::string> out;
  for (const auto& [ds, record] : datasets.items()) {
    if (record.value("origin", std::string()) == snap) out.push_back(ds);
  }
  return out;
}

Outcome run_destroy(const fs::path& root, Known& known, const std::string& name, bool recursive,
                    std::optional<MountTable>& mount_table, Trash& trash) {
  zfs_store::Change change(root);
  std::error_code ec;
  if (name.find('@') != std::string::npos) {
    if (!known.snapshot(name)) return missing(name);
    // Any dataset may have been cloned from it.
    known.all();
    if (const auto clones = clones_of(known.datasets(), name); !clones.empty()) {
      return refuse_destroy(name, "snapshot has dependent clones", clones);
    }
    const fs::path dir = snapshot_dir(root, name);
    if (!trash.take(dir)) fs::remove_all(dir, ec);
    change.drop_snapshot(name);
    change.commit();
    return ok();
  }
  if (!known.dataset(name)) return missing(name);
  // The dataset, its descendants and all their snapshots.
  known.below(name, -1);
  std::vector<std::string> doomed{name};
  for (auto& ds : descendants(known.datasets(), name)) doomed.push_back(std::move(ds));
  std::vector<std::string> doomed_snaps;
  for (const auto& ds : doomed) {
    for (auto& s : snapshots_of(known.snapshots(), ds)) doomed_snaps.push_back(std::move(s));
  }
  if (!recursive) {
    std::vector<std::string> below(doomed.begin() + 1, doomed.end());
    below.insert(below.end(), doomed_snaps.begin(), doomed_snaps.end());
    if (!below.empty()) return refuse_destroy(name, "filesystem has children", below);
  }
  if (!doomed_snaps.empty()) {
    // Any dataset may have been cloned from one of the snapshots.
    known.all();
    const std::set<std::string> doomed_set(doomed.begin(), doomed.end());
    std::vector<std::string> outside_clones;
    for (const auto& s : doomed_snaps) {
      for (const auto& c : clones_of(known.datasets(), s)) {
        if (!doomed_set.count(c)) outside_clones.push_back(c);
      }
    }
    if (!outside_clones.empty()) {
      return refuse_destroy(name, "filesystem has dependent clones", outside_clones);
    }
  }
  std::vector<std::string> mountpoints;
  for (const auto& ds : doomed) mountpoints.push_back(known.mountpoint(ds));
  if (!mount_table) mount_table.emplace();
  const auto& mounts = mount_table->now();
  for (const auto& mp : mountpoints) {
    if (is_path_mountpoint(mp) && directory_busy(mounts, mp)) {
      return fail(1, fmt::format("cannot unmount '{}': pool or dataset is busy\n", mp));
    }
  }
  // Gone from their places now; the trees themselves are removed after the lock.
  for (auto it = mountpoints.rbegin(); it != mountpoints.rend(); ++it) {
    if (is_path_mountpoint(*it) && !trash.take(*it)) fs::remove_all(*it, ec);
  }
  for (const auto& s : doomed_snaps) {
    const fs::path dir = snapshot_dir(root, s);
    if (!trash.take(dir)) fs::remove_all(dir, ec);
  }
  // Deepest first, a dataset's snapshots before its own record: each folder of the records goes
  // with its last record.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
    for (const auto& s : snapshots_of(known.snapshots(), *it)) change.drop_snapshot(s);
    change.drop_dataset(*it);
  }
  change.commit();
  return ok();
}

// The forms beyond the existence probe, get, create and set; none when `args` is none of them.
std::optional<Outcome> run_zfs_more(const fs::path& root, const std::vector<std::string>& args) {
  const auto list_form = parse_list_form(args);
  const bool snapshot = args.size() == 2 && args[0] == "snapshot";
  const bool clone = args.size() == 3 && args[0] == "clone";
  const bool destroy = (args.size() == 2 && args[0] == "destroy" && args[1] != "-r") ||
                       (args.size() == 3 && args[0] == "destroy" && args[1] == "-r");
  // Destroying a pool is zpool's business, not a form the daemon uses.
  const bool pool = destroy && args.back().find_first_of("/@") == std::string::npos;
  if ((!list_form && !snapshot && !clone && !destroy) || pool) return std::nullopt;
  Trash trash(root, destroy);
  // A dataset's destroy checks the mounts below it.
  std::optional<MountTable> mount_table;
  if (destroy && args.back().find('@') == std::string::npos) mount_table.emplace();
  StateLock lock(root);
  zfs_store::upgrade(root);
  Known known(root);
  if (list_form) {
    const std::string& name = args.back();
    if (!known.dataset(name)) return missing(name);
    const auto& cols = list_form->columns;
    if (std::find(cols.begin(), cols.end(), "used") != cols.end()) {
      // A dataset's used bytes leave out what lies at any other dataset's mountpoint below its
      // own, wherever that dataset is.
      known.all();
    } else {
      known.mountpoint(name);
      known.below(name, list_form->depth);
    }
    std::string out;
    list_rows(known.datasets(), known.snapshots(), name, *list_form, 0, out);
    return ok(out);
  }
  if (snapshot) return run_snapshot(root, known, args[1]);
  if (clone) return run_clone(root, known, args[1], args[2]);
  return run_destroy(root, known, args.back(), args.size() == 3, mount_table, trash);
}

}  // namespace

Outcome run_zfs(const fs::path& root, const std::vector<std::string>& args) {
  const auto is = [&](std::initializer_list<const char*> head) {
    if (args.size() != head.size() + 1) return false;
    std::size_t i = 0;
    for (const char* h : head) {
      if (args[i++] != h) return false;
    }
    return true;
  };
  const bool list = is({"list", "-H", "-o", "name"});
  const bool get = is({"get", "-H", "-p", "-o", "value", "mountpoint"});
  const std::optional<Json> created_properties = create_properties(args);
  const bool create = created_properties.has_value();
  std::optional<std::string> set_mountpoint;
  if (args.size() == 3 && args[0] == "set") set_mountpoint = mountpoint_property(args[1]);
  if (!list && !get && !create && !set_mountpoint) {
    if (auto more = run_zfs_more(root, args)) return std::move(*more);
    return unsupported("zfs", args);
  }

  const std::string& name = args.back();
  StateLock lock(root);
  zfs_store::upgrade(root);
  Known known(root);
  if (list && known.snapshot(name)) return ok(name + "\n");
  const Json* found = known.dataset(name);
  zfs_store::Change change(root);
  if (list || get || set_mountpoint) {
    if (!found) return missing(name);
    if (list) return ok(name + "\n");
    if (get) return ok(known.mountpoint(name) + "\n");
    Json record = *found;
    record["mountpoint"] = *set_mountpoint;
    known.set(name, record);
    const std::string mountpoint = known.mountpoint(name);
    change.put_dataset(name, record);
    change.commit();
    make_directory(mountpoint);
    return ok();
  }
  if (!valid_name(name))
    return fail(1, fmt::format("cannot create '{}': invalid dataset name\n", name));
  if (found) return fail(1, fmt::format("cannot create '{}': dataset already exists\n", name));
  const auto slash = name.rfind('/');
  if (slash == std::string::npos || !known.dataset(name.substr(0, slash))) {
    return fail(1, fmt::format("cannot create '{}': parent does not exist\n", name));
  }
  Json record = *created_properties;
  known.set(name, record);
  const std::string mountpoint = known.mountpoint(name);
  change.put_dataset(name, record);
  change.commit();
  make_directory(mountpoint);
  return ok();
}

}  // namespace hostsim
