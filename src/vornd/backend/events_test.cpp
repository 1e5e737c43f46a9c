// Engine events: which store changes become container events, and the stream's subscriptions.
#include "vornd/backend/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vornd/backend/testing/harness.hpp"

namespace vorn::daemon::backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Builds an update whose two task versions differ in state and, when exit_code is given, in the
// container status. Without exit_code both versions keep the container status of `task`.
core::StoreEvent updated(const core::Task& task, core::TaskState from, core::TaskState to,
                         std::optional<std::int64_t> exit_code = std::nullopt) {
  core::Task before = task;
  before.status.state = from;
  core::Task after = task;
  after.status.state = to;
  if (exit_code) after.status.container = core::ContainerStatus{std::nullopt, 1, exit_code};
  // The new version comes first and the old one second; swapping them would test the reverse
  // transition.
  return core::StoreEvent{core::UpdatedEvent{core::StoreObject{after}, core::StoreObject{before}}};
}

TEST(Events, TaskChangesThatBecomeContainerEvents) {
  core::Service service = service_named("web");
  // Set before task_of() builds the task from the service. The label named "image" is there on
  // purpose: the checks below expect "labelled", so a label has to win over the image attribute of
  // the same name.
  service.spec.task.container.labels = {{"image", "labelled"}, {"team", "a"}};
  const core::Task task = task_of(service, 1);
  struct Case {
    core::StoreEvent event;
    std::optional<std::string> action;
    std::optional<std::string> exit_code;
  };
  // Covers the edges as well as the plain transitions: a negative exit code keeps its sign ("-1"),
  // a task rejected without an exit code reports "0", and a change from Failed to Orphaned gives
  // no second "die". An unchanged state, an update without its old version, and events that
  // concern no task give nothing.
  const Case cases[] = {
      {core::StoreEvent{core::CreatedEvent{core::StoreObject{task}}}, "create", std::nullopt},
      {updated(task, core::TaskState::Starting, core::TaskState::Running), "start", std::nullopt},
      {updated(task, core::TaskState::Running, core::TaskState::Complete, -1), "die", "-1"},
      {updated(task, core::TaskState::Pending, core::TaskState::Rejected), "die", "0"},
      {updated(task, core::TaskState::Failed, core::TaskState::Orphaned), std::nullopt,
       std::nullopt},
      {updated(task, core::TaskState::Running, core::TaskState::Running), std::nullopt,
       std::nullopt},
      {updated(task, core::TaskState::Running, core::TaskState::Remove), std::nullopt,
       std::nullopt},
      {core::StoreEvent{core::UpdatedEvent{core::StoreObject{task}, std::nullopt}}, std::nullopt,
       std::nullopt},
      {core::StoreEvent{core::CreatedEvent{core::StoreObject{service}}}, std::nullopt,
       std::nullopt},
      {core::StoreEvent{core::AppliedEvent{7}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = events::from_store_event(c.event);
    // Fatal on a mismatch, because the lines below dereference both the event and the expected
    // action.
    ASSERT_EQ(event.has_value(), c.action.has_value()) << c.action.value_or("none");
    if (!event) continue;
    EXPECT_EQ(event->action, *c.action);
    EXPECT_EQ(event->type, "container");
    EXPECT_EQ(event->actor.id, task.id.str());
    EXPECT_EQ(event->actor.attributes.at("name"), "web");
    EXPECT_EQ(event->actor.attributes.at("image"), "labelled");
    EXPECT_EQ(event->actor.attributes.at("team"), "a");
    if (c.exit_code) {
      EXPECT_EQ(event->actor.attributes.at("exitCode"), *c.exit_code);
    }
  }
  const auto destroyed = events::from_store_event(
      core::StoreEvent{core::RemovedEvent{core::ObjectKind::Task, task.id}});
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(destroyed->action, "destroy");
  // A removal carries only the kind and the id, so there is no task left to take the name, image
  // or labels from.
  EXPECT_TRUE(destroyed->actor.attributes.empty());
  EXPECT_FALSE(events::from_store_event(
      core::StoreEvent{core::RemovedEvent{core::ObjectKind::Service, service.id}}));
}

TEST(Events, ADroppedStreamReleasesItsSubscription) {
  SingleManager m;
  EXPECT_EQ(m.backend().event_sender().receiver_count(), 0U);
  {
    auto stream = run_on(m.rt(), m.backend().events(std::nullopt));
    EXPECT_EQ(m.backend().event_sender().receiver_count(), 1U);
  }
  // The subscription may be released a little after the stream goes out of scope, so the count is
  // polled, for at most 500 x 10 ms = 5 s. The check after the loop fails if it never reaches
  // zero.
  for (int i = 0; i < 500 && m.backend().event_sender().receiver_count() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(m.backend().event_sender().receiver_count(), 0U);
}

// Image events come from the node's own channel, so the stream has to work on a worker, where
// there is no manager store to follow.
TEST(Events, AWorkerStreamCarriesThisNodesImageEvents) {
  SingleManager m;
  m.publish_worker();
  // The stream must be open before the send below: the channel keeps nothing for later
  // subscribers, and next() would then wait for an event that had already passed.
  auto stream = run_on(m.rt(), m.backend().events(api::Time{}));
  m.backend().event_sender().send(events::image_event("pull", "docker.io/library/busybox:latest"));
  const auto event = run_on(m.rt(), stream.next());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "image");
  EXPECT_EQ(event->actor.attributes.at("name"), "docker.io/library/busybox:latest");
}

}  // namespace
}  // namespace vorn::daemon::backend
