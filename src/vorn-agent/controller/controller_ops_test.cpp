// The controller's preparation, start and removal against doubles of its neighbours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "vorn-agent/controller/controller.hpp"
#include "vorn-agent/testing/seam_doubles.hpp"
#include "vorn-agent/worker/step.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/mini_registry.hpp"
#include "vorn-runtime/testing/temp_dir.hpp"

namespace vorn::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CallLog;

constexpr const char* kOpsTask = "o00000000000000000000000o";
constexpr const char* kContainersRoot = "tank/vorn/containers";
// The first eight digits of this id appear as "aaaaaaaa" in the expected "fs create" call.
const std::string kDiffId = "sha256:" + std::string(64, 'a');

// A file that cannot be opened reads as an empty string, so the polling loops below may call this
// before the file exists, and a missing file fails a comparison with any text.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A zfs failure whose text says the dataset is busy. The removal waits and defers on this one,
// while a "permission denied" from the same command ends its step at once.
storage::ContainerFsError busy_error() {
  return storage::ContainerFsError::zfs(storage::ZfsError::command_failed(
      "zfs destroy -r x", 1, "cannot unmount 'x': pool or dataset is busy\n"));
}

// Builds an executor whose neighbours are mostly in-memory doubles. Many of them write to one
// shared call log, so a test can compare the order of calls across runtime, images, layers, file
// systems and network as a single list. The tests keep pointers to the doubles and change their
// answers after the executor was made.
struct OpsFixture : ::testing::Test {
  // Declared first and so destroyed last, after the doubles and the executor that use its threads.
  // The number of blocking threads matters: one test holds both of them to keep a job queued.
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 2}};
  runtime::testing::TempDir dir;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<testing::MemoryRuntime> containers =
      std::make_shared<testing::MemoryRuntime>(log);
  std::shared_ptr<testing::MemoryImages> images = std::make_shared<testing::MemoryImages>(log);
  // Shared by the root file system double and the Zfs wrapper, so a dataset entered here is seen
  // through both.
  std::shared_ptr<testing::MemoryZfsRunner> zfs = std::make_shared<testing::MemoryZfsRunner>();
  std::shared_ptr<testing::MemoryContainerFs> rootfs_store;
  std::shared_ptr<testing::ScriptedJls> jls = std::make_shared<testing::ScriptedJls>();
  std::shared_ptr<testing::RecordingNetwork> network =
      std::make_shared<testing::RecordingNetwork>(log);
  std::shared_ptr<testing::RecordingOverlay> overlay =
      std::make_shared<testing::RecordingOverlay>(log);
  std::shared_ptr<DependencyStore> deps = std::make_shared<DependencyStore>();
  // Stands still until a test moves it: work that sleeps on it does not finish under run() unless
  // something else advances the clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Executor> executor;
  const std::string id = kOpsTask;

  void SetUp() override {
    rootfs_store = std::make_shared<testing::MemoryContainerFs>(log, zfs, kContainersRoot,
                                                                dir.path() / "rootfs");
    ExecutorParts parts;
    parts.root = dir.path() / "state";
    parts.datasets = node::Datasets{"tank/vorn", "tank/vorn/layers", kContainersRoot, ""};
    parts.images = images;
    parts.layers = std::make_shared<testing::MemoryLayers>(log);
    parts.container_fs = rootfs_store;
    parts.zfs = std::make_shared<storage::Zfs>("/sbin/zfs", zfs);
    parts.volumes = std::make_shared<testing::MemoryVolumes>(log);
    parts.runtime = containers;
    parts.jails = std::make_shared<runtime::Jails>("/usr/sbin/jls", jls);
    // Limits given to this Rctl are accepted but not enforced, which is why the tests with limits
    // expect a note.
    parts.rctl = std::make_shared<Rctl>(std::make_shared<ScriptedRunner>(), "/usr/bin/rctl", false);
    parts.network = network;
    parts.overlay = overlay;
    parts.deps = deps;
    parts.io = rt.executor();
    parts.clock = clock;
    executor = Executor::create(std::move(parts));
    // With an image already stored, the preparation does not pull; tests of pulling reset this
    // first.
    images->stored = busybox("freebsd");
  }

  // An image of one layer whose blob digest (all b) differs from its diff id (all a), so a mix-up
  // of the two would show in the calls. The os decides whether the preparation accepts the
  // platform.
  static image::PulledImage busybox(std::string os) {
    image::PulledImage image{{}, image::Digest::of_empty(), {}, {}, {}, std::nullopt};
    image.reference = "127.0.0.1:5000/t/busybox:latest";
    image.config.cmd = {"/bin/sh"};
    image.platform = image::Platform::make(os, "amd64");
    image.layers.push_back(image::LayerDescriptor{
        image::Digest::from_str("sha256:" + std::string(64, 'b')), image::Digest::from_str(kDiffId),
        "application/vnd.oci.image.layer.v1.tar+gzip", 10});
    return image;
  }
  // The smallest task that can be prepared: no secrets, ports, limits or health check, so that
  // each test adds just what it is about.
  core::Task task() const {
    core::Task t;
    t.id = core::Id::checked(kOpsTask);
    t.spec.container.image = "127.0.0.1:5000/t/busybox";
    t.desired_state = core::DesiredState::Running;
    return t;
  }
  // The secret is referenced but not delivered; a preparation of this task fails until
  // deliver_secret() ran.
  core::Task task_with_secret() const {
    core::Task t = task();
    core::SecretReference ref;
    ref.secret_id = core::Id::checked("s00000000000000000000000s");
    ref.secret_name = "s";
    // A relative target: the file is expected at run/secrets/s of the root file system.
    ref.file = core::FileTarget{"s", "0", "0", 0400};
    t.spec.container.secrets.push_back(ref);
    return t;
  }
  // Delivery is matched by id, so this one must equal the id in task_with_secret().
  void deliver_secret() {
    core::Secret secret;
    secret.id = core::Id::checked("s00000000000000000000000s");
    secret.spec.data = {'p', 'w'};
    deps->put_secret(secret);
  }
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    // Blocks the test's thread until the work ended and passes its exception on, which
    // failure_of() depends on.
    return vorn::testing::run_on(rt, std::move(work));
  }
  // The controller error an operation ended with.
  ControllerError failure_of(boost::asio::awaitable<void> work) {
    try {
      run(std::move(work));
    } catch (const ControllerError& e) {
      // Returned by value, as the caught object ends with the handler. Exceptions of other types
      // are not caught and fail the test by themselves.
      return e;
    }
    // A success is recorded as a test failure; the error returned after it only gives the caller a
    // value to go on with.
    ADD_FAILURE() << "the operation succeeded";
    return ControllerError::cancelled();
  }
  // Runs `work` while moving the manual clock on whenever the work sleeps on it.
  void run_with_clock(boost::asio::awaitable<void> work) {
    auto done = boost::asio::co_spawn(rt.executor(), std::move(work), boost::asio::use_future);
    while (done.wait_for(1ms) != std::future_status::ready) {
      // Moves on only while something sleeps, so manual time passes for the sleeps and not for the
      // polling. The waited times are exact for that reason: a wait of 3 s takes twelve steps of
      // 250 ms.
      if (clock->pending_sleeps() > 0) clock->advance(250ms);
    }
    // Rethrows what the work threw.
    done.get();
  }
  // Compares the beginning of a logged call, so "image" covers both "image resolve" and "image
  // pull".
  bool called(std::string_view prefix) const { return log->has(prefix); }
};

TEST_F(OpsFixture, ARunningContainerIsAdoptedWithoutTouchingTheImageOrAnyFile) {
  const auto state = containers->add(id, runtime::RuntimeStatus::Running);
  // The adopted root file system is found through its dataset: the mountpoint given here must come
  // back as rootfs().
  zfs->datasets[std::string(kContainersRoot) + "/" + id] = "/mnt/adopted";
  Controller controller(executor, task());
  logging::ScopedCapture capture;
  run(controller.prepare());
  // The whole log is compared, so this one state query also proves that no image, layer or create
  // call was made.
  EXPECT_EQ(log->calls(), std::vector<std::string>{"state " + id});
  EXPECT_EQ(controller.pid(), state.pid);
  EXPECT_EQ(controller.jail_id(), 7);
  ASSERT_TRUE(controller.exit_watch().has_value());
  // Armed, yet without an outcome: the process behind the container is still alive.
  EXPECT_FALSE(controller.exit_watch()->peek().has_value());
  EXPECT_EQ(controller.rootfs(), fs::path("/mnt/adopted"));
  // The state directory does not even exist, so the adoption wrote no bundle and no log file.
  EXPECT_FALSE(fs::exists(dir.path() / "state"));
  EXPECT_TRUE(capture.contains({.message = "adopting container already known to ocijail",
                                .fields = {{"status", "Running"}, {"jid", "7"}}}));
}

TEST_F(OpsFixture, AStoppedContainersPidIsNotWatchedAndItsExitCouldNotBeHarvested) {
  containers->add(id, runtime::RuntimeStatus::Stopped);
  Controller controller(executor, task());
  run(controller.prepare());
  // Returns although no process ends during the test: the state read stored a watch that already
  // held its outcome.
  const ExitOutcome outcome = run(controller.wait());
  EXPECT_EQ(outcome.message, std::string(kNotHarvested));
  EXPECT_EQ(outcome.describe(), std::string(kNotHarvested));
  EXPECT_FALSE(outcome.exit_code.has_value());
}

TEST_F(OpsFixture, ACreatedContainerWithoutItsRootfsSkipsThePayloadRewrite) {
  containers->add(id, runtime::RuntimeStatus::Created);
  // Delivered, so a missing secret cannot be what keeps the payload from being written; what is
  // absent is a dataset for this container.
  deliver_secret();
  Controller controller(executor, task_with_secret());
  logging::ScopedCapture capture;
  run(controller.prepare());
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "adopted a created container with no rootfs; skipping "
                                           "payload rewrite"}));
  EXPECT_FALSE(called("image"));
}

TEST_F(OpsFixture, PreparationRefusalsNameWhatToChange) {
  struct Row {
    std::string name;
    // Applied to a task whose secret is not delivered, so a row that changes nothing meets that
    // refusal.
    std::function<void(core::Task&)> change;
    std::string text;
    bool retryable;
  };
  const std::vector<Row> rows = {
      {"secret not delivered", [](core::Task&) {},
       "task " + id +
           ": secret s has not been delivered to this node yet; waiting for the "
           "dispatcher stream",
       true},
      {"bind source missing",
       [](core::Task& t) {
         // Without this the undelivered secret would be reported first and the mount never
         // reached.
         t.spec.container.secrets.clear();
         t.spec.container.mounts.push_back(
             core::Mount{core::MountType::Bind, "/nonexistent/src dir", "/data", false});
       },
       "task " + id +
           ": bind mount source \"/nonexistent/src dir\" (for \"/data\") does not exist "
           "on this node. Create it or use a named volume",
       false},
      {"volume without source",
       [](core::Task& t) {
         t.spec.container.secrets.clear();
         // Cleared for the same reason; the refusal expected here is about the mount, and it is
         // final.
         t.spec.container.mounts.push_back(
             core::Mount{core::MountType::Volume, std::nullopt, "/v", false});
       },
       "task " + id + ": volume mount at \"/v\" has no source", false},
  };
  for (const auto& row : rows) {
    // The rows share one call log.
    log->clear();
    core::Task t = task_with_secret();
    row.change(t);
    Controller controller(executor, t);
    const ControllerError error = failure_of(controller.prepare());
    EXPECT_EQ(std::string(error.what()), row.text) << row.name;
    EXPECT_EQ(error.is_retryable(), row.retryable) << row.name;
  }
  // The missing secret stops preparation before the image is looked at.
  log->clear();
  Controller missing(executor, task_with_secret());
  failure_of(missing.prepare());
  EXPECT_FALSE(called("image"));
}

TEST_F(OpsFixture, AWindowsImageIsNotRunnable) {
  images->stored = busybox("windows");
  Controller controller(executor, task());
  const ControllerError error = failure_of(controller.prepare());
  EXPECT_NE(
      std::string(error.what()).find("image platform windows/amd64 is not runnable on FreeBSD"),
      std::string::npos)
      << error.what();
  // The image is looked up but no layer is applied, which places the refusal between the two
  // steps.
  EXPECT_TRUE(called("image resolve"));
  EXPECT_FALSE(called("layers"));
}

TEST_F(OpsFixture, PullFailuresAreRetriedOnlyWhenTransient) {
  // Nothing is stored, so the preparation has to pull and meets the error set below.
  images->stored.reset();
  // Builds the registry's answer with the given status code; host, repository and body are the
  // same for both codes.
  auto status = [](std::uint16_t code, std::string context) {
    return image::ImageError(
        image::RegistryStatus{"127.0.0.1:5000", "t/busybox", std::move(context), code, "x"});
  };
  images->pull_error = status(404, "GET manifest latest");
  Controller missing(executor, task());
  const ControllerError not_found = failure_of(missing.prepare());
  // A 404 for a manifest gets a kind of its own, which is final.
  EXPECT_EQ(not_found.kind(), ControllerError::Kind::NoSuchManifest);
  EXPECT_FALSE(not_found.is_retryable());
  images->pull_error = status(503, "GET manifest latest");
  Controller unavailable(executor, task());
  const ControllerError busy = failure_of(unavailable.prepare());
  // A 503 may pass, so the error comes back as retryable.
  EXPECT_TRUE(busy.is_retryable());
  // The Retryable wrapper shows the text of the error inside it, with nothing added.
  EXPECT_EQ(std::string(busy.what()),
            "registry 127.0.0.1:5000: GET manifest latest for t/busybox: HTTP 503: x");
  // A stored image is never pulled, whatever the registry would answer.
  images->stored = busybox("freebsd");
  log->clear();
  Controller present(executor, task());
  run(present.prepare());
  EXPECT_FALSE(called("image pull"));
}

// What a registry sends against what it declares: the same pull would fail the same way again,
// so the task fails at once naming the registry's fault; a blob is fetched once for it.
TEST_F(OpsFixture, ABlobThatDisagreesWithItsDescriptorFailsTheTaskAtItsFirstTry) {
  // The requests must reach the local test registry; a proxy taken from the environment would
  // divert them.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  struct Row {
    std::string name;
    std::int64_t delta;  // added to the layer size the manifest declares
    bool altered;        // the registry serves other bytes of the same length
    std::string error;
  };
  const std::vector<Row> rows = {
      {"long", -1, false, "is longer than its declared"},
      {"short", 5, false, "is shorter than its declared"},
      {"altered", 0, true, "digest mismatch for t/altered blob: expected sha256:"},
  };
  image::testing::MiniRegistry registry;
  // A copy of the fixture's parts in which only the image source is replaced by a real store, so
  // real pulls run while everything else stays a double.
  ExecutorParts parts = executor->parts();
  parts.images = run(image::ImageStore::open(dir.path() / "images"));
  const auto pulling = Executor::create(std::move(parts));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name salts the image, so the rows do not share a layer that an earlier one has
    // already fetched.
    image::testing::FixtureImage image =
        image::testing::make_fixture_image({.layers = 1, .salt = row.name});
    const image::Digest layer = image.layer_digest(0);
    const std::string size = std::to_string(image.layers[0].size());
    // The digest is part of the searched text, so only the size of this layer is found and not
    // another size in the manifest.
    const std::string declared = "\"digest\":\"" + layer.text() + "\",\"size\":";
    const std::size_t at = image.manifest.find(declared + size);
    ASSERT_NE(at, std::string::npos) << image.manifest;
    // A layer of 100 bytes with a delta of -1 would be declared as 99, and the served blob is then
    // longer than declared; a delta of 5 declares 105, and it is shorter.
    image.manifest.replace(at + declared.size(), size.size(),
                           std::to_string(image.layers[0].size() + row.delta));
    registry.add_image("t/" + row.name, "1", image);
    if (row.altered) {
      std::string other = image.layers[0];
      // Flips one bit of the first byte: the length still agrees with the manifest, so only the
      // digest can reveal the change.
      other[0] ^= 1;
      // Serves the altered bytes under the digest of the original ones.
      registry.add_blob_as("t/" + row.name, layer, other);
    }
    core::Task t = task();
    t.spec.container.image = registry.host() + "/t/" + row.name + ":1";
    Controller controller(pulling, t);
    core::TaskStatus status;
    status.state = core::TaskState::Preparing;
    int tries = 0;
    // A retryable failure would leave the state at Preparing and go round again; the bound of
    // three ends the loop if it does, and the check for one try then fails.
    while (status.state == core::TaskState::Preparing && tries < 3) {
      status = run(do_step(t, status, controller, *clock)).status;
      ++tries;
    }
    EXPECT_EQ(status.state, core::TaskState::Rejected) << status.err.value_or("");
    EXPECT_EQ(tries, 1);
    EXPECT_NE(status.err.value_or("").find("registry " + registry.host() + ": "), std::string::npos)
        << status.err.value_or("");
    EXPECT_NE(status.err.value_or("").find(row.error), std::string::npos)
        << status.err.value_or("");
    // Counts the requests as well as the steps, since a pull that fetched the blob again within
    // one step would still show a single try.
    EXPECT_EQ(registry.count("GET", "/v2/t/" + row.name + "/blobs/" + layer.text()), 1U);
  }
}

TEST_F(OpsFixture, AFreshPreparationBuildsEverythingInOrder) {
  deliver_secret();
  core::Config config;
  config.id = core::Id::checked("c00000000000000000000000c");
  config.spec.data = {'k', '=', 'v'};
  deps->put_config(config);
  core::Task t = task_with_secret();
  core::ConfigReference ref;
  ref.config_id = config.id;
  ref.config_name = "app";
  ref.file = core::FileTarget{"/app.conf", "0", "0", 0444};
  t.spec.container.configs.push_back(ref);
  // The task names its own nameserver, so the resolver file does not depend on the host or on the
  // overlay.
  t.spec.container.dns_config = core::DnsConfig{{"10.0.0.2"}, {}, {}};
  // A limit is set so that the limits step has something to do and leaves its note.
  t.spec.resources.limits = core::Resources{0, 268'435'456};
  Controller controller(executor, t);
  run(controller.prepare());
  // The chain id of a single layer is its diff id.
  EXPECT_EQ(log->calls(), (std::vector<std::string>{
                              "state " + id, "image resolve 127.0.0.1:5000/t/busybox:latest",
                              "layers 1", "fs create " + id + " aaaaaaaa", "create " + id}));
  const fs::path rootfs = dir.path() / "rootfs" / id;
  EXPECT_EQ(controller.rootfs(), rootfs);
  EXPECT_EQ(slurp(rootfs / "etc/resolv.conf"), "nameserver 10.0.0.2\n");
  const fs::path bundle = executor->bundle_dir(t.id);
  EXPECT_EQ(containers->last_bundle, bundle);
  // The config is stored in the bundle under its index among the task's configs, while the secret
  // checked next is written into the root file system.
  EXPECT_EQ(slurp(bundle / "configs/0"), "k=v");
  EXPECT_EQ(slurp(rootfs / "run/secrets/s"), "pw");
  EXPECT_TRUE(fs::exists(executor->log_dir(t.id) / "stdout.log"));
  EXPECT_TRUE(fs::exists(executor->log_dir(t.id) / "stderr.log"));
  ASSERT_TRUE(controller.pid().has_value());
  // The controller's pid must be the one of the container that the create made.
  EXPECT_EQ(containers->containers.at(id).pid, controller.pid());
  EXPECT_TRUE(controller.exit_watch().has_value());
  // racct is off here: the limits were accepted, not enforced, and the note says so.
  EXPECT_TRUE(controller.limits_note().has_value());
}

TEST_F(OpsFixture, ACreateThatFindsAnAbandonedOneAdoptsItOnce) {
  deliver_secret();
  // Makes the create answer that the container exists already, as when an earlier create went on
  // after its caller had left.
  containers->create_finds_existing = true;
  core::Task t = task_with_secret();
  t.spec.resources.limits = core::Resources{0, 268'435'456};
  Controller controller(executor, t);
  run(controller.prepare());
  const auto calls = log->calls();
  // The expected course is state (nothing known), create (finds one), state (adopts it): two
  // queries around a single create.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create " + id), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "state " + id), 2);
  EXPECT_EQ(containers->containers.at(id).status, runtime::RuntimeStatus::Created);
  EXPECT_EQ(controller.pid(), containers->containers.at(id).pid);
  // The adopted created container got its secret written again, and its limits.
  EXPECT_EQ(slurp(dir.path() / "rootfs" / id / "run/secrets/s"), "pw");
  EXPECT_TRUE(controller.limits_note().has_value());
}

TEST_F(OpsFixture, LogSinksAppendAndAFailedSecondOneClosesTheFirst) {
  Controller controller(executor, task());
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  {
    // The scope closes the descriptor before the file is opened a second time, so the two writes
    // come from separate opens.
    auto first = controller.open_log_sink(logs / "stdout.log");
    ASSERT_EQ(::write(first.get(), "one\n", 4), 4);
  }
  {
    auto again = controller.open_log_sink(logs / "stdout.log");
    ASSERT_EQ(::write(again.get(), "two\n", 4), 4);
  }
  // Both lines are there: the second open neither truncated the file nor wrote from its start.
  EXPECT_EQ(slurp(logs / "stdout.log"), "one\ntwo\n");

  // stderr.log cannot be opened: the error names it and stdout.log's descriptor is closed.
  fs::create_directories(executor->log_dir(core::Id::checked(kOpsTask)) / "stderr.log");
  // Counts the descriptors of this process that point at the task's stdout.log. The parent
  // directory is compared too, because the first half of the test used a file of the same name
  // elsewhere.
  auto open_on_stdout = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // A descriptor can be closed between the listing and this read; the error code variant skips
      // such an entry instead of throwing.
      const auto target = fs::read_symlink(entry.path(), error);
      if (!error && target.filename() == "stdout.log" &&
          target.parent_path() == executor->log_dir(core::Id::checked(kOpsTask))) {
        ++count;
      }
    }
    return count;
  };
  Controller failing(executor, task());
  const ControllerError error = failure_of(failing.prepare());
  EXPECT_EQ(std::string(error.what()),
            "task " + id + ": opening the task log sink failed at " +
                (executor->log_dir(core::Id::checked(kOpsTask)) / "stderr.log").string() +
                ": Is a directory");
  EXPECT_EQ(open_on_stdout(), 0);
  // The sinks are opened before the create, so a failure here leaves no container behind.
  EXPECT_FALSE(called("create"));
}

TEST_F(OpsFixture, TheResolverFileComesFromTheTaskAndStaysInsideTheRootfs) {
  const fs::path rootfs = dir.path() / "r";
  fs::create_directories(rootfs);
  core::Task t = task();
  // The three lists are the nameservers, the search domains and the options, in the order in which
  // the file writes them.
  t.spec.container.dns_config =
      core::DnsConfig{{"10.0.0.2", "10.0.0.3"}, {"svc", "corp"}, {"ndots:2"}};
  Controller controller(executor, t);
  run(controller.write_resolv_conf(rootfs));
  EXPECT_EQ(slurp(rootfs / "etc/resolv.conf"),
            "nameserver 10.0.0.2\nnameserver 10.0.0.3\nsearch svc corp\noptions ndots:2\n");
  // With nameservers of its own the task does not need the overlay's answer, so it is not asked
  // for.
  EXPECT_FALSE(called("overlay resolv"));

  // Search domains without a nameserver are ignored: the overlay's answer is written. An image
  // whose etc is a link to "/" gets the file at its own root, never the host's.
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  // Followed as the host sees it, this link would lead out of the container to the host's root;
  // resolved inside the container it is the container's own root.
  fs::create_directory_symlink("/", linked / "etc");
  // Serves twice: to show that the host's file was not changed, and as the base of the last case.
  const std::string host_before = slurp("/etc/resolv.conf");
  t.spec.container.dns_config = core::DnsConfig{{}, {"svc"}, {}};
  overlay->resolv = "nameserver 127.0.0.11\n";
  Controller overlaid(executor, t);
  logging::ScopedCapture capture;
  run(overlaid.write_resolv_conf(linked));
  EXPECT_EQ(slurp(linked / "resolv.conf"), "nameserver 127.0.0.11\n");
  EXPECT_EQ(slurp("/etc/resolv.conf"), host_before);
  EXPECT_TRUE(capture.contains(
      {.message = "container resolv.conf points at this node's overlay responder"}));

  // Without the overlay the host's file is the base: its nameservers stay, the task's search
  // list and options take the place of the host's.
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  t.spec.container.dns_config = core::DnsConfig{{}, {"svc", "corp"}, {"ndots:3"}};
  overlay->resolv = std::nullopt;
  Controller hosted(executor, t);
  run(hosted.write_resolv_conf(plain));
  const std::string written = slurp(plain / "etc/resolv.conf");
  // Derived from the host's real file, since the test cannot know what that contains.
  std::string expected;
  std::istringstream host_lines(host_before);
  for (std::string line; std::getline(host_lines, line);) {
    if (line.starts_with("search") || line.starts_with("domain") || line.starts_with("options")) {
      continue;
    }
    // getline drops the line end, so it is added back; a last line without one therefore gets one
    // as well.
    expected += line + "\n";
  }
  expected += "search svc corp\noptions ndots:3\n";
  EXPECT_EQ(written, expected);
}

TEST_F(OpsFixture, StartDiscardsAStaleEpairAndWatchesAResumedContainer) {
  containers->add(id, runtime::RuntimeStatus::Running);
  // Both ends of the stale pair are tagged: it is detached once, since detaching destroys both
  // ends and the freed name may by then belong to another task's new pair.
  network->owned = {
      {"epair9a", id}, {"epair9b", id}, {"epair9c", id}, {"epair5a", "x00000000000000000000000x"}};
  Controller controller(executor, task());  // a fresh controller, as after a restart
  logging::ScopedCapture capture;
  // No preparation ran on this controller, so it cannot know that the jail is fresh and has to
  // list the owned interfaces.
  run(controller.start());
  EXPECT_EQ(log->calls(),
            (std::vector<std::string>{"net list_owned", "net detach " + id + " epair9a 0.0.0.0",
                                      "net attach " + id + " " + id + " isolated",
                                      "overlay attach " + id, "state " + id, "state " + id}));
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "discarding epair left by an interrupted attach",
                                .fields = {{"iface", "epair9a"}}}));
  EXPECT_TRUE(capture.contains(
      {.message = "container already started", .fields = {{"status", "Running"}}}));
  EXPECT_EQ(controller.attachment(), network->attachment);
  // The resumed container is watched: its death ends the wait instead of "no exit watch".
  ASSERT_TRUE(controller.exit_watch().has_value());
  ::kill(*controller.pid(), SIGKILL);
  // Signal 9 is the SIGKILL sent above: the wait learned of the death from the watch armed during
  // the start.
  EXPECT_EQ(run(controller.wait()).signal, 9);
}

// A wait cancelled while its last look at the log files (once the container has ended) still
// waits for a blocking thread: the look runs later, after the controller is gone, and touches
// nothing of it.
TEST_F(OpsFixture, ALogLookThatOutlivesACancelledWaitTouchesNothingOfTheController) {
  containers->add(id, runtime::RuntimeStatus::Running);
  // On the heap, so that the test can destroy it while the look is still queued.
  auto controller = std::make_unique<Controller>(executor, task());
  run(controller->start());
  // Both blocking threads held: the wait's last look at the logs queues behind them.
  std::promise<void> release;
  // Shared, because both jobs wait on the same release; each holds a copy.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> held{0};
  // Must equal the number of blocking threads of the fixture's runtime, or the look would find a
  // free one.
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(rt.blocking_executor(), [gate, &held] {
      // Counted before the job blocks, so that a count of two means both threads are taken.
      ++held;
      gate.wait();
    });
  }
  while (held < 2) std::this_thread::sleep_for(1ms);
  boost::asio::cancellation_signal cancel;
  auto waited = boost::asio::co_spawn(
      rt.executor(), controller->wait(),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // The container ends: the wait sees it and queues its last look behind the held threads.
  ::kill(*controller->pid(), SIGKILL);
  // Real time, for the wait to notice the death and to queue its look.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(waited.wait_for(0s), std::future_status::timeout) << "the look is still queued";
  // Emitted on the runtime's single worker thread, since a cancellation signal must not be emitted
  // while the coroutine it cancels runs on another thread.
  boost::asio::post(rt.executor(), [&cancel] { cancel.emit(boost::asio::cancellation_type::all); });
  // Ends while both blocking threads are still held, so a cancelled wait does not stay for its
  // look.
  EXPECT_ANY_THROW(waited.get());
  // Destroyed before the release: whatever the look does from here on, it does without a
  // controller.
  controller.reset();
  release.set_value();
  // The queued look runs now; a job posted after it ends after it.
  std::promise<void> drained;
  boost::asio::post(rt.blocking_executor(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
  // Two threads take jobs side by side, so the look may still be at work when the posted job ends;
  // the pause gives it time to finish.
  std::this_thread::sleep_for(50ms);
}

// A manual clock that counts the sleeps begun on it: each is a wake-up of its sleeper.
class SleepCountingClock final : public Clock {
 public:
  time_point now() const override { return inner.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return inner.wall_now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    // Counted on entry, so a sleep that is cancelled or whose deadline has passed counts too. The
    // counter is atomic because the runtime's thread raises it while the test reads it.
    ++sleeps;
    co_await inner.sleep_until(deadline);
  }
  ManualClock inner;
  std::atomic<int> sleeps{0};
};

// The wait of a running container that writes nothing sleeps until the container ends: ten
// seconds of its clock wake it at most ten times, and its log files are looked at no more often.
TEST_F(OpsFixture, AnIdleContainersWaitWakesAtMostOnceASecond) {
  auto counting = std::make_shared<SleepCountingClock>();
  // Copies the fixture's parts and changes the clock alone, so the container added below is
  // visible to this executor as well.
  ExecutorParts parts = executor->parts();
  parts.clock = counting;
  auto idle_executor = Executor::create(std::move(parts));
  containers->add(id, runtime::RuntimeStatus::Running);
  Controller controller(idle_executor, task());
  // The log files, as the preparation made them.
  const fs::path logs = idle_executor->log_dir(controller.task_id());
  fs::create_directories(logs);
  // Creates an empty file; the content does not matter, as this container writes nothing.
  std::ofstream(logs / "stdout.log").flush();
  std::ofstream(logs / "stderr.log").flush();
  run(controller.start());
  auto waited = boost::asio::co_spawn(rt.executor(), controller.wait(), boost::asio::use_future);
  // Lets the wait get to its first sleep, so that the beginnings of the wait are not counted.
  std::this_thread::sleep_for(100ms);
  const int sleeps_before = counting->sleeps;
  // One hundred steps of 100 ms make the ten seconds; the short real pause after each lets a woken
  // sleeper run before the clock moves again.
  for (int step = 0; step < 100; ++step) {
    counting->inner.advance(100ms);
    std::this_thread::sleep_for(2ms);
  }
  // A wait that polled every 250 ms would begin about 40 sleeps in this time and fail here.
  EXPECT_LE(counting->sleeps - sleeps_before, 10);
  EXPECT_LE(controller.log_time_index()->looks.load(), 10u);
  ::kill(*controller.pid(), SIGKILL);
  EXPECT_EQ(waited.get().signal, 9);
}

// While a container runs, each write to one of its log files is marked in that file's time index
// with the time it came, without any clock moving: the node's log watch wakes on the write.
TEST_F(OpsFixture, EachWriteToARunningContainersLogIsMarkedWithTheTimeItCame) {
  containers->add(id, runtime::RuntimeStatus::Running);
  Controller controller(executor, task());
  const fs::path logs = executor->log_dir(controller.task_id());
  fs::create_directories(logs);
  std::ofstream(logs / "stdout.log").flush();
  std::ofstream(logs / "stderr.log").flush();
  run(controller.start());
  auto waited = boost::asio::co_spawn(rt.executor(), controller.wait(), boost::asio::use_future);
  // Reads the manual clock, so the expected time is exact and does not depend on how fast the test
  // runs.
  const auto wall_ns = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               clock->wall_now().time_since_epoch())
        .count();
  };
  struct Write {
    const char* file;
    std::string text;
  };
  const std::vector<Write> writes = {{"stdout.log", "one\n"},
                                     {"stdout.log", "two\n"},
                                     {"stderr.log", "oops\n"},
                                     {"stdout.log", "three\n"}};
  std::map<std::string, std::string> expected;
  std::map<std::string, std::size_t> sizes;
  for (const Write& w : writes) {
    SCOPED_TRACE(std::string(w.file) + " " + w.text);
    // The temporary stream is closed at the end of the statement, so the text has reached the file
    // before the index is looked at.
    std::ofstream(logs / w.file, std::ios::binary | std::ios::app) << w.text;
    sizes[w.file] += w.text.size();
    // Each mark holds the file's size after the write and the time: stdout.log gets marks at 4, 8
    // and 14 bytes, stderr.log one at 5. The sizes are kept per file, so a write to one does not
    // move the other.
    expected[w.file] += std::to_string(sizes[w.file]) + " " + std::to_string(wall_ns()) + "\n";
    const fs::path times = logs / (std::string(w.file) + ".times");
    // Measured on the steady clock, because the manual one stands still while the test waits for
    // the mark.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (slurp(times) != expected[w.file] && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // Compared once more after the loop, so running into the deadline shows up as a difference in
    // content.
    EXPECT_EQ(slurp(times), expected[w.file]);
    // Moved on only after the mark was seen, so that each write has a time of its own.
    clock->advance(1s);
  }
  ::kill(*controller.pid(), SIGKILL);
  EXPECT_EQ(waited.get().signal, 9);
}

// A jail the controller created itself has had no attach, so its start attaches without listing
// the host's interfaces; once an attach was tried (it failed here), the next start looks for
// what it may have left, and so does a start of a jail adopted from an earlier run.
TEST_F(OpsFixture, OnlyAStartThatMayFollowAnEarlierAttachLooksForStaleEpairs) {
  // Present from the beginning, although the first start must not look for it; the second one
  // finds it.
  network->owned = {{"epair9a", id}};
  Controller fresh(executor, task());
  run(fresh.prepare());
  log->clear();
  // Applies to one attach only: the start after this one gets through.
  network->fail_next.emplace("attach", NetError("epair says no"));
  EXPECT_EQ(std::string(failure_of(fresh.start()).what()), "epair says no");
  // The failed attach is the only call: no listing went before it and nothing was started after
  // it.
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"net attach " + id + " " + id + " isolated"}));
  log->clear();
  run(fresh.start());
  // The same controller now lists first, since its failed attach may have left a pair. The
  // container is merely created, so a "start" call stands between the two state queries.
  EXPECT_EQ(log->calls(), (std::vector<std::string>{
                              "net list_owned", "net detach " + id + " epair9a 0.0.0.0",
                              "net attach " + id + " " + id + " isolated", "overlay attach " + id,
                              "state " + id, "start " + id, "state " + id}));

  // A controller that adopts the jail an earlier one made: its start looks.
  Controller adopted(executor, task());
  // The container exists by now, so this preparation adopts it and cannot claim that the jail is
  // its own.
  run(adopted.prepare());
  log->clear();
  run(adopted.start());
  ASSERT_FALSE(log->calls().empty());
  // Only the first call matters here; what follows the listing is covered above.
  EXPECT_EQ(log->calls().front(), "net list_owned");
}

// A container's own task joins the node-local network; a service's has it as its way out only.
TEST_F(OpsFixture, AContainersTaskJoinsTheNodeNetworkAServicesIsIsolatedThere) {
  for (const bool container : {true, false}) {
    // Without this the second round would adopt the container of the first, and its start would
    // list the interfaces before attaching.
    containers->containers.clear();
    core::Task t = task();
    if (container) {
      // The autostart label is what marks the task as that of a standalone container.
      t.service_annotations.labels.emplace(std::string(core::defaults::kAutostartLabel), "true");
    }
    Controller controller(executor, t);
    run(controller.prepare());
    log->clear();
    run(controller.start());
    ASSERT_FALSE(log->calls().empty());
    // The attach comes first because the jail was prepared by this very controller; the trailing
    // "isolated" is the only difference between the two kinds.
    EXPECT_EQ(log->calls().front(), "net attach " + id + " " + id + (container ? "" : " isolated"));
  }
}

TEST_F(OpsFixture, HostPortsArePublishedUnlessTheProxyProtocolIsOn) {
  for (const bool proxy : {false, true}) {
    log->clear();
    containers->containers.clear();
    // A created container is put in place directly, so the start can run without a preparation.
    containers->add(id, runtime::RuntimeStatus::Created);
    core::Task t = task();
    t.endpoint = core::Endpoint{};
    t.endpoint->ports.push_back(
        core::PortConfig{"web", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Host});
    // With this label the node's network must not publish the port itself.
    if (proxy) t.service_annotations.labels["vorn.publish.proxy_protocol"] = "v2";
    Controller controller(executor, t);
    run(controller.start());
    // The trailing 1 is the number of ports published.
    EXPECT_EQ(called("net publish " + id + " 1"), !proxy) << proxy;
    // The port is reported and remembered in both cases; the label suppresses the publishing call
    // and nothing more.
    EXPECT_EQ(controller.port_status().size(), 1u) << proxy;
    EXPECT_EQ(controller.published().size(), 1u) << proxy;
    EXPECT_TRUE(called("start " + id)) << proxy;
  }
}

TEST_F(OpsFixture, RemovalRunsEveryStepInOrderAndAnswersTheFirstError) {
  Controller controller(executor, task());
  run(controller.prepare());
  run(controller.start());
  // Copied now, because a removal clears the controller's own value and the expected delete call
  // needs the path.
  const fs::path rootfs = *controller.rootfs();
  log->clear();
  // Two steps fail, an early and a later one, so the test can tell the first error from the last.
  network->fail_next.emplace("unpublish", NetError("pf says no"));
  network->fail_next.emplace("detach", NetError("epair says no"));
  logging::ScopedCapture capture;
  const ControllerError error = failure_of(controller.remove());
  EXPECT_EQ(std::string(error.what()), "pf says no");
  // The steps after each failure are all present: a failed step does not keep the jail or its root
  // file system from being removed. The detach names the pair and the address that the start was
  // given.
  EXPECT_EQ(
      log->calls(),
      (std::vector<std::string>{
          "net unpublish " + id, "overlay detach " + id, "net detach " + id + " epair3a 10.88.0.5",
          "delete " + id + " " + rootfs.string() + " force", "fs destroy " + id}));
  EXPECT_TRUE(capture.contains({.level = logging::Level::error,
                                .message = "task cleanup step failed",
                                .fields = {{"step", "unpublish-ports"}}}));
  // The second failure is not returned to the caller, so the log is the only place where it shows.
  EXPECT_TRUE(capture.contains({.level = logging::Level::error,
                                .message = "task cleanup step failed",
                                .fields = {{"step", "detach-network"}}}));
  for (const auto& gone : {executor->bundle_dir(core::Id::checked(kOpsTask)),
                           executor->log_dir(core::Id::checked(kOpsTask)),
                           executor->health_dir(core::Id::checked(kOpsTask))}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(controller.rootfs().has_value());
  // After a removal the controller holds no watch, and a wait has nothing left to wait for.
  EXPECT_FALSE(controller.exit_watch().has_value());

  // A second removal finds everything gone, logs no failure and succeeds; without a rootfs or a
  // dataset the mount sweep runs under /nonexistent.
  log->clear();
  logging::ScopedCapture again;
  run(controller.remove());
  EXPECT_EQ(again.count({.message = "task cleanup step failed"}), 0u);
  EXPECT_TRUE(called("delete " + id + " /nonexistent force"));
  EXPECT_FALSE(called("fs destroy"));
}

TEST_F(OpsFixture, ABusyRootfsWaitsForItsDyingJailThenDefers) {
  struct Row {
    std::string name;
    // What follows the jail's name in the listing, its dying flag; an empty text means that the
    // jail is not listed at all.
    std::string jail_line;  // while busy
    bool frees_after_3s;
    std::string expected;
    std::int64_t waited_ms;
    std::string jail_state;
  };
  // The three rows show three lengths of patience: a dying jail is waited for until its file
  // system is free, a jail that is gone gets 5 s, and one that is still active gets 30 s.
  const std::vector<Row> rows = {
      {"dying", " true", true, "destroyed the container rootfs once its jail had finished dying",
       3000, ""},
      {"gone", "", false,
       "the container rootfs is still busy; deferring it to the periodic dataset sweep, which "
       "will destroy it once it can",
       5000, "gone"},
      {"active", " false", false,
       "the container rootfs is still busy; deferring it to the periodic dataset sweep, which "
       "will destroy it once it can",
       30000, "ACTIVE"},
  };
  for (const auto& row : rows) {
    // Entered again for each row, because a row that ends in a destruction takes the dataset away.
    zfs->datasets[std::string(kContainersRoot) + "/" + id] = (dir.path() / "busy").string();
    const auto began = clock->now();
    // Measured on the manual clock from the start of the row, so "after 3 s" means three seconds
    // of the controller's waiting. The starting time is captured by value.
    auto busy_now = [&, began] { return !row.frees_after_3s || clock->now() - began < 3s; };
    // Asked at every attempt to destroy: an error keeps the file system busy, none lets the
    // attempt succeed. The gate copies busy_now, which ends with the loop's body while the gate
    // stays in the fixture's double.
    rootfs_store->destroy_gate = [&, busy_now]() -> std::optional<storage::ContainerFsError> {
      if (busy_now()) return busy_error();
      return std::nullopt;
    };
    jls->listing = [&, busy_now] {
      // The header line is always there, so a jail that is gone gives a listing without rows and
      // not an empty output.
      std::string out = "name dying\n";
      if (!row.jail_line.empty() && busy_now()) out += id + row.jail_line + "\n";
      return out;
    };
    Controller controller(executor, task());
    logging::ScopedCapture capture;
    // The waits between the attempts sleep on the manual clock, so plain run() would not come
    // back.
    run_with_clock(controller.remove());
    std::vector<std::pair<std::string, std::string>> fields = {
        {"waited_ms", std::to_string(row.waited_ms)}};
    if (!row.jail_state.empty()) fields.push_back({"jail_state", row.jail_state});
    EXPECT_TRUE(capture.contains({.message = row.expected, .fields = fields})) << row.name;
    // Leaving the file system to the later sweep counts as an answer and not as a failed step; the
    // removal succeeds in all three rows.
    EXPECT_EQ(capture.count({.message = "task cleanup step failed"}), 0u) << row.name;
    if (row.name == "dying") {
      EXPECT_EQ(capture.count({.message = "the container rootfs is still mounted because its jail "
                                          "has not finished dying; waiting for that jail to go"}),
                1u);
      // Time moves in steps of 250 ms: the attempt at 0 logs the message above, the eleven from
      // 250 to 2750 log this one, and the attempt at 3000 succeeds.
      EXPECT_EQ(capture.count({.message = "still busy"}), 11u);
    }
  }
}

TEST_F(OpsFixture, AFailureOtherThanBusyEndsTheRootfsStepAtOnce) {
  zfs->datasets[std::string(kContainersRoot) + "/" + id] = "/x";
  // A single error of another cause: the text of the failure, not the failed command, decides
  // whether the step waits.
  rootfs_store->destroy_errors.push_back(storage::ContainerFsError::zfs(
      storage::ZfsError::command_failed("zfs destroy -r x", 1, "permission denied\n")));
  Controller controller(executor, task());
  // Uses the plain runner on purpose of the check: a step that slept on the manual clock would not
  // return here.
  const ControllerError error = failure_of(controller.remove());
  // The storage error is wrapped under its own kind, and its text, checked next, stays visible.
  EXPECT_EQ(error.kind(), ControllerError::Kind::ContainerFs);
  EXPECT_NE(std::string(error.what()).find("permission denied"), std::string::npos);
}

}  // namespace
}  // namespace vorn::agent
