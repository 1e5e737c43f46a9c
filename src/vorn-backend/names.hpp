// Container names: a standalone container is a service with one task, so a container reference
// (full id, name, id prefix) is turned into a task and its service; and the names generated for
// new containers and networks when the caller gave none. Plain functions over a store view or a
// list of tasks: they read nothing else and change nothing.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-api/backend/error.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"

namespace vorn::backend::names {

// Whether `a` is a better stand-in for its container than `b`: a task not being removed wins,
// then the one created last, then the greatest id.
bool newer_live(const core::Task& a, const core::Task& b);

// Whether the task is a standalone container's (its service carries the autostart label).
bool is_container_task(const core::Task& task);
// Whether the service is a standalone container's own one-task service (the autostart label).
bool is_container_service(const core::Service& service);
// The name the task's container goes by: a standalone container's is its service's;
// "<service>.<part>.<task id>" for a task of another service, the part
// core::naming::shown_slot_part (its slot, a replicated job's counted from 0, or its node's id for
// slot 0); else the task's own name.
std::string container_name(const core::Task& task);
// The tasks of the task's slot (a global service's slot 0 per node), the task among them.
std::vector<cluster::Shared<core::Task>> slot_tasks(const cluster::StoreView& view,
                                                    const core::Task& task);
// The id a container was given at create: the first task of its slot that the store still
// holds; a task of another service is its own container.
std::string container_id(const cluster::StoreView& view, const core::Task& task);

// A full task id (a standalone container's older task names its slot's newest task), else a
// service task's container name (or its own task name), else the newest live task of the
// standalone container of that name, else a unique task id prefix. The name of a service that is
// no standalone container names no container. A leading "/" and surrounding white space are
// ignored.
cluster::Shared<core::Task> resolve_task(const cluster::StoreView& view,
                                         std::string_view reference);
// A task as the task verbs name it: as resolve_task, the name of any service naming its newest
// live task.
cluster::Shared<core::Task> resolve_service_task(const cluster::StoreView& view,
                                                 std::string_view reference);
// The task and its service, when the store still holds it.
std::pair<cluster::Shared<core::Task>, cluster::Shared<core::Service>> resolve(
    const cluster::StoreView& view, std::string_view reference);
// The same over this node's own tasks: an exact id, a container name (container_name) or task
// name, an id prefix.
core::Task resolve_local(const std::vector<core::Task>& tasks, std::string_view reference);
// A full service id, else the exact name, else a unique id prefix; never a standalone
// container's own service (the service verbs answer "service X not found" for it).
core::Service resolve_service(const cluster::StoreView& view, std::string_view reference);

// One container per service and slot that has tasks: the slot's newest live task.
std::vector<std::pair<cluster::Shared<core::Service>, cluster::Shared<core::Task>>>
visible_containers(const cluster::StoreView& view);

// "adjective_surname", drawn until `taken` says no (64 draws), then the last base followed by 1,
// 2, ... until one is free.
std::string generate_name(const std::function<bool(std::string_view)>& taken);
// Free among the services of the view.
std::string generate_container_name(const cluster::StoreView& view);
// Free among the networks of the view.
std::string generate_network_name(const cluster::StoreView& view);

// The words the generator draws from, 32 each.
extern const std::array<std::string_view, 32> kAdjectives;
extern const std::array<std::string_view, 32> kSurnames;

}  // namespace vorn::backend::names
