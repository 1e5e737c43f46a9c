#include "vorn-api/convert/convert.hpp"
#include "vorn-api/filters/list.hpp"
#include "vorn-api/render/render.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/types/image.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::api::routes::images {

namespace {

constexpr std::string_view kImagesTarget = "vorn_api::routes::images";

std::string progress_line(const PullProgressLine& line) {
  return json_line(render::pull_progress(line), "\r\n");
}

}  // namespace

boost::asio::awaitable<Answer> create(Call& call) {
  const Query query = call.query();
  if (query.contains("fromSrc")) {
    throw BackendError::not_implemented(
        "importing images from a source (fromSrc) is not supported yet");
  }
  const auto from_image = param(query, "fromImage");
  if (!from_image) {
    throw BackendError::invalid("no image name specified: set the fromImage query parameter");
  }
  const std::string reference = convert::join_reference(*from_image, param(query, "tag"));
  std::optional<core::Platform> platform;
  if (const auto text = param(query, "platform")) {
    platform = converted(convert::parse_platform(*text));
  }
  auto auth = registry_auth(call.headers());
  AsyncStream<PullProgressLine> progress =
      co_await call.backend().pull_image(reference, std::move(auth), std::move(platform));
  VORN_INFO(kImagesTarget)
      .field("image", logging::display(reference))
      .message("image pull started");
  co_return Answer::streamed("application/json", lines_of(std::move(progress), &progress_line));
}

boost::asio::awaitable<Answer> list(Call& call) {
  const ImageFilters filters = image_filters(param(call.query(), "filters"));
  std::vector<ImageSummary> images = co_await call.backend().list_images();
  std::vector<types::ImageSummaryResponse> out;
  out.reserve(images.size());
  for (auto& image : images) {
    if (filters.apply(image)) out.push_back(render::image_summary(image));
  }
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> by_name(Call& call) {
  const std::string rest = call.path_value();
  const Query query = call.query();
  static constexpr std::string_view kTag = "/tag";
  if (call.method() != "POST" || !std::string_view(rest).ends_with(kTag)) co_return not_found();
  const std::string name = rest.substr(0, rest.size() - kTag.size());
  const auto repo = param(query, "repo");
  if (!repo) throw BackendError::invalid("no repository specified: set the repo query parameter");
  const std::string target = convert::join_reference(*repo, param(query, "tag"));
  co_await call.backend().tag_image(name, target);
  VORN_INFO(kImagesTarget)
      .field("image", logging::display(name))
      .field("target", logging::display(target))
      .message("image tagged");
  co_return Answer::empty(201);
}

}  // namespace vorn::api::routes::images
