// Engine events: which store changes become container events, and the stream's subscriptions.
#include "vorn-backend/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <thread>

#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/log/log_capture.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The two sides differ in state alone unless an exit code is given. With one, the new side also
// gets a container status, which from_store_event reads to tell that a process really ran; without
// one, both sides keep whatever container status the task came with.
core::StoreEvent updated(const core::Task& task, core::TaskState from, core::TaskState to,
                         std::optional<std::int64_t> exit_code = std::nullopt) {
  core::Task before = task;
  before.status.state = from;
  core::Task after = task;
  after.status.state = to;
  if (exit_code) after.status.container = core::ContainerStatus{std::nullopt, 1, exit_code};
  return core::StoreEvent{core::UpdatedEvent{core::StoreObject{after}, core::StoreObject{before}}};
}

// Carries a copy of the whole task, so the name, image and labels of the resulting event can be
// read straight from the change.
core::StoreEvent created(const core::Task& task) {
  return core::StoreEvent{core::CreatedEvent{core::StoreObject{task}}};
}

// A removal holds just the kind and the id. The attributes of the destroy event must therefore
// come from what ContainerEvents kept of an earlier event.
core::StoreEvent removed(const core::Task& task) {
  return core::StoreEvent{core::RemovedEvent{core::ObjectKind::Task, task.id}};
}

// The events of a sequence of store changes, one "action id" text each.
std::vector<std::string> actions_of(events::ContainerEvents& containers,
                                    const std::vector<core::StoreEvent>& changes) {
  // The translator is taken by reference and keeps what it learned, so a later call goes on from
  // the state the earlier one left.
  std::vector<std::string> out;
  for (const auto& change : changes) {
    for (const auto& event : containers.from_store_event(change)) {
      out.push_back(event.action + " " + event.actor.id);
    }
  }
  return out;
}

// Walks through the state changes one at a time, then through removals. The label called "image"
// is there on purpose: container_attributes writes the task's image first and lets the labels
// overwrite it, so the attribute is expected to read "labelled" in each event.
TEST(Events, TaskChangesThatBecomeContainerEvents) {
  core::Service service = container_service_named("web");
  service.spec.task.container.labels = {{"image", "labelled"}, {"team", "a"}};
  const core::Task task = task_of(service, 1);
  struct Case {
    core::StoreEvent event;
    std::vector<std::string> actions;
    std::optional<std::string> exit_code;
  };
  // A start is added before the die when the old state lies before Running and the container
  // status has a start time or an exit code: Starting to Complete with code 0 gives both, Pending
  // to Rejected without a status gives only the die. Failed to Orphaned gives nothing because the
  // old state was already terminal, and Running to Remove gives nothing because Remove is not
  // expected to count as terminal. An update without its previous object cannot be compared, so it
  // is dropped.
  const Case cases[] = {
      {created(task), {"create"}, std::nullopt},
      {updated(task, core::TaskState::Starting, core::TaskState::Running), {"start"}, std::nullopt},
      {updated(task, core::TaskState::Running, core::TaskState::Complete, -1), {"die"}, "-1"},
      // A process that ran and ended before its running state was reported: its start too.
      {updated(task, core::TaskState::Starting, core::TaskState::Complete, 0),
       {"start", "die"},
       "0"},
      {updated(task, core::TaskState::Assigned, core::TaskState::Failed, 2), {"start", "die"}, "2"},
      // A task that failed before its process ran shows a failed start, never an exit of 0; one
      // shut down before it ran did not fail.
      {updated(task, core::TaskState::Pending, core::TaskState::Rejected), {"die"}, "128"},
      {updated(task, core::TaskState::Preparing, core::TaskState::Failed), {"die"}, "128"},
      {updated(task, core::TaskState::Running, core::TaskState::Failed, 3), {"die"}, "3"},
      {updated(task, core::TaskState::Ready, core::TaskState::Shutdown), {"die"}, "0"},
      {updated(task, core::TaskState::Failed, core::TaskState::Orphaned), {}, std::nullopt},
      {updated(task, core::TaskState::Running, core::TaskState::Running), {}, std::nullopt},
      {updated(task, core::TaskState::Running, core::TaskState::Remove), {}, std::nullopt},
      {core::StoreEvent{core::UpdatedEvent{core::StoreObject{task}, std::nullopt}},
       {},
       std::nullopt},
      {core::StoreEvent{core::CreatedEvent{core::StoreObject{service}}}, {}, std::nullopt},
      {core::StoreEvent{core::AppliedEvent{7}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new translator per case keeps the cases independent. With a shared one, the task would
    // already be known from an earlier row, and a create placed after it would be held back as a
    // further run.
    events::ContainerEvents containers;
    const auto events = containers.from_store_event(c.event);
    std::vector<std::string> actions;
    for (const auto& event : events) {
      actions.push_back(event.action);
      EXPECT_EQ(event.type, "container");
      // The service is a standalone container's, yet the event carries the task's own id: an
      // unknown service makes the first task met the one that names the container.
      EXPECT_EQ(event.actor.id, task.id.str());
      EXPECT_EQ(event.actor.attributes.at("name"), "web");
      EXPECT_EQ(event.actor.attributes.at("image"), "labelled");
      EXPECT_EQ(event.actor.attributes.at("team"), "a");
    }
    // The text after the comparison names the failing row by its first expected action, or "none"
    // for a row that expects no event.
    EXPECT_EQ(actions, c.actions) << (c.actions.empty() ? "none" : c.actions.front());
    if (c.exit_code) {
      // Calling back() on an empty vector is undefined, so the test stops here if no event came.
      // The code sits on the last event, the die, and not on a start before it.
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().actor.attributes.at("exitCode"), *c.exit_code);
    }
  }
  events::ContainerEvents containers;
  // Nothing is known of this task, so neither map has an entry. The destroy is still sent, with
  // the id from the change itself and no attributes.
  const auto destroyed = containers.from_store_event(removed(task));
  ASSERT_EQ(destroyed.size(), 1U);
  EXPECT_EQ(destroyed.front().action, "destroy");
  EXPECT_TRUE(destroyed.front().actor.attributes.empty());  // a task never met
  // A container met before its removal is destroyed under its name, so a filter finds it.
  ASSERT_EQ(containers.from_store_event(created(task)).size(), 1U);
  // The creation just before filled both the task map and the attribute map again, after the first
  // removal had left them without this task. This removal takes the kept attributes with it.
  const auto named = containers.from_store_event(removed(task));
  ASSERT_EQ(named.size(), 1U);
  EXPECT_EQ(named.front().actor.attributes.at("name"), "web");
  EXPECT_EQ(named.front().actor.attributes.at("team"), "a");
  // The kind is checked before any lookup, so the removal of a service, secret or other object
  // does not turn into a destroy.
  EXPECT_TRUE(containers
                  .from_store_event(
                      core::StoreEvent{core::RemovedEvent{core::ObjectKind::Service, service.id}})
                  .empty());
}

// A standalone container restarted by its policy is one container: each run's start and die
// carry the id it was created with, no run but the first is a create, and only the container's
// removal is a destroy. A service's tasks stay containers of their own.
TEST(Events, ARestartedContainerKeepsOneId) {
  const core::Service service = container_service_named("web");
  const core::Task first = task_of(service, 1, core::TaskState::Pending);
  // Same service and same slot as the first task, but a task with an id of its own, as a restart
  // would make it.
  core::Task second = task_of(service, 1, core::TaskState::Pending);
  // Puts the second run a second after the first. Without a seeded view, though, the run that
  // names the container is settled by the order in which the creations arrive.
  second.meta.created_at.seconds = first.meta.created_at.seconds + 1;
  core::Task third = second;
  // A copy would share the second task's id and be taken for the same run, so the third run needs
  // a new one.
  third.id = core::Id::generate();
  const std::string id = first.id.str();
  events::ContainerEvents containers;
  // Nine changes give six events. The creations of the second and third run are held back, since
  // by_service_ already has the service, but they still enter by_task_ with the first run's id.
  // That entry is why their start and die carry the first id, and why removing the second task is
  // silent: its mapped id differs from its own.
  EXPECT_EQ(
      actions_of(
          containers,
          {created(first), updated(first, core::TaskState::Starting, core::TaskState::Running),
           updated(first, core::TaskState::Running, core::TaskState::Failed, 1), created(second),
           updated(second, core::TaskState::Starting, core::TaskState::Running),
           updated(second, core::TaskState::Running, core::TaskState::Failed, 1), created(third),
           removed(second), updated(third, core::TaskState::Starting, core::TaskState::Running)}),
      (std::vector<std::string>{"create " + id, "start " + id, "die " + id, "start " + id,
                                "die " + id, "start " + id}));
  // The third task maps to the first one's id, so its removal yields nothing. The first task maps
  // to itself, so its removal is the destroy, although a later run was the last to be active. The
  // order matters to the test: the silent removal comes first and must not use up the destroy.
  EXPECT_EQ(actions_of(containers, {removed(third), removed(first)}),
            std::vector<std::string>{"destroy " + id});

  // Known from the store as the feed starts: a later run is the same container.
  const core::Service replicated = service_named("api");
  // Tasks of an ordinary service in one and the same slot. They are not runs of a single
  // container, so both are expected to have a create, and the removal of one is a destroy under
  // its own id.
  const core::Task replica = task_of(replicated, 1, core::TaskState::Pending);
  core::Task replacement = task_of(replicated, 1, core::TaskState::Pending);
  SingleManager m;
  // The service and its first task have to be in the store before the view is taken, because the
  // constructor learns its containers from that view alone.
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{first})});
  const cluster::StoreView view = m.store().view();
  // The constructor enters the service in by_service_ without sending anything. The creation of
  // the second run below is therefore recognised as a further run, and no create for it appears in
  // the expected list.
  events::ContainerEvents seeded(view);
  EXPECT_EQ(
      actions_of(seeded,
                 {created(second), created(replica), created(replacement), removed(replica)}),
      (std::vector<std::string>{"create " + replica.id.str(), "create " + replacement.id.str(),
                                "destroy " + replica.id.str()}));
}

// One source's items for the merge, all there before it starts: task creations by task name,
// and other store items that make no container event.
struct StoreItem {
  // Task is the one kind that makes a container event. Secret and Applied are ordinary store
  // changes that make none, and Replaced stands for a null item in the feed.
  enum class Kind { Task, Secret, Applied, Replaced } kind;
  std::string name;
};

// Everything is queued and both senders are gone before the merge starts. Neither source ever has
// to be waited for, so the order of the result depends on the merge's turns and not on timing.
std::vector<std::string> merged(const std::vector<StoreItem>& store_items,
                                std::size_t store_capacity,
                                const std::vector<std::string>& image_names) {
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  // The receiver exists before the first send, so a small capacity makes it fall behind: with room
  // for 4 and 6 items sent, the oldest 2 are lost.
  auto [store_tx, store_rx] = cluster::EventFeed::channel(store_capacity);
  auto [local_tx, local_rx] = Broadcast<api::EventMessage>::channel(kEventCapacity);
  const core::Service service = service_named("");
  for (const auto& item : store_items) {
    switch (item.kind) {
      case StoreItem::Kind::Task: {
        core::Task task = task_of(service, 1);
        // The item's name travels as the task's name and comes back as the event's "name"
        // attribute, which is what the result list is built from. Image events put their reference
        // under the same key.
        task.annotations.name = item.name;
        store_tx.send(std::make_shared<const core::StoreEvent>(
            core::StoreEvent{core::CreatedEvent{core::StoreObject{std::move(task)}}}));
        break;
      }
      case StoreItem::Kind::Secret:
        store_tx.send(std::make_shared<const core::StoreEvent>(
            core::StoreEvent{core::CreatedEvent{core::StoreObject{secret_named(item.name)}}}));
        break;
      case StoreItem::Kind::Applied:
        store_tx.send(
            std::make_shared<const core::StoreEvent>(core::StoreEvent{core::AppliedEvent{9}}));
        break;
      case StoreItem::Kind::Replaced:
        // A null item is expected to surface as a lag report with a count of 1, as the "a replaced
        // store" row states, and not as an event.
        store_tx.send(nullptr);
        break;
    }
  }
  for (const auto& name : image_names) local_tx.send(events::image_event("pull", name));
  // Both sources end once their items are taken.
  { auto gone = std::move(store_tx); }
  { auto gone = std::move(local_tx); }
  // The runtime has two worker threads and the merge's selects need their readiness waits
  // serialised, hence the strand, as in SystemBackend::events.
  auto stream = AsyncStream<api::EventMessage>::spawn(
      asio::make_strand(rt.executor()), 64,
      [store = cluster::StoreWatcher(std::move(store_rx)),
       local = std::move(local_rx)](AsyncStream<api::EventMessage>::Sink sink) mutable {
        // The translator starts without any container, so each task sent counts as new and gives a
        // create. The lambda is mutable because it moves its captured receivers into the merge.
        return events::merge(std::move(store), events::ContainerEvents(), std::move(local),
                             std::move(sink));
      });
  // The loop ends when the merge has returned, which happens once both sources report their end. A
  // sender still alive here would leave next() waiting for good.
  std::vector<std::string> out;
  while (auto event = run_on(rt, stream.next())) out.push_back(event->actor.attributes.at("name"));
  return out;
}

// Compares the whole order of the merged stream for sources of unequal length, for items that make
// no event and for a feed that lost some. The store has the first place at the start, so the first
// event in each row is a container's.
TEST(Events, TheMergeTakesFromItsTwoSourcesInTurn) {
  using K = StoreItem::Kind;
  struct Case {
    std::string what;
    std::vector<StoreItem> store;
    std::size_t store_capacity;
    std::vector<std::string> images;
    std::vector<std::string> expected;
    std::uint64_t missed;  // the lag report's count, 0 for none
  };
  // In the first row the turns alternate until the images run out after i2, and the rest comes
  // from the store alone. In the third row s1 and the applied change leave the turn with the
  // store, so c2 still precedes i2. In the lagged row c1 and c2 are overwritten, the report of 2
  // missed takes no turn, and c3 comes first.
  const Case cases[] = {
      {"more container events than image events",
       {{K::Task, "c1"}, {K::Task, "c2"}, {K::Task, "c3"}, {K::Task, "c4"}, {K::Task, "c5"}},
       1024,
       {"i1", "i2"},
       {"c1", "i1", "c2", "i2", "c3", "c4", "c5"},
       0},
      {"more image events than container events",
       {{K::Task, "c1"}, {K::Task, "c2"}},
       1024,
       {"i1", "i2", "i3", "i4"},
       {"c1", "i1", "c2", "i2", "i3", "i4"},
       0},
      // A store item that makes no event is passed over within the store's turn.
      {"store items that make no event",
       {{K::Task, "c1"},
        {K::Secret, "s1"},
        {K::Applied, ""},
        {K::Task, "c2"},
        {K::Applied, ""},
        {K::Task, "c3"}},
       1024,
       {"i1", "i2", "i3", "i4"},
       {"c1", "i1", "c2", "i2", "c3", "i3", "i4"},
       0},
      // A store feed that fell behind is logged and goes on with the oldest event still kept.
      {"a lagged store feed",
       {{K::Task, "c1"},
        {K::Task, "c2"},
        {K::Task, "c3"},
        {K::Task, "c4"},
        {K::Task, "c5"},
        {K::Task, "c6"}},
       4,
       {"i1", "i2", "i3"},
       {"c3", "i1", "c4", "i2", "c5", "i3", "c6"},
       2},
      {"a replaced store",
       {{K::Task, "c1"}, {K::Replaced, ""}, {K::Task, "c2"}},
       1024,
       {"i1", "i2", "i3"},
       {"c1", "i1", "c2", "i2", "i3"},
       1},
  };
  for (const auto& c : cases) {
    // One capture per row, so a lag report from one row is not counted in the next.
    logging::ScopedCapture capture;
    EXPECT_EQ(merged(c.store, c.store_capacity, c.images), c.expected) << c.what;
    const auto lagged =
        capture.matching({.level = logging::Level::warn,
                          .target = std::string(kTarget),
                          .message = "event stream lagged; some events were dropped"});
    if (c.missed == 0) {
      EXPECT_TRUE(lagged.empty()) << c.what;
    } else {
      // One report is expected for the whole gap, with the number missed in its field, and not one
      // report per lost event.
      ASSERT_EQ(lagged.size(), 1U) << c.what;
      EXPECT_EQ(lagged[0].field_text("missed"), std::to_string(c.missed)) << c.what;
    }
  }
}

// The receiver count of the backend's channel shows the life of the subscription: 0 before, 1
// while the stream is held, 0 again after it is dropped.
TEST(Events, ADroppedStreamReleasesItsSubscription) {
  SingleManager m;
  EXPECT_EQ(m.backend().access().event_sender().receiver_count(), 0U);
  {
    // The subscription is made inside events() before it returns the stream, so the count can be
    // checked at once without waiting.
    auto stream = run_on(m.rt(), m.backend().events(std::nullopt));
    EXPECT_EQ(m.backend().access().event_sender().receiver_count(), 1U);
  }
  // The merge runs on the runtime's own threads, so its receiver may go a little after the stream
  // does. The wait lasts at most about 500 times 10 ms, or 5 seconds, and the check after the loop
  // gives the verdict.
  for (int i = 0; i < 500 && m.backend().access().event_sender().receiver_count() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(m.backend().access().event_sender().receiver_count(), 0U);
}

// On a worker there is no store feed, so the merge runs on the local source alone and the image
// event must still come through.
TEST(Events, AWorkerStreamCarriesThisNodesImageEvents) {
  SingleManager m;
  m.publish_worker();
  // Passing a time also covers the path where it is logged and ignored: the stream opens as it
  // would without one.
  auto stream = run_on(m.rt(), m.backend().events(api::Time{}));
  // Sent only after events() has returned. An event sent before the subscription would not be
  // seen, and next() below would wait for it in vain.
  m.backend().access().event_sender().send(
      events::image_event("pull", "127.0.0.1:5000/t/busybox:latest"));
  const auto event = run_on(m.rt(), stream.next());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "image");
  EXPECT_EQ(event->actor.attributes.at("name"), "127.0.0.1:5000/t/busybox:latest");
}

}  // namespace
}  // namespace vorn::backend
