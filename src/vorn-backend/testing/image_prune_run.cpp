#include "vorn-backend/testing/image_prune_run.hpp"

#include <chrono>
#include <thread>

#include "vorn-base/async/task_group.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::backend::testing {

using namespace std::chrono_literals;

api::PrunedImages run_image_prune(Runtime& rt, ManualClock& clock,
                                  std::shared_ptr<const image_prune::ImagePrune> pruner, bool all,
                                  bool* waited) {
  auto handle = vorn::spawn(rt.executor(), pruner->prune_images_impl(all));
  // The wait comes only when the first reading succeeded; the join then ends the test's part.
  for (int i = 0; i < 60000 && !handle.is_finished(); ++i) {
    if (clock.pending_sleeps() != 0) {
      // Short of the full wait the prune stays parked on the clock (an advance wakes every
      // sleeper, which then sleeps again until its deadline).
      clock.advance(image_prune::kSecondReadingAfter - 1ms);
      for (int k = 0; k < 2000 && clock.pending_sleeps() == 0 && !handle.is_finished(); ++k) {
        std::this_thread::sleep_for(1ms);
      }
      if (waited) *waited = !handle.is_finished();
      clock.advance(1ms);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  auto outcome = vorn::testing::run_on(rt, handle.join());
  if (!outcome) std::rethrow_exception(outcome.error().cause());
  return *outcome;
}

}  // namespace vorn::backend::testing
