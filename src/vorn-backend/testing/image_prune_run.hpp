// Runs an image prune to its end in a test, letting a manual clock past the wait between its
// two layer readings.
#pragma once

#include "vorn-api/backend/model.hpp"
#include "vorn-backend/prune_images.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/runtime.hpp"

namespace vorn::backend::testing {

// The prune's report, or its error rethrown; `waited` (when given) tells whether the prune was
// still parked on the clock short of the full wait.
api::PrunedImages run_image_prune(Runtime& rt, ManualClock& clock,
                                  std::shared_ptr<const image_prune::ImagePrune> pruner, bool all,
                                  bool* waited = nullptr);

}  // namespace vorn::backend::testing
