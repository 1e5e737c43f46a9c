/*
 * Turns what a user types into a task or service of the store, and works out the names and ids
 * under which containers are shown. Lookups go from the exact to the loose: full id, then name,
 * then id prefix, where several matches are a conflict. A service slot can hold several tasks over
 * time, as replaced ones stay beside their successors; newer_live decides which of them stands for
 * the container, both in lookups and in the list from visible_containers. New names are drawn from
 * two word lists and tested against a store view.
 */
#include "vorn-backend/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>

#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::backend::names {

using api::BackendError;

// generate_name picks with % 32 here and in the surnames, so a change of either size must be made
// there too.
const std::array<std::string_view, 32> kAdjectives = {
    "admiring", "amazing", "blissful", "bold",     "brave",   "clever", "cool",    "dazzling",
    "eager",    "elastic", "focused",  "friendly", "gallant", "gifted", "happy",   "hopeful",
    "jolly",    "keen",    "kind",     "laughing", "lucid",   "modest", "nifty",   "optimistic",
    "peaceful", "quirky",  "relaxed",  "serene",   "sharp",   "tender", "vibrant", "zealous"};

const std::array<std::string_view, 32> kSurnames = {
    "agnesi", "babbage",   "banach",   "bohr",    "boole",   "cantor", "curie",   "darwin",
    "dirac",  "euler",     "faraday",  "fermat",  "gauss",   "hopper", "hypatia", "kepler",
    "lamarr", "leibniz",   "lovelace", "maxwell", "meitner", "newton", "noether", "pascal",
    "planck", "ramanujan", "riemann",  "shannon", "tesla",   "turing", "volta",   "wiles"};

namespace {

// Surrounding white space and every leading "/" removed; 404 when nothing is left.
std::string_view clean(std::string_view reference) {
  std::string_view text = vorn::trim_whitespace(reference);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  // The result is a part of the caller's text, not a copy, so that text must outlive it.
  if (text.empty()) throw BackendError::not_found("No such container: ");
  return text;
}

BackendError no_such_container(std::string_view text) {
  return BackendError::not_found(fmt::format("No such container: {}", text));
}

// Like the helper above, this only builds the error; the caller throws it.
BackendError ambiguous_prefix(std::string_view text, std::size_t count) {
  return BackendError::conflict(
      fmt::format("multiple IDs found with provided prefix: {} ({} containers)", text, count));
}

// The stand-in of a list of candidates (not empty).
template <class Ptr>
Ptr best_of(const std::vector<Ptr>& candidates) {
  Ptr best = candidates.front();
  for (const Ptr& t : candidates) {
    // newer_live is false for two equal tasks and settles ties by id, so the result does not
    // depend on the order of the list.
    if (names::newer_live(*t, *best)) best = t;
  }
  return best;
}

std::uint32_t subsecond_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would give a negative remainder, which the cast would turn into a
  // huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
}

std::atomic<std::uint64_t> draw_counter{0};

std::uint64_t next_counter() {
  // fetch_add gives each caller its own value even when threads draw at once. Relaxed order is
  // enough, as no other data depends on the counter.
  return draw_counter.fetch_add(0x9E3779B9ULL, std::memory_order_relaxed);
}

}  // namespace

// A task not meant to be removed beats one that is, whatever their ages. Among equals the later
// creation time wins, then the larger id.
bool newer_live(const core::Task& a, const core::Task& b) {
  const bool a_live = a.desired_state != core::DesiredState::Remove;
  const bool b_live = b.desired_state != core::DesiredState::Remove;
  if (a_live != b_live) return a_live;
  if (a.meta.created_at != b.meta.created_at) return a.meta.created_at > b.meta.created_at;
  return a.id.str() > b.id.str();
}

// The service id is required as well, because slot_tasks finds a container's other tasks through
// it.
bool is_container_task(const core::Task& task) {
  return task.service_id && orchestrator::is_container_task(task);
}

bool is_container_service(const core::Service& service) {
  // Only the presence of the label counts, not its value.
  return service.spec.annotations.labels.contains(std::string(orchestrator::kAutostartLabel));
}

// There are three forms: the task's own name when it has no service name, the bare service name
// for a container task, and service, slot and id for the rest. Service "web" with shown slot 3 and
// id "abc" gives "web.3.abc".
std::string container_name(const core::Task& task) {
  const std::string& service = task.service_annotations.name;
  if (service.empty()) return task.annotations.name;
  if (orchestrator::is_container_task(task)) return service;
  // Each task of another service is a container of its own, named by its slot (a global
  // service's by its node) and its id. Joined by hand: this runs for every row of every
  // container list.
  // The middle part is core::naming::shown_slot_part's.
  char slot_text[24];
  std::string_view middle;
  const std::uint64_t slot = core::naming::shown_slot(task);
  // A slot-0 task with no node yet falls to the other branch and shows "0".
  if (slot == 0 && task.node_id) {
    middle = task.node_id->str();
  } else {
    // A 64-bit number has at most 20 digits, so the buffer of 24 always holds it and the error
    // code needs no check.
    const char* end = std::to_chars(slot_text, slot_text + sizeof slot_text, slot).ptr;
    middle = std::string_view(slot_text, static_cast<std::size_t>(end - slot_text));
  }
  const std::string& id = task.id.str();
  std::string name;
  // The 2 is for the dots: "web", "3" and "abc" need 3 + 1 + 3 + 2 = 9 characters, reserved in one
  // step.
  name.reserve(service.size() + middle.size() + id.size() + 2);
  name.append(service).append(1, '.').append(middle).append(1, '.').append(id);
  return name;
}

std::vector<cluster::Shared<core::Task>> slot_tasks(const cluster::StoreView& view,
                                                    const core::Task& task) {
  std::vector<cluster::Shared<core::Task>> out;
  // Without a service there is no slot to share, so the list is empty; otherwise it includes
  // `task` itself when the view holds it.
  if (!task.service_id) return out;
  for (const auto& other : view.tasks_of(*task.service_id)) {
    if (other->slot != task.slot) continue;
    // A global service's tasks all have slot 0, so there the node tells one container from
    // another.
    if (task.slot == 0 && other->node_id != task.node_id) continue;
    out.push_back(other);
  }
  return out;
}

std::string container_id(const cluster::StoreView& view, const core::Task& task) {
  if (!is_container_task(task)) return task.id.str();
  const core::Task* first = &task;
  // `first` may point into one of these tasks, so the list must live until the id has been copied
  // out.
  const auto tasks = slot_tasks(view, task);
  for (const auto& other : tasks) {
    // The slot's oldest task in the view gives the id, the smaller id on equal times. This is the
    // opposite end from newer_live: the id stays that of the first task while the state shown
    // comes from the newest.
    if (other->meta.created_at < first->meta.created_at ||
        (other->meta.created_at == first->meta.created_at && other->id.str() < first->id.str())) {
      first = other.get();
    }
  }
  return first->id.str();
}

namespace {

// resolve_task, where `any_service` lets the name of any service name its newest live task.
cluster::Shared<core::Task> resolve_named_task(const cluster::StoreView& view,
                                               std::string_view reference, bool any_service) {
  // The order matters: a full id or exact name must win before prefixes are tried, or a name that
  // also begins some id could be reported as ambiguous.
  const std::string_view text = clean(reference);
  if (core::is_valid_id(text)) {
    if (auto task = view.task(core::Id::checked(std::string(text)))) {
      // A container keeps its id for its whole life: an id of a task its restart policy
      // replaced names the slot's newest task.
      if (!is_container_task(*task)) return task;
      // The task found is in its own slot, so the list given to best_of is not empty.
      return best_of(slot_tasks(view, *task));
    }
  }
  // A service task's container name ends in its task id.
  if (const auto dot = text.rfind('.'); dot != std::string_view::npos) {
    const std::string_view id = text.substr(dot + 1);
    if (core::is_valid_id(id)) {
      auto task = view.task(core::Id::checked(std::string(id)));
      // The whole name must match, not just the id at its end: "db.3.abc" does not find a task
      // named "web.3.abc", and the search goes on.
      if (task && (container_name(*task) == text || task->annotations.name == text)) return task;
    }
  }
  const std::vector<cluster::Shared<core::Task>> tasks = view.tasks();
  // Only a standalone container is named by its service's name: the name of any other service
  // names the service, whose tasks are containers named by their slots.
  if (auto service = view.service_by_name(text);
      service && (any_service || is_container_service(*service))) {
    std::vector<cluster::Shared<core::Task>> of_service;
    for (const auto& t : tasks) {
      if (t->service_id && *t->service_id == service->id) of_service.push_back(t);
    }
    // A service that has no tasks at the moment does not end the search; the text is still tried
    // as an id prefix.
    if (!of_service.empty()) return best_of(of_service);
  }
  std::vector<cluster::Shared<core::Task>> matches;
  for (const auto& t : tasks) {
    if (t->id.matches_prefix(text)) matches.push_back(t);
  }
  if (matches.empty()) throw no_such_container(text);
  // A prefix must fit exactly one task; choosing among several could act on the wrong container.
  if (matches.size() > 1) throw ambiguous_prefix(text, matches.size());
  return matches.front();
}

}  // namespace

// The name of an ordinary service is not accepted here, only that of a standalone container.
cluster::Shared<core::Task> resolve_task(const cluster::StoreView& view,
                                         std::string_view reference) {
  return resolve_named_task(view, reference, false);
}

// Differs from resolve_task in one point: the name of any service gives the best of its tasks by
// newer_live.
cluster::Shared<core::Task> resolve_service_task(const cluster::StoreView& view,
                                                 std::string_view reference) {
  return resolve_named_task(view, reference, true);
}

std::pair<cluster::Shared<core::Task>, cluster::Shared<core::Service>> resolve(
    const cluster::StoreView& view, std::string_view reference) {
  auto task = resolve_task(view, reference);
  // Stays null when the task has no service id, so callers must test it before use.
  cluster::Shared<core::Service> service;
  if (task->service_id) service = view.service(*task->service_id);
  return {std::move(task), std::move(service)};
}

// Works on a plain list of tasks where no store view is at hand. A full id gives exactly that
// task, with no step to a newer one in its slot. The result is a copy and does not depend on the
// list afterwards.
core::Task resolve_local(const std::vector<core::Task>& tasks, std::string_view reference) {
  const std::string_view text = clean(reference);
  for (const auto& t : tasks) {
    if (t.id.str() == text) return t;
  }
  std::vector<const core::Task*> named;
  for (const auto& t : tasks) {
    if (container_name(t) == text || t.annotations.name == text) named.push_back(&t);
  }
  // Tasks that replaced one another can share a name, so several hits are no conflict here.
  if (!named.empty()) return *best_of(named);
  std::vector<const core::Task*> matches;
  for (const auto& t : tasks) {
    if (t.id.matches_prefix(text)) matches.push_back(&t);
  }
  if (matches.empty()) throw no_such_container(text);
  if (matches.size() > 1) throw ambiguous_prefix(text, matches.size());
  return *matches.front();
}

// Unlike the container lookups, this leaves a leading "/" in place, so such a text is compared as
// it stands.
core::Service resolve_service(const cluster::StoreView& view, std::string_view reference) {
  const std::string_view text = vorn::trim_whitespace(reference);
  if (text.empty()) throw BackendError::not_found("no service id or name given");
  // A standalone container's own service is the container's: no service verb reaches it.
  const auto is_service = [](const cluster::Shared<core::Service>& service) {
    // The null test comes first, so a lookup that found nothing and one that found a standalone
    // container both go on to the next step.
    return service && !is_container_service(*service);
  };
  if (core::is_valid_id(text)) {
    if (auto service = view.service(core::Id::checked(std::string(text))); is_service(service)) {
      return *service;
    }
  }
  if (auto service = view.service_by_name(text); is_service(service)) return *service;
  std::vector<cluster::Shared<core::Service>> matches;
  for (const auto& s : view.services()) {
    // Standalone containers are left out before counting. If "ab" begins the ids of one ordinary
    // service and one standalone container's service, the ordinary one is returned without a
    // conflict.
    if (is_service(s) && s->id.matches_prefix(text)) matches.push_back(s);
  }
  if (matches.empty()) throw BackendError::not_found(fmt::format("service {} not found", text));
  if (matches.size() > 1) {
    throw BackendError::conflict(fmt::format(
        "multiple services found with provided prefix: {} ({} services)", text, matches.size()));
  }
  return *matches.front();
}

// Gives one pair per container, with the task that newer_live prefers. It starts from the
// services, so a task without one is not listed, and a service with no tasks adds no row.
std::vector<std::pair<cluster::Shared<core::Service>, cluster::Shared<core::Task>>>
visible_containers(const cluster::StoreView& view) {
  // Each service's tasks from the store's index, ordered by slot (ascending) and, for a global
  // service's slot-0 tasks, by node; each run of one slot (and node) is one container.
  const auto slot_node = [](const core::Task& t) -> std::string_view {
    // For numbered slots the node is left empty on purpose: a replacement may run on another node
    // and must still count as the same container.
    return t.slot == 0 && t.node_id ? std::string_view(t.node_id->str()) : std::string_view();
  };
  const auto slot_less = [&](const cluster::Shared<core::Task>& a,
                             const cluster::Shared<core::Task>& b) {
    if (a->slot != b->slot) return a->slot < b->slot;
    return slot_node(*a) < slot_node(*b);
  };
  std::vector<std::pair<cluster::Shared<core::Service>, cluster::Shared<core::Task>>> out;
  for (const auto& service : view.services()) {
    std::vector<cluster::Shared<core::Task>> tasks = view.tasks_of(service->id);
    // The loop below compares neighbours only, so tasks of one slot must stand together.
    std::sort(tasks.begin(), tasks.end(), slot_less);
    for (std::size_t begin = 0; begin < tasks.size();) {
      std::size_t end = begin + 1;
      cluster::Shared<core::Task> best = tasks[begin];
      // After the sort, "not less than" means the same slot and node. Slots 1, 1, 2 give a first
      // run of two tasks and a second of one, so two rows.
      for (; end < tasks.size() && !slot_less(tasks[begin], tasks[end]); ++end) {
        if (names::newer_live(*tasks[end], *best)) best = tasks[end];
      }
      out.emplace_back(service, std::move(best));
      begin = end;
    }
  }
  return out;
}

// Tries 64 drawn pairs, then one pair with a growing number at its end. The 32 by 32 words make
// only 1024 pairs, so the numbers are needed once many are in use.
std::string generate_name(const std::function<bool(std::string_view)>& taken) {
  for (std::uint32_t i = 0; i < 64; ++i) {
    const std::uint32_t x = static_cast<std::uint32_t>(next_counter()) + i + subsecond_nanos();
    // The low five bits choose the adjective and the bits above them the surname. With x = 37 and
    // i = 0 that is 37 % 32 = 5 and 37 >> 5 = 1, so "clever_babbage".
    std::string candidate =
        fmt::format("{}_{}", kAdjectives[x % 32], kSurnames[((x >> 5) + i) % 32]);
    if (!taken(candidate)) return candidate;
  }
  const std::uint32_t x = static_cast<std::uint32_t>(next_counter()) + subsecond_nanos();
  const std::uint32_t y = static_cast<std::uint32_t>(next_counter()) + subsecond_nanos();
  const std::string base = fmt::format("{}_{}", kAdjectives[x % 32], kSurnames[(y >> 5) % 32]);
  for (std::uint64_t n = 1; n <= 4294967294ULL; ++n) {
    // The number follows without a separator, as in "clever_babbage1".
    std::string candidate = fmt::format("{}{}", base, n);
    if (!taken(candidate)) return candidate;
  }
  return base;
}

// A standalone container is named by its service, so service names are what a new name must not
// meet. It is free in this view only; another write may take it before it is used.
std::string generate_container_name(const cluster::StoreView& view) {
  return generate_name(
      [&](std::string_view name) { return view.service_by_name(name) != nullptr; });
}

// Networks are tested against network names alone, so a network and a container may bear the same
// name.
std::string generate_network_name(const cluster::StoreView& view) {
  return generate_name(
      [&](std::string_view name) { return view.network_by_name(name) != nullptr; });
}

}  // namespace vorn::backend::names
