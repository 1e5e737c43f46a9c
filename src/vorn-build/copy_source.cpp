/*
 * Turns the source of a COPY into a canonical path and refuses one that leaves its base. The base
 * is made canonical first, because both ways of resolving build on it. With LinkBase::Host,
 * realpath follows the links of the joined path and the result is compared with the base
 * afterwards; with LinkBase::Root, a walk reads one component at a time and interprets the links
 * itself. The helpers report a failure as an empty optional plus an out parameter, which
 * resolve_copy_source turns into a BuildError.
 */
#include "vorn-build/copy_source.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "vorn-build/confine.hpp"
#include "vorn-build/error.hpp"

namespace vorn::build {

namespace {

// realpath(3), or the errno of its failure.
std::optional<std::string> canonical_path(const std::string& path, int& err) {
  // With a null buffer realpath allocates the result with malloc, so free has to be the deleter.
  std::unique_ptr<char, decltype(&::free)> out(::realpath(path.c_str(), nullptr), &::free);
  if (!out) {
    err = errno;
    return std::nullopt;
  }
  return std::string(out.get());
}

// Compares whole components of canonical paths: base "/ctx" accepts "/ctx" and "/ctx/a" but not
// "/ctx2", where a '2' follows the prefix. "/" is handled apart because it already ends in the
// separator.
bool lies_inside(std::string_view path, std::string_view base) {
  if (base == "/") return true;
  if (!path.starts_with(base)) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

// "/a//./b/" gives a, b. ".." is kept, since what it removes depends on the links before it.
std::deque<std::string> components_of(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view c = path.substr(0, slash);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string> link_target(const std::string& path, int& err) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      err = errno;
      return std::nullopt;
    }
    // readlink cuts a long target silently, so a completely filled buffer counts as cut and is
    // tried again at twice the size.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// `rel` resolved below the canonical directory `root` as if `root` were "/": a link's absolute
// target starts again at `root`, a relative one goes on from the link's directory. Nothing when
// ".." would climb above `root` (`outside` set) or a component cannot be read (`err` set).
std::optional<std::string> rooted_path(const std::string& root, std::string_view rel, int& err,
                                       bool& outside) {
  std::deque<std::string> todo = components_of(rel);
  std::vector<std::string> done;
  // A root of "/" is held as the empty string, so that joining gives "/a" and not "//a".
  std::string path = root == "/" ? std::string() : root;
  int links = 0;
  const auto rebuild = [&] {
    path = root == "/" ? std::string() : root;
    for (const auto& c : done) path += "/" + c;
  };
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      if (done.empty()) {
        outside = true;
        return std::nullopt;
      }
      done.pop_back();
      rebuild();
      continue;
    }
    const std::string next = path + "/" + c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      err = errno;
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) {
      // Something must still follow, so "file/.." fails here instead of cancelling out.
      if (!todo.empty() && !S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        return std::nullopt;
      }
      done.push_back(std::move(c));
      path = next;
      continue;
    }
    // Counted over the whole walk, so links that point at each other end in ELOOP.
    if (++links > confine::kMaxLinks) {
      err = ELOOP;
      return std::nullopt;
    }
    const auto target = link_target(next, err);
    if (!target) return std::nullopt;
    if (target->starts_with('/')) {
      done.clear();
      rebuild();
    }
    auto parts = components_of(*target);
    // With usr/lib a link to /opt/lib, usr/lib/libx.so leaves opt, lib, libx.so to walk.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return path.empty() ? std::string("/") : path;
}

}  // namespace

std::string resolve_copy_source(const std::string& base, const std::string& under,
                                std::string_view source, LinkBase links) {
  int err = 0;
  const auto canon_base = canonical_path(base, err);
  if (!canon_base) throw BuildError::copy_read(base, under, os_error_text(err));
  const std::string written(source);
  while (source.starts_with('/')) source.remove_prefix(1);
  std::string joined = *canon_base;
  if (!source.empty()) {
    if (!joined.ends_with('/')) joined += '/';
    joined += source;
  }
  if (links == LinkBase::Root) {
    bool outside = false;
    const auto resolved = rooted_path(*canon_base, source, err, outside);
    // Tested before the read failure, because err is still 0 when ".." climbed too far.
    if (outside) throw BuildError::copy_outside(written, under);
    if (!resolved) throw BuildError::copy_read(joined, under, os_error_text(err));
    return *resolved;
  }
  const auto canon = canonical_path(joined, err);
  if (!canon) throw BuildError::copy_read(joined, under, os_error_text(err));
  if (!lies_inside(*canon, *canon_base)) {
    throw BuildError::copy_outside(written, under);
  }
  return *canon;
}

}  // namespace vorn::build
