// Test helper: a fresh directory, removed with its contents when the value goes.
#pragma once

#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::runtime::testing {

using TempDir = vorn::testing::TempDir;

}  // namespace vorn::runtime::testing
