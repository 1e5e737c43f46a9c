/*
 * Keeps copies of logged events in memory and answers queries about them. CaptureSink::write
 * flattens a record and its span chain into a self-contained CapturedEvent, and ScopedCapture has
 * that sink installed while it lives. Its queries work on a snapshot taken under the sink's mutex,
 * so other threads may keep logging meanwhile.
 */
#include "vorn-base/log/log_capture.hpp"

#include <algorithm>
#include <stdexcept>

namespace vorn::logging {

const Field* CapturedEvent::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  // span_fields runs outermost first, so the reverse walk lets an inner span's field hide an outer
  // one of the same name.
  for (auto it = span_fields.rbegin(); it != span_fields.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::optional<std::string> CapturedEvent::field_text(std::string_view name) const {
  const Field* f = field(name);
  if (f == nullptr) return std::nullopt;
  return f->value.plain();
}

bool EventMatch::matches(const CapturedEvent& e) const {
  if (level && e.level != *level) return false;
  if (target && e.target != *target) return false;
  if (message && e.message != *message) return false;
  if (message_contains && e.message.find(*message_contains) == std::string::npos) return false;
  // Compares plain text, so {"attempt", "3"} matches an integer field 3. An absent field is a
  // mismatch, and with duplicate names only the one that field() finds counts.
  for (const auto& [name, text] : fields) {
    const auto value = e.field_text(name);
    if (!value || *value != text) return false;
  }
  return true;
}

void CaptureSink::write(const Record& record) noexcept {
  try {
    CapturedEvent e;
    e.level = record.level;
    e.target = std::string(record.target);
    e.message = std::string(record.message);
    e.fields.assign(record.fields.begin(), record.fields.end());
    if (record.span != nullptr) {
      std::vector<Span> chain;
      for (Span s = *record.span; s; s = s.parent()) chain.push_back(s);
      // The walk gathers spans innermost first; reversing gives the outermost-first order that the
      // reverse search in field() relies on.
      std::reverse(chain.begin(), chain.end());
      for (const Span& s : chain) {
        e.spans.push_back(s.name());
        e.span_fields.insert(e.span_fields.end(), s.fields().begin(), s.fields().end());
      }
    }
    // Locked only for the append, after the copying is done. If anything throws, the event is
    // dropped, since write is noexcept.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  } catch (...) {
  }
}

std::vector<CapturedEvent> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

namespace {
Filter parse_or_throw(std::string_view text) {
  auto f = Filter::parse(text);
  if (!f) throw std::invalid_argument("ScopedCapture filter: " + f.error());
  return *std::move(f);
}
}  // namespace

// sink_ is declared before scope_, so it exists when passed on. A bad filter throws before
// anything is installed.
ScopedCapture::ScopedCapture(std::string_view filter)
    : sink_(std::make_shared<CaptureSink>()), scope_(parse_or_throw(filter), sink_) {}

std::vector<CapturedEvent> matching(std::vector<CapturedEvent> events, const EventMatch& match) {
  std::erase_if(events, [&](const CapturedEvent& e) { return !match.matches(e); });
  return events;
}

std::size_t count(const std::vector<CapturedEvent>& events, const EventMatch& match) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const CapturedEvent& e) { return match.matches(e); }));
}

std::vector<CapturedEvent> ScopedCapture::matching(const EventMatch& match) const {
  return logging::matching(sink_->events(), match);
}

std::size_t ScopedCapture::count(const EventMatch& match) const {
  return logging::count(sink_->events(), match);
}

}  // namespace vorn::logging
