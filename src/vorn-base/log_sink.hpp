// Outputs of the event log: the record an output receives, formatting outputs over byte
// writers, and installation of the process-wide output with its filter.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-base/log/log_filter.hpp"
#include "vorn-base/text/time.hpp"

namespace vorn::logging {

// One event as an output sees it. Everything is borrowed for the duration of the call.
struct Record {
  Timestamp time;
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const Span* span = nullptr;  // null or empty: not inside a span
};

// Receives every event that passed the filter, on the emitting thread. Must be thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) noexcept = 0;
};

// Takes the bytes of one formatted event (normally one line ending in a line feed).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view bytes) noexcept = 0;
};

// Writes each event with one write(2) call on a file descriptor (looping only on a partial
// write), serialised so lines of different threads never interleave. Errors are ignored.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) noexcept : fd_(fd) {}
  void write(std::string_view bytes) noexcept override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Discards everything (benchmarks).
class NullWriter final : public Writer {
 public:
  void write(std::string_view) noexcept override {}
};

enum class LogFormat { text, json };

// Formats each record as a text or JSON line (vorn-base/log/log_format.hpp) and hands it to the
// writer in one call.
class FormatSink final : public Sink {
 public:
  FormatSink(LogFormat format, bool ansi, std::shared_ptr<Writer> writer) noexcept
      : format_(format), ansi_(ansi), writer_(std::move(writer)) {}
  void write(const Record& record) noexcept override;

 private:
  LogFormat format_;
  bool ansi_;
  std::shared_ptr<Writer> writer_;
};

// Installs the process-wide output and filter. It can be installed once per process; a second
// call fails with the reason and changes nothing.
tl::expected<void, std::string> set_global_default(Filter filter, std::shared_ptr<Sink> sink);

// Replaces the active output and filter while it lives (tests, benchmarks); the previous one
// comes back when it is destroyed. Scopes nest; destroy them in reverse order of creation.
class ScopedDispatch {
 public:
  ScopedDispatch(Filter filter, std::shared_ptr<Sink> sink);
  ScopedDispatch(const ScopedDispatch&) = delete;
  ScopedDispatch& operator=(const ScopedDispatch&) = delete;
  ~ScopedDispatch();

 private:
  const void* entry_;
};

}  // namespace vorn::logging
