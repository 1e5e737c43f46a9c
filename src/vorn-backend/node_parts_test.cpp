// The operations that reach this node's own parts: listing and inspection, counts, logs, exec,
// images and volumes, with a double per seam, and what empty parts answer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-api/render/render.hpp"
#include "vorn-backend/events.hpp"
#include "vorn-backend/images.hpp"
#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using api::BackendError;
using Kind = BackendError::Kind;
namespace asio = boost::asio;

// A manager whose node-local parts are the doubles.
struct WithParts {
  TempDir root;
  SeamDoubles seams{root.path()};
  SingleManager m{Clock::system(), seams.parts()};
};

void add(SingleManager& m, const core::Service& service, const std::vector<core::Task>& tasks) {
  std::vector<core::StoreAction> actions = {core::StoreAction::create(core::StoreObject{service})};
  for (const auto& t : tasks) actions.push_back(core::StoreAction::create(core::StoreObject{t}));
  m.propose(std::move(actions));
}

// A fresh node's parts hold nothing: every read answers empty, an unknown exec is not found, and
// nothing is worth a warning.
TEST(NodeParts, EmptyPartsAnswerReadsEmpty) {
  SingleManager m;
  logging::ScopedCapture capture;
  EXPECT_TRUE(run_on(m.rt(), m.backend().list_images()).empty());
  EXPECT_TRUE(run_on(m.rt(), m.backend().list_volumes()).empty());
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()).images, 0);
  const BackendError e = error_of([&] { run_on(m.rt(), m.backend().inspect_exec("e1")); });
  EXPECT_EQ(e.kind(), Kind::NotFound);
  EXPECT_EQ(e.message(), "No such exec instance: e1");
  EXPECT_EQ(capture.count({.level = logging::Level::warn}), 0U);
}

// The system information's counts and its swarm section come from one state of the store: with a
// node and a running container added by each commit, every answer read while the commits land
// shows as many new nodes as new containers, and a quiet store answers what the separate reads do.
TEST(NodeParts, TheSystemSummaryShowsOneStateOfTheStore) {
  WithParts w;
  SingleManager& m = w.m;
  const api::SystemSummary before = run_on(m.rt(), m.backend().system_summary());
  ASSERT_TRUE(before.swarm);
  EXPECT_EQ(before.counts, run_on(m.rt(), m.backend().system_counts()));
  EXPECT_EQ(before.swarm->nodes, run_on(m.rt(), m.backend().swarm_status()).nodes);
  constexpr int kCommits = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kCommits; ++i) {
      const core::Service service = container_service_named("c" + std::to_string(i));
      m.propose({core::StoreAction::create(core::StoreObject{node_named("n" + std::to_string(i))}),
                 core::StoreAction::create(core::StoreObject{service}),
                 core::StoreAction::create(core::StoreObject{task_of(service, 1)})});
    }
    done = true;
  });
  // Readers on several threads at once, so that answers are read while each commit lands.
  std::atomic<std::size_t> reads{0};
  std::atomic<std::size_t> mixed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const api::SystemSummary now = run_on(m.rt(), m.backend().system_summary());
        ++reads;
        const auto containers = now.counts.containers - before.counts.containers;
        const auto nodes = static_cast<std::int64_t>(now.swarm->nodes - before.swarm->nodes);
        if (containers != nodes ||
            now.counts.containers_running - before.counts.containers_running != containers) {
          ++mixed;
        }
      }
    });
  }
  for (auto& reader : readers) reader.join();
  writer.join();
  EXPECT_EQ(mixed.load(), 0U) << "of " << reads.load() << " answers";
  const api::SystemSummary after = run_on(m.rt(), m.backend().system_summary());
  EXPECT_EQ(after.counts.containers, before.counts.containers + kCommits);
  EXPECT_EQ(after.swarm->nodes, before.swarm->nodes + kCommits);
  EXPECT_EQ(after.counts, run_on(m.rt(), m.backend().system_counts()));
}

// An address plan the address manager holds in memory is read as it stands, without opening the
// plan's files.
TEST(NodeParts, AnAddressPlanHeldInMemoryIsReadWithoutOpeningItsFiles) {
  TempDir root;
  SeamDoubles seams{root.path()};
  SingleManager m{Clock::system(), [base = seams.parts(), ipam = seams.ipam](node::NodeRuntime& n) {
                    base(n);
                    n.addresses = std::make_shared<HeldAddresses>(ipam);
                  }};
  const core::Service service = container_service_named("web");
  const core::Task task = task_of(service, 1);
  seams.ipam->addresses[task.id.str()] = *core::Ipv4Addr::parse("10.88.0.9");
  add(m, service, {task});
  logging::ScopedCapture capture;
  const auto rows = run_on(m.rt(), m.backend().list_containers(true))->rows;
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].ip_address, "10.88.0.9");
  EXPECT_EQ(run_on(m.rt(), m.backend().inspect_container("web")).network_settings.ip_address,
            "10.88.0.9");
  EXPECT_EQ(capture.count({.level = logging::Level::warn}), 0U);
}

TEST(NodeParts, ListAndInspectAddWhatOnlyThisNodeKnows) {
  WithParts w;
  SingleManager& m = w.m;
  core::Service service = service_named("web");
  service.spec.task.container.image = "127.0.0.1:5000/t/busybox";
  service.spec.annotations.labels["vorn.autostart"] = "true";
  service.meta.created_at = Timestamp{1000, 0};
  core::Task running = task_of(service, 1, core::TaskState::Running);
  // A later run of the container: its creation is its service's.
  running.meta.created_at = Timestamp{1500, 0};
  running.spec.container.command = {"/bin/sh"};
  running.spec.container.args = {"-c", "serve"};
  running.status.port_status = {
      core::PortConfig{"", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Host}};
  core::Service other = service_named("batch");
  other.spec.task.container.image = "127.0.0.1:5000/t/busybox";
  other.spec.annotations.labels["vorn.autostart"] = "false";
  other.spec.task.container.platform = core::Platform{"linux", "arm64"};
  other.meta.created_at = Timestamp{2000, 0};
  core::Task ready = task_of(other, 1, core::TaskState::Ready);
  ready.desired_state = core::DesiredState::Ready;
  ready.meta.created_at = Timestamp{2000, 0};
  add(m, service, {running});
  add(m, other, {ready});
  // Stored under its canonical name, with the tag the tasks' reference leaves out.
  PulledImage busybox = image_of("127.0.0.1:5000/t/busybox:latest");
  busybox.config.entrypoint = {"/bin/entry"};
  busybox.config.cmd = {"sh", "-c", "echo ready"};
  w.seams.images->store(busybox);
  w.seams.ipam->addresses[running.id.str()] = *core::Ipv4Addr::parse("10.88.0.5");
  w.seams.ipam->bridge_subnet = *net::parse_subnet("10.88.0.0/16");
  w.seams.health->set(running.id, node::HealthReport{"healthy", {}, 0});

  const auto only_running = run_on(m.rt(), m.backend().list_containers(false))->rows;
  ASSERT_EQ(only_running.size(), 1U);
  const auto& row = only_running[0];
  EXPECT_EQ(row.name, "web");
  EXPECT_EQ(row.ip_address, "10.88.0.5");
  EXPECT_EQ(row.network, "vorn0");
  EXPECT_EQ(row.platform, (core::Platform{"freebsd", "amd64"}));
  ASSERT_TRUE(row.state.health);
  EXPECT_EQ(row.state.health->status, "healthy");
  EXPECT_EQ(row.command, (std::vector<std::string>{"/bin/sh", "-c", "serve"}));
  EXPECT_EQ(row.image_id, "sha256:" + std::string(64, 'd'));
  EXPECT_EQ(row.created, to_api_time(Timestamp{1000, 0}));
  ASSERT_EQ(row.ports.size(), 1U);
  EXPECT_EQ(row.ports[0].host_port, 8080);

  const auto all = run_on(m.rt(), m.backend().list_containers(true))->rows;
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].name, "batch");  // created last
  // Without a command of its own the image's entrypoint and cmd run.
  EXPECT_EQ(all[0].command, (std::vector<std::string>{"/bin/entry", "sh", "-c", "echo ready"}));
  EXPECT_EQ(all[0].platform, (core::Platform{"linux", "arm64"}));
  EXPECT_FALSE(all[0].state.health);
  EXPECT_FALSE(all[0].state.started_at);

  const auto inspected = run_on(m.rt(), m.backend().inspect_container("/web"));
  EXPECT_EQ(inspected.created, to_api_time(Timestamp{1000, 0}));
  EXPECT_EQ(inspected.path, "/bin/sh");
  EXPECT_EQ(inspected.args, (std::vector<std::string>{"-c", "serve"}));
  EXPECT_EQ(inspected.network_settings.prefix_len, 16);
  EXPECT_EQ(inspected.network_settings.gateway, "10.88.0.1");
  EXPECT_EQ(inspected.network_settings.ip_address, "10.88.0.5");

  const api::Counts counts = run_on(m.rt(), m.backend().system_counts());
  EXPECT_EQ(counts, (api::Counts{2, 1, 0, 1, 1}));
  w.seams.images->fail_listing(true);
  logging::ScopedCapture capture;
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()), (api::Counts{2, 1, 0, 1, 0}));
  EXPECT_EQ(capture.count({.level = logging::Level::warn, .message = "cannot count images"}), 1U);
  // The list goes on without platforms of images, once warned.
  const auto without = run_on(m.rt(), m.backend().list_containers(true))->rows;
  ASSERT_EQ(without.size(), 2U);
  EXPECT_EQ(without[0].platform, (core::Platform{"linux", "arm64"}));
  EXPECT_FALSE(without[1].platform);
  EXPECT_EQ(without[1].image_id, "");
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "cannot read the stored images for the container records"}),
            1U);
}

core::Task stored_task(SingleManager& m, const core::Id& id) {
  const cluster::StoreView view = m.store().view();
  return *view.task(id);
}

// What a list shows of each row: its id, name and state word.
std::vector<std::string> listed(SingleManager& m, bool all) {
  std::vector<std::string> out;
  for (const auto& row : run_on(m.rt(), m.backend().list_containers(all))->rows) {
    out.push_back(fmt::format("{} {} {}", row.id, row.name, core::to_string(row.state.state)));
  }
  return out;
}

// The list and the counts are kept between reads while the store holds the same objects: each
// change shows in the very next read.
TEST(NodeParts, TheListAndTheCountsFollowEachChangeOfTheStore) {
  SingleManager m;
  core::Service web = container_service_named("web");
  web.meta.created_at = Timestamp{1000, 0};
  core::Task first = task_of(web, 1, core::TaskState::Running);
  first.meta.created_at = Timestamp{1000, 0};
  add(m, web, {first});
  const std::string web_row = first.id.str() + " web ";
  EXPECT_EQ(listed(m, false), (std::vector<std::string>{web_row + "running"}));
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()), (api::Counts{1, 1, 0, 0, 0}));

  // The task fails: the running list is empty, the container is counted as stopped.
  core::Task failed = stored_task(m, first.id);
  failed.status.state = core::TaskState::Failed;
  failed.desired_state = core::DesiredState::Shutdown;
  m.propose({core::StoreAction::update(core::StoreObject{failed})});
  EXPECT_EQ(listed(m, false), std::vector<std::string>{});
  EXPECT_EQ(listed(m, true), (std::vector<std::string>{web_row + "failed"}));
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()), (api::Counts{1, 0, 0, 1, 0}));

  // Its restart runs in the same slot: the container keeps the id it was created with.
  core::Task second = task_of(web, 1, core::TaskState::Running);
  second.meta.created_at = Timestamp{1500, 0};
  m.propose({core::StoreAction::create(core::StoreObject{second})});
  EXPECT_EQ(listed(m, false), (std::vector<std::string>{web_row + "running"}));
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()), (api::Counts{1, 1, 0, 0, 0}));

  // A service created later lists first; one removed is gone from both answers.
  const core::Service batch = service_named("batch");
  core::Task job = task_of(batch, 1, core::TaskState::Ready);
  job.meta.created_at = Timestamp{2000, 0};
  add(m, batch, {job});
  const std::string batch_row = fmt::format("{} batch.1.{} ready", job.id.str(), job.id.str());
  EXPECT_EQ(listed(m, true), (std::vector<std::string>{batch_row, web_row + "running"}));
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()), (api::Counts{2, 1, 0, 1, 0}));
  m.propose({core::StoreAction::remove(core::ObjectKind::Task, first.id),
             core::StoreAction::remove(core::ObjectKind::Task, second.id),
             core::StoreAction::remove(core::ObjectKind::Service, web.id)});
  EXPECT_EQ(listed(m, true), (std::vector<std::string>{batch_row}));
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()), (api::Counts{1, 0, 0, 1, 0}));
}

// The list is made once per change of what it shows: read again unchanged it is the very same
// list (its rows' text rendered once), and a change of the health table, the stored images or
// the store makes a new one that shows it.
TEST(NodeParts, TheContainerListIsMadeOncePerChangeOfWhatItShows) {
  WithParts w;
  SingleManager& m = w.m;
  const auto list = [&](bool all) { return run_on(m.rt(), m.backend().list_containers(all)); };
  core::Service web = container_service_named("web");
  web.spec.task.container.image = "127.0.0.1:5000/t/busybox";
  const core::Task task = task_of(web, 1, core::TaskState::Running);
  add(m, web, {task});
  const api::SharedContainerList first = list(true);
  ASSERT_EQ(first->rows.size(), 1U);
  EXPECT_EQ(list(true), first);
  EXPECT_EQ(list(false), list(false));
  EXPECT_EQ(&api::render::listed_rows(*list(true)), &api::render::listed_rows(*first));

  w.seams.health->set(task.id, node::HealthReport{"healthy", {}, 0});
  const api::SharedContainerList healthy = list(true);
  EXPECT_NE(healthy, first);
  ASSERT_TRUE(healthy->rows[0].state.health);
  EXPECT_EQ(healthy->rows[0].state.health->status, "healthy");

  w.seams.images->store(image_of("127.0.0.1:5000/t/busybox:latest"));
  const api::SharedContainerList imaged = list(true);
  EXPECT_NE(imaged, healthy);
  EXPECT_EQ(imaged->rows[0].image_id, "sha256:" + std::string(64, 'd'));
  EXPECT_EQ(list(true), imaged);

  const core::Service batch = service_named("batch");
  add(m, batch, {task_of(batch, 1, core::TaskState::Ready)});
  const api::SharedContainerList grown = list(true);
  EXPECT_NE(grown, imaged);
  EXPECT_EQ(grown->rows.size(), 2U);
  EXPECT_EQ(list(false)->rows.size(), 1U);
}

TEST(NodeParts, LogsAndExecOfATaskOnAnotherNodeAreRefusedWithWhereItRuns) {
  WithParts w;
  SingleManager& m = w.m;
  const core::Node remote = node_named("node-b");
  core::Service service = container_service_named("web");
  core::Task task = task_of(service, 1, core::TaskState::Running);
  task.node_id = remote.id;
  m.propose({core::StoreAction::create(core::StoreObject{remote})});
  add(m, service, {task});
  api::LogOptions options;
  options.std_out = true;
  const BackendError logs =
      error_of([&] { run_on(m.rt(), m.backend().container_logs("web", options)); });
  EXPECT_EQ(logs.kind(), Kind::Conflict);
  EXPECT_EQ(logs.message(), "container web runs on node node-b: its logs are kept there");
  api::ExecConfig exec;
  exec.cmd = {"ls"};
  const BackendError execs =
      error_of([&] { run_on(m.rt(), m.backend().create_exec("web", exec)); });
  EXPECT_EQ(execs.kind(), Kind::Conflict);
  EXPECT_EQ(execs.message(), "container web runs on node node-b: exec runs only on that node");
}

TEST(NodeParts, ExecNeedsARunningTaskAndRemovalForgetsItsInstances) {
  WithParts w;
  SingleManager& m = w.m;
  core::Service service = container_service_named("web");
  core::Task task = task_of(service, 1, core::TaskState::Ready);
  task.node_id = m.node_id();
  add(m, service, {task});
  api::ExecConfig exec;
  exec.cmd = {"ls"};
  const BackendError ready =
      error_of([&] { run_on(m.rt(), m.backend().create_exec("web", exec)); });
  EXPECT_EQ(ready.kind(), Kind::Conflict);
  EXPECT_EQ(ready.message(), fmt::format("Container {} is not running", task.id.str()));

  const auto moved_to = [&](core::TaskState state) {
    task.status.state = state;
    task.meta.version = [&] {
      const cluster::StoreView view = m.store().view();
      return view.task(task.id)->meta.version;
    }();
    m.propose({core::StoreAction::update(core::StoreObject{task})});
  };
  // Starting is shown as running: the exec waits for the node's report that it runs.
  moved_to(core::TaskState::Starting);
  std::thread reporter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    moved_to(core::TaskState::Running);
  });
  std::optional<api::ExecId> created;
  std::optional<BackendError> refused;
  try {
    created = run_on(m.rt(), m.backend().create_exec("web", exec));
  } catch (const BackendError& e) {
    refused = e;
  }
  reporter.join();
  ASSERT_FALSE(refused) << refused->message();
  ASSERT_TRUE(created);
  // It was made once the task ran, not for the task still starting.
  EXPECT_EQ(w.seams.execs->last_task_state(), core::TaskState::Running);
  const api::ExecId id = *created;
  EXPECT_EQ(run_on(m.rt(), m.backend().inspect_exec(id.id)).container_id, task.id.str());
  run_on(m.rt(), m.backend().start_exec(id.id));
  const BackendError twice = error_of([&] { run_on(m.rt(), m.backend().start_exec(id.id)); });
  EXPECT_EQ(twice.message(), fmt::format("exec instance {} has already been started", id.id));
  // The agent and the reaper take the removed task out of the store.
  ClusterDoubles doubles(m, without_orchestrator());
  run_on(m.rt(), m.backend().remove_container("web", true, false));
  EXPECT_EQ(w.seams.execs->size(), 0U);
}

TEST(NodeParts, AFollowingLogStreamEndsOnceItsContainerFinished) {
  WithParts w;
  SingleManager& m = w.m;
  core::Service service = container_service_named("web");
  core::Task task = task_of(service, 1, core::TaskState::Running);
  task.node_id = m.node_id();
  add(m, service, {task});
  api::LogOptions options;
  options.std_out = true;
  options.follow = true;
  auto stream = run_on(m.rt(), m.backend().container_logs("web", options));
  EXPECT_EQ(w.seams.logs->last_dir(), w.root.path() / "logs" / task.id.str());
  auto next = asio::co_spawn(m.rt().executor(), stream.next(), asio::use_future);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);
  {
    const cluster::StoreView view = m.store().view();
    task = *view.task(task.id);
  }
  task.status.state = core::TaskState::Complete;
  m.propose({core::StoreAction::update(core::StoreObject{task})});
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(next.get());
}

std::vector<std::string> statuses(SingleManager& m, AsyncStream<api::PullProgressLine>& stream) {
  std::vector<std::string> out;
  while (auto line = run_on(m.rt(), stream.next())) {
    out.push_back(line->id ? fmt::format("{} {}", line->status, *line->id) : line->status);
  }
  return out;
}

TEST(NodeParts, APullReportsItsProgressAndAnnouncesTheImage) {
  WithParts w;
  SingleManager& m = w.m;
  const std::string reference = "127.0.0.1:5000/t/busybox:latest";
  w.seams.images->offer(image_of(reference, {100, 200}));
  auto stream = run_on(m.rt(), m.backend().pull_image("127.0.0.1:5000/t/busybox", {}, {}));
  const std::string digest = "sha256:" + std::string(64, 'd');
  EXPECT_EQ(statuses(m, stream),
            (std::vector<std::string>{
                "Pulling from " + reference, "Digest: " + digest + " (freebsd/amd64)",
                "Downloading 000000000000", "Download complete 000000000000",
                "Downloading 000000000000", "Download complete 000000000000", "Digest: " + digest,
                "Status: Downloaded newer image for " + reference}));

  // A client that goes away stops nothing: the image is stored and announced.
  auto events = run_on(m.rt(), m.backend().events(std::nullopt));
  w.seams.images->close_gate();
  w.seams.images->offer(image_of("127.0.0.1:5000/t/alpine:3", {5}));
  { auto dropped = run_on(m.rt(), m.backend().pull_image("127.0.0.1:5000/t/alpine:3", {}, {})); }
  w.seams.images->open_gate();
  const auto event = run_on(m.rt(), events.next());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "image");
  EXPECT_EQ(event->action, "pull");
  EXPECT_EQ(event->actor.id, "127.0.0.1:5000/t/alpine:3");
  const auto stored = w.seams.images->stored();
  EXPECT_NE(std::find(stored.begin(), stored.end(), "127.0.0.1:5000/t/alpine:3"), stored.end());

  const BackendError invalid =
      error_of([&] { run_on(m.rt(), m.backend().pull_image("Bad Ref", {}, {})); });
  EXPECT_EQ(invalid.kind(), Kind::Invalid);
  EXPECT_TRUE(invalid.message().starts_with("invalid reference Bad Ref: invalid image reference"))
      << invalid.message();

  // A failed pull ends with its error in both fields, and no event.
  auto failed = run_on(m.rt(), m.backend().pull_image("127.0.0.1:5000/t/missing", {}, {}));
  std::optional<api::PullProgressLine> last;
  while (auto line = run_on(m.rt(), failed.next())) last = std::move(line);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->error,
            "registry 127.0.0.1:5000: GET manifest latest for t/missing: HTTP 404: manifest "
            "unknown");
  EXPECT_EQ(last->status, *last->error);
}

TEST(NodeParts, APullWhoseStoreTaskDiesEndsWithItsFailureAndNoEvent) {
  WithParts w;
  SingleManager& m = w.m;
  const std::string reference = "127.0.0.1:5000/t/busybox:latest";
  w.seams.images->offer(image_of(reference, {100}));
  w.seams.images->break_pulls("the store worker died");
  auto events = run_on(m.rt(), m.backend().events(std::nullopt));
  logging::ScopedCapture capture;
  auto stream = run_on(m.rt(), m.backend().pull_image("127.0.0.1:5000/t/busybox", {}, {}));
  std::vector<api::PullProgressLine> lines;
  while (auto line = run_on(m.rt(), stream.next())) lines.push_back(std::move(*line));

  // What the store sent before it died is forwarded, then the one final record.
  const std::string failure = "task threw: the store worker died";
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].status, "Pulling from " + reference);
  EXPECT_FALSE(lines[0].error);
  EXPECT_EQ(lines[1].status, failure);
  EXPECT_EQ(lines[1].error, failure);
  EXPECT_FALSE(lines[1].id);
  EXPECT_FALSE(lines[1].progress_detail);

  const auto logged = capture.matching({.message = "the image pull task failed"});
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].level, logging::Level::error);
  EXPECT_EQ(logged[0].target, std::string(kTarget));
  EXPECT_EQ(logged[0].field_text("image"), reference);
  EXPECT_EQ(logged[0].field_text("error"), failure);
  EXPECT_EQ(capture.count({.message = "image pulled"}), 0U);
  EXPECT_EQ(capture.count({.message = "image pull failed"}), 0U);

  // Nothing was stored or announced: the next event is one sent after the pull ended.
  EXPECT_TRUE(w.seams.images->stored().empty());
  m.backend().access().event_sender().send(events::image_event("tag", "127.0.0.1:5000/t/marker:1"));
  const auto event = run_on(m.rt(), events.next());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->action, "tag");
  EXPECT_EQ(event->actor.id, "127.0.0.1:5000/t/marker:1");
}

TEST(NodeParts, TheDaemonsStopEndsAPullUnderWay) {
  WithParts w;
  SingleManager& m = w.m;
  const std::string reference = "127.0.0.1:5000/t/busybox:latest";
  w.seams.images->offer(image_of(reference, {100}));
  w.seams.images->close_gate();
  auto events = run_on(m.rt(), m.backend().events(std::nullopt));
  logging::ScopedCapture capture;
  auto stream = run_on(m.rt(), m.backend().pull_image("127.0.0.1:5000/t/busybox", {}, {}));
  // The layer is down; the store holds the pull before it records the image.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_on(m.rt(), stream.next()));

  run_on(m.rt(), node::stop_requests(m.node_runtime()));
  // The pull has ended: its stream closes without a final record.
  EXPECT_FALSE(run_on(m.rt(), stream.next()));
  // Nothing of it runs on once the stop has returned: the store's gate opening records nothing,
  // and nothing is logged or announced.
  w.seams.images->open_gate();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(w.seams.images->stored().empty());
  EXPECT_EQ(capture.count({.message = "image pulled"}), 0U);
  EXPECT_EQ(capture.count({.message = "image pull failed"}), 0U);
  EXPECT_EQ(capture.count({.message = "the image pull task failed"}), 0U);
  m.backend().access().event_sender().send(events::image_event("tag", "127.0.0.1:5000/t/marker:1"));
  const auto event = run_on(m.rt(), events.next());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->action, "tag");

  // Requests after the stop start no pull either.
  auto late = run_on(m.rt(), m.backend().pull_image("127.0.0.1:5000/t/busybox", {}, {}));
  EXPECT_FALSE(run_on(m.rt(), late.next()));
  EXPECT_TRUE(w.seams.images->stored().empty());
}

// One row per image with every name it is stored under, in the short form; the containers of
// every name counted, whatever form of the name they give.
TEST(NodeParts, ImagesAreListedOnceWithEveryNameTheirContainersAndRepositoryDigests) {
  WithParts w;
  SingleManager& m = w.m;
  w.seams.images->store(image_of("reg:5000/r:t"));
  w.seams.images->store(image_of("reg:5000/r:latest"));
  w.seams.images->store(image_of("docker.io/library/alpine:3.10"));
  w.seams.images->store(image_of("docker.io/me/site:2"));
  PulledImage other = image_of("reg:5000/other:1", {7});
  other.manifest_digest = image::Digest::from_str("sha256:" + std::string(64, 'e'));
  w.seams.images->store(other);
  core::Service service = service_named("web");
  service.spec.task.container.image = "reg:5000/r:t";
  core::Service short_name = service_named("short");
  short_name.spec.task.container.image = "alpine:3.10";
  add(m, service, {task_of(service, 1), task_of(service, 2, core::TaskState::Complete)});
  add(m, short_name, {task_of(short_name, 1)});
  const auto images = run_on(m.rt(), m.backend().list_images());
  ASSERT_EQ(images.size(), 2U);
  const std::string digest = "sha256:" + std::string(64, 'd');
  EXPECT_EQ(images[0].id, digest);
  EXPECT_EQ(images[0].repo_tags, (std::vector<std::string>{"alpine:3.10", "me/site:2",
                                                           "reg:5000/r:latest", "reg:5000/r:t"}));
  EXPECT_EQ(
      images[0].repo_digests,
      (std::vector<std::string>{"alpine@" + digest, "me/site@" + digest, "reg:5000/r@" + digest}));
  EXPECT_EQ(images[0].containers, 3);
  EXPECT_EQ(images[0].size, 300);
  EXPECT_EQ(images[1].repo_tags, std::vector<std::string>{"reg:5000/other:1"});
  EXPECT_EQ(images[1].containers, 0);
  EXPECT_EQ(images[1].size, 7);
  // The system counts count images, not names.
  EXPECT_EQ(run_on(m.rt(), m.backend().system_counts()).images, 2);

  auto events = run_on(m.rt(), m.backend().events(std::nullopt));
  run_on(m.rt(), m.backend().tag_image("reg:5000/r:t", "reg:5000/r:u"));
  EXPECT_EQ(run_on(m.rt(), events.next())->action, "tag");
  const BackendError missing =
      error_of([&] { run_on(m.rt(), m.backend().tag_image("127.0.0.1:5000/t/nope", "other")); });
  EXPECT_EQ(missing.kind(), Kind::NotFound);
  EXPECT_EQ(missing.message(), "no such image in the local store: 127.0.0.1:5000/t/nope:latest");
}

TEST(NodeParts, ShortLayerIds) {
  EXPECT_EQ(images::short_layer_id("sha256:" + std::string(64, 'a')), std::string(12, 'a'));
  EXPECT_EQ(images::short_layer_id("abcdefghijklmnop"), "abcdefghijkl");
  EXPECT_EQ(images::short_layer_id("sha256:abc"), "abc");
}

TEST(NodeParts, Volumes) {
  WithParts w;
  SingleManager& m = w.m;
  api::CreateVolumeOptions options;
  options.name = "  ";
  options.labels = {{"a", "b"}};
  // Without a name the volume is anonymous: 64 hex digits and the anonymous label beside its own.
  const auto created = run_on(m.rt(), m.backend().create_volume(options));
  EXPECT_EQ(created.name.size(), 64U);
  EXPECT_EQ(created.name.find_first_not_of("0123456789abcdef"), std::string::npos) << created.name;
  const api::Labels anonymous{{"a", "b"}, {"com.docker.volume.anonymous", ""}};
  EXPECT_EQ(created.labels, anonymous);
  options.name = " data ";
  EXPECT_EQ(error_of([&] { run_on(m.rt(), m.backend().create_volume(options)); }).kind(),
            Kind::Invalid);
  options.name = "data";
  options.driver = "nfs";
  EXPECT_EQ(error_of([&] { run_on(m.rt(), m.backend().create_volume(options)); }).message(),
            "unknown volume driver \"nfs\": Vorn volumes are ZFS datasets, driver \"local\"");
  const auto listed = run_on(m.rt(), m.backend().list_volumes());
  ASSERT_EQ(listed.size(), 1U);
  // The labels stay with the volume, where a label filter (and a prune) finds them.
  EXPECT_EQ(listed[0].labels, anonymous);
  EXPECT_EQ(error_of([&] { run_on(m.rt(), m.backend().remove_volume("gone", false)); }).message(),
            "get gone: no such volume");
  run_on(m.rt(), m.backend().remove_volume("gone", true));
  w.seams.volumes->add("busy");
  w.seams.volumes->make_busy("busy");
  const BackendError busy =
      error_of([&] { run_on(m.rt(), m.backend().remove_volume("busy", true)); });
  EXPECT_EQ(busy.kind(), Kind::Conflict);
  EXPECT_TRUE(busy.message().starts_with("remove busy: volume is in use: volume 'busy' is in use"))
      << busy.message();
}

}  // namespace
}  // namespace vorn::backend
