// The prunes of containers, volumes and networks, and what a worker answers.
#include <gtest/gtest.h>

#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/log/log_capture.hpp"

namespace vorn::backend::prune_test {
namespace {

using namespace testing;
using api::BackendError;
using Kind = BackendError::Kind;
namespace asio = boost::asio;

// Members are built in this order and destroyed in reverse: the doubles need the directory's path
// and the manager needs the doubles' parts, so reordering them would use a member before it
// exists.
struct WithParts {
  TempDir root;
  SeamDoubles seams{root.path()};
  SingleManager m{Clock::system(), seams.parts()};
};

// A task that has ended while its desired state is left as task_of sets it, so a test can tell
// whether a prune changed that state.
core::Task stopped_task(const core::Service& service, std::uint64_t slot) {
  core::Task task = task_of(service, slot, core::TaskState::Failed);
  return task;
}

// A service whose tasks have all stopped is removed together with them, while one running task is
// enough to keep a service and its stopped task.
TEST(Prune, StoppedContainersGoWithTheirServicesInOneTransaction) {
  WithParts w;
  SingleManager& m = w.m;
  const core::Service stopped = container_service_named("stopped");
  const core::Task a = stopped_task(stopped, 1);
  core::Task b = stopped_task(stopped, 2);
  // One of the two stopped tasks is already marked for removal, and it must still be counted as
  // stopped and reported as removed.
  b.desired_state = core::DesiredState::Remove;
  const core::Service mixed = container_service_named("mixed");
  const core::Task mixed_stopped = stopped_task(mixed, 1);
  const core::Task mixed_live = task_of(mixed, 2, core::TaskState::Running);
  m.propose({core::StoreAction::create(core::StoreObject{stopped}),
             core::StoreAction::create(core::StoreObject{a}),
             core::StoreAction::create(core::StoreObject{b}),
             core::StoreAction::create(core::StoreObject{mixed}),
             core::StoreAction::create(core::StoreObject{mixed_stopped}),
             core::StoreAction::create(core::StoreObject{mixed_live})});
  const std::string root = "zroot/vorn/containers";
  // The expected space is 100 + 20 for the first task's dataset and its snapshot, plus 50 for the
  // second, which makes 170. The other rows are there to be left out: the containers root, the
  // dataset nested below a container, and the 1000 of the stopped task whose service lives on.
  w.seams.zfs->set_rows({{root, std::nullopt, 1},
                         {root + "/" + a.id.str(), std::nullopt, 100},
                         {root + "/" + a.id.str() + "@final", std::nullopt, 20},
                         {root + "/" + a.id.str() + "/nested", std::nullopt, 7},
                         {root + "/" + b.id.str(), std::nullopt, 50},
                         {root + "/" + mixed_stopped.id.str(), std::nullopt, 1000}});

  // The stopped task of the mixed service is absent, because the set is decided by service and not
  // by task alone.
  EXPECT_EQ(m.backend().containers().stopped_container_ids(),
            (std::set<std::string>{a.id.str(), b.id.str()}));
  // The count is compared with its value before the prune, so the proposal that set up the store
  // cannot affect the result. A difference of 1 proves that the service and both tasks went in a
  // single proposal.
  const int before = m.injector().calls.load();
  const auto pruned = run_on(m.rt(), m.backend().prune_containers());
  EXPECT_EQ(m.injector().calls.load() - before, 1);
  std::vector<std::string> ids = pruned.removed;
  // Ids are generated, so their order changes from run to run and both sides are sorted before
  // they are compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {a.id.str(), b.id.str()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(pruned.space_reclaimed, 170U);
  const cluster::StoreView view = m.store().view();
  EXPECT_FALSE(view.service(stopped.id));
  EXPECT_TRUE(view.service(mixed.id));
  // The service is gone at once, but its task is still in the store and is only marked for
  // removal.
  EXPECT_EQ(view.task(a.id)->desired_state, core::DesiredState::Remove);
}

// The prune must decide again on each attempt: a service that was stopped when the set was taken
// but runs by the time of the retry is left out of the removal, the result and the space count.
TEST(Prune, AServiceRestartedAfterTheStoppedSetWasTakenIsKept) {
  WithParts w;
  SingleManager& m = w.m;
  const core::Service restarted = container_service_named("restarted");
  const core::Task old_task = stopped_task(restarted, 1);
  const core::Service gone = container_service_named("gone");
  const core::Task gone_task = stopped_task(gone, 1);
  m.propose({core::StoreAction::create(core::StoreObject{restarted}),
             core::StoreAction::create(core::StoreObject{old_task}),
             core::StoreAction::create(core::StoreObject{gone}),
             core::StoreAction::create(core::StoreObject{gone_task})});
  const std::string root = "zroot/vorn/containers";
  w.seams.zfs->set_rows({{root + "/" + old_task.id.str(), std::nullopt, 100},
                         {root + "/" + gone_task.id.str(), std::nullopt, 30}});
  // Between the stopped set and the first proposal the service gets a new, running task; the
  // first attempt then loses a version race and the second decides on the view with it.
  core::Task restart = task_of(restarted, 1, core::TaskState::Running);
  // The new task shares slot 1 with the old one, and ten seconds more on its creation time makes
  // it clearly the later of the two.
  restart.meta.created_at = Timestamp{old_task.meta.created_at.seconds + 10, 0};
  const cluster::ClusterStore store = m.store();
  // The hook proposes on the store handle directly and not through the injector whose conflict is
  // being staged. It captures the store and the task by value, so the coroutine does not refer to
  // the test's locals.
  m.injector().before_next = [store, restart]() -> asio::awaitable<void> {
    auto actions = actions_of(core::StoreAction::create(core::StoreObject{restart}));
    co_await store.propose(std::move(actions));
  };
  m.injector().conflicts = 1;
  const auto pruned = run_on(m.rt(), m.backend().prune_containers());
  // Just the service that stayed stopped is pruned, and the 100 of the restarted service's old
  // task is missing from the space, leaving 30.
  EXPECT_EQ(pruned.removed, std::vector<std::string>{gone_task.id.str()});
  EXPECT_EQ(pruned.space_reclaimed, 30U);
  const cluster::StoreView view = m.store().view();
  EXPECT_TRUE(view.service(restarted.id));
  // The old task keeps its desired state, which shows that the retry dropped its update along with
  // the service's removal.
  EXPECT_EQ(view.task(old_task.id)->desired_state, core::DesiredState::Running);
  EXPECT_FALSE(view.service(gone.id));
}

// With no container stopped, the prune answers an empty result even though the ZFS double is set
// to fail, and it sends no proposal.
TEST(Prune, NothingStoppedTouchesNothing) {
  WithParts w;
  w.seams.zfs->fail(true);
  const auto pruned = run_on(w.m.rt(), w.m.backend().prune_containers());
  EXPECT_TRUE(pruned.removed.empty());
  EXPECT_EQ(pruned.space_reclaimed, 0U);
  EXPECT_EQ(w.m.injector().calls.load(), 0);
}

// Of three networks just the idle one is pruned. The ingress network stays although no service
// attaches to it.
TEST(Prune, IngressAndNetworksInUseSurvive) {
  SingleManager m;
  core::Network ingress = network_named("ingress");
  ingress.spec.ingress = true;
  const core::Network used = network_named("used");
  const core::Network idle = network_named("idle");
  core::Service service = service_named("web");
  // The attachment gives the network's name and not its id, and no task exists, so the service's
  // spec alone has to count as use.
  service.spec.task.networks.push_back(core::NetworkAttachmentConfig{"used", {}});
  m.propose({core::StoreAction::create(core::StoreObject{ingress}),
             core::StoreAction::create(core::StoreObject{used}),
             core::StoreAction::create(core::StoreObject{idle}),
             core::StoreAction::create(core::StoreObject{service})});
  logging::ScopedCapture capture;
  const auto pruned = run_on(m.rt(), m.backend().prune_networks());
  EXPECT_EQ(pruned.removed, std::vector<std::string>{"idle"});
  // The log names the network that was skipped for being in use, once.
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .message = "network still in use; not pruned",
                           .fields = {{"network", "used"}}}),
            1U);
  const cluster::StoreView view = m.store().view();
  EXPECT_TRUE(view.network(ingress.id));
  EXPECT_TRUE(view.network(used.id));
}

// A volume stays if a service's spec mounts it or if its removal is refused as busy, and a refusal
// does not stop the prune from taking the others.
TEST(Prune, ClaimedAndBusyVolumesStay) {
  WithParts w;
  SingleManager& m = w.m;
  core::Service service = service_named("db");
  service.spec.task.container.mounts.push_back(
      core::Mount{core::MountType::Volume, std::string("claimed"), "/data", false});
  // This bind mount's source has the same text as a volume's name. It is a host path and not a
  // claim, so the volume "bound" is still pruned.
  service.spec.task.container.mounts.push_back(
      core::Mount{core::MountType::Bind, std::string("bound"), "/etc/x", false});
  m.propose({core::StoreAction::create(core::StoreObject{service})});
  for (const char* name : {"claimed", "bound", "busy", "free"}) w.seams.volumes->add(name);
  w.seams.volumes->make_busy("busy");
  // Both removed volumes count, and snapshots count with their dataset: 64 + 16 for "free" and 8
  // for "bound" make 88.
  w.seams.zfs->set_rows({{"zroot/vorn/volumes/free", std::nullopt, 64},
                         {"zroot/vorn/volumes/free@snap", std::nullopt, 16},
                         {"zroot/vorn/volumes/bound", std::nullopt, 8}});
  logging::ScopedCapture capture;
  const auto pruned = run_on(m.rt(), m.backend().prune_volumes(true));
  EXPECT_EQ(pruned.removed, (std::vector<std::string>{"bound", "free"}));
  EXPECT_EQ(pruned.space_reclaimed, 88U);
  // The busy volume is reported as a warning rather than as an error of the whole prune.
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "cannot prune this volume; leaving it alone",
                           .fields = {{"volume", "busy"}}}),
            1U);
  EXPECT_EQ(w.seams.volumes->names(), (std::vector<std::string>{"claimed", "busy"}));
}

// A prune that is not asked for all takes only the unused anonymous volumes: a named one keeps its
// data, as does an anonymous one a container (stopped or not) still names.
TEST(Prune, NamedVolumesStayUnlessAllAreAsked) {
  WithParts w;
  SingleManager& m = w.m;
  const core::Service service = service_named("web");
  core::Task stopped = task_of(service, 1, core::TaskState::Complete);
  // The mount is on the task's own spec and not on the service's, so this volume is held by the
  // stopped container alone.
  stopped.spec.container.mounts.push_back(
      core::Mount{core::MountType::Volume, std::string("anon-held"), "/data", false});
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{stopped})});
  // The label's key is what marks a volume as anonymous here. The volume added below by name alone
  // carries no such label and so counts as named.
  const node::VolumeLabels anonymous{{std::string(node::kAnonymousVolumeLabel), ""}};
  for (const char* name : {"anon-held", "anon-free"}) {
    run_on(m.rt(), w.seams.volumes->ensure(name, anonymous));
  }
  w.seams.volumes->add("keepme");
  EXPECT_EQ(run_on(m.rt(), m.backend().prune_volumes(false)).removed,
            std::vector<std::string>{"anon-free"});
  EXPECT_EQ(w.seams.volumes->names(), (std::vector<std::string>{"anon-held", "keepme"}));
  // Asking for all widens the choice to named volumes but does not override use: the stopped
  // container still holds its volume.
  EXPECT_EQ(run_on(m.rt(), m.backend().prune_volumes(true)).removed,
            std::vector<std::string>{"keepme"});
  EXPECT_EQ(w.seams.volumes->names(), std::vector<std::string>{"anon-held"});
  // The container's volume is refused removal while the container exists, forced or not.
  for (const bool force : {false, true}) {
    // Force makes no difference to the conflict, and the message carries the holder's container id
    // so that the caller knows what to remove first.
    const BackendError held =
        error_of([&] { run_on(m.rt(), m.backend().remove_volume("anon-held", force)); });
    EXPECT_EQ(held.kind(), Kind::Conflict);
    EXPECT_EQ(held.message(), "remove anon-held: volume is in use - [" + stopped.id.str() + "]");
  }
  EXPECT_EQ(w.seams.volumes->names(), std::vector<std::string>{"anon-held"});
}

// A node that is not a manager still answers container, image, volume and log requests from its
// local records, but refuses the prunes of containers and networks.
TEST(Prune, AWorkerAnswersFromItsTaskDatabaseOrRefuses) {
  WithParts w;
  SingleManager& m = w.m;
  const core::Service service = service_named("web");
  core::Task running = task_of(service, 1, core::TaskState::Running);
  running.spec.container.mounts.push_back(
      core::Mount{core::MountType::Volume, std::string("keep"), "/data", false});
  core::Task done = task_of(service, 2, core::TaskState::Complete);
  // The records are written to the task directory and not proposed to a store, since a worker has
  // to answer from what is on its own disk.
  write_task_record(m.task_dir(), running);
  write_task_record(m.task_dir(), done);
  w.seams.images->store(image_of("busybox"));
  w.seams.volumes->add("keep");
  w.seams.volumes->add("drop");
  m.publish_worker();

  // The finished task appears only when all containers are asked for, and it can still be
  // inspected by its id.
  EXPECT_EQ(run_on(m.rt(), m.backend().list_containers(true))->rows.size(), 2U);
  EXPECT_EQ(run_on(m.rt(), m.backend().list_containers(false))->rows.size(), 1U);
  EXPECT_EQ(run_on(m.rt(), m.backend().inspect_container(done.id.str())).id, done.id.str());
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()), (api::Counts{2, 1, 0, 1, 1}));
  const auto images = run_on(m.rt(), m.backend().list_images());
  ASSERT_EQ(images.size(), 1U);
  // Both tasks use the stored image, and the finished one counts as well as the running one.
  EXPECT_EQ(images[0].containers, 2);
  // The running task's mount protects "keep", so claims are honoured on a worker too.
  EXPECT_EQ(run_on(m.rt(), m.backend().prune_volumes(true)).removed,
            std::vector<std::string>{"drop"});
  api::LogOptions options;
  options.std_out = true;
  auto logs = run_on(m.rt(), m.backend().container_logs(running.id.str(), options));
  // The first read yields nothing, so the log stream opens and ends without an error.
  EXPECT_FALSE(run_on(m.rt(), logs.next()));
  // Each call is wrapped in a function so that both refusals go through the same check of the
  // error's kind.
  for (const auto& call :
       std::vector<std::function<void()>>{[&] { run_on(m.rt(), m.backend().prune_containers()); },
                                          [&] { run_on(m.rt(), m.backend().prune_networks()); }}) {
    const BackendError e = error_of(call);
    EXPECT_EQ(e.kind(), Kind::NotASwarmManager);
  }
}

}  // namespace
}  // namespace vorn::backend::prune_test
