// Inside the route layer: what a handler is given and the handlers of every family. Handlers
// take their inputs from the Call in the order state, method, path value, query, headers, body;
// a failed input throws (a Rejection or a BackendError) and the layers answer it.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/routes/extract.hpp"
#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/exchange.hpp"
#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::api::routes {

// One request on its way through a handler.
struct Call {
  ApiState state;
  Request request;
  std::vector<std::string> raw_params;  // the matched path values, still percent-encoded

  const Backend& backend() const { return state.backend(); }
  const std::string& method() const { return request.method; }
  // The path value `index`, percent-decoded; Rejection 400 when it does not decode.
  std::string path_value(std::size_t index = 0) const;
  // The query as a map; Rejection 400 when it cannot be read.
  Query query() const;
  const HeaderList& headers() const { return request.headers; }
  // The body is read by json_body and json_body_sized (extract.hpp) from `request`.
};

using Handler = boost::asio::awaitable<Answer> (*)(Call& call);

// A JSON document answer of any record.
template <class T>
Answer json_answer(unsigned status, const T& record) {
  return Answer::json(status, json::to_json(record));
}

// "filtering {kind} is not supported yet (got {value})" unless `filters` is absent, blank or {}.
void refuse_filters(const Query& query, std::string_view kind);

// Unwraps a conversion: its value, or its BackendError thrown.
template <class T, class E>
T converted(tl::expected<T, E> result) {
  if (!result) throw std::move(result.error());
  return std::move(*result);
}

// The next line of a JSON-lines answer: the next item of `source` as `render` writes it.
template <class T, class F>
boost::asio::awaitable<std::optional<std::string>> next_line(std::shared_ptr<AsyncStream<T>> source,
                                                             F render) {
  auto item = co_await source->next();
  if (!item) co_return std::nullopt;
  co_return render(*item);
}

// An answer body fed from `source`, one chunk per item; dropping it drops `source`.
template <class T, class F>
AsyncStream<std::string> lines_of(AsyncStream<T> source, F render) {
  auto shared = std::make_shared<AsyncStream<T>>(std::move(source));
  return AsyncStream<std::string>([shared, render] { return next_line(shared, render); });
}

#define VORN_ROUTE(name) boost::asio::awaitable<Answer> name(Call& call)

VORN_ROUTE(ping);
VORN_ROUTE(ping_head);
VORN_ROUTE(version);
VORN_ROUTE(info);
namespace events {
VORN_ROUTE(stream);
}
namespace prune {
VORN_ROUTE(containers);
VORN_ROUTE(images);
VORN_ROUTE(networks);
VORN_ROUTE(volumes);
}  // namespace prune
namespace containers {
VORN_ROUTE(attach);
VORN_ROUTE(create);
VORN_ROUTE(list);
VORN_ROUTE(remove);
VORN_ROUTE(inspect);
VORN_ROUTE(start);
VORN_ROUTE(stop);
VORN_ROUTE(kill);
VORN_ROUTE(wait);
VORN_ROUTE(logs);
}  // namespace containers
namespace exec {
VORN_ROUTE(create);
VORN_ROUTE(start);
VORN_ROUTE(inspect);
}  // namespace exec
namespace images {
VORN_ROUTE(create);
VORN_ROUTE(list);
VORN_ROUTE(by_name);
}  // namespace images
namespace volumes {
VORN_ROUTE(list);
VORN_ROUTE(create);
VORN_ROUTE(inspect);
VORN_ROUTE(remove);
}  // namespace volumes
namespace networks {
VORN_ROUTE(list);
VORN_ROUTE(create);
VORN_ROUTE(inspect);
VORN_ROUTE(remove);
VORN_ROUTE(connect);
VORN_ROUTE(disconnect);
}  // namespace networks
namespace swarm {
VORN_ROUTE(inspect);
VORN_ROUTE(init);
VORN_ROUTE(join);
VORN_ROUTE(leave);
VORN_ROUTE(update);
VORN_ROUTE(unlock);
VORN_ROUTE(unlock_key);
}  // namespace swarm
namespace nodes {
VORN_ROUTE(list);
VORN_ROUTE(inspect);
VORN_ROUTE(remove);
VORN_ROUTE(update);
}  // namespace nodes
namespace services {
VORN_ROUTE(list);
VORN_ROUTE(create);
VORN_ROUTE(inspect);
VORN_ROUTE(remove);
VORN_ROUTE(update);
}  // namespace services
namespace tasks {
VORN_ROUTE(list);
VORN_ROUTE(inspect);
}  // namespace tasks
namespace secrets {
VORN_ROUTE(list);
VORN_ROUTE(create);
VORN_ROUTE(inspect);
VORN_ROUTE(remove);
VORN_ROUTE(update);
}  // namespace secrets
namespace configs {
VORN_ROUTE(list);
VORN_ROUTE(create);
VORN_ROUTE(inspect);
VORN_ROUTE(remove);
VORN_ROUTE(update);
}  // namespace configs

#undef VORN_ROUTE

}  // namespace vorn::api::routes
