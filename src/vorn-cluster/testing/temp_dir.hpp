// A fresh directory under the system's temporary directory, removed with its contents at the end
// of the test.
#pragma once

#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::cluster::testutil {

using TempDir = vorn::testing::TempDir;

}  // namespace vorn::cluster::testutil
