// Golden transcript files: compares a test's transcript with testdata/<name>.txt, or rewrites
// the file when VORN_REWRITE_GOLDEN=1 is set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::dispatcher::testing {

inline void expect_golden(const std::filesystem::path& dir, const std::string& name,
                          const std::string& transcript) {
  const auto path = dir / (name + ".txt");
  const char* rewrite = std::getenv("VORN_REWRITE_GOLDEN");
  if (rewrite != nullptr && std::string(rewrite) == "1") {
    std::ofstream(path, std::ios::binary) << transcript;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing; run with VORN_REWRITE_GOLDEN=1 to write it";
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(transcript, expected.str()) << "golden file " << path;
}

}  // namespace vorn::dispatcher::testing
