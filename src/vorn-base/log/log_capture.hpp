// Capturing events in tests: install a ScopedCapture, run the code, then assert on the events
// by level, target, message and fields.
//
//   logging::ScopedCapture capture;
//   node.start();
//   EXPECT_EQ(capture.count({.level = Level::warn, .message = "probe failed",
//                            .fields = {{"task_id", "abc"}}}), 1U);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-base/log/log_sink.hpp"

namespace vorn::logging {

struct CapturedEvent {
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // span names, outermost first
  std::vector<Field> span_fields;  // fields of every span, outermost first

  // The field of that name (the event's own, then the spans' innermost first), or null.
  const Field* field(std::string_view name) const;
  // The field's plain text ("42", "true", the unquoted string), if the field is there.
  std::optional<std::string> field_text(std::string_view name) const;
};

// Which events to count: every set member must match; fields compare by plain text.
struct EventMatch {
  std::optional<Level> level = std::nullopt;
  std::optional<std::string> target = std::nullopt;
  std::optional<std::string> message = std::nullopt;           // the whole message
  std::optional<std::string> message_contains = std::nullopt;  // a part of it
  std::vector<std::pair<std::string, std::string>> fields = {};

  bool matches(const CapturedEvent& event) const;
};

// The events of `events` that `match` lets through, in their order, and how many there are: for
// a copy taken once while the code under test still logs.
std::vector<CapturedEvent> matching(std::vector<CapturedEvent> events, const EventMatch& match);
std::size_t count(const std::vector<CapturedEvent>& events, const EventMatch& match);

// A sink that keeps copies of the events it receives.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) noexcept override;
  std::vector<CapturedEvent> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Captures every event (or those `filter` lets through) while it lives.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");

  std::vector<CapturedEvent> events() const { return sink_->events(); }
  std::vector<CapturedEvent> matching(const EventMatch& match) const;
  std::size_t count(const EventMatch& match) const;
  bool contains(const EventMatch& match) const { return count(match) > 0; }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  ScopedDispatch scope_;
};

}  // namespace vorn::logging
