/*
 * Makes a uniquely named directory with mkdtemp, which rewrites the X's of the pattern in place,
 * and deletes the tree on destruction.
 */
#include "vorn-cluster/testing/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace vorn::cluster::testutil {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-cluster-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports failure here instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vorn::cluster::testutil
