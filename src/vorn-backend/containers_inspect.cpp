// The container verbs list and inspect.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <limits>

#include "vorn-backend/container_backend.hpp"
#include "vorn-backend/containers.hpp"
#include "vorn-backend/images.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/networks.hpp"
#include "vorn-backend/port_holders.hpp"
#include "vorn-backend/volume_backend.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/spawn_on.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/signals.hpp"
#include "vorn-node/process.hpp"
#include "vorn-node/storage.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

using namespace containers;

namespace {

// The tasks of the task's slot created before it: the restarts the slot has seen.
std::uint64_t earlier_tasks_in_slot(const cluster::StoreView& view, const core::Task& task) {
  // For slot tasks created at 10, 20 and 30, the one from 30 gets 2 and the one from 10 gets 0.
  // The comparison is strict, so a task created at the same instant is not counted on either side.
  std::uint64_t count = 0;
  for (const auto& other : names::slot_tasks(view, task)) {
    if (other->id != task.id && other->meta.created_at < task.meta.created_at) ++count;
  }
  return count;
}

// A mount as a bind text: "source:target", ":ro" added for a read-only one.
std::string bind_text(const core::Mount& mount) {
  // A read-only mount of /data at /srv gives "/data:/srv:ro", and a writable one gives
  // "/data:/srv".
  return fmt::format("{}:{}{}", mount.source.value_or(""), mount.target,
                     mount.read_only ? ":ro" : "");
}

// The host settings the task's spec carries, as inspect shows them.
api::HostConfig host_config(const core::Task& task, const std::string& network) {
  const auto& spec = task.spec.container;
  api::HostConfig out;
  for (const auto& mount : spec.mounts) {
    // A tmpfs goes into its own map, keyed by target, since a bind text needs a source. Any other
    // mount without a source is left out here, though inspect still shows it in its full mount
    // list.
    if (mount.type == core::MountType::Tmpfs) {
      out.tmpfs[mount.target] = mount.read_only ? "ro" : "";
    } else if (mount.source) {
      out.binds.push_back(bind_text(mount));
    }
  }
  if (task.endpoint) {
    for (const auto& port : task.endpoint->spec.ports) {
      // Only ports published on the host itself become bindings. Ports in another publish mode are
      // skipped here but still appear among the exposed ports that inspect_container fills.
      if (port.publish_mode != core::PublishMode::Host) continue;
      out.port_bindings.push_back(
          api::PortMapping{std::nullopt, port.published_port, port.target_port, port.protocol});
    }
  }
  out.network_mode = network;
  out.restart_policy = task.spec.restart;
  // Without limits on the task, memory and nano_cpus keep the defaults of HostConfig.
  if (const auto& limits = task.spec.resources.limits) {
    out.memory = limits->memory_bytes;
    out.nano_cpus = limits->nano_cpus;
  }
  // The presence of the label alone decides; its value is not read.
  out.auto_remove = task.service_annotations.labels.contains(std::string(kAutoRemoveLabel));
  out.readonly_rootfs = spec.read_only;
  out.group_add = spec.groups;
  return out;
}

}  // namespace

// On a manager the rows come from the container index of the store and go through
// container_lists_, which gets the sources they depend on. On any other node they are built afresh
// from the tasks this node knows.
ContainerBackend::Op<api::SharedContainerList> ContainerBackend::list_containers(bool all) const {
  // Null when the address plan could not be read: the rows then carry no address, and the listing
  // still succeeds.
  const std::shared_ptr<const LocalIpam> addresses = co_await ipam();
  const std::shared_ptr<const std::vector<image::PulledImage>> stored = co_await stored_images();
  const auto cluster_now = access_.cluster();
  // Both branches below make their rows here, so they differ only in where the task, the creation
  // time and the shown id come from.
  const auto row_of = [&](const core::Task& task, Timestamp created, const ImageFactsMap& images) {
    std::optional<std::string> address;
    if (addresses) {
      if (auto a = addresses->address_of(access_.node().network_name, task.id))
        address = a->to_string();
    }
    return container_summary(task, created, image_facts_of(task, images), std::move(address),
                             access_.node().network_name,
                             local_health(*access_.node().health, task));
  };
  if (cluster_now->manager) {
    // The index holds the visible containers in list order with the ids they are shown under;
    // the rows are made once for it and this node's images, addresses and health.
    ContainerListSources sources;
    {
      // The view is needed only while the index is fetched, so it ends with this block and the
      // rows are made from the index alone.
      const cluster::StoreView view = cluster_now->manager->store.view();
      sources.index = access_.container_index(view);
    }
    sources.images = stored;
    sources.addresses = addresses;
    // The version is taken before the rows read the health. A change in between can make the rows
    // newer than the version they are filed under, but not older.
    sources.health_version = access_.node().health->version();
    // The callback makes a row for each listed entry without looking at the flag all, so narrowing
    // the list to running containers is left to container_lists_.
    co_return container_lists_.of(sources, all, [&] {
      const ImageFactsMap images = image_facts(*stored);
      std::vector<api::ContainerSummary> rows;
      rows.reserve(sources.index->listed.size());
      for (const std::size_t at : sources.index->listed) {
        const ContainerIndex::Entry& entry = sources.index->entries[at];
        rows.push_back(row_of(*entry.task, entry.created, images));
        // The row was made from the task alone. Its id is replaced with the one from the index, so
        // that list shows the id the index holds for the container.
        rows.back().id = entry.shown_id;
      }
      return rows;
    });
  }
  const ImageFactsMap images = image_facts(*stored);
  auto list = std::make_shared<api::ContainerList>();
  for (const auto& task : co_await access_.local_tasks()) {
    // Here the flag all is applied directly, before a row is made for the task.
    if (!all && !is_running_container(task)) continue;
    list->rows.push_back(row_of(task, task.meta.created_at, images));
  }
  // Newest first, with equal times ordered by ascending id so that the order is the same on each
  // call: (created 5, b), (created 9, c), (created 5, a) become c, a, b.
  std::stable_sort(list->rows.begin(), list->rows.end(), [](const auto& a, const auto& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.id < b.id;
  });
  co_return list;
}

// Gathers the task first, from the store on a manager or from this node's own records elsewhere,
// then fills the answer from that copy, the image records, the local health and the address plan.
ContainerBackend::Op<api::ContainerInspect> ContainerBackend::inspect_container(
    std::string_view container) const {
  // The string_view does not own its text, so it is copied before the first suspension.
  const std::string reference(container);
  const std::shared_ptr<const LocalIpam> addresses = co_await ipam();
  const std::shared_ptr<const std::vector<image::PulledImage>> stored = co_await stored_images();
  const ImageFactsMap images = image_facts(*stored);
  const auto cluster_now = access_.cluster();
  core::Task task;
  // Only the manager branch changes this, so another node reports a restart count of 0 and no
  // other networks.
  std::uint64_t earlier_in_slot = 0;
  std::string shown_id;
  Timestamp created;
  std::vector<api::NetworkEndpoint> other_networks;
  if (cluster_now->manager) {
    const cluster::StoreView view = cluster_now->manager->store.view();
    // The task is copied because the view ends with this branch, while the code below still reads
    // the task across several awaits.
    task = *names::resolve_task(view, reference);
    if (task.service_id) earlier_in_slot = earlier_tasks_in_slot(view, task);
    shown_id = names::container_id(view, task);
    // A task that belongs to no service passes a null service to container_created.
    const cluster::Shared<core::Service> service =
        task.service_id ? view.service(*task.service_id) : nullptr;
    created = container_created(task, service.get());
    other_networks = networks::task_endpoints(view, task);
  } else {
    task = co_await access_.local_task(reference);
    shown_id = task.id.str();
    created = task.meta.created_at;
  }
  const auto& spec = task.spec.container;
  api::ContainerInspect out;
  out.restart_count = earlier_in_slot;
  // Stays empty when this node has no record of the image or cannot read its records; inspect does
  // not fail for it.
  out.image_id = co_await image_id_of(spec.image);
  out.host_config = host_config(task, access_.node().network_name);
  out.state = runtime_state(task, local_health(*access_.node().health, task));
  out.id = shown_id;
  out.name = display_name(task);
  out.image = spec.image;
  out.created = to_api_time(created);
  // What the task runs: its spec over the run defaults of its image, by the rule the node plans
  // the process with (an image this node does not hold offers none).
  const std::optional<image::ImageConfig> defaults = co_await image_config_of(spec.image);
  node::ContainerProcess process =
      node::container_process(spec, defaults ? *defaults : image::ImageConfig{});
  // The command line has to be taken before the fields of process are moved into out.config below.
  // An argv of /bin/sh, -c, date gives the path /bin/sh and the args -c, date; an empty one leaves
  // both unset, as front() must not be called on it.
  const std::vector<std::string> argv = process.argv();
  if (!argv.empty()) {
    out.path = argv.front();
    out.args.assign(argv.begin() + 1, argv.end());
  }
  out.config.hostname = spec.hostname;
  out.config.user = std::move(process.user);
  out.config.env = std::move(process.env);
  out.config.cmd = std::move(process.cmd);
  out.config.entrypoint = std::move(process.entrypoint);
  out.config.working_dir = std::move(process.working_dir);
  const ImageFacts* image = image_facts_of(task, images);
  out.config.labels = shown_labels(task, image_labels(image));
  out.config.tty = spec.tty;
  out.config.open_stdin = spec.open_stdin;
  out.config.stop_timeout = spec.stop_grace_period;
  out.config.image = spec.image;
  if (task.status.container) out.jail_id = task.status.container->jail_id;
  if (task.endpoint) {
    // Each port of the endpoint is listed whatever its publish mode, unlike the port bindings in
    // host_config.
    for (const auto& port : task.endpoint->spec.ports) {
      out.config.exposed_ports.push_back(api::ExposedPort{port.target_port, port.protocol});
    }
  }
  out.platform = resolved_platform(task, image);
  out.mounts = spec.mounts;
  out.volume_mountpoints = co_await volumes_.volume_mountpoints(spec.mounts);
  out.network_settings.network = access_.node().network_name;
  out.network_settings.ports = published_ports(task);
  out.network_settings.other_networks = std::move(other_networks);
  // The container's address and the subnet are looked up separately, so prefix length and gateway
  // can be filled in for a container that has no address.
  if (addresses) {
    if (auto a = addresses->address_of(access_.node().network_name, task.id)) {
      out.network_settings.ip_address = a->to_string();
    }
    if (auto subnet = addresses->subnet(access_.node().network_name)) {
      out.network_settings.prefix_len = subnet->prefix_len();
      if (auto gateway = subnet->gateway()) out.network_settings.gateway = gateway->to_string();
    }
  }
  co_return out;
}

// ---- the image store and the address plan as the container records show them ----

ContainerBackend::Op<std::shared_ptr<const std::vector<image::PulledImage>>>
ContainerBackend::stored_images() const {
  // A failure to read the images is logged and costs only the image details of the records, not
  // the list or inspect call itself.
  std::shared_ptr<const std::vector<image::PulledImage>> stored;
  try {
    stored = co_await access_.node().images->listing();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", logging::display(e.what()))
        .message("cannot read the stored images for the container records");
  }
  // The callers dereference the result without a check, so a null must not leave this method.
  if (!stored) stored = std::make_shared<const std::vector<image::PulledImage>>();
  co_return stored;
}

containers::ImageFactsMap ContainerBackend::image_facts(
    const std::vector<image::PulledImage>& stored) {
  containers::ImageFactsMap out;
  for (const auto& image : stored) {
    // emplace keeps the entry already there, so of two records with the same reference the first
    // one counts.
    out.emplace(image.reference,
                containers::ImageFacts{image.manifest_digest.text(), image.platform, image.config});
  }
  return out;
}

ContainerBackend::Op<std::string> ContainerBackend::image_id_of(const std::string& image) const {
  // A reference with no canonical form is compared as written. The loop also accepts the raw text,
  // so a record stored under either spelling matches.
  const std::string canonical = images::canonical_text(image).value_or(image);
  try {
    for (const auto& pulled : co_await access_.node().images->list()) {
      if (pulled.reference == canonical || pulled.reference == image) {
        co_return pulled.manifest_digest.text();
      }
    }
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", logging::display(e.what()))
        .message("cannot read the image records for a container's image id");
  }
  co_return std::string();
}

// Gives nullopt both when the image is not held and when parsing or resolving throws; the latter
// is also logged. inspect_container then plans the process over an empty ImageConfig.
ContainerBackend::Op<std::optional<image::ImageConfig>> ContainerBackend::image_config_of(
    const std::string& image) const {
  std::optional<image::PulledImage> stored;
  try {
    // The reference is resolved as the node resolves it for the task's process.
    image::ImageReference reference = image::ImageReference::parse(image);
    stored = co_await access_.node().images->resolve(std::move(reference));
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("image", image)
        .field("error", logging::display(e.what()))
        .message("cannot read the image record for a container's run defaults");
  }
  std::optional<image::ImageConfig> config;
  if (stored) config = std::move(stored->config);
  co_return config;
}

// Gives null when the plan cannot be opened, after a warning. Both callers take that as "no
// addresses known" and go on.
ContainerBackend::Op<std::shared_ptr<const LocalIpam>> ContainerBackend::ipam() const {
  // A plan the address manager holds in memory needs no trip to the blocking pool.
  if (auto held =
          access_.node().addresses->held(access_.node().net_dir, access_.node().network_pool))
    co_return held;
  // Filled in by the blocking job and read after its await returns. It keeps a failure to open the
  // plan apart from a failure of the job itself, which the outer catch reports with a different
  // message.
  std::optional<std::string> open_error;
  std::shared_ptr<const LocalIpam> opened;
  try {
    opened = co_await run_blocking([this, &open_error]() -> std::shared_ptr<const LocalIpam> {
      try {
        return access_.node().addresses->open(access_.node().net_dir, access_.node().network_pool);
      } catch (const std::exception& e) {
        open_error = e.what();
        return nullptr;
      }
    });
  } catch (const std::exception& e) {
    VORN_WARN(kTarget).field("error", logging::display(e.what())).message("IPAM read task failed");
    co_return nullptr;
  }
  if (open_error) {
    VORN_WARN(kTarget)
        .field("error", logging::display(*open_error))
        .message("cannot read the node IPAM state");
  }
  co_return opened;
}

}  // namespace vorn::backend
