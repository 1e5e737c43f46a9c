// Throughput of the engine API's renderers: 10,000 container list rows and 10,000 task documents
// rendered from their result records and written as JSON. Reports rows per second and the bytes
// of JSON written.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vorn-api/render/cluster.hpp"
#include "vorn-api/render/render.hpp"
#include "vorn-base/codec/json_record.hpp"

namespace {

using namespace vorn;
using namespace vorn::api;

// Sizes both data sets and also scales the item counts, so the reported rates stay right when it
// changes.
constexpr int kRows = 10000;

std::vector<ContainerSummary> summaries() {
  std::vector<ContainerSummary> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    auto& s = rows[i];
    // The remainder binds before the addition, so row 27 gets 'a' + 1 = 'b' and the letter never
    // passes 'z'.
    s.id = std::string(64, 'a' + i % 26);
    s.name = "web-" + std::to_string(i);
    s.image = "127.0.0.1:5000/nginx:1.27";
    s.image_id = "sha256:" + std::string(64, 'b');
    s.command = {"nginx", "-g", "daemon off;"};
    s.ports = {PortMapping{std::nullopt, 8080, 80, core::PortProtocol::Tcp}};
    s.mounts = {core::Mount{core::MountType::Volume, "cache", "/cache", false}};
    s.network = "vorn";
    // The remainder keeps the last octet within 0 to 249; row 250 starts again at 10.88.0.0.
    s.ip_address = "10.88.0." + std::to_string(i % 250);
    s.created = Time(std::chrono::seconds(1714566645 + i));
    s.labels = {{"app", "web"}, {"tier", "front"}};
    s.state.state = core::TaskState::Running;
    s.state.started_at = Time(std::chrono::seconds(1714566650));
  }
  return rows;
}

// All ids are generated here, before the timed loop, so their cost stays out of the result.
std::vector<core::Task> tasks() {
  std::vector<core::Task> out(kRows);
  for (int i = 0; i < kRows; ++i) {
    auto& t = out[i];
    t.id = core::Id::generate();
    t.service_id = core::Id::generate();
    t.node_id = core::Id::generate();
    t.slot = static_cast<std::uint64_t>(i);
    t.annotations.name = "web." + std::to_string(i);
    t.spec.container.image = "127.0.0.1:5000/nginx:1.27";
    t.spec.container.env = {"A=1", "B=2"};
    t.spec.container.mounts = {core::Mount{core::MountType::Bind, "/data", "/data", true}};
    t.spec.restart.delay = Duration::from_seconds(5);
    t.status.state = core::TaskState::Running;
    t.status.message = "started";
    t.desired_state = core::DesiredState::Running;
  }
  return out;
}

void BM_ContainerSummaryRows(benchmark::State& state) {
  const auto rows = summaries();
  // A fixed time, 3,595 seconds after every row's started_at, keeps the rendering input the same
  // from run to run.
  const Time now(std::chrono::seconds(1714570245));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Starts again each pass so that bytes ends as the total of one pass. Without this, two passes
    // of B bytes would leave 2B, and multiplying by the iterations would report 4B.
    bytes = 0;
    for (const auto& row : rows) {
      // Rendering and writing are timed together, one document per row. The variable may share its
      // name with the namespace, since lookup before :: ignores variables.
      const auto json = json::to_json(render::container_summary(row, now));
      bytes += json.size();
      benchmark::DoNotOptimize(json.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ContainerSummaryRows)->Unit(benchmark::kMillisecond);

void BM_TaskDocuments(benchmark::State& state) {
  const auto all = tasks();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& t : all) {
      // The task renderer takes no current time, unlike the container one, so the document comes
      // from the record alone.
      const auto json = json::to_json(render::cluster::task(t));
      bytes += json.size();
      benchmark::DoNotOptimize(json.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // bytes already covers all rows of a pass, so it is multiplied by the iterations only, not by
  // kRows.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TaskDocuments)->Unit(benchmark::kMillisecond);

}  // namespace
