// The OCI runtime configuration of a container's bundle: the caller's description (BundleSpec),
// the file systems every jail gets, and config.json and process.json as ocijail reads them
// (OCI runtime specification 1.0.2, restricted to the members vorn uses). Pure data: no file is
// touched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/codec/record.hpp"

namespace vorn::runtime {

// The most a bundle's config.json is read back with: the process, its environment and mounts of
// one container.
inline constexpr std::size_t kBundleConfigFileBytes = 64 * 1024 * 1024;

// The devfs ruleset every container's /dev is mounted with.
inline constexpr std::uint32_t CONTAINER_DEVFS_RULESET = 5000;

// The kind of image a bundle runs: native, or under the Linux ABI layer.
enum class JailPlatform { Freebsd, Linux };
// "Freebsd", "Linux".
std::string_view platform_name(JailPlatform platform) noexcept;

enum class MountKind { Nullfs, Tmpfs, Devfs, Linprocfs, Linsysfs, Fdescfs };
// The OCI mount type: "nullfs", "tmpfs", "devfs", "linprocfs", "linsysfs", "fdescfs".
std::string_view mount_type(MountKind kind) noexcept;

struct BundleMount {
  std::string source;
  std::string destination;
  std::vector<std::string> options;
  MountKind kind = MountKind::Nullfs;
  friend bool operator==(const BundleMount&, const BundleMount&) = default;
};

struct JailUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> additional_gids;
  friend bool operator==(const JailUser&, const JailUser&) = default;
};

// The caller's description of one bundle.
struct BundleSpec {
  std::filesystem::path rootfs;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::optional<JailUser> user;
  bool terminal = false;
  std::optional<std::string> hostname;
  std::vector<BundleMount> mounts;  // mounted in this order, after the platform's own
  std::map<std::string, std::string> annotations;
  bool readonly = false;
  JailPlatform platform = JailPlatform::Freebsd;
  bool vnet = false;
};

// The OCI process record.
struct ProcessSpec {
  bool terminal = false;
  std::optional<JailUser> user;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  friend bool operator==(const ProcessSpec&, const ProcessSpec&) = default;
};

struct OciMount {
  std::string destination;
  std::string type;
  std::string source;
  std::vector<std::string> options;
  friend bool operator==(const OciMount&, const OciMount&) = default;
};

struct OciRoot {
  std::string path;  // the root file system's path as the host names it
  bool readonly = false;
  friend bool operator==(const OciRoot&, const OciRoot&) = default;
};

struct OciConfig {
  std::string oci_version = "1.0.2";
  ProcessSpec process;
  OciRoot root;
  std::optional<std::string> hostname;
  std::vector<OciMount> mounts;
  std::map<std::string, std::string> annotations;
  friend bool operator==(const OciConfig&, const OciConfig&) = default;
};

// The annotation that gives a jail its own network stack.
inline constexpr std::string_view kVnetAnnotation = "org.freebsd.jail.vnet";

// The file systems every jail of `platform` gets, in mounting order.
std::vector<BundleMount> platform_mounts(JailPlatform platform);

// The configuration of a bundle: the platform mounts, then the caller's; the caller's
// annotations, with the vnet one forced to "new" when `vnet` is set. Validates nothing.
OciConfig build_config(const BundleSpec& spec);

// The text of config.json: indented by two blanks, ending with one line feed. Throws vorn::Error
// "path contains invalid UTF-8 characters" when the root path is not UTF-8.
std::string config_json(const OciConfig& config);

// The text of a process.json: compact, no line feed.
std::string process_json(const ProcessSpec& process);

// Reads a process record (also the "process" member of a whole OCI process object from another
// writer: other members are ignored). Throws json::JsonError ("missing field `cwd`", "duplicate
// field `args`", "... expected struct ProcessSpec").
ProcessSpec read_process_json(std::string_view text);

constexpr auto fields(rec::tag<JailUser>) {
  using T = JailUser;
  return rec::record("JailUser", rec::field("uid", &T::uid).required(),
                     rec::field("gid", &T::gid).required(),
                     rec::field("additionalGids", &T::additional_gids)
                         .default_when_missing()
                         .write_rule(rec::WriteRule::OmitWhenEmpty));
}

constexpr auto fields(rec::tag<ProcessSpec>) {
  using T = ProcessSpec;
  return rec::record(
      "ProcessSpec", rec::field("terminal", &T::terminal).default_when_missing(),
      rec::field("user", &T::user).write_rule(rec::WriteRule::OmitWhenAbsent),
      rec::field("args", &T::args).required(),
      rec::field("env", &T::env).default_when_missing().write_rule(rec::WriteRule::OmitWhenEmpty),
      rec::field("cwd", &T::cwd).required());
}

constexpr auto fields(rec::tag<OciMount>) {
  using T = OciMount;
  return rec::record("OciMount", rec::field("destination", &T::destination),
                     rec::field("type", &T::type), rec::field("source", &T::source),
                     rec::field("options", &T::options).write_rule(rec::WriteRule::OmitWhenEmpty));
}

constexpr auto fields(rec::tag<OciRoot>) {
  using T = OciRoot;
  return rec::record("OciRoot", rec::field("path", &T::path),
                     rec::field("readonly", &T::readonly).write_rule(rec::WriteRule::OmitWhenZero));
}

constexpr auto fields(rec::tag<OciConfig>) {
  using T = OciConfig;
  return rec::record(
      "OciConfig", rec::field("ociVersion", &T::oci_version), rec::field("process", &T::process),
      rec::field("root", &T::root),
      rec::field("hostname", &T::hostname).write_rule(rec::WriteRule::OmitWhenAbsent),
      rec::field("mounts", &T::mounts),
      rec::field("annotations", &T::annotations).write_rule(rec::WriteRule::OmitWhenEmpty));
}

}  // namespace vorn::runtime
