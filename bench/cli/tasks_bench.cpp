// Reading the answer of GET /tasks with 10,000 tasks into the CLI's records, beside
// nlohmann::json::parse of the same bytes; and the in-process halves of bench-cli-services
// (reading its answers, rendering their tables).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "answers.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/json_stream.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/cmd/service_render.hpp"

namespace {

using vorn::cli::api::cluster::Task;

const std::string& tasks_answer() {
  // Built once, on the first call, then shared by the decode and the nlohmann benchmarks, so both
  // parse the very same bytes. Callers fetch it before their timing loop, which keeps the building
  // out of the figures.
  static const std::string body = [] {
    std::vector<Task> tasks(10000);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      Task& t = tasks[i];
      t.id = "task" + std::to_string(i) + "x7f3k2m9q1w8e5r4t6y";
      // Names and slots cycle together from 1 to 50: task 49 gets web.50 and slot 50, task 50 gets
      // web.1 and slot 1 again.
      t.name = "web." + std::to_string(i % 50 + 1);
      t.service_id = "svc0a1b2c3d4e5f6g7h8i9j";
      t.slot = i % 50 + 1;
      t.node_id = "node" + std::to_string(i % 7);
      t.desired_state = "running";
      t.status.timestamp = "2026-12-17T10:00:00.123456789Z";
      t.status.state = "running";
      t.status.message = "started";
      t.spec.container_spec.image = "registry.example:5000/web:1.4.2";
      t.spec.container_spec.env = {"MODE=production", "PORT=8080"};
      t.spec.container_spec.extra["StopGracePeriod"] = 10000000000;
      // emplace() has to come first: it creates the placement and returns a reference to it,
      // through which the constraints are set.
      t.spec.placement.emplace().constraints = {"node.role==worker"};
      t.spec.networks.push_back({"backend", {"web"}});
      // Published ports stay within 30000 to 30099, so task 250 gets 30050.
      t.status.port_status.ports.push_back(
          {"tcp", 8080, 30000 + static_cast<std::uint32_t>(i % 100), "ingress", {}});
    }
    // Encoding with the CLI's own writer ties the input to the record type: a change to how Task
    // is encoded changes the bytes both parsers read.
    return vorn::cli::encode_json(tasks);
  }();
  return body;
}

void BM_DecodeTasks(benchmark::State& state) {
  const std::string& body = tasks_answer();
  for (auto _ : state) {
    // The vector lives inside the loop, so allocating and freeing the records counts towards each
    // pass.
    auto tasks = vorn::cli::decode_json<std::vector<Task>>(body, "/tasks");
    benchmark::DoNotOptimize(tasks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTasks)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseTasks(benchmark::State& state) {
  const std::string& body = tasks_answer();
  for (auto _ : state) {
    // Here too the parsed value is destroyed within the pass, as the decoded records are in
    // BM_DecodeTasks, so the two figures cover the same span.
    auto value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannParseTasks)->Unit(benchmark::kMillisecond);

void BM_DecodeServicePsAnswer(benchmark::State& state) {
  // These are the slim records of many_tasks, which carry fewer fields than those of tasks_answer,
  // so compare rates with BM_DecodeTasks with care.
  const std::string body = vorn::cli::bench::many_tasks(20000);
  for (auto _ : state) {
    auto tasks = vorn::cli::decode_json<std::vector<Task>>(body, "/tasks");
    benchmark::DoNotOptimize(tasks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeServicePsAnswer)->Unit(benchmark::kMillisecond);

void BM_RenderServicePs(benchmark::State& state) {
  // Decoded once ahead of the loop, so only rendering is timed. The JSON text is a temporary that
  // is gone after this statement, so the records must own whatever they keep.
  const auto tasks =
      vorn::cli::decode_json<std::vector<Task>>(vorn::cli::bench::many_tasks(20000), "/tasks");
  vorn::cli::cmd::service::NodeNames nodes;
  // The keys have to match the NodeID values many_tasks writes, node0 to node49: task 123 names
  // node23, which maps to host-23.
  for (int i = 0; i < 50; ++i)
    nodes.emplace("node" + std::to_string(i), "host-" + std::to_string(i));
  for (auto _ : state) {
    auto text = vorn::cli::cmd::service::render_ps(tasks, nodes, false, false, 1'800'000'000);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RenderServicePs)->Unit(benchmark::kMillisecond);

// What `vorn service ps web` does with its answers once they are read: the task list read an
// element at a time into the task table, then the table rendered with the node names.
void BM_ServicePsTable(benchmark::State& state) {
  const std::string body = vorn::cli::bench::many_tasks(20000);
  vorn::cli::cmd::service::NodeNames nodes;
  for (int i = 0; i < 50; ++i)
    nodes.emplace("node" + std::to_string(i), "host-" + std::to_string(i));
  for (auto _ : state) {
    // A fresh table for each pass, because add() accumulates rows; one kept across passes would
    // grow by 20,000 tasks each time.
    vorn::cli::cmd::service::TaskTable table(false, false, 1'800'000'000);
    // No vector of tasks is built here: each decoded element goes straight to the table through
    // the callback.
    vorn::cli::decode_json_each<vorn::cli::api::cluster::TaskLine>(
        body, "/tasks", [&](const vorn::cli::api::cluster::TaskLine& task) { table.add(task); });
    // Node names are needed only at this point, after the last task has been added.
    auto text = table.render(nodes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ServicePsTable)->Unit(benchmark::kMillisecond);

// The same as `vorn service ps web` reads it off the socket: the answer fed to the array stream
// in pieces of the socket's buffer, each read as it comes, and the table written in pieces.
void BM_ServicePsStreamed(benchmark::State& state) {
  const std::string body = vorn::cli::bench::many_tasks(20000);
  vorn::cli::cmd::service::NodeNames nodes;
  for (int i = 0; i < 50; ++i)
    nodes.emplace("node" + std::to_string(i), "host-" + std::to_string(i));
  constexpr std::size_t kPiece = 219264;
  for (auto _ : state) {
    vorn::cli::cmd::service::TaskTable table(false, false, 1'800'000'000);
    table.reserve_for_answer(body.size());
    vorn::cli::JsonArrayStream stream;
    // Named because both the reads inside the loop and the closing read pass it.
    auto each = [&](const vorn::cli::api::cluster::TaskLine& task) { table.add(task); };
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      // The last piece is whatever remains: a body of 500,000 bytes would be fed as 219,264,
      // 219,264 and 61,472.
      const std::size_t n = std::min(kPiece, body.size() - at);
      // The order matters: room(n) gives the space to fill, added(n) then declares those bytes
      // present, and only after that can read() use them.
      std::memcpy(stream.room(n).data(), body.data() + at, n);
      stream.added(n);
      // False says more input may follow. Pieces are cut at fixed offsets, so a task can straddle
      // two of them and its first part must wait for the next piece.
      stream.read<vorn::cli::api::cluster::TaskLine>(each, false);
    }
    // True marks the end of the input, which is known only once the loop has fed every piece.
    stream.read<vorn::cli::api::cluster::TaskLine>(each, true);
    std::size_t written = 0;
    // The sink only sums the piece sizes, so the cost of writing to an output is not part of the
    // figure.
    table.render(nodes, [&](std::string_view piece) { written += piece.size(); });
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ServicePsStreamed)->Unit(benchmark::kMillisecond);

void BM_DecodeServiceLsAnswer(benchmark::State& state) {
  const std::string body = vorn::cli::bench::many_services(5000);
  for (auto _ : state) {
    auto services =
        vorn::cli::decode_json<std::vector<vorn::cli::api::cluster::Service>>(body, "/services");
    benchmark::DoNotOptimize(services.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeServiceLsAnswer)->Unit(benchmark::kMillisecond);

void BM_RenderServiceLs(benchmark::State& state) {
  // As in BM_RenderServicePs, decoding stays outside the loop; no byte rate is set, so the result
  // is time per table.
  const auto services = vorn::cli::decode_json<std::vector<vorn::cli::api::cluster::Service>>(
      vorn::cli::bench::many_services(5000), "/services");
  for (auto _ : state) {
    auto text = vorn::cli::cmd::service::render_ls(services, {});
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RenderServiceLs)->Unit(benchmark::kMillisecond);

}  // namespace
