// Test helper: the display text of the ImageError a call throws, or "ok".
#pragma once

#include <string>

#include "vorn-image/error.hpp"

namespace vorn::image::testing {

template <class F>
std::string image_error_text(F&& f) {
  try {
    f();
    return "ok";
  } catch (const ImageError& e) {
    return e.what();
  }
}

}  // namespace vorn::image::testing
