// Test helpers of the builder's tests: whole files in and out, and python3's SHA-256 as the
// independent digest.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn-base/process/runner.hpp"

namespace vorn::build::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `text` (making the parents) and sets the permission bits.
inline void write_file(const std::filesystem::path& p, const std::string& text,
                       mode_t mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

inline std::string python_sha256(const std::string& text) {
  CommandSpec spec("/usr/bin/python3",
                   {"-c",
                    "import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read())"
                    ".hexdigest(), end='')"});
  spec.stdin_data = text;
  return SystemRunner().run_sync(spec).out;
}

}  // namespace vorn::build::testing
