// Named volumes: ZFS datasets of this node under the volumes root, through the volume store.
#include <fmt/format.h>

#include <cctype>

#include "vorn-backend/daemon_backend.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::backend {

using api::Backend;

namespace {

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

bool blank(std::string_view text) {
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Backend::Op<api::VolumeInfo> DaemonBackend::create_volume(api::CreateVolumeOptions options) const {
  const logging::Span span("create_volume", {{"volume", options.name}});
  if (!options.driver.empty() && options.driver != "local") {
    throw BackendError::invalid(
        fmt::format("unknown volume driver {}: Vorn volumes are ZFS datasets, driver \"local\"",
                    vorn::quoted(options.driver)));
  }
  if (!node_->volumes) throw not_available(kVolumeManagement);
  if (!options.labels.empty() || !options.driver_opts.empty()) {
    VORN_DEBUG(kTarget).in(span).message("volume labels and driver options are not persisted");
  }
  const std::string name = blank(options.name) ? core::Id::generate().str() : options.name;
  std::filesystem::path mountpoint;
  std::optional<BackendError> failed;
  try {
    mountpoint = co_await node_->volumes->ensure(name);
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
  info.labels = std::move(options.labels);
  info.options = std::move(options.driver_opts);
  co_return info;
}

Backend::Op<std::vector<api::VolumeInfo>> DaemonBackend::list_volumes() const {
  std::vector<api::VolumeInfo> out;
  if (!node_->volumes) co_return out;
  std::vector<VolumeEntry> volumes;
  try {
    volumes = co_await node_->volumes->list();
  } catch (const std::exception& e) {
    throw BackendError::internal(fmt::format("cannot list volumes: {}", e.what()));
  }
  for (auto& volume : volumes) {
    api::VolumeInfo info;
    info.name = std::move(volume.name);
    info.driver = "local";
    info.mountpoint = volume.mountpoint.string();
    out.push_back(std::move(info));
  }
  co_return out;
}

Backend::Op<void> DaemonBackend::remove_volume(std::string_view volume, bool force) const {
  const std::string name(volume);
  const logging::Span span("remove_volume", {{"volume", name}, {"force", force}});
  if (!node_->volumes) throw not_available(kVolumeManagement);
  std::optional<BackendError> failed;
  bool missing = false;
  try {
    co_await node_->volumes->remove(name);
  } catch (const VolumeStoreError& e) {
    missing = e.kind() == VolumeStoreError::Kind::NotFound;
    failed = volume_error(name, e);
  }
  // A missing volume is what a forced removal wants.
  if (missing && force) co_return;
  if (failed) throw *failed;
  VORN_INFO(kTarget).in(span).message("volume removed");
}

}  // namespace vorn::backend
