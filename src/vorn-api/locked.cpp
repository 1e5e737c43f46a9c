/*
 * Serves a manager whose store is sealed: a ping is answered, an unlock key is put to the shared
 * check, and everything else gets 503. The router holds no state but that check.
 */
#include "vorn-api/locked.hpp"

#include <fmt/format.h>

#include "vorn-api/body.hpp"
#include "vorn-api/types_swarm.hpp"
#include "vorn-base/log.hpp"

namespace vorn::api {

Router locked_router(std::shared_ptr<const UnlockCheck> check) {
  // The coroutine reads check through this closure, so the router has to outlive the calls it
  // started. The request is taken by value, which keeps the text behind path alive.
  return [check](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    const std::string_view path = request.path();
    if (request.method == "GET" && path == "/_ping") {
      HttpResponse ok;
      ok.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      ok.body = "OK";
      co_return ok;
    }
    if (request.method == "POST" && path == "/swarm/unlock") {
      // Above 1 MiB or not the record: the body reader's 400; a blank body is the empty record.
      auto body = read_body<types::UnlockKeyBody>(request.body);
      if (!body) co_return HttpResponse::json_error(400, body.error().message);
      // A key of whitespace alone counts as missing; any other key reaches the check untrimmed.
      if (body->unlock_key.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
        co_return HttpResponse::json_error(400, "invalid parameter: UnlockKey is required");
      }
      if (!(*check)(body->unlock_key)) {
        co_return HttpResponse::json_error(
            401, "invalid unlock key: it does not open this manager's sealed store");
      }
      VORN_INFO(kLockedTarget).message("unlock key accepted; the manager is unsealing its store");
      co_return HttpResponse{};
    }
    // The two known paths under another method, such as HEAD /_ping, end here too.
    co_return HttpResponse::json_error(
        503, "this swarm manager is locked and needs to be unlocked with its unlock key");
  };
}

}  // namespace vorn::api
