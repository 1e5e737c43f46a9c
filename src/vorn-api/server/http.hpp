// The names the daemon's first routers used for one exchange; they are the engine API's
// Request, Answer and HttpService (exchange.hpp).
#pragma once

#include "vorn-api/server/exchange.hpp"

namespace vorn::api {

using HttpRequest = Request;
using HttpResponse = Answer;
using Router = HttpService;

}  // namespace vorn::api
