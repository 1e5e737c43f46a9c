/*
 * Converts values between the node's types and the engine API's types, in both directions. Most
 * conversions take their argument by value and move its strings and lists into the result, so a
 * caller that still needs its own value passes a copy. Both stream conversions go through one
 * helper that wraps the source stream and converts an item on each pull.
 */
#include "vorn-backend/node_parts.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace vorn::backend {

namespace {

// A stream whose items are `map` of the source's, pulled one by one.
template <typename To, typename From, typename Map>
AsyncStream<To> mapped(AsyncStream<From> frames, Map map) {
  // The closure holds the source through a shared pointer, so the source outlives this call, and
  // copies of the closure would pull from the same stream.
  auto source = std::make_shared<AsyncStream<From>>(std::move(frames));
  return AsyncStream<To>(
      [source, map = std::move(map)]() -> boost::asio::awaitable<std::optional<To>> {
        auto frame = co_await source->next();
        // An empty item marks the end and is passed on before the map runs, so the map never has
        // to handle one.
        if (!frame) co_return std::nullopt;
        co_return map(std::move(*frame));
      });
}

}  // namespace

api::ContainerHealth to_api(node::HealthReport health) {
  api::ContainerHealth out;
  out.status = std::move(health.status);
  out.failing_streak = health.failing_streak;
  out.log.reserve(health.log.size());
  for (auto& run : health.log) {
    out.log.push_back(
        api::HealthLogEntry{std::move(run.output), run.start, run.end, run.exit_code});
  }
  return out;
}

api::LogFrame to_api(node::LogFrame frame) {
  return api::LogFrame{frame.timestamp, std::move(frame.data), frame.stream, frame.stamped};
}

AsyncStream<api::LogFrame> to_api(AsyncStream<node::LogFrame> frames) {
  return mapped<api::LogFrame>(std::move(frames),
                               [](node::LogFrame frame) { return to_api(std::move(frame)); });
}

node::LogOptions to_node(const api::LogOptions& options) {
  // Values are matched by position, so their order must follow the members of node::LogOptions;
  // swapping two flags would still compile.
  return node::LogOptions{options.follow, options.std_out, options.std_err, options.timestamps,
                          options.tail,   options.since,   options.until};
}

node::ExecSpec to_node(api::ExecConfig config) {
  node::ExecSpec out;
  out.cmd = std::move(config.cmd);
  out.env = std::move(config.env);
  out.working_dir = std::move(config.working_dir);
  out.user = std::move(config.user);
  out.attach_stdin = config.attach_stdin;
  out.attach_stdout = config.attach_stdout;
  out.attach_stderr = config.attach_stderr;
  return out;
}

api::ExecInspect to_api(node::ExecInstance instance) {
  api::ExecInspect out;
  out.id = std::move(instance.id);
  out.container_id = std::move(instance.container_id);
  out.command = std::move(instance.command);
  out.running = instance.running;
  out.exit_code = instance.exit_code;
  // An exec runs without a terminal, and its process id is not kept.
  out.tty = false;
  out.pid = std::nullopt;
  out.attach_stdin = instance.attach_stdin;
  out.attach_stdout = instance.attach_stdout;
  out.attach_stderr = instance.attach_stderr;
  return out;
}

api::ExecStream to_api(node::ExecStream run) {
  auto frames = mapped<api::LogFrame>(std::move(run.output), [](node::ExecFrame frame) {
    // Unlike the log conversion, which passes four values, this sets three and leaves the
    // remaining one at its default.
    api::LogFrame out;
    out.timestamp = frame.timestamp;
    out.data = std::move(frame.data);
    out.stream = frame.stream;
    return out;
  });
  // Only the output member was moved from above, so the exit code is still intact here.
  return api::ExecStream{std::move(frames), std::move(run.exit_code)};
}

api::BackendError to_api(const node::ExecError& error) {
  using Kind = node::ExecError::Kind;
  switch (error.kind()) {
    case Kind::Invalid:
      return api::BackendError::invalid(error.message());
    case Kind::NotFound:
      return api::BackendError::not_found(error.message());
    case Kind::Conflict:
      return api::BackendError::conflict(error.message());
    case Kind::Internal:
      return api::BackendError::internal(error.message());
  }
  // Reached only if the kind holds a value outside the four enumerators; it then counts as
  // internal.
  return api::BackendError::internal(error.message());
}

}  // namespace vorn::backend
