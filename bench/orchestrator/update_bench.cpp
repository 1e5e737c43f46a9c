// The rolling updater on the in-memory store:
//
// (a) `update::plan` for a 1,000-slot service halfway through a stop-first roll (parallelism 0),
// in a store of 100,000 tasks, beside the same store applying the transaction that plan makes
// (proposed as the updater proposes it: encoded, read back from its bytes, applied).
// Planning reads only the service's own tasks, so it should cost well under the write it decides.
// Both are also timed in alternating rounds of one run (medians and the median ratio).
//
// (b) A 1,000-slot start-first roll with parallelism 0 and an agent that starts and stops tasks
// at once: the transactions the updater proposed, over the fewest its 199-action cap allows (one
// create and one stop per slot, and the closing status).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-orchestrator/task.hpp"
#include "vorn-orchestrator/update.hpp"

namespace vorn::orchestrator {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kRollSlots = 1'000;
constexpr std::uint64_t kStoreTasks = 100'000;

core::Service roll_service(std::uint64_t n, core::UpdateOrder order) {
  core::Service s;
  s.id = core::Id::generate();
  s.meta = core::Meta::create();
  s.spec.annotations.name = "roll-" + std::to_string(n);
  s.spec.mode = core::ServiceMode::replicated(kRollSlots);
  s.spec.task.container.image = "busybox";
  core::UpdateConfig policy;
  policy.parallelism = 0;
  policy.monitor = Duration::from_seconds(1);
  policy.order = order;
  s.spec.update = policy;
  return s;
}

core::Service stored_service(cluster::testutil::MemoryStore& memory, const core::Id& id) {
  return *memory.store.view().service(id);
}

// Writes `count` tasks of `service` (slots from 1), running since `since`, shaped by `edit`.
void write_tasks(cluster::testutil::MemoryStore& memory, const core::Service& service,
                 std::uint64_t first, std::uint64_t count, Timestamp since,
                 const std::function<void(core::Task&)>& edit) {
  for (std::uint64_t start = first; start < first + count; start += 200) {
    std::vector<core::StoreAction> batch;
    for (std::uint64_t slot = start; slot < std::min(first + count, start + 200); ++slot) {
      core::Task task = build_task(service, slot, std::nullopt, since);
      task.status.state = core::TaskState::Running;
      task.desired_state = core::DesiredState::Running;
      edit(task);
      batch.push_back(core::StoreAction::create(core::StoreObject{std::move(task)}));
    }
    memory.write(std::move(batch));
  }
}

// 99 services of 1,000 settled tasks, and a 1,000-slot service whose first 500 slots already
// run the new image and whose other 500 still run the old one.
struct MidRoll {
  MidRoll() {
    const Timestamp long_ago{1'700'000'000, 0};
    for (std::uint64_t n = 0; n < kStoreTasks / kRollSlots - 1; ++n) {
      core::Service other = roll_service(n + 1, core::UpdateOrder::StopFirst);
      memory.write({core::StoreAction::create(core::StoreObject{other})});
      write_tasks(memory, stored_service(memory, other.id), 1, kRollSlots, long_ago,
                  [](core::Task&) {});
    }
    core::Service rolled = roll_service(0, core::UpdateOrder::StopFirst);
    memory.write({core::StoreAction::create(core::StoreObject{rolled})});
    const core::Service v1 = stored_service(memory, rolled.id);
    write_tasks(memory, v1, 1, kRollSlots, long_ago, [](core::Task& t) {
      if (t.slot <= kRollSlots / 2) {
        t.desired_state = core::DesiredState::Shutdown;
        t.status.state = core::TaskState::Shutdown;
      }
    });
    core::Service v2 = v1;
    v2.previous_spec = v2.spec;
    v2.spec.task.container.image = "busybox:1.36";
    v2.update_status = core::UpdateStatus{core::UpdateStateKind::Updating, long_ago, std::nullopt,
                                          "updating: 500 of 1000 slots updated"};
    memory.write({core::StoreAction::update(core::StoreObject{v2})});
    write_tasks(memory, stored_service(memory, rolled.id), 1, kRollSlots / 2, long_ago,
                [](core::Task&) {});
    service_id = rolled.id;
  }
  update::Plan decide() const {
    const cluster::StoreView view = memory.store.view();
    return update::plan(view, service_id, now);
  }
  // The transaction that puts back what `plan` changed.
  std::vector<core::StoreAction> undo(const std::vector<core::StoreAction>& applied,
                                      const std::vector<core::StoreObject>& before) {
    std::vector<core::StoreAction> out;
    const cluster::StoreView view = memory.store.view();
    std::size_t next_before = 0;
    for (const auto& action : applied) {
      if (const auto* c = std::get_if<core::StoreAction::Create>(&action.value)) {
        out.push_back(core::StoreAction::remove(core::ObjectKind::Task, c->object.id()));
        continue;
      }
      core::StoreObject original = before[next_before++];
      const core::Id& id = original.id();
      original.meta().version = std::holds_alternative<core::Task>(original.value)
                                    ? view.task(id)->meta.version
                                    : view.service(id)->meta.version;
      out.push_back(core::StoreAction::update(std::move(original)));
    }
    return out;
  }
  // The objects the plan's updates change, as they are now.
  std::vector<core::StoreObject> originals(const std::vector<core::StoreAction>& actions) const {
    std::vector<core::StoreObject> out;
    const cluster::StoreView view = memory.store.view();
    for (const auto& action : actions) {
      if (const auto* u = std::get_if<core::StoreAction::Update>(&action.value)) {
        const core::Id& id = u->object.id();
        if (std::holds_alternative<core::Task>(u->object.value)) {
          out.push_back(core::StoreObject{*view.task(id)});
        } else {
          out.push_back(core::StoreObject{*view.service(id)});
        }
      }
    }
    return out;
  }

  cluster::testutil::MemoryStore memory;
  core::Id service_id;
  Timestamp now{1'800'000'000, 0};
};

MidRoll& mid_roll() {
  static MidRoll fixture;
  return fixture;
}

void BM_PlanMidRoll(benchmark::State& state) {
  MidRoll& fixture = mid_roll();
  std::size_t actions = 0;
  for (auto _ : state) {
    update::Plan plan = fixture.decide();
    actions = plan.actions.size();
    benchmark::DoNotOptimize(plan);
  }
  if (actions < 190) state.SkipWithError("the plan is not a full transaction");
  state.counters["actions"] = static_cast<double>(actions);
}
BENCHMARK(BM_PlanMidRoll)->Unit(benchmark::kMillisecond);

void BM_ApplyMidRollPlan(benchmark::State& state) {
  MidRoll& fixture = mid_roll();
  boost::asio::io_context io;
  bool refused = false;
  std::size_t actions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    update::Plan plan = fixture.decide();
    actions = plan.actions.size();
    const std::vector<core::StoreObject> before = fixture.originals(plan.actions);
    std::vector<core::StoreAction> applied = plan.actions;
    state.ResumeTiming();
    // The path a plan's actions take: proposed, written as bytes, read back and applied.
    refused |= !benchutil::run_here(io, fixture.memory.store.propose(std::move(plan.actions)));
    state.PauseTiming();
    refused |= !fixture.memory.consensus->apply(fixture.undo(applied, before)).is_applied();
    state.ResumeTiming();
  }
  if (refused) state.SkipWithError("the store refused a transaction");
  state.counters["actions"] = static_cast<double>(actions);
}
BENCHMARK(BM_ApplyMidRollPlan)->Unit(benchmark::kMillisecond);

// Both of (a) in alternating rounds of one run, so that the machine's load moves both alike:
// each round times a few plans and a few applies (each apply undone untimed); the medians of
// the rounds and the median of their ratios are reported.
void BM_PlanBesideApplyMidRoll(benchmark::State& state) {
  constexpr int kRounds = 21;
  constexpr int kPerRound = 5;
  using Micros = std::chrono::duration<double, std::micro>;
  MidRoll& fixture = mid_roll();
  boost::asio::io_context io;
  bool refused = false;
  std::vector<double> plans;
  std::vector<double> applies;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Micros planning{};
      for (int k = 0; k < kPerRound; ++k) {
        const auto start = std::chrono::steady_clock::now();
        update::Plan plan = fixture.decide();
        planning += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(plan);
      }
      Micros applying{};
      for (int k = 0; k < kPerRound; ++k) {
        update::Plan plan = fixture.decide();
        const std::vector<core::StoreObject> before = fixture.originals(plan.actions);
        std::vector<core::StoreAction> applied = plan.actions;
        const auto start = std::chrono::steady_clock::now();
        refused |= !benchutil::run_here(io, fixture.memory.store.propose(std::move(plan.actions)));
        applying += std::chrono::steady_clock::now() - start;
        refused |= !fixture.memory.consensus->apply(fixture.undo(applied, before)).is_applied();
      }
      plans.push_back(planning.count() / kPerRound);
      applies.push_back(applying.count() / kPerRound);
      ratios.push_back(planning.count() / applying.count());
    }
  }
  if (refused) state.SkipWithError("the store refused a transaction");
  state.counters["plan_us"] = benchutil::median(plans);
  state.counters["apply_us"] = benchutil::median(applies);
  state.counters["ratio"] = benchutil::median(ratios);
}
BENCHMARK(BM_PlanBesideApplyMidRoll)->Iterations(1)->Unit(benchmark::kMillisecond);

// The agent: every wanted task runs and every stopped one has stopped, in transactions of 200.
void instant_agent(cluster::testutil::MemoryStore& memory, Timestamp now) {
  std::vector<core::StoreAction> batch;
  const auto flush = [&] {
    if (!batch.empty()) memory.write(std::exchange(batch, {}));
  };
  std::vector<Shared<core::Task>> tasks = memory.store.view().tasks();
  for (const auto& shared : tasks) {
    core::Task task = *shared;
    if (core::is_terminal(task.status.state)) continue;
    if (task.desired_state == core::DesiredState::Shutdown) {
      task.status.state = core::TaskState::Shutdown;
    } else if (wants_to_run(task.desired_state) && task.status.state != core::TaskState::Running) {
      task.status.state = core::TaskState::Running;
    } else {
      continue;
    }
    task.status.timestamp = now;
    batch.push_back(core::StoreAction::update(core::StoreObject{std::move(task)}));
    if (batch.size() == 200) flush();
  }
  flush();
}

void BM_StartFirstRollTransactions(benchmark::State& state) {
  double used = 0;
  bool unfinished = false;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    cluster::testutil::MemoryStore memory;
    core::Service service = roll_service(0, core::UpdateOrder::StartFirst);
    memory.write({core::StoreAction::create(core::StoreObject{service})});
    write_tasks(memory, stored_service(memory, service.id), 1, kRollSlots,
                Timestamp::from_system_clock(clock->wall_now()), [](core::Task&) {});
    CancellationToken token;
    JoinHandle<void> loop =
        spawn(io.get_executor(), Updater::run(Updater(memory.store, clock, 30s), token));
    const auto run_ready = [&] {
      for (io.restart(); io.poll() > 0; io.restart()) {
      }
    };
    run_ready();
    const std::size_t writes_before = memory.consensus->writes();
    core::Service next = stored_service(memory, service.id);
    next.previous_spec = next.spec;
    next.spec.task.container.image = "busybox:1.36";
    memory.write({core::StoreAction::update(core::StoreObject{next})});
    for (int step = 0; step < 100; ++step) {
      run_ready();
      const auto status = stored_service(memory, service.id).update_status;
      if (status && status->state == core::UpdateStateKind::Completed) break;
      instant_agent(memory, Timestamp::from_system_clock(clock->wall_now()));
      run_ready();
      clock->advance(1s);
    }
    const auto status = stored_service(memory, service.id).update_status;
    unfinished |= !status || status->state != core::UpdateStateKind::Completed;
    used = static_cast<double>(memory.consensus->writes() - writes_before);
    token.cancel();
    run_ready();
  }
  const double per_transaction = static_cast<double>(cluster::kMaxProposalActions - 1);
  const double fewest = 2 * std::ceil(static_cast<double>(kRollSlots) / per_transaction) + 1;
  if (unfinished) state.SkipWithError("the roll did not complete");
  state.counters["transactions"] = used;
  state.counters["fewest"] = fewest;
  state.counters["ratio"] = used / fewest;
}
BENCHMARK(BM_StartFirstRollTransactions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::orchestrator
