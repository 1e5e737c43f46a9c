// Standalone containers: a container is a service with exactly one task, its id is the task's
// id and its name the service's. The verbs change the cluster only by raising a task's desired
// state (start also flips its service's `vorn.autostart` label; removal deletes the service);
// the node agent that holds the task does the work on the jail. The task of any other service is
// a container too, and a verb on it changes that task alone, never its service.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/model.hpp"
#include "vorn-backend/node_parts.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/task.hpp"

namespace vorn::backend::containers {

// The label that holds a container's task at desired state ready until its first start.
inline constexpr std::string_view kAutostartLabel = core::defaults::kAutostartLabel;
// The label of a container created with auto-removal: it goes once its task has ended.
inline constexpr std::string_view kAutoRemoveLabel = core::defaults::kAutoRemoveLabel;
// How long a create waits for the orchestrator's task.
inline constexpr std::chrono::seconds kCreateWait{5};
// How long a start waits for its container to run before it answers; the start goes on.
inline constexpr std::chrono::seconds kStartWait{60};
// How long `rm -v` waits for the node to let go of a removed container's anonymous volume, and
// how often it tries it meanwhile.
inline constexpr std::chrono::seconds kVolumeReleaseWait{30};
inline constexpr std::chrono::milliseconds kVolumeReleasePause{250};
// How often a wait on a worker reads the task's record.
inline constexpr std::chrono::milliseconds kWorkerPoll{500};
inline constexpr std::string_view kRemovedBeforeWait =
    "container was removed before it could be waited on";
// The refusal of a memory or CPU limit on a node whose kernel resource accounting is off.
inline constexpr std::string_view kLimitsNotEnforceable =
    "resource limits cannot be enforced on this node: kern.racct.enable=0, so no rctl(8) rule "
    "can be installed for --memory or --cpus; the container is refused rather than run without "
    "its limits (add kern.racct.enable=1 to /boot/loader.conf and reboot, or leave the limits "
    "out)";

// How long a removal waits for the task to leave the store once its process has been told to
// end: a forced removal's KILL, or the end of the stop under way (added to that stop's grace).
inline constexpr std::chrono::seconds kRemoveWait{30};
// How long a SIGKILL kill waits for the container's process to end before it answers.
inline constexpr std::chrono::seconds kKillWait{15};

// Desired state running or complete, and an observed state that is not terminal.
bool is_live(const core::Task& task);
// Being stopped (desired state shutdown or remove) while its process may still run: started,
// not ended. A container in its stop's grace is still running, and a kill still reaches it.
bool is_stopping(const core::Task& task);
// The stop's grace period a task's node gives its process: the spec's, else 10 s.
std::chrono::nanoseconds stop_grace(const core::Task& task);
// How far the end of a task's container has come: its process may run, it has ended, or the
// task has left the store (ordered).
enum class TaskEnd { Running, Ended, Gone };
// The name a task's container is shown under (names::container_name).
std::string display_name(const core::Task& task);

// What a started container's task tells of its start: still on its way; held up (its node
// tries again a step that failed, such as a pull from a registry it cannot reach, the error in
// the task's status); started (its process runs or has run, or another request has since
// stopped or removed it); or failed before its process ran (a command that cannot be run, a
// mount refused, an image that cannot be had).
enum class StartProgress { Pending, HeldUp, Started, Failed };
StartProgress start_progress(const core::Task& task);
// The error of a start that failed, with the task's own reason.
api::BackendError start_failure(const core::Task& task);
// A task that has ended without its process ever having run.
bool ended_before_running(const core::Task& task);
// The task's service id as a log field shows it ("none" without one).
std::string service_id_text(const core::Task& task);
// The host ports a task's status says it publishes, as the engine API lists them.
std::vector<api::PortMapping> published_ports(const core::Task& task);

// The task's update to desired state shutdown (a task being removed keeps desired state remove),
// logged with `reason` as its message.
core::StoreAction shutdown_action(const core::Task& task, std::string_view reason);

// The actions that remove a container: its task raised to desired state remove (unless it is
// already there; a forced removal of a container whose process may run also makes its stop
// signal KILL, so it ends at once) and, for a standalone container, its one-task service deleted.
// The container of another service's task is that task only: its service stays.
std::vector<core::StoreAction> removal_actions(const core::Task& task, const core::Service* service,
                                               bool force);

// Starting a container flips its service's autostart label, a change of the service's spec
// that leaves the task one spec version behind although its own spec did not change; the
// rolling update would run such a task again once it has ended. This is the task's update to
// the service's spec version, when it is behind and its spec is the service's.
std::optional<core::StoreAction> current_version_action(const cluster::StoreView& view,
                                                        const core::Id& task_id);

// The task as a store event wrote it, when the event is a task's creation or update.
const core::Task* written_task(const core::StoreEvent& event);

// The one-replica service spec of a container.
core::ServiceSpec service_spec(const std::string& name, const api::CreateContainerOptions& options);
// The service object proposed for that spec (new id, new meta, host-published ports resolved).
core::Service container_service(core::ServiceSpec spec);
std::vector<std::string> create_warnings(const api::CreateContainerOptions& options);
// Whether the create asks for a memory or a CPU limit (a value of 0 asks for none).
bool has_limits(const api::CreateContainerOptions& options);

// The answer of a wait that ended on `task`.
api::WaitResult wait_result(const core::Task& task);
// The answer of a wait whose task vanished: the last task seen answers when it had finished;
// otherwise 255 with kRemovedBeforeWait.
api::WaitResult vanished_result(const std::optional<core::Task>& last_seen);

// The exit code shown for a container whose task failed before its process ran.
inline constexpr std::int64_t kNeverRanExitCode = 128;
// The exit code a container shows: its process's, kNeverRanExitCode when its task failed before
// the process ran, else none.
std::optional<std::int64_t> exit_code_of(const core::Task& task);

// The labels a container shows: its image's (when this node holds the image), its own over them
// and, for the task of a service that is not a standalone container, the labels engines give a
// service task's container: "com.docker.swarm.service.id", ".service.name", ".task" (empty),
// ".task.id", ".task.name" (the container's name) and ".node.id".
core::Labels shown_labels(const core::Task& task, const core::Labels* image_labels);

// The list and inspect records of one task.
api::ContainerRuntimeState runtime_state(const core::Task& task,
                                         std::optional<api::ContainerHealth> health);
// What the container records show of an image this node holds, by its stored reference text.
struct ImageFacts {
  // The id the image lists show (its manifest digest).
  std::string id;
  image::Platform platform;
  // Its run defaults and labels.
  image::ImageConfig config;
};
using ImageFactsMap = std::map<std::string, ImageFacts>;

// The facts of the task's image, found by the text the task names it by or by that text's
// canonical form; null when this node does not hold it.
const ImageFacts* image_facts_of(const core::Task& task, const ImageFactsMap& images);
std::optional<core::Platform> resolved_platform(const core::Task& task, const ImageFacts* image);
// The labels of the task's image, when this node holds it.
const core::Labels* image_labels(const ImageFacts* image);
// When the container was created: a standalone container when its one-task service was (its
// restarts are new tasks of the same container), any other task when it was.
Timestamp container_created(const core::Task& task, const core::Service* service);
// The task's health as this node's registry last reported it; none for a task it does not check.
std::optional<api::ContainerHealth> local_health(const HealthRegistry& registry,
                                                 const core::Task& task);
// One list row: the process shown is the task's spec over its image's run defaults (none when
// this node does not hold the image), as the node runs it.
api::ContainerSummary container_summary(const core::Task& task, Timestamp created,
                                        const ImageFacts* image,
                                        std::optional<std::string> ip_address,
                                        const std::string& network,
                                        std::optional<api::ContainerHealth> health);

}  // namespace vorn::backend::containers
