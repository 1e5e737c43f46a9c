/*
 * Sends log events to one active filter-and-sink pair and turns field values into text. Installing
 * or removing a pair happens under a mutex and ends in publish, which refreshes two atomics: the
 * pointer to the active pair and the lowest level it lets through. Logging threads take no lock
 * here: they pass the inline threshold check, then enabled_slow asks the filter about the target,
 * and dispatch hands a Record to the sink. Spans are immutable shared nodes that link to their
 * parent.
 */
#include "vorn-base/log/log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vorn-base/log/log_sink.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::logging {

namespace detail {
// Starts at off, so the inline check rejects events until something is installed.
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(LevelFilter::off)};
}  // namespace detail

namespace {

struct Dispatch {
  Filter filter;
  std::shared_ptr<Sink> sink;
};

std::atomic<const Dispatch*> g_active{nullptr};

// Installation state, changed rarely and under the mutex. A dispatch that was once active is
// never freed, because another thread may still be using it; the lists are reachable statics.
struct Installed {
  std::mutex mutex;
  const Dispatch* global = nullptr;
  std::vector<const Dispatch*> overrides;
  std::vector<const Dispatch*> all;
};

Installed& installed() {
  // Allocated once and never destroyed, so a scope that ends during static destruction still finds
  // a live mutex.
  static auto* state = new Installed();
  return *state;
}

// Call with the mutex held. The newest override wins over the global dispatch: with overrides A
// and B, B is active, and once B is gone A takes over.
void publish(Installed& st) {
  const Dispatch* d = st.overrides.empty() ? st.global : st.overrides.back();
  g_active.store(d, std::memory_order_release);
  // Relaxed order is enough because this is a pre-check; the filter is reached through the acquire
  // load of g_active, which pairs with the release store above.
  detail::g_min_level.store(
      static_cast<std::uint8_t>(d ? d->filter.most_verbose() : LevelFilter::off),
      std::memory_order_relaxed);
}

std::string float_text(double f) {
  // NaN and infinity must return early, since "nan" and "inf" contain neither '.' nor 'e' and
  // would gain a ".0".
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", f);
  // Keeps whole floats distinct from integers: 3.0 ends up as "3.0", while "1e+20" stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  // Reached only by a value cast from outside the enumerators.
  return "INFO";
}

void Value::append_text(std::string& out) const {
  if (kind_ == Kind::string) {
    append_quoted(out, text_);
  } else if (kind_ == Kind::display) {
    out += text_;
  } else if (kind_ == Kind::signed_int) {
    const fmt::format_int digits(u_.i);
    out.append(digits.data(), digits.size());
  } else if (kind_ == Kind::unsigned_int) {
    const fmt::format_int digits(u_.u);
    out.append(digits.data(), digits.size());
  } else if (kind_ == Kind::boolean) {
    out += u_.b ? "true" : "false";
  } else {
    out += float_text(u_.f);
  }
}

// Differs from append_text only for Kind::string, which comes back without quotes.
std::string Value::plain() const {
  switch (kind_) {
    case Kind::boolean:
      return u_.b ? "true" : "false";
    case Kind::signed_int:
      return fmt::format("{}", u_.i);
    case Kind::unsigned_int:
      return fmt::format("{}", u_.u);
    case Kind::floating:
      return float_text(u_.f);
    case Kind::string:
    case Kind::display:
      return text_;
  }
  return text_;
}

Span::Span(std::string name, std::initializer_list<Field> fields)
    : Span(std::move(name), std::vector<Field>(fields)) {}

Span::Span(std::string name, std::vector<Field> fields)
    : data_(std::make_shared<const detail::SpanData>(
          detail::SpanData{std::move(name), std::move(fields), Span()})) {}

Span Span::child(std::string name, std::initializer_list<Field> fields) const {
  return child(std::move(name), std::vector<Field>(fields));
}

// The child's data holds a copy of this span, which keeps the whole ancestor chain alive. Called
// on an empty span, it yields a root span.
Span Span::child(std::string name, std::vector<Field> fields) const {
  return Span(std::make_shared<const detail::SpanData>(
      detail::SpanData{std::move(name), std::move(fields), *this}));
}

const std::string& Span::name() const {
  if (!data_) throw std::logic_error("vorn::logging::Span::name on an empty span");
  return data_->name;
}

const std::vector<Field>& Span::fields() const {
  if (!data_) throw std::logic_error("vorn::logging::Span::fields on an empty span");
  return data_->fields;
}

// Unlike name and fields, this does not throw on an empty span, so a loop can walk up until the
// span tests false.
Span Span::parent() const { return data_ ? data_->parent : Span(); }

namespace detail {

bool enabled_slow(Level level, std::string_view target) noexcept {
  const Dispatch* d = g_active.load(std::memory_order_acquire);
  return d != nullptr && d->filter.enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message,
              const std::vector<Field>& fields, const Span* span) noexcept {
  // Loaded afresh, so it may be null or a different dispatch from the one enabled_slow consulted.
  // The filter is not asked again.
  const Dispatch* d = g_active.load(std::memory_order_acquire);
  if (d == nullptr) return;
  Record record;
  record.time = Timestamp::now();
  record.level = level;
  record.target = target;
  record.message = message;
  record.fields = fields;
  // An empty span is passed on as null, so a sink that finds a non-null pointer can call name and
  // fields without a throw.
  record.span = (span != nullptr && *span) ? span : nullptr;
  d->sink->write(record);
}

}  // namespace detail

tl::expected<void, std::string> set_global_default(Filter filter, std::shared_ptr<Sink> sink) {
  Installed& st = installed();
  std::lock_guard lock(st.mutex);
  if (st.global != nullptr) {
    return tl::unexpected(std::string("a process-wide event sink is already installed"));
  }
  const auto* d = new Dispatch{std::move(filter), std::move(sink)};
  st.all.push_back(d);
  st.global = d;
  publish(st);
  return {};
}

ScopedDispatch::ScopedDispatch(Filter filter, std::shared_ptr<Sink> sink) {
  Installed& st = installed();
  std::lock_guard lock(st.mutex);
  const auto* d = new Dispatch{std::move(filter), std::move(sink)};
  st.all.push_back(d);
  st.overrides.push_back(d);
  entry_ = d;
  publish(st);
}

ScopedDispatch::~ScopedDispatch() {
  Installed& st = installed();
  std::lock_guard lock(st.mutex);
  // Erased by pointer, not popped, because scopes may end in any order. The Dispatch stays in
  // st.all, so its sink lives on and may still receive an event from a thread that loaded the
  // pointer earlier.
  std::erase(st.overrides, static_cast<const Dispatch*>(entry_));
  publish(st);
}

}  // namespace vorn::logging
