// Test helper: a fresh directory, removed with its contents when the helper goes.
#pragma once

#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::image::testing {

using ScratchDir = vorn::testing::TempDir;

}  // namespace vorn::image::testing
