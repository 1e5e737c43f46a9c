#include <fmt/format.h>

#include "vorn-api/convert/convert.hpp"
#include "vorn-api/filters/list.hpp"
#include "vorn-api/render/render.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/types/image.hpp"

namespace vorn::api::routes::volumes {

namespace {

constexpr std::string_view kVolumesTarget = "vorn_api::routes::volumes";

}  // namespace

boost::asio::awaitable<Answer> list(Call& call) {
  const VolumeFilters filters = volume_filters(param(call.query(), "filters"));
  const std::vector<VolumeInfo> found = co_await call.backend().list_volumes();
  types::VolumeListResponse out;
  out.volumes.reserve(found.size());
  for (const auto& v : found) {
    if (filters.matches(v)) out.volumes.push_back(render::volume(v));
  }
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> create(Call& call) {
  auto body = json_body<types::VolumeCreateBody>(call.request);
  auto options = converted(convert::volume_options(std::move(body)));
  const VolumeInfo created = co_await call.backend().create_volume(std::move(options));
  VORN_INFO(kVolumesTarget)
      .field("volume", logging::display(created.name))
      .message("volume created");
  co_return json_answer(201, render::volume(created));
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string name = call.path_value();
  const std::vector<VolumeInfo> found = co_await call.backend().list_volumes();
  for (const auto& v : found) {
    if (v.name == name) co_return json_answer(200, render::volume(v));
  }
  throw BackendError::not_found(fmt::format("get {}: no such volume", name));
}

boost::asio::awaitable<Answer> remove(Call& call) {
  const std::string name = call.path_value();
  const Query query = call.query();
  const bool force = flag(query, "force");
  co_await call.backend().remove_volume(name, force);
  VORN_INFO(kVolumesTarget).field("volume", logging::display(name)).message("volume removed");
  co_return Answer::empty(204);
}

}  // namespace vorn::api::routes::volumes
