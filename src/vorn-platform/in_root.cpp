#include "vorn-platform/in_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vorn-base/unique_fd.hpp"

namespace vorn::platform {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::deque<std::string> components_of(const fs::path& path) {
  std::deque<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == "/" || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// The walk of one resolution: the chain of open directories from the root down to the current
// one, and the components still to walk.
class InRootWalk {
 public:
  InRootWalk(const fs::path& root, const fs::path& relative) : pending_(components_of(relative)) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "opening " + root.string());
    chain_.emplace_back(fd);
  }

  bool done() const noexcept { return pending_.empty(); }
  int current() const noexcept { return chain_.back().get(); }

  // The next component's name; "." and ".." are handled here and answer an empty text.
  std::string take() {
    std::string name;
    name.swap(pending_.front());
    pending_.pop_front();
    if (std::string_view(name) == "..") {
      if (chain_.size() > 1) chain_.pop_back();
      name.clear();
    }
    return name;
  }

  void descend(int fd) { chain_.emplace_back(fd); }

  // When `name` in the current directory is a symbolic link, its target replaces it in the walk:
  // true. False when it is not a link.
  bool follow_if_link(const std::string& name) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(current(), name.c_str(), target.data(), target.size());
    if (n < 0) return false;
    target.resize(static_cast<std::size_t>(n));
    if (++links_ > kMaxSymlinks) throw_errno(ELOOP, "resolving " + name);
    if (target.starts_with('/')) {
      while (chain_.size() > 1) chain_.pop_back();
    }
    auto parts = components_of(target);
    pending_.insert(pending_.begin(), parts.begin(), parts.end());
    return true;
  }

 private:
  std::vector<UniqueFd> chain_;
  std::deque<std::string> pending_;
  int links_ = 0;
};

bool is_link_refusal(int error) { return error == ELOOP || error == EMLINK || error == ENOTDIR; }

// Walks every component but the last as a directory (creating missing ones when `create`).
// Answers the last component's name, empty when there is none left (the path names a directory
// reached by the walk).
std::string walk_directories(InRootWalk& walk, bool create, bool include_last) {
  while (!walk.done()) {
    std::string name = walk.take();
    if (name.empty()) continue;
    if (walk.done() && !include_last) return name;
    for (;;) {
      const int fd =
          ::openat(walk.current(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        walk.descend(fd);
        break;
      }
      const int error = errno;
      if (is_link_refusal(error) && walk.follow_if_link(name)) break;
      if (error == ENOENT && create) {
        if (::mkdirat(walk.current(), name.c_str(), 0777) == 0 || errno == EEXIST) continue;
        throw_errno(errno, "creating " + name);
      }
      throw_errno(error, "opening " + name);
    }
  }
  return {};
}

}  // namespace

int open_in_root(const fs::path& root, const fs::path& relative, int flags, mode_t mode) {
  InRootWalk walk(root, relative);
  for (;;) {
    const std::string name = walk_directories(walk, false, false);
    if (name.empty()) throw_errno(EISDIR, "opening " + relative.string());
    const int fd = ::openat(walk.current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    const int error = errno;
    if (is_link_refusal(error) && walk.follow_if_link(name)) continue;
    throw_errno(error, "opening " + relative.string());
  }
}

void create_directories_in_root(const fs::path& root, const fs::path& relative) {
  InRootWalk walk(root, relative);
  walk_directories(walk, true, true);
}

}  // namespace vorn::platform
