// Named and anonymous volumes: ZFS datasets of this node under the volumes root, through the
// volume store. A volume a container of the store names is in use until that container goes.
#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cctype>
#include <set>

#include "vorn-backend/containers.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/prune_images.hpp"
#include "vorn-backend/volume_backend.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::backend {

namespace {

// Turns a volume store failure into the backend error a client sees, with the volume's name where
// the store's message alone may not give it. A zfs failure is not the fault of the request, so it
// leaves the switch for the internal error at the end.
BackendError volume_error(std::string_view name, const VolumeStoreError& error) {
  switch (error.kind()) {
    case VolumeStoreError::Kind::NotFound:
      return BackendError::not_found(fmt::format("get {}: no such volume", name));
    case VolumeStoreError::Kind::InUse:
      return BackendError::conflict(
          fmt::format("remove {}: volume is in use: {}", name, error.message()));
    case VolumeStoreError::Kind::InvalidName:
      return BackendError::invalid(error.message());
    case VolumeStoreError::Kind::Zfs:
      break;
  }
  return BackendError::internal(error.message());
}

// An anonymous volume's name: 64 random lower-case hex digits, as engines name them.
std::string anonymous_volume_name() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string name;
  name.reserve(2 * bytes.size());
  // Two digits for each byte make 32 bytes into exactly 64 characters; without the padding a byte
  // of 10 would give `a` in place of `0a` and shorten the name.
  for (const unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

// Empty text is blank too, as the loop then never runs. The cast is needed because isspace is
// undefined for negative char values.
bool blank(std::string_view text) {
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

VolumeBackend::Op<api::VolumeInfo> VolumeBackend::create_volume(
    api::CreateVolumeOptions options) const {
  const logging::Span span("create_volume", {{"volume", options.name}});
  // An empty driver means the caller left the choice open, and is taken as `local`.
  if (!options.driver.empty() && options.driver != "local") {
    throw BackendError::invalid(
        fmt::format("unknown volume driver {}: Vorn volumes are ZFS datasets, driver \"local\"",
                    vorn::quoted(options.driver)));
  }
  if (!options.driver_opts.empty()) {
    VORN_DEBUG(kTarget).in(span).message("volume driver options are not persisted");
  }
  // A create without a name makes an anonymous volume, as engines do: 64 hex digits and the
  // anonymous label, so that a prune takes it once nothing uses it.
  const bool anonymous = blank(options.name);
  const std::string name = anonymous ? anonymous_volume_name() : options.name;
  // Overwrites a label of the same key from the request, so the label always has the empty value
  // here.
  if (anonymous) options.labels.insert_or_assign(std::string(node::kAnonymousVolumeLabel), "");
  std::filesystem::path mountpoint;
  std::optional<BackendError> failed;
  try {
    // The labels are not moved in, because the answer below still needs them.
    mountpoint = co_await access_.node().volumes->ensure(name, options.labels);
  } catch (const VolumeStoreError& e) {
    failed = volume_error(name, e);
  }
  if (failed) throw *failed;
  VORN_INFO(kTarget)
      .in(span)
      .field("volume", name)
      .field("mountpoint", mountpoint.string())
      .message("volume ready");
  api::VolumeInfo info;
  info.name = name;
  info.driver = "local";
  info.mountpoint = mountpoint.string();
  // The answer repeats the labels and options of the request and is not read back from the volume.
  // The options appear only here: `list_volumes` leaves them out, since they are not kept.
  info.labels = std::move(options.labels);
  info.options = std::move(options.driver_opts);
  co_return info;
}

VolumeBackend::Op<std::vector<api::VolumeInfo>> VolumeBackend::list_volumes() const {
  std::vector<api::VolumeInfo> out;
  std::vector<VolumeEntry> volumes;
  try {
    volumes = co_await access_.node().volumes->list();
  } catch (const std::exception& e) {
    throw BackendError::internal(fmt::format("cannot list volumes: {}", e.what()));
  }
  for (auto& volume : volumes) {
    api::VolumeInfo info;
    info.name = std::move(volume.name);
    info.driver = "local";
    info.mountpoint = volume.mountpoint.string();
    info.labels = std::move(volume.labels);
    out.push_back(std::move(info));
  }
  co_return out;
}

VolumeBackend::Op<void> VolumeBackend::remove_volume(std::string_view volume, bool force) const {
  const std::string name(volume);
  const logging::Span span("remove_volume", {{"volume", name}, {"force", force}});
  // A container that still exists keeps its volume, stopped or not, forced or not: its data is
  // what the container would run on again.
  const auto users = co_await volume_users(false);
  // The check comes before the store is asked to remove anything, and `force` has no part in it. A
  // volume `data` named by containers `a1` and `b2` gives `remove data: volume is in use - [a1,
  // b2]`.
  if (const auto it = users.find(name); it != users.end()) {
    throw BackendError::conflict(
        fmt::format("remove {}: volume is in use - [{}]", name, fmt::join(it->second, ", ")));
  }
  std::optional<BackendError> failed;
  bool missing = false;
  try {
    co_await access_.node().volumes->remove(name);
  } catch (const VolumeStoreError& e) {
    // Noted apart from the error because `force` forgives this kind alone; a busy volume or a zfs
    // failure is still thrown.
    missing = e.kind() == VolumeStoreError::Kind::NotFound;
    failed = volume_error(name, e);
  }
  // A missing volume is what a forced removal wants.
  if (missing && force) co_return;
  if (failed) throw *failed;
  VORN_INFO(kTarget).in(span).message("volume removed");
}

// On a manager the answer covers the tasks of the whole store, whichever node they are assigned
// to. On a worker it covers only the local tasks, and `templates` changes nothing there. Callers
// mostly test whether a name is present; `remove_volume` also prints the ids.
VolumeBackend::Op<std::map<std::string, std::vector<std::string>>> VolumeBackend::volume_users(
    bool templates) const {
  std::map<std::string, std::vector<std::string>> users;
  const auto cluster_now = access_.cluster();
  if (cluster_now->manager) {
    const cluster::StoreView view = cluster_now->manager->store.view();
    for (const auto& task : view.tasks()) {
      const std::string id = names::container_id(view, *task);
      for (const auto& volume : node::named_volumes(task->spec.container.mounts)) {
        auto& ids = users[volume];
        // Tasks that yield the same container id are listed once, so a conflict message does not
        // repeat it.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
    if (templates) {
      for (const auto& service : view.services()) {
        for (const auto& volume : node::named_volumes(service->spec.task.container.mounts)) {
          // The bare subscript adds the name with an empty list: the volume counts as claimed
          // although no container can be shown for it.
          users[volume];
        }
      }
    }
  } else {
    for (const auto& task : co_await access_.local_tasks()) {
      for (const auto& volume : node::named_volumes(task.spec.container.mounts)) {
        users[volume].push_back(task.id.str());
      }
    }
  }
  co_return users;
}

// Works in two passes, first the named volumes and then the mounts without a source, and writes
// each new name into its mount. If the node holds `data` but not `logs`, and a third mount has no
// source, the result is `logs` and one 64-digit name. `data` is not in it, so undoing the create
// cannot take a volume that was there before.
VolumeBackend::Op<std::vector<std::string>> VolumeBackend::make_container_volumes(
    core::ContainerSpec& container) const {
  std::vector<std::string> made;
  std::optional<BackendError> failed;
  // The named volumes this node does not hold yet: made now, as the create lists them at once.
  std::set<std::string> missing = node::named_volumes(container.mounts);
  if (!missing.empty()) {
    try {
      // What remains in `missing` is what this node lacks. If the listing fails, `failed` stops
      // both loops below before a volume is made.
      for (const auto& volume : co_await access_.node().volumes->list()) missing.erase(volume.name);
    } catch (const VolumeStoreError& e) {
      failed = BackendError::internal(fmt::format("cannot list volumes: {}", e.message()));
    }
  }
  for (const std::string& name : missing) {
    if (failed) break;
    // Built outside the co_await (docs/conventions.md).
    node::VolumeLabels none;
    try {
      co_await access_.node().volumes->ensure(name, std::move(none));
      made.push_back(name);
    } catch (const VolumeStoreError& e) {
      failed = volume_error(name, e);
    }
  }
  for (core::Mount& mount : container.mounts) {
    if (failed) break;
    // Mounts with a source were dealt with in the first pass, and other mount types need no
    // volume.
    if (mount.type != core::MountType::Volume || mount.source) continue;
    std::string name = anonymous_volume_name();
    // Built outside the co_await (docs/conventions.md).
    node::VolumeLabels labels;
    labels.emplace(node::kAnonymousVolumeLabel, "");
    try {
      co_await access_.node().volumes->ensure(name, std::move(labels));
    } catch (const VolumeStoreError& e) {
      failed = volume_error(name, e);
    }
    if (failed) break;
    // Set only once the volume exists, and copied because the next line moves the name away.
    mount.source = name;
    made.push_back(std::move(name));
  }
  // The clean-up has to be awaited, which C++ does not allow inside a catch handler. That is why
  // the loops keep the error in `failed` and it is thrown only here, after the volumes made so far
  // were dealt with.
  if (failed) {
    co_await remove_made_volumes(made);
    throw *failed;
  }
  co_return made;
}

VolumeBackend::Op<api::Labels> VolumeBackend::volume_mountpoints(
    const std::vector<core::Mount>& mounts) const {
  api::Labels out;
  const std::set<std::string> named = node::named_volumes(mounts);
  // Without named volumes there is nothing to look up, and the listing is spared.
  if (named.empty()) co_return out;
  std::vector<VolumeEntry> volumes;
  try {
    volumes = co_await access_.node().volumes->list();
  } catch (const VolumeStoreError& e) {
    // The mount points are extra information for the caller, so a failed listing gives an empty
    // answer and no error.
    VORN_DEBUG(kTarget).field("error", e.message()).message("cannot list the volumes");
    co_return out;
  }
  for (const auto& volume : volumes) {
    if (named.contains(volume.name)) out[volume.name] = volume.mountpoint.string();
  }
  co_return out;
}

VolumeBackend::Op<void> VolumeBackend::remove_anonymous_volumes(
    const std::vector<core::Mount>& mounts) const {
  const std::set<std::string> named = node::named_volumes(mounts);
  if (named.empty()) co_return;
  std::vector<VolumeEntry> volumes;
  try {
    volumes = co_await access_.node().volumes->list();
  } catch (const VolumeStoreError& e) {
    VORN_WARN(kTarget)
        .field("error", e.message())
        .message("cannot list the volumes; the container's anonymous volumes stay");
    co_return;
  }
  const auto users = co_await volume_users(false);
  // One deadline serves all the volumes together, so several busy ones do not add up their waits.
  // Once it has passed, each remaining volume still gets one attempt.
  Deadline released(access_.clock());
  released.arm_at(access_.clock()->now() + containers::kVolumeReleaseWait);
  for (const auto& volume : volumes) {
    // The store decides whether a volume is anonymous, by the entry it lists, since the mounts
    // carry names for both kinds by now.
    if (!named.contains(volume.name) || !volume.anonymous() || users.contains(volume.name)) {
      continue;
    }
    // The node takes the container's mounts down on its own time: a volume it still holds is
    // busy until then.
    for (;;) {
      std::optional<VolumeStoreError> failure;
      try {
        co_await access_.node().volumes->remove(volume.name);
      } catch (const VolumeStoreError& e) {
        failure = e;
      }
      // A volume that is already gone is as good as removed.
      if (!failure || failure->kind() == VolumeStoreError::Kind::NotFound) break;
      // Only a volume in use can become free by waiting; another failure ends the attempts at
      // once. The deadline is checked after the removal was tried, so at least one attempt is
      // made.
      if (failure->kind() != VolumeStoreError::Kind::InUse || released.expired()) {
        VORN_WARN(kTarget)
            .field("volume", volume.name)
            .field("error", failure->message())
            .message("the removed container's anonymous volume stays");
        break;
      }
      co_await access_.clock()->sleep(containers::kVolumeReleasePause);
    }
  }
}

// `make_container_volumes` calls this while it still has its own error to throw, so a volume that
// cannot be removed is logged and the rest are still tried.
VolumeBackend::Op<void> VolumeBackend::remove_made_volumes(
    const std::vector<std::string>& made) const {
  if (made.empty()) co_return;
  // A named volume another container has come to name meanwhile is that container's now.
  const auto users = co_await volume_users(false);
  for (const auto& name : made) {
    if (users.contains(name)) continue;
    try {
      co_await access_.node().volumes->remove(name);
    } catch (const VolumeStoreError& e) {
      VORN_WARN(kTarget)
          .field("volume", name)
          .field("error", e.message())
          .message("the volume made for a container that was not created stays");
    }
  }
}

// ---- prune ----

VolumeBackend::Op<api::PrunedVolumes> VolumeBackend::prune_volumes(bool all) const {
  const logging::Span span("prune_volumes", {{"all", all}});
  // Service templates count here, unlike for a single removal: a service that has no task at the
  // moment keeps its volumes through a prune.
  const auto claimed = co_await volume_users(true);
  std::vector<VolumeEntry> volumes;
  try {
    volumes = co_await access_.node().volumes->list();
  } catch (const std::exception& e) {
    throw BackendError::internal(fmt::format("cannot list volumes: {}", e.what()));
  }
  api::PrunedVolumes out;
  for (const auto& volume : volumes) {
    if (claimed.contains(volume.name)) continue;
    // A named volume holds what its user put there on purpose: only a prune of all takes it.
    if (!all && !volume.anonymous()) continue;
    // Measured before the removal, as the dataset cannot be asked afterwards. Rows of 4096 and
    // 8192 bytes count as 12288. If the reading fails, the volume counts as 0 bytes and is still
    // removed.
    std::uint64_t bytes = 0;
    try {
      const auto rows = co_await access_.node().space->list_space(
          fmt::format("{}/{}", access_.node().volumes->root(), volume.name));
      for (const auto& row : rows) bytes += row.used;
    } catch (const std::exception&) {
      bytes = 0;
    }
    try {
      co_await access_.node().volumes->remove(volume.name);
    } catch (const std::exception& e) {
      VORN_WARN(image_prune::kTarget)
          .field("volume", volume.name)
          .field("error", logging::display(e.what()))
          .message("cannot prune this volume; leaving it alone");
      continue;
    }
    // Reached only after a successful removal, so a volume left alone adds neither its name nor
    // its bytes to the report.
    out.removed.push_back(volume.name);
    out.space_reclaimed += bytes;
  }
  co_return out;
}

}  // namespace vorn::backend
