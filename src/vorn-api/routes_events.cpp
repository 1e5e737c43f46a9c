#include "vorn-api/render.hpp"
#include "vorn-api/routes_internal.hpp"
#include "vorn-api/timefmt.hpp"

namespace vorn::api::routes::events {

namespace {

std::string event_line(const EventMessage& message) {
  return json_line(render::event(message), "\n");
}

}  // namespace

boost::asio::awaitable<Answer> stream(Call& call) {
  const Query query = call.query();
  std::optional<Time> since;
  if (const auto text = param(query, "since")) {
    auto parsed = timefmt::parse_timestamp(*text);
    if (!parsed) throw BackendError::invalid(std::move(parsed.error()));
    since = *parsed;
  }
  if (param(query, "until")) {
    throw BackendError::not_implemented("the until parameter of /events is not supported yet");
  }
  AsyncStream<EventMessage> source = co_await call.backend().events(since);
  co_return Answer::streamed("application/json", lines_of(std::move(source), &event_line));
}

}  // namespace vorn::api::routes::events
