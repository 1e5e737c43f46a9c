#include "vorn-runtime/exec_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "vorn-base/process/search_path.hpp"
#include "vorn-platform/in_root.hpp"

namespace vorn::runtime {

namespace {

// The components of `path`, last first (the next one to take at the back).
void push_components(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
}

std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) out.append("/").append(c);
  return out.empty() ? "/" : out;
}

// Whether `path` (absolute, clean) is `point` or below it.
bool at_or_below(const std::string& path, std::string_view point) {
  while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
  if (point == "/" || point.empty()) return true;
  return path == point || (path.starts_with(point) && path[point.size()] == '/');
}

}  // namespace

Lookup lookup_in_root(const std::filesystem::path& root, std::string_view path,
                      const std::vector<std::string>& mount_points) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Lookup::Unknown;
  std::vector<std::string> todo;
  push_components(todo, path);
  std::vector<std::string> current;
  int links = 0;
  while (!todo.empty()) {
    std::string component = std::move(todo.back());
    todo.pop_back();
    if (component == ".") continue;
    if (component == "..") {
      if (!current.empty()) current.pop_back();
      continue;
    }
    current.push_back(std::move(component));
    const std::string inside = joined(current);
    for (const auto& point : mount_points) {
      if (at_or_below(inside, point)) return Lookup::Unknown;
    }
    const std::string host = root.native() + inside;
    if (::lstat(host.c_str(), &st) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? Lookup::Absent : Lookup::Unknown;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > platform::kMaxSymlinks) return Lookup::Unknown;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return Lookup::Unknown;
      target.resize(static_cast<std::size_t>(n));
      current.pop_back();
      if (target.front() == '/') current.clear();
      push_components(todo, target);
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) return Lookup::Absent;
  }
  return Lookup::Found;
}

Lookup lookup_program(const std::filesystem::path& root, std::string_view program,
                      const std::vector<std::string>& env, std::string_view cwd,
                      const std::vector<std::string>& mount_points) {
  if (program.empty()) return Lookup::Unknown;
  const std::string base = cwd.empty() || cwd.front() != '/' ? std::string("/") : std::string(cwd);
  if (program.find('/') != std::string_view::npos) {
    const std::string path =
        program.front() == '/' ? std::string(program) : base + "/" + std::string(program);
    return lookup_in_root(root, path, mount_points);
  }
  std::string_view search = kDefaultSearchPath;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) {
      search = std::string_view(entry).substr(5);
      break;
    }
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = search.find(':', at);
    const std::size_t end = colon == std::string_view::npos ? search.size() : colon;
    std::string dir(search.substr(at, end - at));
    if (dir.empty() || dir.front() != '/') dir = base + "/" + dir;
    const Lookup found = lookup_in_root(root, dir + "/" + std::string(program), mount_points);
    if (found != Lookup::Absent) return found;
    if (colon == std::string_view::npos) return Lookup::Absent;
    at = colon + 1;
  }
}

}  // namespace vorn::runtime
