#include "vorn-api/locked.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vorn-base/log.hpp"

namespace vorn::api {

namespace {

constexpr std::size_t kBodyLimit = 1048576;

// nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2: <what>" as
// "<what> at line 1, column 2".
std::string describe_parse_error(const std::string& what) {
  static constexpr std::string_view kAt = "parse error at ";
  const auto at = what.find(kAt);
  if (at == std::string::npos) return what;
  const auto colon = what.find(": ", at);
  if (colon == std::string::npos) return what;
  const std::string where = what.substr(at + kAt.size(), colon - at - kAt.size());
  return fmt::format("{} at {}", what.substr(colon + 2), where);
}

struct DuplicateKey {
  std::string key;
};

}  // namespace

tl::expected<UnlockKeyBody, std::string> read_unlock_key_body(std::string_view body) {
  if (body.size() > kBodyLimit) {
    return tl::unexpected(
        fmt::format("request body is too large ({} bytes, maximum {})", body.size(), kBodyLimit));
  }
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return UnlockKeyBody{};
  nlohmann::json doc;
  try {
    // A key given twice in the top-level object is refused rather than silently overwritten.
    std::vector<std::string> seen;
    doc = nlohmann::json::parse(
        body, [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            const auto key = parsed.get<std::string>();
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) throw DuplicateKey{key};
            seen.push_back(key);
          }
          return depth <= 128;
        });
  } catch (const nlohmann::json::parse_error& e) {
    return tl::unexpected(
        fmt::format("invalid JSON in request body: {}", describe_parse_error(e.what())));
  } catch (const DuplicateKey& d) {
    return tl::unexpected(fmt::format("invalid JSON in request body: duplicate field `{}`", d.key));
  }
  if (!doc.is_object()) {
    return tl::unexpected(std::string(
        "invalid JSON in request body: invalid type: expected an object (UnlockKeyBody)"));
  }
  UnlockKeyBody out;
  if (const auto it = doc.find("UnlockKey"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return tl::unexpected(std::string(
          "invalid JSON in request body: invalid type for `UnlockKey`: expected a string"));
    }
    out.unlock_key = it->get<std::string>();
  }
  return out;
}

Router locked_router(std::shared_ptr<const UnlockCheck> check) {
  return [check](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    const std::string_view path = request.path();
    if (request.method == "GET" && path == "/_ping") {
      HttpResponse ok;
      ok.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      ok.body = "OK";
      co_return ok;
    }
    if (request.method == "POST" && path == "/swarm/unlock") {
      auto body = read_unlock_key_body(request.body);
      if (!body) co_return HttpResponse::json_error(400, body.error());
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
    co_return HttpResponse::json_error(
        503, "this swarm manager is locked and needs to be unlocked with its unlock key");
  };
}

}  // namespace vorn::api
