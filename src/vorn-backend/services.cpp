// The service and task operations: the main road of the system. A service created here is what
// the orchestrators turn into tasks.
#include "vorn-backend/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "vorn-backend/names.hpp"
#include "vorn-backend/networks.hpp"
#include "vorn-backend/port_holders.hpp"
#include "vorn-backend/secrets.hpp"
#include "vorn-backend/service_backend.hpp"
#include "vorn-backend/swarm.hpp"
#include "vorn-orchestrator/dirty.hpp"

namespace vorn::backend {

namespace services {

namespace {

// A global job's counts: its runs of the current specification on the nodes the cluster holds,
// those still to complete desired, the running ones running.
void count_global_job(api::ServiceSummary& summary, const std::vector<const core::Task*>& own,
                      const std::unordered_set<std::string>& down_nodes,
                      const std::optional<std::unordered_set<std::string>>& nodes) {
  const core::Service& s = summary.service;
  for (const core::Task* t : own) {
    // A task with no specification version, or with one from an earlier iteration of the job, is
    // dropped before any count. With the job at version 2, a completed run of version 1 adds
    // nothing, not even to completed.
    if (!t->spec_version || *t->spec_version != s.spec_version) continue;
    // A task not yet assigned to a node counts as held, and so does every task when no node set is
    // given. Only a task assigned to a node id absent from the given set drops out.
    const bool held = !t->node_id || !nodes || nodes->contains(t->node_id->str());
    if (!held) continue;
    const core::TaskState state = t->status.state;
    // Completion is tested ahead of the desired state, because a finished run can still have
    // Running as its desired state. Without the `continue` it would be counted in desired as well,
    // and a single finished run would read 0/1 instead of 0/0.
    if (state == core::TaskState::Complete) {
      ++summary.completed;
      continue;
    }
    if (t->desired_state != core::DesiredState::Ready &&
        t->desired_state != core::DesiredState::Running) {
      continue;
    }
    ++summary.desired;
    // A run on a down node has already been added to desired and is only kept out of running, so a
    // lone run there reads 0/1.
    if (state == core::TaskState::Running &&
        !(t->node_id && down_nodes.contains(t->node_id->str()))) {
      ++summary.running;
    }
  }
}

}  // namespace

std::vector<api::ServiceSummary> summaries(
    const std::vector<cluster::Shared<core::Service>>& all,
    const std::vector<cluster::Shared<core::Task>>& tasks,
    const std::unordered_set<std::string>& down_nodes,
    const std::optional<std::unordered_set<std::string>>& nodes) {
  // The keys borrow their text and the values are raw pointers, so the map must not outlive
  // `tasks`, whose shared pointers keep the objects alive for the whole call.
  std::unordered_map<std::string_view, std::vector<const core::Task*>> by_service;
  by_service.reserve(all.size());
  for (const auto& t : tasks) {
    // A task without a service id belongs to no summary. One whose service is not in `all` is
    // grouped but not looked up, so the tasks of the container services that list_services leaves
    // out affect no count.
    if (t->service_id) by_service[t->service_id->str()].push_back(t.get());
  }
  std::vector<api::ServiceSummary> out;
  out.reserve(all.size());
  for (const auto& s : all) {
    api::ServiceSummary summary{*s, 0, 0, 0};
    const auto it = by_service.find(s->id.str());
    // Stands in for the group of a service without tasks, which still gets its summary: a service
    // of three replicas that has no task yet reads 0 running of 3 desired.
    static const std::vector<const core::Task*> kNone;
    const auto& own = it == by_service.end() ? kNone : it->second;
    const auto& mode = s->spec.mode.value;
    // A global job takes a path of its own: its completed runs may keep Running as their desired
    // state, so the tally of wanted tasks further down would still count them as desired.
    if (std::holds_alternative<core::ServiceMode::GlobalJob>(mode)) {
      count_global_job(summary, own, down_nodes, nodes);
      out.push_back(std::move(summary));
      continue;
    }
    const bool job = std::holds_alternative<core::ServiceMode::ReplicatedJob>(mode) ||
                     std::holds_alternative<core::ServiceMode::GlobalJob>(mode);
    // Used only for a mode that carries no number of its own, a global service, where the tasks
    // still wanted are the one source for the desired count.
    std::uint64_t wanted_by_desired = 0;
    for (const core::Task* t : own) {
      // Running follows the reported state and ignores the desired one, so a task being shut down
      // still counts until it reports another state or its node is marked down.
      if (t->status.state == core::TaskState::Running &&
          !(t->node_id && down_nodes.contains(t->node_id->str()))) {
        ++summary.running;
      }
      // For a replicated job only completions of the current specification version count, or those
      // of an earlier iteration would make a new one look partly done. For the other modes a
      // completed task counts whatever its version.
      if (t->status.state == core::TaskState::Complete &&
          (!job || (t->spec_version && *t->spec_version == s->spec_version))) {
        ++summary.completed;
      }
      if (t->desired_state == core::DesiredState::Ready ||
          t->desired_state == core::DesiredState::Running) {
        ++wanted_by_desired;
      }
    }
    // A replicated service states its number in the specification, so desired shows what was asked
    // for even while the tasks are still missing or being replaced.
    if (const auto* replicated = std::get_if<core::ServiceMode::Replicated>(&mode)) {
      summary.desired = replicated->replicas;
    } else if (const auto* job_mode = std::get_if<core::ServiceMode::ReplicatedJob>(&mode)) {
      // A job that gives no total asks for a single completion.
      summary.desired = job_mode->total_completions.value_or(1);
    } else {
      summary.desired = wanted_by_desired;
    }
    // A job's running figure is overwritten with its completions. With three tasks complete and
    // two still running out of four wanted, it reads 3 running of 4 desired, so the figure shows
    // progress and not the tasks now at work.
    if (job) summary.running = summary.completed;
    out.push_back(std::move(summary));
  }
  // Stable, so that services whose names compare equal keep the order they have in `all`.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.service.spec.annotations.name < b.service.spec.annotations.name;
  });
  return out;
}

// Takes the service name from the annotations the task itself carries, so it needs no store view
// and still works for a task whose service has been removed.
std::string task_name(const core::Task& task) {
  const std::string& service = task.service_annotations.name;
  if (service.empty()) return task.id.str();
  if (task.slot != 0) return fmt::format("{}.{}", service, task.slot);
  return fmt::format("{}.{}", service, task.id);
}

namespace {

// An empty list sets no condition and so matches; otherwise one value that satisfies the predicate
// is enough. That lets matches treat each filter list as a separate refusal.
template <class F>
bool any_of(const std::vector<std::string>& values, F&& matches) {
  return values.empty() || std::any_of(values.begin(), values.end(), matches);
}

}  // namespace

// Leaves at the first filter that refuses the task. The `up_to_date` filter is not looked at here,
// since it needs the store; list_tasks applies it before it calls this.
bool matches(const core::Task& task, const api::TaskFilters& filters,
             const std::unordered_map<std::string, std::string>& service_names,
             const std::unordered_map<std::string, std::string>& node_names) {
  if (!any_of(filters.ids, [&](const std::string& v) { return task.id.str().starts_with(v); })) {
    return false;
  }
  // The task name is built once, and only when a name filter is given. Because names match by
  // prefix, web.1 also selects web.10 and web.15.
  if (!filters.names.empty()) {
    const std::string name = task_name(task);
    if (!any_of(filters.names, [&](const std::string& v) { return name.starts_with(v); })) {
      return false;
    }
  }
  // An id matches by prefix but a name only in full: `web` selects the service web and not webapp.
  // A task without the id matches no value, so a node filter drops every task that is not yet
  // assigned.
  const auto id_or_name = [](const std::optional<core::Id>& id,
                             const std::unordered_map<std::string, std::string>& by_id,
                             const std::string& value) {
    if (!id) return false;
    if (id->str().starts_with(value)) return true;
    const auto it = by_id.find(id->str());
    return it != by_id.end() && it->second == value;
  };
  if (!any_of(filters.services, [&](const std::string& v) {
        return id_or_name(task.service_id, service_names, v);
      })) {
    return false;
  }
  if (!any_of(filters.nodes,
              [&](const std::string& v) { return id_or_name(task.node_id, node_names, v); })) {
    return false;
  }
  if (!filters.desired_states.empty() &&
      std::find(filters.desired_states.begin(), filters.desired_states.end(), task.desired_state) ==
          filters.desired_states.end()) {
    return false;
  }
  // All label filters must hold, unlike the values within one list above. A key without a value
  // asks only that the label be present. The labels read are those of the task's container
  // specification.
  for (const auto& [key, value] : filters.labels) {
    const auto& labels = task.spec.container.labels;
    const auto it = labels.find(key);
    if (it == labels.end()) return false;
    if (value && it->second != *value) return false;
  }
  return true;
}

// An attachment whose network is gone from the view is skipped, so the result can be shorter than
// `task.networks` and its indexes need not line up with the attachments.
std::vector<std::shared_ptr<const core::Network>> attached_networks(const cluster::StoreView& view,
                                                                    const core::Task& task) {
  std::vector<std::shared_ptr<const core::Network>> out;
  out.reserve(task.networks.size());
  for (const auto& attachment : task.networks) {
    if (auto network = view.network(attachment.network_id)) out.push_back(std::move(network));
  }
  return out;
}

// The name claim has to stay the first element: update_service erases the front of this list to
// leave the name unclaimed.
std::vector<core::StoreClaim> claims_of(const core::Service& service) {
  std::vector<core::StoreClaim> out{
      core::StoreClaim::name(core::ObjectKind::Service, service.id, service.spec.annotations.name)};
  if (!service.spec.endpoint) return out;
  for (const core::PortConfig& port : service.spec.endpoint->ports) {
    // Only a port in ingress mode with a published number is claimed; a port with zero there
    // offers no number that two services could compete for.
    if (port.publish_mode != core::PublishMode::Ingress || port.published_port == 0) continue;
    out.push_back(core::StoreClaim::ingress_port(service.id, port.published_port, port.protocol));
  }
  return out;
}

}  // namespace services

namespace {

// Used for the log line of an update. A service without an update status reads as none, so a plain
// first update logs none to none, while a requested rollback logs rollback_started as its new
// state.
std::string update_state_name(const core::Service& service) {
  if (!service.update_status) return "none";
  return std::string(rec::enum_name(service.update_status->state));
}

}  // namespace

// Works in two stages: the checks against a view give early, precise refusals, and the claims sent
// with the proposal repeat the name and port checks where the create commits. A refusal at either
// stage throws, so a returned id means the service was committed.
ServiceBackend::Op<api::CreatedWithWarnings> ServiceBackend::create_service(
    api::ServiceCreateOptions options) const {
  const ManagerCore manager_now = access_.manager();
  core::ServiceSpec spec = std::move(options.spec);
  // A copy, because `spec` is moved into the service further down while the refusals and the log
  // line still need the name.
  const std::string name = spec.annotations.name;
  if (name.empty()) throw BackendError::invalid("a service needs a name");
  // Containers are services of their own here: the refusal names the kind that holds the name.
  const auto taken = [&](const cluster::StoreView& view, const core::Id& holder) {
    // The holder is looked up in the view passed in, which after a lost claim is a newer one. If
    // the holder is gone from it by then, the plain service message is used.
    const auto held = view.service(holder);
    if (held && names::is_container_service(*held)) {
      return BackendError::conflict(fmt::format(
          "the name {} is already in use by a container: containers and services share one "
          "namespace in Vorn; remove (or rename) that container to be able to reuse that name",
          name));
    }
    return BackendError::conflict(fmt::format("a service named {} already exists", name));
  };
  {
    // The block ends this view before the coroutine suspends on the proposal.
    const cluster::StoreView view = manager_now.store.view();
    if (auto holder = view.service_by_name(name)) throw taken(view, holder->id);
    secrets::resolve_spec_references(view, spec);
    networks::check_service_networks(view, spec);
    port_holders::check_service(view, spec, std::nullopt);
  }
  // Must run while `spec` still has its content, ahead of the move below. The warnings do not stop
  // the create; they are returned beside the id.
  std::vector<std::string> warnings = swarm::harden_probe(name, spec);
  core::Service service;
  service.id = core::Id::generate();
  service.meta = core::Meta::create();
  service.spec = std::move(spec);
  // The id and the claims are taken before the service is moved into the action, after which
  // `service` must not be read.
  const std::string id = service.id.str();
  // The checks above read a view: a create that commits after it took the name or a port first.
  std::vector<core::StoreClaim> claims = services::claims_of(service);
  auto actions = actions_of(core::StoreAction::create(core::StoreObject{std::move(service)}));
  auto committed = co_await access_.propose_claiming(std::move(actions), std::move(claims),
                                                     "create the service");
  if (!committed) {
    const core::StoreClaim& held = committed.error().claim;
    // A new view is needed here: the holder committed after the first one was taken, so that one
    // could not describe it.
    const cluster::StoreView view = manager_now.store.view();
    // claims_of makes only name and ingress port claims, so whatever is not a name is a port. A
    // further kind of claim would need its own branch here.
    if (held.kind == core::ClaimKind::Name) throw taken(view, committed.error().holder);
    throw port_holders::ingress_port_taken(view, held.port, held.protocol,
                                           committed.error().holder);
  }
  VORN_INFO(kTarget).field("service_id", id).field("name", name).message("service created");
  co_return api::CreatedWithWarnings{id, std::move(warnings)};
}

ServiceBackend::Op<std::vector<api::ServiceSummary>> ServiceBackend::list_services() const {
  const ManagerCore manager_now = access_.manager();
  std::vector<cluster::Shared<core::Service>> all;
  std::vector<cluster::Shared<core::Task>> tasks;
  std::unordered_set<std::string> down_nodes;
  std::unordered_set<std::string> nodes;
  {
    const cluster::StoreView view = manager_now.store.view();
    // A standalone container's own service is the container's, not a service of the cluster.
    for (auto& service : view.services()) {
      if (!names::is_container_service(*service)) all.push_back(std::move(service));
    }
    tasks = view.tasks();
    for (const auto& node : view.nodes()) {
      // Down nodes go into this set too. For a global job, a run on a down node stays desired,
      // while a run on a node that has left the cluster disappears from the counts.
      nodes.insert(node->id.str());
      if (node->status.state == core::NodeState::Down) down_nodes.insert(node->id.str());
    }
  }
  co_return services::summaries(all, tasks, down_nodes, nodes);
}

// `reference` is only a view and the coroutine keeps no copy of its text, so the caller's string
// has to live until the name is resolved. The same holds for the other operations that take a
// reference.
ServiceBackend::Op<api::ServiceDetail> ServiceBackend::inspect_service(
    std::string_view reference) const {
  const ManagerCore manager_now = access_.manager();
  const cluster::StoreView view = manager_now.store.view();
  co_return api::ServiceDetail{names::resolve_service(view, reference)};
}

// `version` is the one the caller read. A caller working from a stale copy is refused before
// anything is proposed, so it cannot overwrite a change it has not seen.
ServiceBackend::Op<std::vector<std::string>> ServiceBackend::update_service(
    std::string_view reference, std::uint64_t version, api::ServiceUpdateOptions options) const {
  const ManagerCore manager_now = access_.manager();
  core::ServiceSpec spec = std::move(options.spec);
  core::Service stored;
  {
    const cluster::StoreView view = manager_now.store.view();
    secrets::resolve_spec_references(view, spec);
    networks::check_service_networks(view, spec);
    stored = names::resolve_service(view, reference);
    // Comes after the lookup because it takes the id of the service being updated; a create has
    // none to give and passes nullopt.
    port_holders::check_service(view, spec, stored.id);
  }
  if (stored.meta.version.value != version) {
    throw BackendError::conflict(
        fmt::format("service {} has moved on (version {}, you sent {}); re-read it and retry",
                    stored.id, stored.meta.version.value, version));
  }
  // The old state, the stored name and the id are all read before `stored` is moved into
  // updated_service.
  const std::string from = update_state_name(stored);
  std::vector<std::string> warnings = swarm::harden_probe(stored.spec.annotations.name, spec);
  const std::string id = stored.id.str();
  core::Service updated = swarm::updated_service(std::move(stored), options.rollback,
                                                 std::move(spec), access_.wall_timestamp());
  const std::string to = update_state_name(updated);
  // A port the update adds is claimed as a create's is (its name is left as the update finds it).
  std::vector<core::StoreClaim> claims = services::claims_of(updated);
  // Drops the name claim, which claims_of puts first. The ingress ports of the new specification
  // all stay claimed, those it keeps as well as those it adds.
  claims.erase(claims.begin());
  auto actions = actions_of(core::StoreAction::update(core::StoreObject{std::move(updated)}));
  auto committed = co_await access_.propose_claiming(std::move(actions), std::move(claims),
                                                     "update the service");
  if (!committed) {
    // With the name claim erased only ingress ports are left to lose, so there is no name case
    // here as there is in create_service.
    const core::StoreClaim& held = committed.error().claim;
    const cluster::StoreView view = manager_now.store.view();
    throw port_holders::ingress_port_taken(view, held.port, held.protocol,
                                           committed.error().holder);
  }
  VORN_INFO(kTarget)
      .field("service_id", id)
      .field("rollback", options.rollback)
      .field("from", from)
      .field("to", to)
      .message("service spec updated; the rolling updater starts a fresh rollout");
  co_return warnings;
}

// Resolving first refuses an unknown reference before anything is proposed. The service is kept in
// a local because the log line needs its id and name after the removal has committed.
ServiceBackend::Op<void> ServiceBackend::remove_service(std::string_view reference) const {
  const ManagerCore manager_now = access_.manager();
  core::Service service;
  {
    const cluster::StoreView view = manager_now.store.view();
    service = names::resolve_service(view, reference);
  }
  auto actions = actions_of(core::StoreAction::remove(core::ObjectKind::Service, service.id));
  co_await access_.propose_via_leader(std::move(actions), "remove the service");
  VORN_INFO(kTarget)
      .field("service_id", service.id.str())
      .field("name", service.spec.annotations.name)
      .message("service removed");
}

ServiceBackend::Op<std::vector<api::TaskSummary>> ServiceBackend::list_tasks(
    api::TaskFilters filters) const {
  const ManagerCore manager_now = access_.manager();
  std::vector<api::TaskSummary> out;
  {
    const cluster::StoreView view = manager_now.store.view();
    // Both name maps are built once per call, so that matches can compare names for each task
    // without going back to the store.
    std::unordered_map<std::string, std::string> service_names;
    for (const auto& s : view.services()) {
      service_names.emplace(s->id.str(), s->spec.annotations.name);
    }
    std::unordered_map<std::string, std::string> node_names;
    for (const auto& n : view.nodes()) {
      std::string name;
      // A name given in the node's specification wins over the reported hostname, and such a node
      // is then not found by its hostname. A node with neither gets an empty name and can still be
      // selected by id prefix.
      if (n->spec.name) {
        name = *n->spec.name;
      } else if (n->description) {
        name = n->description->hostname;
      }
      node_names.emplace(n->id.str(), std::move(name));
    }
    // Up to date by the orchestrator's own rule: a task its rolling update would not replace
    // (a new specification version alone does not make a task dirty).
    const auto current = [&](const core::Task& task) {
      // A task without a service, or whose service is gone from the view, is not current, as there
      // is no specification to compare it with. A task without a node is still compared, with a
      // null node.
      const cluster::Shared<core::Service> service =
          task.service_id ? view.service(*task.service_id) : nullptr;
      if (!service) return false;
      const cluster::Shared<core::Node> node = task.node_id ? view.node(*task.node_id) : nullptr;
      return !orchestrator::is_task_dirty(*service, task, node.get());
    };
    // Tasks of container services are not left out here, unlike in list_services.
    for (const auto& t : view.tasks()) {
      if (filters.up_to_date && !current(*t)) continue;
      if (services::matches(*t, filters, service_names, node_names)) {
        out.push_back(api::TaskSummary{*t, services::attached_networks(view, *t)});
      }
    }
  }
  // Slots compare as numbers, so web.2 comes ahead of web.10. The id settles ties between several
  // tasks of one slot, such as a stopped task and its replacement, which keeps the order the same
  // from call to call.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& x = a.task;
    const auto& y = b.task;
    if (x.service_annotations.name != y.service_annotations.name) {
      return x.service_annotations.name < y.service_annotations.name;
    }
    if (x.slot != y.slot) return x.slot < y.slot;
    return x.id.str() < y.id.str();
  });
  co_return out;
}

// The task and its networks are read from one view, so they describe the same moment.
ServiceBackend::Op<api::TaskDetail> ServiceBackend::inspect_task(std::string_view reference) const {
  const ManagerCore manager_now = access_.manager();
  const cluster::StoreView view = manager_now.store.view();
  const core::Task task = *names::resolve_service_task(view, reference);
  co_return api::TaskDetail{task, services::attached_networks(view, task)};
}

}  // namespace vorn::backend
