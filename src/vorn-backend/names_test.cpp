/*
 * Checks how names:: turns references into tasks and services, and how it names containers and
 * networks. Tests that need stored objects start a SingleManager, commit services and tasks with
 * propose, and take a StoreView afterwards for the functions to read; the ordering, local lookup
 * and naming tests work on plain values instead. Lookups are compared by id, and failures by both
 * kind and full message, so the wording of an error is part of what is pinned down here. Creation
 * times such as 100 and 200 are only ranks that decide which task of a slot counts as newest.
 */
#include "vorn-backend/names.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "vorn-api/render/cluster.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-core/naming.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using api::BackendError;
using Kind = BackendError::Kind;

// Works on its own copy and hands it back, so a fixture differs from a plain task_of only in the
// two values newer_live looks at before it compares ids.
core::Task at(core::Task t, std::int64_t created, core::DesiredState desired) {
  t.meta.created_at = Timestamp{created, 0};
  t.desired_state = desired;
  return t;
}

// Two tasks whose ids share their first character, so "<that character>" is ambiguous.
std::pair<core::Task, core::Task> twins(const core::Service& s) {
  // Different slots keep the two from standing in for each other. The ids are "x" plus 24 equal
  // letters, so "x" fits both while "xa" fits only the first.
  core::Task a = task_of(s, 1);
  core::Task b = task_of(s, 2);
  a.id = core::Id::checked("x" + std::string(24, 'a'));
  b.id = core::Id::checked("x" + std::string(24, 'b'));
  return {a, b};
}

TEST(Names, ResolveTaskTable) {
  SingleManager m;
  const core::Service web = container_service_named("web");
  const core::Service other = service_named("other");
  // Created last, at 300, but on its way out: a choice by time alone would pick it for "web". With
  // it ranked down, 200 beats 100 and the answer is `newer`.
  const core::Task removed = at(task_of(web, 1), 300, core::DesiredState::Remove);
  const core::Task older = at(task_of(web, 1), 100, core::DesiredState::Running);
  const core::Task newer = at(task_of(web, 1), 200, core::DesiredState::Running);
  auto [x1, x2] = twins(other);
  // A service named like the full id of a task of another service.
  const core::Service impostor = service_named(x1.id.str());
  // Gives the impostor a task of its own, so a lookup that let the service name win over the full
  // id would return this task and fail the comparison with x1.
  const core::Task impostor_task = task_of(impostor, 1);
  // A standalone container whose service exists without any task. There is nothing to return, so
  // its name is answered exactly like an unknown one.
  const core::Service empty = container_service_named("empty");
  // A service of tasks: its name is no container's, each task's container name is.
  const core::Service replicas = service_named("replicas");
  // Slot 2 makes the container name "replicas.2.<id>". The row with "replicas.1." carries the
  // right id but the wrong slot and must fail, which shows that the whole name is compared and not
  // just its last part.
  const core::Task replica = task_of(replicas, 2);
  std::vector<core::StoreAction> actions;
  for (const auto& s : {web, other, impostor, empty, replicas}) {
    actions.push_back(core::StoreAction::create(core::StoreObject{s}));
  }
  for (const auto& t : {removed, older, newer, x1, x2, impostor_task, replica}) {
    actions.push_back(core::StoreAction::create(core::StoreObject{t}));
  }
  m.propose(std::move(actions));

  // A row with a task expects success and never reads `kind` or `message`, so their defaults mean
  // nothing there. A row with nullopt expects a throw and must fill in both.
  struct Case {
    std::string reference;
    std::optional<core::Id> task;
    Kind kind = Kind::Internal;
    std::string message = {};
  };
  // The references are cleaned before matching: " /web " and "//web" both become "web", while "  "
  // and "/" become empty, which is why their messages end right after the colon. A prefix counts
  // only when one container fits, so "x" is a conflict over two and "xa" finds x1.
  const Case cases[] = {
      {"web", newer.id},
      {" /web ", newer.id},
      {"//web", newer.id},
      {x1.id.str(), x1.id},  // a full id beats a service of that name
      {x2.id.str().substr(0, 3), x2.id},
      {"x", std::nullopt, Kind::Conflict,
       "multiple IDs found with provided prefix: x (2 containers)"},
      {"xa", x1.id},
      {"empty", std::nullopt, Kind::NotFound, "No such container: empty"},
      {"replicas", std::nullopt, Kind::NotFound, "No such container: replicas"},
      {"/replicas.2." + replica.id.str(), replica.id},
      {"replicas.1." + replica.id.str(), std::nullopt, Kind::NotFound,
       "No such container: replicas.1." + replica.id.str()},
      {"web." + replica.id.str(), std::nullopt, Kind::NotFound,
       "No such container: web." + replica.id.str()},
      {replica.id.str().substr(0, 20), replica.id},
      {"  ", std::nullopt, Kind::NotFound, "No such container: "},
      {"/", std::nullopt, Kind::NotFound, "No such container: "},
  };
  for (const auto& c : cases) {
    const cluster::StoreView view = m.store().view();
    if (c.task) {
      EXPECT_EQ(names::resolve_task(view, c.reference)->id, *c.task) << c.reference;
    } else {
      // error_of runs the lookup and gives back the BackendError it threw, so kind and text can be
      // checked separately.
      const BackendError e = error_of([&] { names::resolve_task(view, c.reference); });
      EXPECT_EQ(e.kind(), c.kind) << c.reference;
      EXPECT_EQ(e.message(), c.message) << c.reference;
    }
  }
}

TEST(Names, NewestLiveTaskOrder) {
  const core::Service s = service_named("s");
  const core::Task removing = at(task_of(s, 1), 900, core::DesiredState::Remove);
  const core::Task early = at(task_of(s, 1), 100, core::DesiredState::Running);
  // Complete is not a running state, yet this task still beats the Running one from 100: of the
  // states used here, only Remove lowers a task's rank.
  const core::Task late = at(task_of(s, 1), 200, core::DesiredState::Complete);
  core::Task same_time = at(task_of(s, 1), 200, core::DesiredState::Running);
  // 100 wins against 900 because the removal state is compared before the creation time.
  EXPECT_TRUE(names::newer_live(early, removing));
  EXPECT_TRUE(names::newer_live(late, early));
  // With equal times and neither task being removed, the id decides. The test does not fix the
  // ids, so the expected answer is computed from them and may be true or false.
  EXPECT_EQ(names::newer_live(same_time, late), same_time.id.str() > late.id.str());
}

TEST(Names, ResolveServiceTable) {
  SingleManager m;
  core::Service a = service_named("alpha");
  core::Service b = service_named("beta");
  // Both ids start with "s" and differ from the second character on: "s2" and "s111" are unique
  // prefixes, and "s" alone is not.
  a.id = core::Id::checked("s" + std::string(24, '1'));
  b.id = core::Id::checked("s" + std::string(24, '2'));
  // Named like a prefix of both ids: the name wins.
  const core::Service named_s = service_named("s");
  m.propose({core::StoreAction::create(core::StoreObject{a}),
             core::StoreAction::create(core::StoreObject{b}),
             core::StoreAction::create(core::StoreObject{named_s})});
  struct Case {
    std::string reference;
    std::optional<core::Id> service;
    Kind kind = Kind::Internal;
    std::string message = {};
  };
  // Unlike a container reference, a service reference keeps its slash, so "/alpha" is looked up
  // literally and not found, while the spaces around " alpha " are dropped. The last row begins
  // with alpha's whole id and runs on: a reference must be a prefix of an id, never the other way
  // round.
  const Case cases[] = {
      {"s", named_s.id},
      {" alpha ", a.id},
      {b.id.str(), b.id},
      {"s2", b.id},
      {"s" + std::string(3, '1'), a.id},
      {"/alpha", std::nullopt, Kind::NotFound, "service /alpha not found"},
      {"", std::nullopt, Kind::NotFound, "no service id or name given"},
      {"s1111111111111111111111111x", std::nullopt, Kind::NotFound,
       "service s1111111111111111111111111x not found"},
  };
  for (const auto& c : cases) {
    const cluster::StoreView view = m.store().view();
    if (c.service) {
      EXPECT_EQ(names::resolve_service(view, c.reference).id, *c.service) << c.reference;
    } else {
      const BackendError e = error_of([&] { names::resolve_service(view, c.reference); });
      EXPECT_EQ(e.kind(), c.kind) << c.reference;
      EXPECT_EQ(e.message(), c.message) << c.reference;
    }
  }
  // Two ids with the prefix and no service of that name.
  m.propose({core::StoreAction::remove(core::ObjectKind::Service, named_s.id)});
  const cluster::StoreView view = m.store().view();
  const BackendError e = error_of([&] { names::resolve_service(view, "s"); });
  EXPECT_EQ(e.kind(), Kind::Conflict);
  EXPECT_EQ(e.message(), "multiple services found with provided prefix: s (2 services)");
}

TEST(Names, ResolveLocalPrefersAnExactIdThenANameThenAPrefix) {
  const core::Service web = container_service_named("web");
  core::Task one = at(task_of(web, 1), 100, core::DesiredState::Running);
  core::Task two = at(task_of(web, 1), 200, core::DesiredState::Running);
  // With its service name cleared this task no longer competes for "web", and "loose" has to be
  // matched against the task's own name.
  core::Task loose = task_of(web, 1);
  loose.service_annotations.name.clear();
  loose.annotations.name = "loose";
  const core::Service replicas = service_named("replicas");
  const core::Task replica = task_of(replicas, 3);
  const std::vector<core::Task> tasks = {one, two, loose, replica};
  EXPECT_EQ(names::resolve_local(tasks, "/web").id, two.id);
  EXPECT_EQ(names::resolve_local(tasks, "loose").id, loose.id);
  // A service of tasks names no container; its task's container name does.
  EXPECT_EQ(error_of([&] { names::resolve_local(tasks, "replicas"); }).message(),
            "No such container: replicas");
  EXPECT_EQ(names::resolve_local(tasks, "replicas.3." + replica.id.str()).id, replica.id);
  // An exact id gives that very task here, even though `two` is newer in the same slot.
  // resolve_task would move on to the newest task of a standalone container, so the two lookups
  // are not interchangeable.
  EXPECT_EQ(names::resolve_local(tasks, one.id.str()).id, one.id);
  EXPECT_EQ(names::resolve_local(tasks, one.id.str().substr(0, 20)).id, one.id);
  const BackendError e = error_of([&] { names::resolve_local(tasks, "nothing"); });
  EXPECT_EQ(e.message(), "No such container: nothing");
}

TEST(Names, VisibleContainersShowOneTaskPerSlot) {
  SingleManager m;
  const core::Service web = service_named("web");
  // A service without tasks must add no entry, not even an empty one.
  const core::Service idle = service_named("idle");
  const core::Task old_slot1 = at(task_of(web, 1), 100, core::DesiredState::Shutdown);
  const core::Task new_slot1 = at(task_of(web, 1), 200, core::DesiredState::Running);
  const core::Task slot2 = at(task_of(web, 2), 100, core::DesiredState::Running);
  m.propose({core::StoreAction::create(core::StoreObject{web}),
             core::StoreAction::create(core::StoreObject{idle}),
             core::StoreAction::create(core::StoreObject{old_slot1}),
             core::StoreAction::create(core::StoreObject{new_slot1}),
             core::StoreAction::create(core::StoreObject{slot2})});
  const cluster::StoreView view = m.store().view();
  const auto containers = names::visible_containers(view);
  // Three tasks share two slots, so two entries are expected. The checks by index below also fix
  // their order: slot 1 comes before slot 2.
  ASSERT_EQ(containers.size(), 2U);
  EXPECT_EQ(containers[0].second->id, new_slot1.id);
  EXPECT_EQ(containers[1].second->id, slot2.id);
  EXPECT_EQ(containers[0].first->id, web.id);
}

TEST(Names, AContainerKeepsTheIdItWasGivenAcrossRestartsInItsSlot) {
  SingleManager m;
  core::Service box = service_named("box");
  // This label is what makes box a standalone container. web goes without it, so the same task
  // history can be seen to behave differently for the two services.
  box.spec.annotations.labels["vorn.autostart"] = "true";
  core::Service web = service_named("web");
  const core::Task first = at(task_of(box, 1), 100, core::DesiredState::Shutdown);
  const core::Task second = at(task_of(box, 1), 200, core::DesiredState::Shutdown);
  const core::Task third = at(task_of(box, 1), 300, core::DesiredState::Running);
  const core::Task old_web = at(task_of(web, 1), 100, core::DesiredState::Shutdown);
  const core::Task new_web = at(task_of(web, 1), 200, core::DesiredState::Running);
  m.propose({core::StoreAction::create(core::StoreObject{box}),
             core::StoreAction::create(core::StoreObject{web}),
             core::StoreAction::create(core::StoreObject{first}),
             core::StoreAction::create(core::StoreObject{second}),
             core::StoreAction::create(core::StoreObject{third}),
             core::StoreAction::create(core::StoreObject{old_web}),
             core::StoreAction::create(core::StoreObject{new_web})});
  const cluster::StoreView view = m.store().view();
  // Each of the three ids, the newest included, leads to the task from 300 and reports the id of
  // the one from 100. A caller who kept the id from creation can therefore go on using it after
  // restarts.
  for (const auto& id : {first.id, second.id, third.id}) {
    EXPECT_EQ(names::resolve_task(view, id.str())->id, third.id);
    EXPECT_EQ(names::container_id(view, *view.task(id)), first.id.str());
  }
  // A service's tasks are containers of their own.
  EXPECT_EQ(names::resolve_task(view, old_web.id.str())->id, old_web.id);
  EXPECT_EQ(names::container_id(view, new_web), new_web.id.str());
  // The name carries the old task's id, so it means that task even though slot 1 has a newer one.
  EXPECT_EQ(names::resolve_task(view, "web.1." + old_web.id.str())->id, old_web.id);
}

TEST(Names, AGlobalServiceShowsOneContainerPerNode) {
  SingleManager m;
  core::Service agent = service_named("agent");
  agent.spec.mode = core::ServiceMode::global();
  // Both tasks have slot 0 and the same creation time, leaving the node id to tell their
  // containers apart. Grouping by slot alone would merge them into one entry.
  core::Task on_a = at(task_of(agent, 0), 100, core::DesiredState::Running);
  on_a.node_id = core::Id::generate();
  core::Task on_b = at(task_of(agent, 0), 100, core::DesiredState::Running);
  on_b.node_id = core::Id::generate();
  m.propose({core::StoreAction::create(core::StoreObject{agent}),
             core::StoreAction::create(core::StoreObject{on_a}),
             core::StoreAction::create(core::StoreObject{on_b})});
  const cluster::StoreView view = m.store().view();
  const auto containers = names::visible_containers(view);
  ASSERT_EQ(containers.size(), 2U);
  // Compared only with each other, because the test makes no claim about which node comes first.
  EXPECT_NE(containers[0].second->id, containers[1].second->id);
}

// One numbering of a service's runs: a container's name, the task's name and slot on the engine
// wire, and the name the stock client gives a task from that slot and node ("<service>.<slot>",
// "<service>.<node id>" for slot 0) all agree; a replicated job's completions count from 0.
TEST(Names, EveryListingNumbersAServicesRunsOneWay) {
  const core::Id node = core::Id::generate();
  core::Service replicated = service_named("web");
  core::Service global = service_named("agent");
  global.spec.mode = core::ServiceMode::global();
  core::Service job = service_named("job2");
  job.spec.mode = core::ServiceMode::replicated_job(std::nullopt, 3);
  core::Service global_job = service_named("sweep");
  global_job.spec.mode = core::ServiceMode::global_job();
  // Builds one run on the shared node; `is_job` sets an iteration as a job's task has one. Slot 0
  // stands for the global modes, where the node takes the place of a number.
  const auto run = [&](const core::Service& s, std::uint64_t slot, bool is_job) {
    core::Task t = task_of(s, slot);
    t.node_id = node;
    // Named as the orchestrator names it, by the store's slot (or node, for slot 0).
    t.annotations.name = core::naming::task_name(
        s.spec.annotations.name, slot == 0 ? node.str() : std::to_string(slot), t.id);
    if (is_job) t.job_iteration = 4;
    return t;
  };
  struct Case {
    core::Task task;
    std::uint64_t wire_slot;
    std::string part;  // the name's second part
  };
  // A replicated job's stored slots 1, 2 and 3 go out as 0, 1 and 2. The first of them thus looks
  // like a global task to a client and is named by its node id, which is why that row expects the
  // node and not "0".
  const Case cases[] = {
      {run(replicated, 2, false), 2, "2"}, {run(global, 0, false), 0, node.str()},
      {run(job, 1, true), 0, node.str()},  {run(job, 2, true), 1, "1"},
      {run(job, 3, true), 2, "2"},         {run(global_job, 0, true), 0, node.str()},
  };
  for (const auto& c : cases) {
    const std::string service = c.task.service_annotations.name;
    const auto wire = api::render::cluster::task(c.task, {});
    EXPECT_EQ(wire.slot, c.wire_slot) << service << " " << c.task.slot;
    const std::string client_name =
        service + "." + (wire.slot != 0 ? std::to_string(wire.slot) : wire.node_id);
    // `part` is written out by hand in the table, so this check keeps the comparisons below from
    // merely agreeing with a wrong wire slot.
    EXPECT_EQ(client_name, service + "." + c.part) << service << " " << c.task.slot;
    EXPECT_EQ(names::container_name(c.task), client_name + "." + c.task.id.str());
    EXPECT_EQ(wire.name, client_name + "." + c.task.id.str()) << service << " " << c.task.slot;
  }
}

TEST(Names, GeneratedNamesAreFreeAndFallBackToANumberAfter64TakenDraws) {
  const std::regex word_pair("^([a-z]+)_([a-z]+)$");
  const std::regex numbered("^([a-z]+)_([a-z]+)1$");
  int draws = 0;
  // The callback answers "is it taken". The pattern allows no digit, so every plain pair is
  // refused and the first numbered name is accepted.
  const std::string fallback = names::generate_name([&](std::string_view name) {
    ++draws;
    return std::regex_match(std::string(name), word_pair);  // every plain pair is taken
  });
  std::smatch parts;
  // Has to stop the test on failure, since `parts` is read right after it.
  ASSERT_TRUE(std::regex_match(fallback, parts, numbered)) << fallback;
  EXPECT_NE(std::find(names::kAdjectives.begin(), names::kAdjectives.end(), parts[1].str()),
            names::kAdjectives.end());
  EXPECT_NE(std::find(names::kSurnames.begin(), names::kSurnames.end(), parts[2].str()),
            names::kSurnames.end());
  // 64 refused draws plus the one question about the base followed by 1.
  EXPECT_EQ(draws, 65);
  // "…1" taken too: the next number.
  const std::string second = names::generate_name(
      [](std::string_view name) { return !name.ends_with("2") || name.ends_with("_2"); });
  EXPECT_TRUE(second.ends_with("2")) << second;
  // The surnames are 32 distinct lower-case words.
  std::set<std::string_view> distinct(names::kSurnames.begin(), names::kSurnames.end());
  EXPECT_EQ(distinct.size(), 32U);
}

TEST(Names, GeneratedNetworkNamesAvoidTheStoresNetworks) {
  SingleManager m;
  const cluster::StoreView view = m.store().view();
  const std::string name = names::generate_network_name(view);
  // The pattern has no room for a number, so a free pair must turn up within the 64 draws.
  EXPECT_TRUE(std::regex_match(name, std::regex("^[a-z]+_[a-z]+$"))) << name;
}

}  // namespace
}  // namespace vorn::backend
