#include "vornd/neighbours.hpp"

namespace vorn::daemon {

Neighbours built_neighbours() { return Neighbours{}; }

api::Router interim_router() {
  return [](api::HttpRequest) -> boost::asio::awaitable<api::HttpResponse> {
    co_return api::HttpResponse::json_error(501, "daemon wiring pending");
  };
}

}  // namespace vorn::daemon
