/*
 * Turns a caller's bundle description into the OCI configuration record and writes it as JSON
 * text. build_config merges the platform's file systems with the caller's settings, and
 * config_json serializes the result. The process record can also be written and read back alone.
 * Member names and omission rules come from the fields() functions in the header.
 */
#include "vorn-runtime/oci.hpp"

#include <fmt/format.h>

#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::runtime {

std::string_view platform_name(JailPlatform platform) noexcept {
  return platform == JailPlatform::Linux ? "Linux" : "Freebsd";
}

// There is no default label; "?" is reached only by a value that is not one of the enumerators.
std::string_view mount_type(MountKind kind) noexcept {
  switch (kind) {
    case MountKind::Nullfs:
      return "nullfs";
    case MountKind::Tmpfs:
      return "tmpfs";
    case MountKind::Devfs:
      return "devfs";
    case MountKind::Linprocfs:
      return "linprocfs";
    case MountKind::Linsysfs:
      return "linsysfs";
    case MountKind::Fdescfs:
      return "fdescfs";
  }
  return "?";
}

// The order matters: devfs on /dev must precede /dev/fd and /dev/shm, as mounting it later would
// cover them.
std::vector<BundleMount> platform_mounts(JailPlatform platform) {
  const std::string ruleset = fmt::format("ruleset={}", CONTAINER_DEVFS_RULESET);
  if (platform == JailPlatform::Linux) {
    return {
        {"linprocfs", "/proc", {}, MountKind::Linprocfs},
        {"linsysfs", "/sys", {}, MountKind::Linsysfs},
        {"devfs", "/dev", {ruleset}, MountKind::Devfs},
        // Linux programs read the links of /dev/fd/N as paths.
        {"fdescfs", "/dev/fd", {"linrdlnk"}, MountKind::Fdescfs},
        {"tmpfs", "/dev/shm", {"mode=1777"}, MountKind::Tmpfs},
        {"tmpfs", "/tmp", {"mode=1777"}, MountKind::Tmpfs},
    };
  }
  return {
      {"devfs", "/dev", {ruleset}, MountKind::Devfs},
      {"fdescfs", "/dev/fd", {}, MountKind::Fdescfs},
      {"tmpfs", "/tmp", {"mode=1777"}, MountKind::Tmpfs},
  };
}

OciConfig build_config(const BundleSpec& spec) {
  OciConfig config;
  auto add = [&config](const BundleMount& m) {
    config.mounts.push_back(
        OciMount{m.destination, std::string(mount_type(m.kind)), m.source, m.options});
  };
  for (const auto& m : platform_mounts(spec.platform)) add(m);
  for (const auto& m : spec.mounts) add(m);
  config.annotations = spec.annotations;
  // Runs after the caller's annotations are copied and overwrites, so a caller's "inherit" becomes
  // "new".
  if (spec.vnet) config.annotations.insert_or_assign(std::string(kVnetAnnotation), "new");
  // Positional: the values must follow the member order of ProcessSpec.
  config.process = ProcessSpec{spec.terminal, spec.user, spec.args, spec.env, spec.cwd};
  config.root = OciRoot{spec.rootfs.string(), spec.readonly};
  config.hostname = spec.hostname;
  return config;
}

std::string config_json(const OciConfig& config) {
  // A path may hold arbitrary bytes but JSON text must be UTF-8, so this is checked before
  // anything is written.
  if (!is_valid_utf8(config.root.path)) throw Error("path contains invalid UTF-8 characters");
  std::string out;
  json::JsonWriter writer(out, json::JsonLayout::indented);
  json::write(writer, config);
  out += '\n';
  return out;
}

std::string process_json(const ProcessSpec& process) { return json::to_json(process); }

ProcessSpec read_process_json(std::string_view text) { return json::from_json<ProcessSpec>(text); }

}  // namespace vorn::runtime
