/*
 * Extracts the path from a request target and builds the JSON error reply.
 */
#include "vorn-api/http.hpp"

#include <nlohmann/json.hpp>

namespace vorn::api {

std::string_view HttpRequest::path() const {
  const std::string_view t = target;
  // Without a "?" the whole target is returned. The view borrows from target and must not outlive
  // the request.
  return t.substr(0, t.find('?'));
}

HttpResponse HttpResponse::json_error(unsigned status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = nlohmann::json{{"message", std::string(message)}}.dump();
  return r;
}

}  // namespace vorn::api
