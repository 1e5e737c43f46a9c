#include <memory>

#include "vorn-api/filters/event.hpp"
#include "vorn-api/render/render.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/timefmt.hpp"

namespace vorn::api::routes::events {

namespace {

std::string event_line(const EventMessage& message) {
  return json_line(render::event(message), "\n");
}

// The next event of `source` that the filters let through, as its line.
boost::asio::awaitable<std::optional<std::string>> next_passing(
    std::shared_ptr<AsyncStream<EventMessage>> source,
    std::shared_ptr<const EventFilters> filters) {
  for (;;) {
    auto item = co_await source->next();
    if (!item) co_return std::nullopt;
    if (filters->matches(*item)) co_return event_line(*item);
  }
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
  // Read before the stream is asked for: a filter that cannot be applied is refused, not
  // ignored.
  auto filters = std::make_shared<const EventFilters>(event_filters(param(query, "filters")));
  auto source = std::make_shared<AsyncStream<EventMessage>>(co_await call.backend().events(since));
  co_return Answer::streamed("application/json",
                             AsyncStream<std::string>([source, filters = std::move(filters)] {
                               return next_passing(source, filters);
                             }));
}

}  // namespace vorn::api::routes::events
