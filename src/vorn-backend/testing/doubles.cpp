/*
 * Drives a cluster store with small control loops and supplies in-memory replacements for the
 * node's images, volumes, addresses, execs and logs. The loops meet in the store: one creates a
 * task for a service, one moves the task's status forward and one deletes it, and a commit wakes
 * the loops for another pass. A pass must therefore yield no steps once nothing is left to do, or
 * its loop would keep waking itself. The node replacements hold plain state that a test sets up
 * through hooks and the backend reads through the usual interfaces. SeamDoubles hands them to a
 * node runtime in one installer, so test and node work on the same objects.
 */
#include "vorn-backend/testing/doubles.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-backend/testing/real_agent.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-storage/chain.hpp"

namespace vorn::backend::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Only the label value "false", in any letter case, holds a task at Ready; a missing label or
// another value such as "0" gives Running.
core::DesiredState initial_desired_state(const core::Service& service) {
  const auto& labels = service.spec.annotations.labels;
  const auto it = labels.find("vorn.autostart");
  if (it == labels.end()) return core::DesiredState::Running;
  std::string value = it->second;
  // tolower is undefined for negative values, so each char passes through unsigned char first.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value == "false") return core::DesiredState::Ready;
  return core::DesiredState::Running;
}

// Writes the record under a temporary name and then renames it, so a reader of the final name
// finds a whole record and not a half-written one. The staging file sits in the same directory
// because a rename cannot cross file systems.
void write_task_record(const fs::path& dir, const core::Task& task) {
  // Together with the process id, the counter keeps two writes of the same task from sharing a
  // staging file.
  static std::atomic<std::uint64_t> counter{0};
  agent::TaskRecord record{task, task.status};
  const fs::path staging =
      dir / fmt::format(".tmp-{}-{}-{}", task.id.str(), ::getpid(), counter.fetch_add(1));
  const std::vector<std::uint8_t> bytes = cbor::encode(record);
  {
    // The inner scope closes the stream, and so flushes it, before the rename publishes the file.
    std::ofstream out(staging, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  fs::rename(staging, dir / task.id.str());
}

namespace {

PullProgress progress_of(PullProgress::Variant event) { return PullProgress{std::move(event)}; }

image::Digest digest_of(const std::string& text) { return image::Digest::from_str(text); }

constexpr std::string_view kGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// An image error of the store's file system at `path`, with a fixed text.
ImageError io_error(const fs::path& path, std::string text) {
  return ImageError::io(path, std::make_error_code(std::errc::io_error), std::move(text));
}

// Lets a pull report progress without checking for a listener at each step; with no sender the
// record is dropped.
asio::awaitable<void> send_to(std::optional<image::ProgressSender>& sender, PullProgress progress) {
  if (sender) co_await sender->send(std::move(progress));
}

// One pass of a double: the transactions it wants (each proposed on its own), and what to do
// once one of them committed.
struct Step {
  std::vector<core::StoreAction> actions;
  // May be null. It runs only after a successful proposal, so side effects placed here never get
  // ahead of the store.
  std::function<void()> committed;
};
using Pass = std::function<std::vector<Step>(const cluster::StoreView&)>;

// Runs passes until the token is cancelled or the watcher closes. Cancellation is looked at only
// between passes, so the steps already computed are still proposed first.
asio::awaitable<void> loop(cluster::ClusterStore store, CancellationToken stop, Pass pass) {
  // Subscribed before the first view, so a change made after that view can still wake the loop.
  cluster::StoreWatcher watcher = store.watch();
  for (;;) {
    std::vector<Step> steps;
    {
      // The view lives only in this block, so it is not held across the proposals below; a pass
      // must copy into its steps whatever they need later.
      const cluster::StoreView view = store.view();
      steps = pass(view);
    }
    for (auto& step : steps) {
      auto outcome = co_await store.propose(std::move(step.actions));
      // A refused proposal is not retried here. The next pass works from a fresh view and builds
      // the step again if it is still wanted.
      if (outcome && step.committed) step.committed();
    }
    auto woke = co_await select(on_cancelled(stop), on_recv(watcher));
    if (woke.index() == 0) co_return;
    const auto& item = std::get<1>(woke);
    // Any other receive error falls through to a new pass. That loses nothing, because a pass
    // reads the full state and ignores which event woke it.
    if (!item && item.error().is_closed()) co_return;
  }
}

Step update_step(core::Task task) {
  return Step{{core::StoreAction::update(core::StoreObject{std::move(task)})}, nullptr};
}

// Creates one task for each service that has none. A service whose task is finished still counts
// as having one, so it gets a new task only after the old one has left the store.
std::vector<Step> orchestrate(const cluster::StoreView& view, const core::Id& node) {
  std::set<std::string> with_tasks;
  for (const auto& task : view.tasks()) {
    if (task->service_id) with_tasks.insert(task->service_id->str());
  }
  std::vector<Step> steps;
  for (const auto& service : view.services()) {
    if (with_tasks.contains(service->id.str())) continue;
    core::Task task;
    task.id = core::Id::generate();
    task.meta = core::Meta::create();
    task.service_id = service->id;
    // One replica per service, so the slot is fixed and the name below ends in the same number:
    // service "web" gets task "web.1".
    task.slot = 1;
    task.node_id = node;
    task.spec = service->spec.task;
    task.spec_version = service->spec_version;
    task.service_annotations = service->spec.annotations;
    task.annotations.name = fmt::format("{}.1", service->spec.annotations.name);
    task.desired_state = initial_desired_state(*service);
    // The task starts out assigned, with its node already set, so no scheduling step is needed
    // before act picks it up.
    task.status.state = core::TaskState::Assigned;
    task.status.timestamp = Timestamp::now();
    task.endpoint = service->endpoint;
    steps.push_back(Step{{core::StoreAction::create(core::StoreObject{std::move(task)})}, nullptr});
  }
  return steps;
}

// What the agent double does with the tasks it runs.
struct AgentScript {
  std::optional<std::int64_t> exit_code;
  bool nonzero_exit_fails = false;
  std::optional<std::string> failing_image;
};

// The next status of a task on its way to its desired state, or none.
std::optional<core::TaskStatus> next_status(const core::Task& task, const AgentScript& script) {
  const core::TaskState state = task.status.state;
  if (core::is_terminal(state)) return std::nullopt;
  // Starting from the old status keeps fields that a transition does not set, such as the
  // container recorded on reaching Running.
  core::TaskStatus status = task.status;
  status.timestamp = Timestamp::now();
  switch (task.desired_state) {
    case core::DesiredState::Ready:
      if (core::code(state) >= core::code(core::TaskState::Ready)) return std::nullopt;
      status.state = core::TaskState::Ready;
      return status;
    case core::DesiredState::Running:
    case core::DesiredState::Complete:
      // A task first becomes Running even when an exit code is scripted; the exit follows in a
      // later pass. With exit_code 0 the path is Assigned, Running, Complete, over two commits.
      if (core::code(state) < core::code(core::TaskState::Running)) {
        if (script.failing_image && task.spec.container.image == *script.failing_image) {
          status.state = core::TaskState::Failed;
          status.message = "preparing";
          status.err = fmt::format("No such image: {}", task.spec.container.image);
          return status;
        }
        status.state = core::TaskState::Running;
        status.container = core::ContainerStatus{"jail-" + task.id.str(), 4242, std::nullopt};
        return status;
      }
      // Without a scripted exit code the task stays Running until its desired state changes.
      if (!script.exit_code) return std::nullopt;
      // Exit code 3 gives Failed with "non-zero exit (3)" if nonzero_exit_fails is set, and
      // otherwise Complete; the container's exit_code is 3 in both cases.
      status.state = script.nonzero_exit_fails && *script.exit_code != 0
                         ? core::TaskState::Failed
                         : core::TaskState::Complete;
      if (status.state == core::TaskState::Failed) {
        status.err = fmt::format("task: non-zero exit ({})", *script.exit_code);
      }
      // A task can be Running without container details if something else set its status, so the
      // exit code needs a place to go.
      if (!status.container) status.container = core::ContainerStatus{};
      status.container->exit_code = *script.exit_code;
      return status;
    case core::DesiredState::Shutdown:
    case core::DesiredState::Remove:
      // No intermediate stopping state: the task is terminal at once, which for Remove is what
      // reap waits for.
      status.state = core::TaskState::Shutdown;
      return status;
  }
  return std::nullopt;
}

// Advances each task of this node by one status and mirrors it into the task directory. Tasks of
// other nodes are left alone, so several agents can share a store.
std::vector<Step> act(const cluster::StoreView& view, const core::Id& node,
                      const AgentScript& script, const fs::path& task_dir) {
  std::vector<Step> steps;
  for (const auto& task : view.tasks()) {
    if (task->node_id != node) continue;
    auto status = next_status(*task, script);
    if (!status) continue;
    core::Task copy = *task;
    copy.status = std::move(*status);
    Step step = update_step(copy);
    // Captures copies because the callback runs after the view is gone. Writing on commit keeps a
    // status the store refused out of the task directory.
    step.committed = [task_dir, copy]() { write_task_record(task_dir, copy); };
    steps.push_back(std::move(step));
  }
  return steps;
}

// Deletes a task only when removal is wanted and it has reached a terminal state, so a running
// task first passes through act.
std::vector<Step> reap(const cluster::StoreView& view) {
  std::vector<Step> steps;
  for (const auto& task : view.tasks()) {
    if (task->desired_state == core::DesiredState::Remove &&
        core::is_terminal(task->status.state)) {
      steps.push_back(Step{{core::StoreAction::remove(core::ObjectKind::Task, task->id)}, nullptr});
    }
  }
  return steps;
}

}  // namespace

// Starts the loops chosen in the options at once. The manager is kept by reference and must
// outlive this object.
ClusterDoubles::ClusterDoubles(SingleManager& manager, DoublesOptions options) : manager_(manager) {
  const core::Id node = options.node.value_or(manager.node_id());
  const auto start = [&](Pass pass) {
    // Each loop gets its own strand, so its code never runs on two threads at once while separate
    // loops may overlap. All share stop_, which ends them together.
    loops_.push_back(spawn<void>(asio::make_strand(manager_.rt().executor()),
                                 loop(manager_.store(), stop_, std::move(pass))));
  };
  if (options.orchestrator) {
    start([node](const cluster::StoreView& view) { return orchestrate(view, node); });
  }
  // A real agent takes precedence over the scripted one, so two agents never report on the same
  // node's tasks.
  if (options.real_agent) {
    real_agent_ = options.real_agent;
    bridge_.emplace(real_agent_->bridge(manager_.store(), node, stop_));
  } else if (options.agent) {
    const AgentScript script{options.exit_code, options.nonzero_exit_fails, options.failing_image};
    start([node, script, dir = manager.task_dir()](const cluster::StoreView& view) {
      return act(view, node, script, dir);
    });
  }
  if (options.reaper) start([](const cluster::StoreView& view) { return reap(view); });
}

DoublesOptions with_real_agent(std::shared_ptr<RealAgent> agent) {
  DoublesOptions o;
  o.real_agent = std::move(agent);
  return o;
}

// Cancels first and joins afterwards, as the loops end only on cancellation or a closed watcher.
// The bridge is joined before the agent lets go of the store, and an exception must not leave a
// destructor, so failed joins are swallowed.
ClusterDoubles::~ClusterDoubles() {
  stop_.cancel();
  if (bridge_) {
    try {
      // The handle is a parameter, not a capture: captures live in the temporary lambda, while a
      // parameter belongs to the coroutine itself.
      run_on(real_agent_->rt(),
             [](JoinHandle<void>& h) -> asio::awaitable<void> { co_await h.join(); }(*bridge_));
    } catch (...) {
    }
  }
  // The statuses reported from now on stay in the task database, as before a session.
  if (real_agent_) real_agent_->detach_store();
  for (auto& handle : loops_) {
    try {
      run_on(manager_.rt(),
             [](JoinHandle<void>& h) -> asio::awaitable<void> { co_await h.join(); }(handle));
    } catch (...) {
    }
  }
}

// ---- seams ----

std::optional<node::HealthReport> HealthDouble::get(const core::Id& task_id) const {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(task_id.str());
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void HealthDouble::set(const core::Id& task_id, node::HealthReport health) {
  const std::lock_guard lock(mutex_);
  entries_[task_id.str()] = std::move(health);
  // Rises on every set, even with an unchanged report, so comparing two versions shows whether
  // anything was written between them.
  ++version_;
}

std::uint64_t HealthDouble::version() const {
  const std::lock_guard lock(mutex_);
  return version_;
}

fs::path ExecutorDouble::log_dir(const core::Id& task_id) const {
  return root_ / "logs" / task_id.str();
}

fs::path ExecutorDouble::bundle_dir(const core::Id& task_id) const {
  return root_ / "bundles" / task_id.str();
}

PlatformPolicy ExecutorDouble::platform_policy(
    const std::optional<core::Platform>& requested) const {
  PlatformPolicy policy = PlatformPolicy::for_host(false);
  // A requested platform only overrides this field; the rest of the policy stays as for_host built
  // it.
  if (requested) policy.requested = image::Platform::make(requested->os, requested->arch);
  return policy;
}

asio::awaitable<std::vector<PulledImage>> ImageStoreDouble::list() const {
  if (fail_listing_) throw io_error("/x", "broken");
  const std::lock_guard lock(mutex_);
  std::vector<PulledImage> out;
  for (const auto& [key, image] : stored_) out.push_back(image);
  co_return out;
}

// Returns a shared snapshot, built on first use and reused until the stored images change. Whoever
// changes stored_ must reset listed_ under the same lock, or callers would keep getting the old
// list; holders of an earlier snapshot keep it unchanged.
asio::awaitable<std::shared_ptr<const std::vector<PulledImage>>> ImageStoreDouble::listing() const {
  if (fail_listing_) throw io_error("/x", "broken");
  const std::lock_guard lock(mutex_);
  if (!listed_) {
    std::vector<PulledImage> out;
    for (const auto& [key, image] : stored_) out.push_back(image);
    listed_ = std::make_shared<const std::vector<PulledImage>>(std::move(out));
  }
  co_return listed_;
}

asio::awaitable<std::optional<PulledImage>> ImageStoreDouble::resolve(
    ImageReference reference) const {
  const std::lock_guard lock(mutex_);
  const auto it = stored_.find(reference.canonical());
  if (it == stored_.end()) co_return std::nullopt;
  co_return it->second;
}

// Plays a pull from the offered images: resolve, report the layers, wait at the gate, then store.
// The Resolving record goes out even when the pull then fails, and nothing is stored before the
// gate opens.
asio::awaitable<PulledImage> ImageStoreDouble::pull_with_progress(
    ImageReference reference, std::optional<image::RegistryAuth> auth, PlatformPolicy policy,
    std::optional<image::ProgressSender> sender) const {
  (void)policy;
  (void)auth;
  const std::string canonical = reference.canonical();
  std::optional<PulledImage> found;
  bool already = false;
  std::optional<std::string> broken;
  {
    // Everything needed is copied out here, since the mutex must not be held across the awaits
    // below. Changes to the registry or to broken_ after this point do not affect this pull.
    const std::lock_guard lock(mutex_);
    const auto it = registry_.find(canonical);
    if (it != registry_.end()) found = it->second;
    already = stored_.contains(canonical);
    broken = broken_;
  }
  // Each record is named before it is sent (docs/conventions.md).
  {
    PullProgress p = progress_of(PullProgress::Resolving{canonical});
    co_await send_to(sender, std::move(p));
  }
  if (broken) throw std::runtime_error(*broken);
  if (!found) {
    throw ImageError(image::RegistryStatus{reference.registry, reference.repository,
                                           "GET manifest " + reference.tag, 404,
                                           "manifest unknown"});
  }
  {
    PullProgress p = progress_of(PullProgress::Resolved{found->manifest_digest, found->platform});
    co_await send_to(sender, std::move(p));
  }
  for (const auto& layer : found->layers) {
    // The whole image counts as present or absent, judged by its reference: a pull of a stored
    // reference reports each layer as LayerPresent, without download records.
    if (already) {
      PullProgress p = progress_of(PullProgress::LayerPresent{layer.digest});
      co_await send_to(sender, std::move(p));
      continue;
    }
    {
      PullProgress p = progress_of(PullProgress::LayerDownloading{layer.digest, layer.size});
      co_await send_to(sender, std::move(p));
    }
    {
      PullProgress p = progress_of(PullProgress::LayerDownloaded{layer.digest});
      co_await send_to(sender, std::move(p));
    }
  }
  CancellationToken gate;
  {
    const std::lock_guard lock(mutex_);
    // The wait uses a copy of the token, so a test must close the gate before the pull gets here
    // in order to hold it.
    gate = gate_;
  }
  co_await gate.cancelled();
  {
    const std::lock_guard lock(mutex_);
    stored_[found->reference] = *found;
    listed_ = nullptr;
  }
  {
    PullProgress p = progress_of(PullProgress::Stored{found->manifest_digest});
    co_await send_to(sender, std::move(p));
  }
  co_return *found;
}

// Adds a second entry with the same content under the target name, replacing one that is already
// there. The source entry stays.
asio::awaitable<void> ImageStoreDouble::tag(ImageReference source, ImageReference target) const {
  const std::lock_guard lock(mutex_);
  const auto it = stored_.find(source.canonical());
  if (it == stored_.end()) throw ImageError(image::NotFound{source.canonical()});
  PulledImage copy = it->second;
  copy.reference = target.canonical();
  stored_[target.canonical()] = std::move(copy);
  listed_ = nullptr;
  co_return;
}

// Matches the text exactly as given, without canonicalising it. An unknown reference gives false,
// while one marked by fail_remove throws and stays stored.
asio::awaitable<bool> ImageStoreDouble::remove(std::string reference) const {
  const std::lock_guard lock(mutex_);
  if (failing_.contains(reference)) throw io_error("repositories.json", "read-only");
  const bool removed = stored_.erase(reference) != 0;
  if (removed) listed_ = nullptr;
  co_return removed;
}

// Reports the configured number; pull_with_progress does not change it.
std::uint64_t ImageStoreDouble::pulls_in_flight() const { return held_pulls_; }

// Grants one hold at a time, and none while pulls are reported in flight. The hold is the returned
// pointer itself: hold_ only observes it, so the next call succeeds once the last copy is dropped.
image::ContentHold ImageStoreDouble::try_hold_content() const {
  const std::lock_guard lock(mutex_);
  if (held_pulls_ != 0 || !hold_.expired()) return nullptr;
  auto hold = std::make_shared<int>(0);
  hold_ = hold;
  return hold;
}

asio::awaitable<image::ContentAudit> ImageStoreDouble::audit_content() const {
  if (fail_audit_) throw io_error("/x/blobs", "broken");
  const std::lock_guard lock(mutex_);
  image::ContentAudit audit;
  audit.files = content_;
  audit.pulls_in_flight = held_pulls_;
  co_return audit;
}

asio::awaitable<void> ImageStoreDouble::remove_content(image::ContentFile file) const {
  const std::lock_guard lock(mutex_);
  // The same set serves remove and remove_content, with references for one and hex names for the
  // other.
  if (failing_.contains(file.hex)) throw io_error(file.path, "busy");
  // A file already gone counts as deleted.
  std::erase(content_, file);
  co_return;
}

fs::path ImageStoreDouble::blob_path(const image::Digest& digest) const {
  return fs::path("/x/blobs") / std::string(digest.hex());
}

void ImageStoreDouble::set_content(std::vector<image::ContentFile> files) {
  const std::lock_guard lock(mutex_);
  content_ = std::move(files);
}

std::vector<image::ContentFile> ImageStoreDouble::content() const {
  const std::lock_guard lock(mutex_);
  return content_;
}

void ImageStoreDouble::fail_remove(std::string reference_or_hex) {
  const std::lock_guard lock(mutex_);
  failing_.insert(std::move(reference_or_hex));
}

void ImageStoreDouble::offer(PulledImage image) {
  const std::lock_guard lock(mutex_);
  // Keyed by the reference as written, while a pull looks it up by canonical form, so the image
  // must carry its canonical reference to be found.
  registry_[image.reference] = std::move(image);
}

void ImageStoreDouble::store(PulledImage image) {
  const std::lock_guard lock(mutex_);
  stored_[image.reference] = std::move(image);
  listed_ = nullptr;
}

// A cancelled token means an open gate, so pulls run through unless a test calls close_gate.
ImageStoreDouble::ImageStoreDouble() { gate_.cancel(); }

void ImageStoreDouble::close_gate() {
  const std::lock_guard lock(mutex_);
  // A cancelled token is not reused; closing means putting a fresh one in its place, which
  // open_gate later cancels to release the waiting pulls.
  gate_ = CancellationToken();
}

void ImageStoreDouble::break_pulls(std::string what) {
  const std::lock_guard lock(mutex_);
  broken_ = std::move(what);
}

void ImageStoreDouble::open_gate() {
  const std::lock_guard lock(mutex_);
  gate_.cancel();
}

std::vector<std::string> ImageStoreDouble::stored() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, image] : stored_) out.push_back(key);
  return out;
}

// Creates the volume on first use and otherwise just returns its path. Labels given for an
// existing volume are ignored, so the first ones stay.
asio::awaitable<fs::path> VolumeStoreDouble::ensure(std::string name,
                                                    node::VolumeLabels labels) const {
  // A slash would turn the name into a nested path below the volume root.
  if (name.empty() || name.find_first_of(" /") != std::string::npos) {
    throw VolumeStoreError(VolumeStoreError::Kind::InvalidName,
                           fmt::format("invalid volume name {}: {}", vorn::quoted(name),
                                       "only [a-zA-Z0-9_.-] are allowed"));
  }
  const std::lock_guard lock(mutex_);
  if (std::find(volumes_.begin(), volumes_.end(), name) == volumes_.end()) {
    volumes_.push_back(name);
    labels_[name] = std::move(labels);
  }
  co_return fs::path("/vorn/volumes") / name;
}

asio::awaitable<std::vector<VolumeEntry>> VolumeStoreDouble::list() const {
  const std::lock_guard lock(mutex_);
  std::vector<VolumeEntry> out;
  for (const auto& name : volumes_) {
    const auto labels = labels_.find(name);
    // Volumes put in through add have no label entry and are listed with empty labels.
    out.push_back(VolumeEntry{name, fs::path("/vorn/volumes") / name,
                              labels == labels_.end() ? node::VolumeLabels{} : labels->second});
  }
  co_return out;
}

asio::awaitable<void> VolumeStoreDouble::remove(std::string name) const {
  const std::lock_guard lock(mutex_);
  const auto it = std::find(volumes_.begin(), volumes_.end(), name);
  // Existence is checked before use, so a name marked busy but never created reports NotFound, not
  // InUse.
  if (it == volumes_.end()) {
    throw VolumeStoreError(VolumeStoreError::Kind::NotFound,
                           fmt::format("volume '{}' does not exist", name));
  }
  if (busy_.contains(name)) {
    throw VolumeStoreError(
        VolumeStoreError::Kind::InUse,
        fmt::format("volume '{}' is in use (zfs reported dataset '{}/{}' busy); remove the tasks "
                    "mounting it first",
                    name, root(), name));
  }
  volumes_.erase(it);
  // Dropped with the volume, so that a later one of the same name does not inherit old labels.
  labels_.erase(name);
  co_return;
}

void VolumeStoreDouble::add(std::string name) {
  const std::lock_guard lock(mutex_);
  // The name must not be present yet, since unlike ensure nothing here looks for a duplicate.
  volumes_.push_back(std::move(name));
}

void VolumeStoreDouble::make_busy(std::string name) {
  const std::lock_guard lock(mutex_);
  busy_.insert(std::move(name));
}

std::vector<std::string> VolumeStoreDouble::names() const {
  const std::lock_guard lock(mutex_);
  return volumes_;
}

asio::awaitable<std::vector<DatasetSpace>> ZfsDouble::list_space(std::string dataset) const {
  if (fail_) throw std::runtime_error("zfs list failed: pool is suspended");
  const std::lock_guard lock(mutex_);
  std::vector<DatasetSpace> out;
  for (const auto& row : rows_) {
    // The separators keep siblings out: for "tank/a" the rows "tank/a", "tank/a/b" and "tank/a@s"
    // match, but "tank/ab" does not.
    if (row.name == dataset || row.name.starts_with(dataset + "/") ||
        row.name.starts_with(dataset + "@")) {
      out.push_back(row);
    }
  }
  co_return out;
}

void ZfsDouble::set_rows(std::vector<DatasetSpace> rows) {
  const std::lock_guard lock(mutex_);
  rows_ = std::move(rows);
}

std::optional<core::Ipv4Addr> IpamDouble::address_of(std::string_view network,
                                                     const core::Id& task_id) const {
  (void)network;
  // Read without a lock, so the map should be filled before other threads start asking.
  const auto it = addresses.find(task_id.str());
  if (it == addresses.end()) return std::nullopt;
  return it->second;
}

std::optional<core::Ipv4Cidr> IpamDouble::subnet(std::string_view network) const {
  (void)network;
  return bridge_subnet;
}

std::string ExecRegistryDouble::create(const core::Task& task, node::ExecSpec config) const {
  using Kind = node::ExecError::Kind;
  if (config.cmd.empty()) throw node::ExecError(Kind::Invalid, "no command specified");
  const std::lock_guard lock(mutex_);
  // Kept so a test can see which state the caller's task had at the moment of the request. A
  // request with an empty command is refused earlier and leaves this untouched.
  last_task_state_ = task.status.state;
  node::ExecInstance instance;
  instance.id = core::Id::generate().str();
  instance.container_id = task.id.str();
  instance.command = std::move(config.cmd);
  instances_[instance.id] = instance;
  return instance.id;
}

// Nothing is run: the exec finishes at once with exit code 0 and no output.
asio::awaitable<node::ExecStream> ExecRegistryDouble::start(std::string exec_id,
                                                            fs::path scratch) const {
  using Kind = node::ExecError::Kind;
  (void)scratch;
  {
    const std::lock_guard lock(mutex_);
    const auto it = instances_.find(exec_id);
    if (it == instances_.end()) {
      throw node::ExecError(Kind::NotFound, fmt::format("No such exec instance: {}", exec_id));
    }
    // Since start sets the exit code under this same lock, a second start of one id always ends in
    // Conflict, even when two callers race.
    if (it->second.running || it->second.exit_code) {
      throw node::ExecError(Kind::Conflict,
                            fmt::format("exec instance {} has already been started", exec_id));
    }
    it->second.exit_code = 0;
  }
  // The result is sent before the receiver is handed out, so a caller waiting for the exit code
  // does not block.
  auto [sender, receiver] = OneShot<std::int64_t>::channel();
  (void)sender.send(0);
  co_return node::ExecStream{AsyncStream<node::ExecFrame>::of({}), std::move(receiver)};
}

node::ExecInstance ExecRegistryDouble::inspect(std::string_view exec_id) const {
  const std::lock_guard lock(mutex_);
  const auto it = instances_.find(std::string(exec_id));
  if (it == instances_.end()) {
    throw node::ExecError(node::ExecError::Kind::NotFound,
                          fmt::format("No such exec instance: {}", exec_id));
  }
  return it->second;
}

void ExecRegistryDouble::forget_container(const core::Id& task_id) const {
  const std::lock_guard lock(mutex_);
  // Matches on the task id, because create uses it as the container id.
  std::erase_if(instances_,
                [&](const auto& entry) { return entry.second.container_id == task_id.str(); });
}

std::optional<core::TaskState> ExecRegistryDouble::last_task_state() const {
  const std::lock_guard lock(mutex_);
  return last_task_state_;
}

std::size_t ExecRegistryDouble::size() const {
  const std::lock_guard lock(mutex_);
  return instances_.size();
}

// Gives a stream without frames. It ends at once, or when following, after the finished probe
// returns true; the directory is recorded at the call, not at the first read.
AsyncStream<node::LogFrame> LogStreamerDouble::stream(fs::path log_dir, node::LogOptions options,
                                                      FinishedProbe finished) const {
  {
    const std::lock_guard lock(mutex_);
    last_dir_ = log_dir;
  }
  const bool follow = options.follow;
  return AsyncStream<node::LogFrame>(
      [follow, finished]() -> asio::awaitable<std::optional<node::LogFrame>> {
        if (!follow) co_return std::nullopt;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        // Polls every 10 ms and yields on the timer, so other work on the executor goes on while
        // the stream stays open.
        while (!(*finished)()) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::nullopt;
      });
}

std::optional<fs::path> LogStreamerDouble::last_dir() const {
  const std::lock_guard lock(mutex_);
  return last_dir_;
}

std::shared_ptr<const LocalIpam> FixedAddresses::open(const fs::path& dir,
                                                      core::Ipv4Cidr pool) const {
  (void)dir;
  (void)pool;
  return ipam_;
}

std::shared_ptr<const LocalIpam> HeldAddresses::open(const fs::path& dir,
                                                     core::Ipv4Cidr pool) const {
  (void)pool;
  // Opening always fails here, so callers get the addresses only through held.
  throw std::runtime_error("no address plan files under " + dir.string());
}

std::shared_ptr<const LocalIpam> HeldAddresses::held(const fs::path& dir,
                                                     core::Ipv4Cidr pool) const {
  (void)dir;
  (void)pool;
  return ipam_;
}

SeamDoubles::SeamDoubles(fs::path root) : executor(std::make_shared<ExecutorDouble>(root)) {}

PartsInstaller SeamDoubles::parts() const {
  // Captures a copy, so the installer may outlive this object. The copied pointers still lead to
  // the same doubles, and a test can go on steering them after the node is built.
  return [doubles = *this](node::NodeRuntime& node) {
    node.health = doubles.health;
    node.executor = doubles.executor;
    node.images = doubles.images;
    node.volumes = doubles.volumes;
    node.space = doubles.zfs;
    node.addresses = std::make_shared<FixedAddresses>(doubles.ipam);
    node.execs = doubles.execs;
    node.logs = doubles.logs;
    node.worker = doubles.worker;
    node.layers = doubles.layers;
  };
}

asio::awaitable<void> IdleWorker::finish_task_managers() { co_return; }

asio::awaitable<std::set<std::string>> IdleWorker::task_ids() { co_return std::set<std::string>{}; }

asio::awaitable<bool> IdleWorker::signal_task(std::string task_id, int signal) {
  (void)task_id;
  (void)signal;
  co_return false;
}

asio::awaitable<std::vector<node::LayerDataset>> NoLayers::list() const {
  co_return std::vector<node::LayerDataset>{};
}

asio::awaitable<void> NoLayers::destroy(std::string chain_hex) const {
  throw std::runtime_error("no layer dataset " + chain_hex);
  // Never reached, but it makes the function a coroutine, so the exception appears when the result
  // is awaited and not at the call.
  co_return;
}

asio::awaitable<std::vector<node::DatasetOrigin>> NoLayers::origins() const {
  co_return std::vector<node::DatasetOrigin>{};
}

std::vector<std::string> NoLayers::chains_of(const std::vector<std::string>& diff_ids) const {
  // Computed for real, so chain names agree with the storage code even though no layer exists.
  return storage::chain_hexes_of(diff_ids);
}

// Builds a fixed image with one layer per given size. Layer digests depend only on position,
// ending in 1, 2 and so on, so two images made here share the layers at equal positions; the
// manifest digest is the same for all.
PulledImage image_of(std::string reference, std::vector<std::uint64_t> layers) {
  PulledImage image;
  image.reference = std::move(reference);
  image.manifest_digest = digest_of("sha256:" + std::string(64, 'd'));
  image.platform = image::Platform::make("freebsd", "amd64");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const image::Digest digest = digest_of(fmt::format("sha256:{:064x}", i + 1));
    image.layers.push_back(
        image::LayerDescriptor{digest, digest, std::string(kGzipLayer), layers[i]});
  }
  image.created = Timestamp{1714566645, 0};
  return image;
}

// Replaces all layers by one per diff id, in the given order. The same digest fills both digest
// fields of a layer, and each has size 100.
PulledImage with_diff_ids(PulledImage image, const std::vector<std::string>& diff_ids) {
  image.layers.clear();
  for (const auto& diff_id : diff_ids) {
    const image::Digest digest = digest_of(diff_id);
    image.layers.push_back(image::LayerDescriptor{digest, digest, std::string(kGzipLayer), 100});
  }
  return image;
}

}  // namespace vorn::backend::testing
