#include "vorn-agent/controller.hpp"

namespace vorn::agent {

boost::asio::awaitable<image::PulledImage> Controller::resolve_image() {
  const auto& spec = task_.spec.container;
  if (!executor_->parts().images) {
    throw ControllerError::unavailable(task_id_.str(), "the image store");
  }
  const ImageSource& images = *executor_->parts().images;
  std::optional<image::PulledImage> stored;
  std::optional<image::ImageError> failure;
  try {
    stored = co_await images.resolve(spec.image);
  } catch (const image::ImageError& e) {
    failure = e;
  }
  if (failure) throw ControllerError::wrap(ControllerError::Kind::Image, *failure);
  if (stored) {
    VORN_DEBUG(kControllerTarget)
        .in(step_span_)
        .field("image", stored->reference)
        .field("platform", stored->platform.display())
        .message("image already present");
    co_return std::move(*stored);
  }
  if (spec.pull_options) {
    VORN_WARN(kControllerTarget)
        .in(step_span_)
        .field("image", spec.image)
        .message("task carries pull credentials; the executor pulls anonymously");
  }
  image::PlatformPolicy policy = executor_->platform_policy(spec.platform);
  std::optional<image::PulledImage> pulled;
  try {
    pulled = co_await images.pull(spec.image, std::move(policy));
  } catch (const image::ImageError& e) {
    failure = e;
  }
  if (failure) throw image_error(*failure);
  co_return std::move(*pulled);
}

}  // namespace vorn::agent
