// The HTTP exchange as the engine API's routers see it: one whole request in, one whole response
// out. The server (server.hpp) speaks the wire protocol; routers stay free of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::api {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The path part of the target (before any '?').
  std::string_view path() const;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A JSON error body {"message": <message>} with the content type application/json.
  static HttpResponse json_error(unsigned status, std::string_view message);
};

// A router answers every request; it is called on the server's strand.
using Router = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

}  // namespace vorn::api
