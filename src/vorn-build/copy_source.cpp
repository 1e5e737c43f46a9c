#include "vorn-build/copy_source.hpp"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "vorn-build/error.hpp"

namespace vorn::build {

namespace {

// realpath(3), or the errno of its failure.
std::optional<std::string> canonical_path(const std::string& path, int& err) {
  std::unique_ptr<char, decltype(&::free)> out(::realpath(path.c_str(), nullptr), &::free);
  if (!out) {
    err = errno;
    return std::nullopt;
  }
  return std::string(out.get());
}

bool lies_inside(std::string_view path, std::string_view base) {
  if (base == "/") return true;
  if (!path.starts_with(base)) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace

std::string resolve_copy_source(const std::string& base, const std::string& under,
                                std::string_view source) {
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
  const auto canon = canonical_path(joined, err);
  if (!canon) throw BuildError::copy_read(joined, under, os_error_text(err));
  if (!lies_inside(*canon, *canon_base)) {
    throw BuildError::copy_outside(written, under);
  }
  return *canon;
}

}  // namespace vorn::build
