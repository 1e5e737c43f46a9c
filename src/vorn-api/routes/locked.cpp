#include "vorn-api/routes/locked.hpp"

#include <fmt/format.h>

#include "vorn-api/routes/extract.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/server/middleware.hpp"
#include "vorn-api/types/swarm.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::api {

HttpService locked_router(std::shared_ptr<const UnlockCheck> check, ApiState state) {
  return version_prefix([check, state](Request request) -> boost::asio::awaitable<Answer> {
    const std::string_view path = request.path();
    if (request.method == "GET" && path == "/_ping") co_return Answer::text(200, "OK");
    if (request.method == "GET" && path == "/info") {
      // No backend: nothing is counted, and the swarm section is the one the state holds.
      routes::Call call{state, std::move(request), {}};
      co_return co_await routes::info(call);
    }
    if (request.method == "POST" && path == "/swarm/unlock") {
      try {
        // Above 1 MiB or not the record: the body reader's 400; a blank body is the empty record.
        const auto body = json_body<types::UnlockKeyBody>(request);
        if (body.unlock_key.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
          co_return Answer::json_error(400, "invalid parameter: UnlockKey is required");
        }
        if (!(*check)(body.unlock_key)) {
          co_return Answer::json_error(
              401, "invalid unlock key: it does not open this manager's sealed store");
        }
      } catch (const BackendError& e) {
        co_return e.to_answer();
      } catch (const Rejection& e) {
        co_return e.to_answer();
      }
      VORN_INFO(kLockedTarget).message("unlock key accepted; the manager is unsealing its store");
      co_return Answer::empty(200);
    }
    co_return Answer::json_error(
        503, "this swarm manager is locked and needs to be unlocked with its unlock key");
  });
}

}  // namespace vorn::api
