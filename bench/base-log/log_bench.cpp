// Cost of the event log: a filtered-out event (which must not format anything) and emitted
// events written to a discarding writer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>

#include "vorn-base/log/log.hpp"
#include "vorn-base/log/log_filter.hpp"
#include "vorn-base/log/log_sink.hpp"

namespace {

using vorn::logging::Filter;
using vorn::logging::FormatSink;
using vorn::logging::LogFormat;
using vorn::logging::NullWriter;
using vorn::logging::ScopedDispatch;
using vorn::logging::Span;

// Each filtered-out benchmark resets this before its loop and checks it afterwards.
std::atomic<long> g_formatted{0};

// A value that counts how often it is formatted.
struct Counted {
  int n;
};

// The parse result is dereferenced unchecked, so text must be a valid filter.
Filter filter(const char* text) { return *Filter::parse(text); }

std::shared_ptr<FormatSink> null_sink(LogFormat format) {
  return std::make_shared<FormatSink>(format, false, std::make_shared<NullWriter>());
}

}  // namespace

// The specialization has to sit outside the unnamed namespace, which is closed above and reopened
// below. Inheriting from the int formatter reuses its parsing of format specs.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    // A relaxed increment is enough: only the count matters, and it orders no other data.
    g_formatted.fetch_add(1, std::memory_order_relaxed);
    return fmt::formatter<int>::format(c.n, ctx);
  }
};

namespace {

// DEBUG under "info": one atomic load decides.
void BM_FilteredOutDebug(benchmark::State& state) {
  ScopedDispatch scope(filter("info"), null_sink(LogFormat::text));
  g_formatted = 0;
  int i = 0;
  for (auto _ : state) {
    // The counted value is passed both as a field and as a message argument, so eager formatting
    // of either one would show up in g_formatted.
    VORN_DEBUG("vornd::node")
        .field("task_id", std::string("0123456789abcdefghijklmno"))
        .field("attempt", vorn::logging::display(Counted{i}))
        .message("task {} progressed", Counted{i});
    benchmark::ClobberMemory();
    ++i;
  }
  // A single formatting in any iteration marks the run as failed.
  if (g_formatted != 0) state.SkipWithError("a filtered-out event was formatted");
}
BENCHMARK(BM_FilteredOutDebug);

// DEBUG for a target no directive enables, while another target has debug on: the directive
// list is consulted.
void BM_FilteredOutDebugWithDirectives(benchmark::State& state) {
  // The target logged below, vornd::api::server, matches neither named directive, so the bare info
  // level applies and the DEBUG event is dropped.
  ScopedDispatch scope(filter("vornd::node=debug,vornd::cluster::raft=trace,info"),
                       null_sink(LogFormat::text));
  g_formatted = 0;
  int i = 0;
  for (auto _ : state) {
    VORN_DEBUG("vornd::api::server")
        .field("attempt", vorn::logging::display(Counted{i}))
        .message("request {}", Counted{i});
    benchmark::ClobberMemory();
    ++i;
  }
  if (g_formatted != 0) state.SkipWithError("a filtered-out event was formatted");
}
BENCHMARK(BM_FilteredOutDebugWithDirectives);

// Shared body of the emitted-event benchmarks. INFO passes the "info" filter, so each iteration
// formats one event and hands it to the discarding writer.
void emit_loop(benchmark::State& state, LogFormat format, bool with_span) {
  ScopedDispatch scope(filter("info"), null_sink(format));
  // Built once before the timed loop, so the span's construction is not measured, only logging an
  // event inside it.
  const Span span("task", {{"task_id", "0123456789abcdefghijklmno"}, {"slot", 3}});
  int i = 0;
  for (auto _ : state) {
    if (with_span) {
      VORN_INFO("vornd::node")
          .in(span)
          .field("node_id", "node-1")
          .field("attempt", i)
          .field("ready", true)
          .message("task {} started", i);
    } else {
      // The same event as above without the span, so the gap between the two text benchmarks is
      // the cost of the span.
      VORN_INFO("vornd::node")
          .field("node_id", "node-1")
          .field("attempt", i)
          .field("ready", true)
          .message("task {} started", i);
    }
    ++i;
  }
}

void BM_EmittedTextEvent(benchmark::State& state) { emit_loop(state, LogFormat::text, false); }
BENCHMARK(BM_EmittedTextEvent);

void BM_EmittedTextEventInSpan(benchmark::State& state) { emit_loop(state, LogFormat::text, true); }
BENCHMARK(BM_EmittedTextEventInSpan);

// Differs from BM_EmittedTextEvent only in the format, which makes those two directly comparable.
void BM_EmittedJsonEvent(benchmark::State& state) { emit_loop(state, LogFormat::json, false); }
BENCHMARK(BM_EmittedJsonEvent);

}  // namespace
