/*
 * Carries out the compose subcommands as requests to the daemon, with execute choosing one of four
 * paths. The deploying path builds a plan, has look_around read and check the cluster, fills in
 * secret and config IDs, then makes networks before the services that attach to them. UpProgress
 * is shared along that path so that a failure can remove networks nobody uses. Removal and listing
 * need no plan: they select objects by the project label alone, the same label that decides
 * whether an existing object may be touched. Printing the plan sends no request.
 */
#include "vorn-cli/cmd/compose.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn-cli/api/node.hpp"
#include "vorn-cli/api/secret.hpp"
#include "vorn-cli/api/service.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/cmd/service_render.hpp"

namespace vorn::cli::cmd::compose {
namespace {

namespace asio = boost::asio;
namespace cluster = api::cluster;
using cli::compose::plan::Plan;

// The ownership test behind updates and removals. An object without the label is treated like one
// of another project, so it is left alone.
template <class Labels>
bool labelled_with(const Labels& labels, std::string_view project) {
  const auto it = labels.find(kProjectLabel);
  return it != labels.end() && it->second == project;
}

// The ID of each needed name, or the missing-object error of `kind`.
template <class Record>
asio::awaitable<std::map<std::string, std::string>> look_up(const Host& host,
                                                            const std::set<std::string>& needed,
                                                            std::string_view kind,
                                                            std::string path) {
  std::map<std::string, std::string> out;
  // With no name needed the listing is not requested at all, so a project without secrets or
  // configs does not depend on those endpoints.
  if (needed.empty()) co_return out;
  std::map<std::string, std::string> listed;
  for (const auto& r : co_await get_json<std::vector<Record>>(host, std::move(path))) {
    // emplace keeps the first record if a name is listed twice.
    listed.emplace(r.spec.name, r.id);
  }
  // Only needed names reach the result. The set is sorted, so with several missing the
  // alphabetically first one is reported.
  for (const std::string& name : needed) {
    const auto it = listed.find(name);
    if (it == listed.end()) {
      throw Error::format(
          "{0} not found: {1}. Create it with `vorn {0} create {1} <file>`; vorn compose never "
          "creates one from a file (a {0} is immutable)",
          kind, name);
    }
    out.emplace(name, it->second);
  }
  co_return out;
}

// The result points into `listed`, so it is valid only while that vector lives unchanged; null
// means no network has the name.
const api::Network* find_network(const std::vector<api::Network>& listed, std::string_view name) {
  for (const auto& n : listed) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

// Same contract as find_network: a pointer into the caller's vector, or null. up_services keeps it
// across a co_await, which works because `existing` lives in the frame of `up`.
const cluster::Service* find_service(const std::vector<cluster::Service>& listed,
                                     std::string_view name) {
  for (const auto& s : listed) {
    if (s.spec.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams, const ComposeArgs& args,
                                      const Surroundings& around, Clock& clock) {
  if (args.file.size() > 1) {
    throw Error(
        "only one -f/--file is accepted: vorn compose does not merge compose files, and a silent "
        "half-merge is worse than no merge at all");
  }
  const std::optional<std::string> file =
      args.file.empty() ? std::nullopt : std::optional<std::string>(args.file.front());
  const Located located = locate(file, args.project_name, args.project_directory, streams, around);
  // Without a plan, a name read from a file with an unsettled `$` cannot be trusted.
  const bool planning = std::holds_alternative<UpArgs>(args.command) ||
                        std::holds_alternative<ConfigArgs>(args.command);
  // This stops `down` and `ps` before a doubtful name decides which objects are deleted or listed.
  if (located.name_refusal && !planning) throw Error(*located.name_refusal);
  if (const auto* a = std::get_if<UpArgs>(&args.command))
    co_return co_await up(host, located, *a, args.stack, streams, around);
  if (const auto* a = std::get_if<DownArgs>(&args.command))
    co_return co_await down(host, located, *a, streams, clock);
  if (const auto* a = std::get_if<PsArgs>(&args.command))
    co_return co_await ps(host, located, *a, streams, clock);
  // ConfigArgs is the one alternative left here. A new command without its own branch above would
  // make std::get throw std::bad_variant_access.
  co_return config(located, std::get<ConfigArgs>(args.command), args.stack, streams, around);
}

asio::awaitable<std::uint8_t> up(const Host& host, const Located& located, const UpArgs& args,
                                 bool stack, Streams& streams, const Surroundings& around) {
  Plan plan = planned(located, around, stack);
  // Printed before the first request, so the warnings are seen even when the checks then fail.
  for (const auto& w : plan.warnings) streams.warn(w);
  // Everything the project needs is read and checked before anything is made: a missing external
  // object or a name another owner holds stops `up` with the cluster as it was.
  const Existing existing = co_await look_around(host, plan);
  // Has to come before up_services, which posts the plan's specs as they stand.
  plan.resolve(existing.secrets, existing.configs);
  UpProgress progress;
  // co_await is not allowed inside a catch handler, so the exception is stored, the cleanup runs
  // after the handler, and the original error is thrown again.
  std::exception_ptr failure;
  try {
    co_await up_networks(host, plan, existing, streams, progress);
    // A failed orphan removal comes back as status 1, not as an exception, so it does not start
    // the network cleanup.
    co_return co_await up_services(host, plan, existing, located, args, streams, progress);
  } catch (...) {
    failure = std::current_exception();
  }
  // A network made for services that the daemon then refused would be left behind unused.
  co_await remove_unused_networks(host, progress, streams);
  std::rethrow_exception(failure);
}

// Sends only reads. The first problem found is thrown, in the order networks, secrets, configs,
// services; the lists are returned so that later steps act on the same state that was checked.
asio::awaitable<Existing> look_around(const Host& host, const Plan& plan) {
  Existing out;
  out.networks = co_await get_json<std::vector<api::Network>>(host, "/networks");
  for (const auto& planned : plan.networks) {
    const api::Network* existing = find_network(out.networks, planned.name);
    if (existing == nullptr && planned.external) {
      throw Error::format(
          "network {} is declared external but does not exist: create it with `vorn network "
          "create -d overlay {}`",
          planned.name, planned.name);
    }
    // An external network only has to exist and its label is not looked at. One the plan would
    // create itself may exist already only if it carries this project's label.
    if (existing != nullptr && !planned.external &&
        !labelled_with(existing->labels, plan.project)) {
      throw Error::format(
          "network {} already exists and does not belong to project {}: vorn compose only "
          "touches what it created (label {}). Give the network another name in the file, or "
          "mark it `external: true` to use it as it is",
          planned.name, plan.project, kProjectLabel);
    }
  }
  out.secrets = co_await look_up<cluster::Secret>(host, plan.secret_names(), "secret", "/secrets");
  out.configs = co_await look_up<cluster::Config>(host, plan.config_names(), "config", "/configs");
  out.services = co_await get_json<std::vector<cluster::Service>>(host, "/services");
  for (const auto& planned : plan.services) {
    const cluster::Service* existing = find_service(out.services, planned.name);
    // A missing service is fine, since up_services will create it. One that exists must belong to
    // the project, because it is going to be updated.
    if (existing != nullptr && !labelled_with(existing->spec.labels, plan.project)) {
      throw Error::format(
          "service {} already exists and does not belong to project {}: vorn compose only "
          "touches what it created (label {})",
          planned.name, plan.project, kProjectLabel);
    }
  }
  co_return out;
}

asio::awaitable<void> up_networks(const Host& host, const Plan& plan, const Existing& existing,
                                  Streams& streams, UpProgress& progress) {
  for (const auto& planned : plan.networks) {
    // An existing network is kept as it is, even if its settings in the file have changed since;
    // no update is sent.
    if (find_network(existing.networks, planned.name) != nullptr) {
      streams.out(fmt::format("network {} exists", planned.name));
      streams.out("\n");
      continue;
    }
    // `create` is dereferenced without a check. External networks do not get this far: look_around
    // refuses a missing one and the branch above skips one that exists.
    const auto answer =
        co_await post_json<api::CreateNetworkResponse>(host, "/networks/create", &*planned.create);
    // Recorded straight after the answer, so that a failure in any later step finds the network in
    // the cleanup list.
    progress.made_networks.emplace_back(planned.name, answer.id);
    if (!answer.warning.empty()) streams.warn(answer.warning);
    streams.out(fmt::format("network {} created", planned.name));
    streams.out("\n");
  }
}

// Creates or updates the services in plan order, then deals with orphans. A refused service throws
// and ends the run, leaving earlier ones in place; a refused orphan removal only sets the status
// to 1.
asio::awaitable<std::uint8_t> up_services(const Host& host, const Plan& plan,
                                          const Existing& existing, const Located& located,
                                          const UpArgs& args, Streams& streams,
                                          UpProgress& progress) {
  for (const auto& planned : plan.services) {
    if (const cluster::Service* found = find_service(existing.services, planned.name)) {
      // The update names the version read by look_around, not a newer one, so it is tied to the
      // state that was checked. An index of 9 is sent as version=9.
      const std::pair<std::string, std::string> version[] = {
          {"version", std::to_string(found->version.index)}};
      const auto answer = co_await post_json<cluster::ServiceUpdateResponse>(
          host, fmt::format("/services/{}/update{}", path_segment(found->id), query(version)),
          &planned.spec);
      // Noted only once the daemon has accepted the spec, so a refused service does not keep its
      // networks from being removed.
      progress.joined(planned.spec);
      for (const auto& w : answer.warnings) streams.warn(w);
      streams.out(fmt::format("service {} updated", planned.name));
      streams.out("\n");
    } else {
      const auto answer = co_await post_json<cluster::ServiceCreateResponse>(
          host, "/services/create", &planned.spec);
      progress.joined(planned.spec);
      for (const auto& w : answer.warnings) streams.warn(w);
      streams.out(fmt::format("service {} created", planned.name));
      streams.out("\n");
    }
  }
  // An orphan is a service with this project's label whose name is not in the plan, for example
  // one deleted from the file since the last run.
  std::set<std::string> names;
  for (const auto& planned : plan.services) names.insert(planned.name);
  std::uint8_t status = 0;
  for (const auto& s : existing.services) {
    if (!labelled_with(s.spec.labels, plan.project) || names.contains(s.spec.name)) continue;
    // Without the flag an orphan brings just a warning and the status stays 0.
    if (!args.remove_orphans) {
      streams.warn(fmt::format(
          "service {} belongs to project {} but is not in {}: run with --remove-orphans to "
          "remove it",
          s.spec.name, plan.project,
          located.file ? located.file->string() : std::string("the compose file")));
      continue;
    }
    try {
      co_await delete_ok(host, "/services/" + path_segment(s.id));
      streams.out(fmt::format("service {} removed (orphan)", s.spec.name));
      streams.out("\n");
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      status = 1;
    }
  }
  co_return status;
}

// Collects attachment targets, which remove_unused_networks compares with network names, not with
// IDs.
void UpProgress::joined(const cluster::ServiceSpec& spec) {
  for (const auto& attachment : spec.task_template.networks) in_use.insert(attachment.target);
}

// Say `up` made networks a and b, a service on a was accepted and one on b refused: a stays and b
// is removed. Networks that existed before are not in made_networks, so they are left alone.
asio::awaitable<void> remove_unused_networks(const Host& host, const UpProgress& progress,
                                             Streams& streams) {
  for (const auto& [name, id] : progress.made_networks) {
    if (progress.in_use.contains(name)) continue;
    try {
      co_await delete_ok(host, "/networks/" + path_segment(id));
      streams.out(fmt::format("network {} removed", name));
      // Errors below are printed and not thrown, so the caller can still rethrow the one that made
      // `up` fail.
      streams.out("\n");
    } catch (...) {
      streams.error(one_line(std::current_exception()));
    }
  }
}

asio::awaitable<std::uint8_t> down(const Host& host, const Located& located, const DownArgs& args,
                                   Streams& streams, Clock& clock) {
  // Refused before any request, so nothing has been removed when the error appears.
  if (args.volumes) {
    throw Error(
        "-v/--volumes is refused: a volume is a node-local ZFS dataset, one per node that ran a "
        "task, and the volume a task's node makes carries no label of its project, so there is "
        "no label to scope a removal by. Remove them on each node that ran a task, where the "
        "daemon's socket "
        "is (`vorn volume ls`, then `vorn volume rm <name>`); `vorn compose config` prints the "
        "names this project uses");
  }
  std::size_t removed = 0;
  bool failed = false;
  // Services go first because the daemon answers 409 for a network whose tasks are still attached.
  // Each removal has its own try, so one failure does not keep the rest from being removed.
  for (const auto& s : co_await get_json<std::vector<cluster::Service>>(host, "/services")) {
    if (!labelled_with(s.spec.labels, located.project)) continue;
    try {
      co_await delete_ok(host, "/services/" + path_segment(s.id));
      ++removed;
      streams.out(fmt::format("service {} removed\n", s.spec.name));
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      failed = true;
    }
  }
  for (const auto& n : co_await get_json<std::vector<api::Network>>(host, "/networks")) {
    // A network used as external but lacking this project's label is skipped here.
    if (!labelled_with(n.labels, located.project)) continue;
    try {
      co_await remove_network(host, n, streams, clock);
      ++removed;
      streams.out(fmt::format("network {} removed\n", n.name));
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      failed = true;
    }
  }
  // A removal that failed did find something, so the warning is for the case where no object
  // carried the label.
  if (removed == 0 && !failed) {
    streams.warn(fmt::format("no resource found to remove for project {}", located.project));
  }
  co_return failed ? 1 : 0;
}

// Tries at once, then every 2 seconds. If requests took no time, tries would fall at 0, 2 and so
// on up to 90 seconds: 46 tries with 45 pauses, the last 409 being thrown.
asio::awaitable<void> remove_network(const Host& host, const api::Network& network,
                                     Streams& streams, Clock& clock) {
  const auto deadline = clock.now() + std::chrono::seconds(90);
  bool warned = false;
  while (true) {
    const HttpResponse answer = co_await request(
        host, Method::Delete, "/networks/" + path_segment(network.id), std::nullopt);
    if (answer.status >= 200 && answer.status < 300) co_return;
    // Only a 409 is worth waiting for; another status is thrown on the first try. In `down` the
    // error is printed and the next network follows.
    if (answer.status != 409 || clock.now() >= deadline)
      throw daemon_error(answer.status, answer.body);
    // One warning per network, however many times the loop goes round.
    if (!warned) {
      streams.warn(fmt::format("network {} still has tasks attached; waiting for them to stop",
                               network.name));
      warned = true;
    }
    co_await clock.sleep(std::chrono::seconds(2));
  }
}

// Finds the project's services by label, asks for the tasks of each and prints them as one table.
asio::awaitable<std::uint8_t> ps(const Host& host, const Located& located, const PsArgs& args,
                                 Streams& streams, Clock& clock) {
  std::vector<cluster::Task> tasks;
  std::uint8_t status = 0;
  for (const auto& s : co_await get_json<std::vector<cluster::Service>>(host, "/services")) {
    if (!labelled_with(s.spec.labels, located.project)) continue;
    // A service whose tasks cannot be read loses its rows and sets status 1; the others are still
    // shown.
    try {
      for (auto& t : co_await service_tasks(host, s.spec.name)) tasks.push_back(std::move(t));
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      status = 1;
    }
  }
  streams.out(co_await task_table(host, tasks, args.no_trunc, args.quiet, clock));
  co_return status;
}

asio::awaitable<std::vector<cluster::Task>> service_tasks(const Host& host,
                                                          const std::string& service) {
  // Indexing a null JSON value turns it into an object, so for a service named web the filter
  // becomes {"service":{"web":true}}.
  nlohmann::json filter;
  filter["service"][service] = true;
  const std::pair<std::string, std::string> filters[] = {{"filters", filter.dump()}};
  co_return co_await get_json<std::vector<cluster::Task>>(host, "/tasks" + query(filters));
}

asio::awaitable<std::string> task_table(const Host& host, const std::vector<cluster::Task>& tasks,
                                        bool no_trunc, bool quiet, Clock& clock) {
  service::NodeNames nodes;
  // get_json throws before the loop body runs, so a failed request leaves the map empty and the
  // table is still rendered.
  try {
    for (const auto& node : co_await get_json<std::vector<cluster::Node>>(host, "/nodes"))
      nodes.insert_or_assign(node.id, node.description.hostname);
  } catch (...) {
    // Without the node list the table shows no node names.
  }
  // Taken from the wall clock as whole seconds since the epoch, unlike the now() that
  // remove_network measures its deadline with.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  co_return service::render_ps(tasks, nodes, no_trunc, quiet, now);
}

// Takes no host and never calls resolve, so it works without a daemon and prints the plan without
// secret or config IDs.
std::uint8_t config(const Located& located, const ConfigArgs& args, bool stack, Streams& streams,
                    const Surroundings& around) {
  const Plan plan = planned(located, around, stack);
  for (const auto& w : plan.warnings) streams.warn(w);
  // The plan has been built by now, so quiet still fails on a file that cannot be planned and
  // still shows the warnings.
  if (args.quiet) return 0;
  // Rendered whole before anything is written.
  const std::string text = cli::compose::plan::render_config(plan) + "\n";
  streams.out(text);
  return 0;
}

}  // namespace vorn::cli::cmd::compose
