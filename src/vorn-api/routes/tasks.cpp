#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/render/cluster.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/types/service.hpp"

namespace vorn::api::routes::tasks {

boost::asio::awaitable<Answer> list(Call& call) {
  const Query query = call.query();
  TaskFilters filters = converted(convert::cluster::task_filters(param(query, "filters")));
  const std::vector<TaskSummary> found = co_await call.backend().list_tasks(std::move(filters));
  std::vector<types::TaskResponse> out;
  out.reserve(found.size());
  for (const auto& t : found) out.push_back(render::cluster::task(t.task, t.networks));
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string id = call.path_value();
  const TaskDetail found = co_await call.backend().inspect_task(id);
  co_return json_answer(200, render::cluster::task(found.task, found.networks));
}

}  // namespace vorn::api::routes::tasks
