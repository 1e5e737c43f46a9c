/*
 * Finds the image a task asks for, from the local store when it is there and by pulling it
 * otherwise. A parse or lookup failure becomes an Image error, while a pull failure goes through
 * image_error().
 */
#include "vorn-agent/controller/controller.hpp"

namespace vorn::agent {

boost::asio::awaitable<image::PulledImage> Controller::resolve_image() {
  const auto& spec = task_.spec.container;
  const image::ImageSeam& images = *executor_->parts().images;
  std::optional<image::ImageReference> reference;
  std::optional<image::PulledImage> stored;
  std::optional<image::ImageError> failure;
  try {
    reference = image::ImageReference::parse(spec.image);
    stored = co_await images.resolve(*reference);
  } catch (const image::ImageError& e) {
    failure = e;
  }
  // Past this throw the reference is known to be set, so the pull below can dereference it.
  if (failure) throw ControllerError::wrap(ControllerError::Kind::Image, *failure);
  if (stored) {
    VORN_DEBUG(kControllerTarget)
        .in(step_span_)
        .field("image", stored->reference)
        .field("platform", stored->platform.display())
        .message("image already present");
    co_return std::move(*stored);
  }
  // Credentials on the task lead to a warning, not a failure; the pull goes on without them.
  if (spec.pull_options) {
    VORN_WARN(kControllerTarget)
        .in(step_span_)
        .field("image", spec.image)
        .message("task carries pull credentials; the executor pulls anonymously");
  }
  image::PlatformPolicy policy = executor_->platform_policy(spec.platform);
  std::optional<image::PulledImage> pulled;
  try {
    pulled = co_await images.pull_with_progress(std::move(*reference), std::nullopt,
                                                std::move(policy), std::nullopt);
  } catch (const image::ImageError& e) {
    failure = e;
  }
  if (failure) throw image_error(*failure);
  co_return std::move(*pulled);
}

}  // namespace vorn::agent
