#include "vorn-backend/node_parts.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace vorn::backend {

namespace {

api::PrunedImageKind to_api(node::PrunedImageKind kind) {
  return kind == node::PrunedImageKind::Untagged ? api::PrunedImageKind::Untagged
                                                 : api::PrunedImageKind::Deleted;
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
  auto source = std::make_shared<AsyncStream<node::LogFrame>>(std::move(frames));
  return AsyncStream<api::LogFrame>(
      [source]() -> boost::asio::awaitable<std::optional<api::LogFrame>> {
        auto frame = co_await source->next();
        if (!frame) co_return std::nullopt;
        co_return to_api(std::move(*frame));
      });
}

api::PrunedImages to_api(node::PrunedImages pruned) {
  api::PrunedImages out;
  out.entries.reserve(pruned.entries.size());
  for (auto& [kind, name] : pruned.entries) out.entries.emplace_back(to_api(kind), std::move(name));
  out.deferred = std::move(pruned.deferred);
  out.space_reclaimed = pruned.space_reclaimed;
  return out;
}

node::LogOptions to_node(const api::LogOptions& options) {
  return node::LogOptions{options.follow,     options.std_out, options.std_err,
                          options.timestamps, options.tail,    options.since};
}

}  // namespace vorn::backend
