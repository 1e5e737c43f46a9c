// vorn's structured event log: the header every module includes to log.
//
// An event has a level, a target (the emitting module's path such as "vornd::node", or a
// component name such as "orchestrator.replicated"), a message and named, typed fields. It may
// belong to a span, passed explicitly (there is no thread-local "current span": coroutines move
// between threads):
//
//   VORN_INFO(kTarget).field("node_id", id).field("attempt", 3).message("joined {}", addr);
//   VORN_WARN(kTarget).in(task_span).field("error", logging::display(e.what()))
//       .message("health probe failed");
//
// The macros check the level first. When the event is filtered out, nothing after the macro
// is evaluated: no field value is computed, no argument formatted, nothing allocated.
//
// Field values keep their kind: texts are shown in quoted form in text lines and as JSON
// strings, numbers and booleans bare; `display(x)` records x's fmt text shown bare; `redacted`
// shows "<redacted>" in place of a secret.
//
// Installing outputs and filters: vorn-base/log/log_sink.hpp; the daemon's set-up:
// vorn-base/log/logging.hpp; tests: vorn-base/log/log_capture.hpp.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::logging {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// A field value recorded from fmt-formatting text, shown bare (without quotes).
struct Display {
  std::string text;
};

template <typename T>
Display display(const T& value) {
  return Display{fmt::format("{}", value)};
}

// A stand-in for a secret: shown as "<redacted>".
struct Redacted {};
inline constexpr Redacted redacted{};
inline constexpr std::string_view kRedactedText = "<redacted>";

class Value {
 public:
  enum class Kind : std::uint8_t { boolean, signed_int, unsigned_int, floating, string, display };

  Value(bool v) noexcept : kind_(Kind::boolean) { u_.b = v; }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::signed_int;
      u_.i = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::unsigned_int;
      u_.u = static_cast<std::uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v) noexcept : kind_(Kind::floating) {
    u_.f = static_cast<double>(v);
  }
  Value(const char* s) : kind_(Kind::string), text_(s) {}
  Value(std::string_view s) : kind_(Kind::string), text_(s) {}
  Value(const std::string& s) : kind_(Kind::string), text_(s) {}
  Value(std::string&& s) noexcept : kind_(Kind::string), text_(std::move(s)) {}
  Value(Display d) noexcept : kind_(Kind::display), text_(std::move(d.text)) {}
  Value(Redacted) : kind_(Kind::display), text_(kRedactedText) {}
  // Other pointers would silently become booleans.
  template <typename T>
  Value(T*) = delete;

  Kind kind() const noexcept { return kind_; }
  bool as_bool() const noexcept { return u_.b; }
  std::int64_t as_signed() const noexcept { return u_.i; }
  std::uint64_t as_unsigned() const noexcept { return u_.u; }
  double as_double() const noexcept { return u_.f; }
  // The text of a string or display value.
  const std::string& text() const noexcept { return text_; }

  // The value as a text line shows it: strings in quoted form, everything else bare.
  void append_text(std::string& out) const;
  // The value's plain text: strings and display values without quotes, numbers in decimal.
  std::string plain() const;

 private:
  Kind kind_;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
  } u_{};
  std::string text_;
};

struct Field {
  std::string name;
  Value value;
};

namespace detail {
struct SpanData;
}

// A named context with fields, attached to events explicitly. Copies share the same span.
// An empty (default-constructed) Span stands for "no span".
class Span {
 public:
  Span() = default;
  Span(std::string name, std::initializer_list<Field> fields = {});
  Span(std::string name, std::vector<Field> fields);

  // A span nested inside this one.
  Span child(std::string name, std::initializer_list<Field> fields = {}) const;
  Span child(std::string name, std::vector<Field> fields) const;

  explicit operator bool() const noexcept { return data_ != nullptr; }
  const std::string& name() const;
  const std::vector<Field>& fields() const;
  // The enclosing span (empty for a root span).
  Span parent() const;

 private:
  explicit Span(std::shared_ptr<const detail::SpanData> data) noexcept : data_(std::move(data)) {}
  std::shared_ptr<const detail::SpanData> data_;
};

namespace detail {

struct SpanData {
  std::string name;
  std::vector<Field> fields;
  Span parent;
};

// Events below this threshold are off for every target (5: everything is off).
extern std::atomic<std::uint8_t> g_min_level;
bool enabled_slow(Level level, std::string_view target) noexcept;
void dispatch(Level level, std::string_view target, std::string_view message,
              const std::vector<Field>& fields, const Span* span) noexcept;

}  // namespace detail

// Whether an event of `level` for `target` would be written now. Cheap: one relaxed atomic
// load decides for the levels no filter directive enables.
inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

namespace detail {
// The level check of the VORN_* macros, made once per statement.
struct Gate {
  Gate(Level level, std::string_view event_target) noexcept
      : target(event_target), open(enabled(level, event_target)) {}
  std::string_view target;
  bool open;
};
}  // namespace detail

// An event being built; use the VORN_* macros rather than constructing it directly. Fields
// and span are added with `field` and `in`; `message` formats the message and emits the event.
class Event {
 public:
  Event(Level level, std::string_view target) noexcept : level_(level), target_(target) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  [[nodiscard]] Event&& field(std::string name, Value value) && {
    if (fields_.empty()) fields_.reserve(8);
    fields_.push_back(Field{std::move(name), std::move(value)});
    return std::move(*this);
  }
  // The span the event belongs to; it must outlive the statement.
  [[nodiscard]] Event&& in(const Span& span) && noexcept {
    span_ = &span;
    return std::move(*this);
  }

  template <typename... Args>
  void message(fmt::format_string<Args...> format, Args&&... args) && {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    detail::dispatch(level_, target_, text, fields_, span_);
  }

 private:
  Level level_;
  std::string_view target_;
  const Span* span_ = nullptr;
  std::vector<Field> fields_;
};

}  // namespace vorn::logging

// VORN_INFO(target).field(...).in(span).message("text {}", arg);
// The target expression is evaluated once; everything after the macro only when enabled. The
// macro is a single statement without `else`, so it nests under an unbraced `if` safely.
#define VORN_LOG_EVENT(level, event_target)                                                        \
  for (::vorn::logging::detail::Gate vorn_log_gate_((level), (event_target)); vorn_log_gate_.open; \
       vorn_log_gate_.open = false)                                                                \
  ::vorn::logging::Event((level), vorn_log_gate_.target)

#define VORN_TRACE(target) VORN_LOG_EVENT(::vorn::logging::Level::trace, target)
#define VORN_DEBUG(target) VORN_LOG_EVENT(::vorn::logging::Level::debug, target)
#define VORN_INFO(target) VORN_LOG_EVENT(::vorn::logging::Level::info, target)
#define VORN_WARN(target) VORN_LOG_EVENT(::vorn::logging::Level::warn, target)
#define VORN_ERROR(target) VORN_LOG_EVENT(::vorn::logging::Level::error, target)
