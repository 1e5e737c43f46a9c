// A fresh directory for a test, removed with all it holds when the test ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace vorn::testing {

class TempDir {
 public:
  // Makes "<parent>/<prefix>-XXXXXX"; throws std::system_error when it cannot. A folder that
  // holds a Unix socket is made below "/tmp": $TMPDIR may be long, and a socket's path has room
  // for 107 bytes.
  explicit TempDir(std::string_view prefix = "vorn-test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `contents` as the file `name` below the directory; answers its path.
  std::filesystem::path write(std::string_view name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::testing
