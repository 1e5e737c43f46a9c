#include "vornd/neighbours.hpp"

#include "vornd/bringup.hpp"

namespace vorn::daemon {

Neighbours built_neighbours() {
  Neighbours out;
  out.cluster = std::make_shared<DaemonCluster>();
  return out;
}

api::Router interim_router(const api::ApiState& state) {
  return [server = state.server_header()](
             api::HttpRequest) -> boost::asio::awaitable<api::HttpResponse> {
    auto answer = api::HttpResponse::json_error(501, "daemon wiring pending");
    answer.headers.emplace_back("Server", server);
    co_return answer;
  };
}

}  // namespace vorn::daemon
