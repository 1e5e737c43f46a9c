// Golden documents for the renderer tests: each rendered document is compared byte for byte with
// testdata/golden/<name>.json. The files are rewritten only on request, by running the tests
// with VORN_UPDATE_GOLDENS=1; a missing file is a failure, never written silently.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::api::testing {

inline void expect_golden(const std::string& name, const std::string& document) {
  const auto path = std::filesystem::path(VORN_API_TESTDATA) / "golden" / (name + ".json");
  const std::string text = document + "\n";
  if (const char* update = std::getenv("VORN_UPDATE_GOLDENS");
      update && std::string(update) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden file " << path
                         << " (run with VORN_UPDATE_GOLDENS=1 to write it)";
  std::ostringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden " << path << " differs";
}

}  // namespace vorn::api::testing
