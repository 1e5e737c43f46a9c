// A fresh directory under the system's temporary directory, removed with its contents at the end
// of the test.
#pragma once

#include <filesystem>

namespace vorn::cluster::testutil {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::cluster::testutil
