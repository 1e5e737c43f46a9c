// zfs: datasets are directories at their (inherited) mountpoints; pool "zroot". A snapshot is a
// copy of its dataset's directory under <sim>/snap, a clone a copy of its origin snapshot.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "tools.hpp"
#include "vorn-base/unique_fd.hpp"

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

bool valid_name(const std::string& name) {
  return !name.empty() && name.front() != '/' && name.back() != '/' &&
         name.find("//") == std::string::npos && name.find('@') == std::string::npos;
}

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

std::vector<std::string> direct_children(const Json& datasets, const std::string& name) {
  std::vector<std::string> out;
  const std::string prefix = name + "/";
  for (const auto& [child, _] : datasets.items()) {
    if (child.rfind(prefix, 0) == 0 && child.find('/', prefix.size()) == std::string::npos) {
      out.push_back(child);
    }
  }
  return out;  // nlohmann's object keeps its keys sorted by name
}

std::vector<std::string> snapshots_of(const Json& snapshots, const std::string& name) {
  std::vector<std::string> out;
  const std::string prefix = name + "@";
  for (const auto& [snap, _] : snapshots.items()) {
    if (snap.rfind(prefix, 0) == 0) out.push_back(snap);
  }
  return out;
}

// The directory `dir` holds, leaving out the mountpoints of the dataset's descendants: copied,
// then the descendants' contents removed from the copy (their empty directories stay).
bool copy_dataset_files(const Json& datasets, const std::string& name, const std::string& dir,
                        const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to.parent_path(), ec);
  if (!copy_tree(dir, to.string())) return false;
  const std::string prefix = name + "/";
  for (const auto& [child, _] : datasets.items()) {
    if (child.rfind(prefix, 0) != 0) continue;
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

void list_rows(const Json& state, const std::string& name, const ListForm& form, int level,
               std::string& out) {
  const Json& datasets = state["datasets"];
  const auto column = [&](const std::string& row, bool snapshot, const std::string& col) {
    if (col == "name") return row;
    if (col == "origin") {
      if (snapshot) return std::string("-");
      return datasets[row].value("origin", std::string("-"));
    }
    if (col == "mountpoint") return snapshot ? std::string("-") : mountpoint_of(datasets, row);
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
    for (const auto& snap : snapshots_of(state["snapshots"], name)) emit(snap, true);
  }
  for (const auto& child : direct_children(datasets, name)) {
    list_rows(state, child, form, level + 1, out);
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
  if (cols != "name,mountpoint" && cols != "name,origin,mountpoint" && cols != "name,origin,used") {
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

Outcome run_snapshot(const fs::path& root, Json& state, const std::string& full) {
  const auto at = full.find('@');
  const std::string name = full.substr(0, at);
  Json& datasets = state["datasets"];
  if (at == std::string::npos || at + 1 == full.size()) {
    return fail(1, fmt::format("cannot create snapshot '{}': invalid snapshot name\n", full));
  }
  if (!datasets.contains(name)) return missing(name);
  if (state["snapshots"].contains(full)) {
    return fail(1, fmt::format("cannot create '{}': dataset already exists\n", full));
  }
  const std::string mp = mountpoint_of(datasets, name);
  if (!copy_dataset_files(datasets, name, mp, snapshot_dir(root, full))) {
    return fail(1, fmt::format("cannot create snapshot '{}': copy failed\n", full));
  }
  state["snapshots"][full] = Json::object();
  write_state(root, "zfs", state);
  return ok();
}

Outcome run_clone(const fs::path& root, Json& state, const std::string& snap,
                  const std::string& target) {
  Json& datasets = state["datasets"];
  if (!state["snapshots"].contains(snap)) return missing(snap);
  if (!valid_name(target)) {
    return fail(1, fmt::format("cannot create '{}': invalid dataset name\n", target));
  }
  if (datasets.contains(target)) {
    return fail(1, fmt::format("cannot create '{}': dataset already exists\n", target));
  }
  const auto slash = target.rfind('/');
  if (slash == std::string::npos || !datasets.contains(target.substr(0, slash))) {
    return fail(1, fmt::format("cannot create '{}': parent does not exist\n", target));
  }
  datasets[target] = Json{{"origin", snap}};
  const std::string mp = mountpoint_of(datasets, target);
  std::error_code ec;
  fs::remove_all(mp, ec);
  fs::create_directories(fs::path(mp).parent_path(), ec);
  if (!copy_tree(snapshot_dir(root, snap).string(), mp)) {
    return fail(1, fmt::format("cannot create '{}': copy failed\n", target));
  }
  write_state(root, "zfs", state);
  return ok();
}

Outcome run_destroy(const fs::path& root, Json& state, const std::string& name, bool recursive,
                    std::optional<MountTable>& mount_table) {
  Json& datasets = state["datasets"];
  Json& snapshots = state["snapshots"];
  const auto clones_of = [&](const std::string& snap) {
    std::vector<std::string> out;
    for (const auto& [ds, value] : datasets.items()) {
      if (value.value("origin", std::string()) == snap) out.push_back(ds);
    }
    return out;
  };
  std::error_code ec;
  if (name.find('@') != std::string::npos) {
    if (!snapshots.contains(name)) return missing(name);
    if (const auto clones = clones_of(name); !clones.empty()) {
      return refuse_destroy(name, "snapshot has dependent clones", clones);
    }
    fs::remove_all(snapshot_dir(root, name), ec);
    snapshots.erase(name);
    write_state(root, "zfs", state);
    return ok();
  }
  if (!datasets.contains(name)) return missing(name);
  // The dataset, its descendants and all their snapshots.
  std::vector<std::string> doomed{name};
  for (const auto& [ds, _] : datasets.items()) {
    if (ds.rfind(name + "/", 0) == 0) doomed.push_back(ds);
  }
  std::vector<std::string> doomed_snaps;
  for (const auto& ds : doomed) {
    for (const auto& s : snapshots_of(snapshots, ds)) doomed_snaps.push_back(s);
  }
  if (!recursive) {
    std::vector<std::string> below(doomed.begin() + 1, doomed.end());
    below.insert(below.end(), doomed_snaps.begin(), doomed_snaps.end());
    if (!below.empty()) return refuse_destroy(name, "filesystem has children", below);
  }
  const std::set<std::string> doomed_set(doomed.begin(), doomed.end());
  std::vector<std::string> outside_clones;
  for (const auto& s : doomed_snaps) {
    for (const auto& c : clones_of(s)) {
      if (!doomed_set.count(c)) outside_clones.push_back(c);
    }
  }
  if (!outside_clones.empty()) {
    return refuse_destroy(name, "filesystem has dependent clones", outside_clones);
  }
  if (!mount_table) mount_table.emplace();
  const auto& mounts = mount_table->now();
  for (const auto& ds : doomed) {
    const std::string mp = mountpoint_of(datasets, ds);
    if (is_path_mountpoint(mp) && directory_busy(mounts, mp)) {
      return fail(1, fmt::format("cannot unmount '{}': pool or dataset is busy\n", mp));
    }
  }
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
    const std::string mp = mountpoint_of(datasets, *it);
    if (is_path_mountpoint(mp)) fs::remove_all(mp, ec);
  }
  for (const auto& s : doomed_snaps) {
    fs::remove_all(snapshot_dir(root, s), ec);
    snapshots.erase(s);
  }
  for (const auto& ds : doomed) datasets.erase(ds);
  write_state(root, "zfs", state);
  return ok();
}

// What a destroy takes out of sight under the lock and removes once the lock is let go:
// removing a tree, or the last name of a replaced file, frees its blocks, which can wait on the
// disk, and no other tool run needs to wait for that. Declared before the lock, so that it
// empties after it.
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
  // Gives `file` a second name in the trash, so that replacing it frees nothing now.
  void hold(const fs::path& file) {
    if (!ready_) return;
    const fs::path to = next_name();
    if (::link(file.c_str(), to.c_str()) == 0) taken_.push_back(to);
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

// Writes the text as the new zfs state file, under the lock. It is written over a spare file
// that then swaps names with the state file in one step, and the old state stays behind as the
// spare for the next writer: no file is made or freed under the lock (freeing blocks can wait on
// the disk). Every reader of the state holds the lock, so nobody still reads the spare when it
// is overwritten.
void replace_state_text(const fs::path& root, std::string_view text, Trash& trash) {
  const fs::path target = root / "zfs.json";
  const fs::path spare = root / ".zfs.json.spare";
  const int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + spare.string());
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool written = done == text.size() && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(spare.c_str());
    throw std::runtime_error("cannot write " + spare.string());
  }
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
  // No swapping on this file system, or no state file to swap with.
  trash.hold(target);
  fs::rename(spare, target);
}

// The state file as text, for a destroy that drops a few members of a large file: the objects'
// members are found without building the document, and the file is written again without the
// dropped ones, byte for byte what writing the parsed document without them would give. A text
// of any other shape answers none, and the caller parses the document instead.
namespace state_text {

constexpr auto npos = std::string_view::npos;

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Past the string whose opening quote is at `i`, or npos.
std::size_t skip_string(std::string_view t, std::size_t i) {
  const std::size_t first = i + 1;
  for (std::size_t from = first; from < t.size();) {
    // The next quote ends the string unless an odd run of backslashes stands before it.
    const void* quote = std::memchr(t.data() + from, '"', t.size() - from);
    if (quote == nullptr) return npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - t.data());
    std::size_t run = 0;
    while (at - run > first && t[at - run - 1] == '\\') ++run;
    if (run % 2 == 0) return at + 1;
    from = at + 1;
  }
  return npos;
}

// Past the value that starts at `i`, or npos (brackets that do not pair, an open string).
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return npos;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] != '{' && t[i] != '[') {
    const auto end = t.find_first_of(",}] \t\r\n", i);
    return end == i ? npos : (end == npos ? t.size() : end);
  }
  std::string closers;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = skip_string(t, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') {
      closers.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return npos;
      closers.pop_back();
      if (closers.empty()) return i + 1;
    }
    ++i;
  }
  return npos;
}

struct Object;

struct Member {
  std::string_view key;                  // as written: a key with escapes is not read here
  std::shared_ptr<const Object> object;  // the value's members, when asked for
  std::size_t begin = 0;                 // the key's opening quote
  std::size_t value = 0;                 // the value's first byte
  std::size_t end = 0;                   // past the value
};

struct Object {
  std::size_t begin = 0;  // the opening brace
  std::size_t end = 0;    // past the closing brace
  std::vector<Member> members;

  const Member* find(std::string_view key) const {
    for (const auto& m : members) {
      if (m.key == key) return &m;
    }
    return nullptr;
  }
};

// The object whose opening brace is at `i`, or none; with `nested`, the members of the objects
// among its values too (in the same pass).
std::optional<Object> object_at(std::string_view t, std::size_t i, bool nested = false) {
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  Object obj;
  obj.begin = i;
  i = skip_blanks(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    obj.end = i + 1;
    return obj;
  }
  while (i < t.size() && t[i] == '"') {
    Member m;
    m.begin = i;
    const auto key_end = skip_string(t, i);
    if (key_end == npos) return std::nullopt;
    m.key = t.substr(i + 1, key_end - i - 2);
    if (m.key.find('\\') != npos) return std::nullopt;
    i = skip_blanks(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    m.value = skip_blanks(t, i + 1);
    if (nested && m.value < t.size() && t[m.value] == '{') {
      auto inner = object_at(t, m.value);
      if (!inner) return std::nullopt;
      m.end = inner->end;
      m.object = std::make_shared<const Object>(std::move(*inner));
    } else {
      m.end = skip_value(t, m.value);
    }
    if (m.end == npos) return std::nullopt;
    i = skip_blanks(t, m.end);
    obj.members.push_back(std::move(m));
    if (i < t.size() && t[i] == '}') {
      obj.end = i + 1;
      return obj;
    }
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = skip_blanks(t, i + 1);
  }
  return std::nullopt;
}

Json value_of(std::string_view t, const Member& m) {
  const std::string_view v = t.substr(m.value, m.end - m.value);
  if (v == "{}") return Json::object();
  return Json::parse(v);
}

// The object again without the members `drop` marks, written as the compact dump writes one.
void append_without(std::string& out, std::string_view t, const Object& obj,
                    const std::vector<bool>& drop) {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < obj.members.size(); ++i) {
    if (drop[i]) continue;
    if (!first) out += ',';
    first = false;
    out += t.substr(obj.members[i].begin, obj.members[i].end - obj.members[i].begin);
  }
  out += '}';
}

}  // namespace state_text

// `destroy [-r] DATASET` over the state's text, as run_destroy does it over the parsed state:
// the same checks in the same order, the same texts, the same directories removed and the same
// state written. None when the text is not of the shape it reads.
std::optional<Outcome> destroy_dataset_in_text(const fs::path& root, const std::string& text,
                                               const std::string& name, bool recursive,
                                               MountTable& mount_table, Trash& trash) {
  namespace st = state_text;
  const std::string_view t(text);
  const auto top = st::object_at(t, st::skip_blanks(t, 0), true);
  if (!top || st::skip_blanks(t, top->end) != t.size()) return std::nullopt;
  const st::Member* datasets_member = top->find("datasets");
  const st::Member* snapshots_member = top->find("snapshots");
  if (!datasets_member || !snapshots_member) return std::nullopt;
  const st::Object* datasets = datasets_member->object.get();
  const st::Object* snapshots = snapshots_member->object.get();
  if (!datasets || !snapshots) return std::nullopt;
  if (!datasets->find(name)) return missing(name);

  // The dataset, its descendants and all their snapshots (members are in key order, as the
  // parsed object's are).
  const std::string below_prefix = name + "/";
  std::vector<std::string> doomed{name};
  std::vector<bool> drop_datasets(datasets->members.size(), false);
  for (std::size_t i = 0; i < datasets->members.size(); ++i) {
    const std::string_view ds = datasets->members[i].key;
    if (ds == name) {
      drop_datasets[i] = true;
    } else if (ds.rfind(below_prefix, 0) == 0) {
      drop_datasets[i] = true;
      doomed.emplace_back(ds);
    }
  }
  std::vector<std::string> doomed_snaps;
  std::vector<bool> drop_snapshots(snapshots->members.size(), false);
  for (const auto& ds : doomed) {
    const std::string prefix = ds + "@";
    for (std::size_t i = 0; i < snapshots->members.size(); ++i) {
      if (snapshots->members[i].key.rfind(prefix, 0) == 0) {
        doomed_snaps.emplace_back(snapshots->members[i].key);
        drop_snapshots[i] = true;
      }
    }
  }
  if (!recursive) {
    std::vector<std::string> below(doomed.begin() + 1, doomed.end());
    below.insert(below.end(), doomed_snaps.begin(), doomed_snaps.end());
    if (!below.empty()) return refuse_destroy(name, "filesystem has children", below);
  }
  if (!doomed_snaps.empty()) {
    // Only a dataset that names an origin can be a clone.
    std::vector<std::pair<std::string, std::string>> origins;  // dataset, origin
    for (std::size_t i = 0; i < datasets->members.size(); ++i) {
      const auto& m = datasets->members[i];
      if (t.substr(m.value, m.end - m.value).find("\"origin\"") == std::string_view::npos) {
        continue;
      }
      origins.emplace_back(std::string(m.key), st::value_of(t, m).value("origin", std::string()));
    }
    const std::set<std::string> doomed_set(doomed.begin(), doomed.end());
    std::vector<std::string> outside_clones;
    for (const auto& s : doomed_snaps) {
      for (const auto& [ds, origin] : origins) {
        if (origin == s && !doomed_set.count(ds)) outside_clones.push_back(ds);
      }
    }
    if (!outside_clones.empty()) {
      return refuse_destroy(name, "filesystem has dependent clones", outside_clones);
    }
  }
  // The mountpoints need the doomed datasets and the dataset's ancestors only.
  Json known = Json::object();
  for (std::size_t i = 0; i < datasets->members.size(); ++i) {
    const auto& m = datasets->members[i];
    const bool ancestor = name.size() > m.key.size() && name[m.key.size()] == '/' &&
                          std::string_view(name).substr(0, m.key.size()) == m.key;
    if (drop_datasets[i] || ancestor) known[std::string(m.key)] = st::value_of(t, m);
  }
  std::vector<std::string> mountpoints;
  for (const auto& ds : doomed) mountpoints.push_back(mountpoint_of(known, ds));
  const auto& mounts = mount_table.now();
  for (const auto& mp : mountpoints) {
    if (is_path_mountpoint(mp) && directory_busy(mounts, mp)) {
      return fail(1, fmt::format("cannot unmount '{}': pool or dataset is busy\n", mp));
    }
  }
  // Gone from their places now; the trees themselves are removed after the lock.
  std::error_code ec;
  for (auto it = mountpoints.rbegin(); it != mountpoints.rend(); ++it) {
    if (is_path_mountpoint(*it) && !trash.take(*it)) fs::remove_all(*it, ec);
  }
  for (const auto& s : doomed_snaps) {
    const fs::path dir = snapshot_dir(root, s);
    if (!trash.take(dir)) fs::remove_all(dir, ec);
  }

  const bool datasets_first = datasets->begin < snapshots->begin;
  const st::Object& first = datasets_first ? *datasets : *snapshots;
  const st::Object& second = datasets_first ? *snapshots : *datasets;
  const auto& drop_first = datasets_first ? drop_datasets : drop_snapshots;
  const auto& drop_second = datasets_first ? drop_snapshots : drop_datasets;
  std::string out;
  out.reserve(text.size());
  out += t.substr(0, first.begin);
  st::append_without(out, t, first, drop_first);
  out += t.substr(first.end, second.begin - first.end);
  st::append_without(out, t, second, drop_second);
  out += t.substr(second.end);
  replace_state_text(root, out, trash);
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
  // A dataset's destroy changes a few members of a file that holds every dataset and snapshot:
  // it reads and writes the text, and parses only the members it looks into.
  if (destroy && args.back().find('@') == std::string::npos) {
    if (const auto text = read_root_text(root, "zfs")) {
      if (auto done = destroy_dataset_in_text(root, *text, args.back(), args.size() == 3,
                                              *mount_table, trash)) {
        return done;
      }
    }
  }
  Json state = read_state(root, "zfs", Json{{"datasets", Json::object()}});
  if (!state.contains("snapshots")) state["snapshots"] = Json::object();
  if (list_form) {
    if (!state["datasets"].contains(args.back())) return missing(args.back());
    std::string out;
    list_rows(state, args.back(), *list_form, 0, out);
    return ok(out);
  }
  if (snapshot) return run_snapshot(root, state, args[1]);
  if (clone) return run_clone(root, state, args[1], args[2]);
  return run_destroy(root, state, args.back(), args.size() == 3, mount_table);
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
  std::optional<std::string> create_mountpoint;
  bool create = is({"create"});
  if (!create && args.size() == 4 && args[0] == "create" && args[1] == "-o") {
    create_mountpoint = mountpoint_property(args[2]);
    create = create_mountpoint.has_value();
  }
  std::optional<std::string> set_mountpoint;
  if (args.size() == 3 && args[0] == "set") set_mountpoint = mountpoint_property(args[1]);
  if (!list && !get && !create && !set_mountpoint) {
    if (auto more = run_zfs_more(root, args)) return std::move(*more);
    return unsupported("zfs", args);
  }

  const std::string& name = args.back();
  StateLock lock(root);
  Json state = read_state(root, "zfs", Json{{"datasets", Json::object()}});
  Json& datasets = state["datasets"];
  const bool exists = datasets.contains(name);

  if (list && state.contains("snapshots") && state["snapshots"].contains(name)) {
    return ok(name + "\n");
  }
  if (list || get || set_mountpoint) {
    if (!exists) return missing(name);
    if (list) return ok(name + "\n");
    if (get) return ok(mountpoint_of(datasets, name) + "\n");
    datasets[name]["mountpoint"] = *set_mountpoint;
    write_state(root, "zfs", state);
    make_directory(mountpoint_of(datasets, name));
    return ok();
  }
  if (!valid_name(name))
    return fail(1, fmt::format("cannot create '{}': invalid dataset name\n", name));
  if (exists) return fail(1, fmt::format("cannot create '{}': dataset already exists\n", name));
  const auto slash = name.rfind('/');
  if (slash == std::string::npos || !datasets.contains(name.substr(0, slash))) {
    return fail(1, fmt::format("cannot create '{}': parent does not exist\n", name));
  }
  Json ds = Json::object();
  if (create_mountpoint) ds["mountpoint"] = *create_mountpoint;
  datasets[name] = ds;
  write_state(root, "zfs", state);
  make_directory(mountpoint_of(datasets, name));
  return ok();
}

}  // namespace hostsim
