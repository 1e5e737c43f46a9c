/*
 * Turns a task's specification and its image's defaults into plain plan values, and throws a
 * PlanError at the first request it cannot honour. plan_dependencies has to run before
 * plan_bundle, because its mounts are an input there: they are appended to the ones plan_mounts
 * yields, and a clash between the two is refused. plan_process supplies the bundle's arguments,
 * environment, user, directory and hostname. No state is kept between calls: the volume map, the
 * secret byte count and both directories come from the caller.
 */
#include "vorn-agent/bundle/bundle.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/text/text.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-node/process.hpp"

namespace vorn::agent {

namespace {

namespace fs = std::filesystem;
using runtime::BundleMount;
using runtime::MountKind;

// Room added on top of the secrets' own byte count.
constexpr std::uint64_t kSecretsTmpfsSlack = 65'536;
// Floor of the tmpfs size; it decides the size as long as the secrets hold at most 65536 bytes.
constexpr std::uint64_t kSecretsTmpfsMinimum = 131'072;

// The path's components after normalisation, or none when one is "." or ".." where a plain name
// belongs (a "." inside the path and repeated slashes are dropped by normalisation).
std::optional<fs::path> normalised_relative(std::string_view target) {
  // Checked on the raw text, because normalisation would turn "./x" into "x" and hide the leading
  // dot.
  if (target.starts_with("./") || target == ".") return std::nullopt;
  fs::path normal = fs::path(target).lexically_normal();
  // Walks the target as given, not `normal`: "x/../y" normalises to "y", where the ".." no longer
  // shows.
  for (const auto& part : fs::path(target)) {
    if (part == "..") return std::nullopt;
  }
  return normal;
}

// The user the process runs as, with the supplementary groups the spec adds: a process given
// groups and no user runs as root (0:0) with them.
std::optional<runtime::JailUser> process_user(std::string_view task_id,
                                              const std::optional<std::string>& chosen,
                                              const std::vector<std::string>& groups) {
  // Stays unset when the merged user is absent or empty; an empty text counts as no choice and is
  // not parsed.
  std::optional<runtime::JailUser> user;
  if (chosen && !chosen->empty()) {
    user = parse_user(*chosen);
    if (!user) throw PlanError::user_not_numeric(task_id, *chosen);
  }
  // Returning before the root default keeps "no user" distinct from 0:0 when the spec adds no
  // groups.
  if (groups.empty()) return user;
  if (!user) user = runtime::JailUser{0, 0, {}};
  // Groups keep the spec's order and are not deduplicated: user "5:6" with groups "1000" and "20"
  // gives 5:6 plus {1000, 20}.
  for (const std::string& group : groups) {
    const auto gid = parse_numeric_id(group);
    if (!gid) throw PlanError::group_not_numeric(task_id, group);
    user->additional_gids.push_back(*gid);
  }
  return user;
}

std::uint32_t owner_of(std::string_view task_id, std::string_view kind, std::string_view name,
                       std::string_view owner) {
  return parse_file_owner(task_id, kind, name, owner);
}

// Checks one secret's target and places its file below `secrets_dir`. `seen` is shared by the
// secrets of one task and grows with each accepted target, so the later of two equal targets is
// the one refused.
PayloadFile secret_file(std::string_view task_id, const core::SecretReference& ref,
                        const fs::path& secrets_dir, std::vector<fs::path>& seen) {
  const std::string& target = ref.file.name;
  const std::string& name = ref.secret_name;
  // Must precede the front() below, which is undefined on an empty string.
  if (target.empty())
    throw PlanError::bad_file_target(task_id, name, target, "secret", kReasonEmpty);
  // Joining a path with an absolute one drops the left side, so "/abs" would leave `secrets_dir`
  // altogether.
  if (target.front() == '/') {
    throw PlanError::bad_file_target(task_id, name, target, "secret", kReasonRelative);
  }
  const auto normal = normalised_relative(target);
  if (!normal) throw PlanError::bad_file_target(task_id, name, target, "secret", kReasonComponents);
  // Compares normalised paths, so "db//pass" clashes with "db/pass"; the message still quotes the
  // text as given.
  if (std::find(seen.begin(), seen.end(), *normal) != seen.end()) {
    throw PlanError::duplicate_file_target(task_id, "secret", target);
  }
  seen.push_back(*normal);
  // The zeros only fill the fields until the two lines below parse the owner.
  PayloadFile file{ref.secret_id.str(), name, secrets_dir / *normal, 0, 0, ref.file.mode};
  file.uid = owner_of(task_id, "secret", name, ref.file.uid);
  file.gid = owner_of(task_id, "secret", name, ref.file.gid);
  return file;
}

}  // namespace

// The constructor is private, so callers outside the class go through these factories, each of
// which ties a kind to its text. The tests compare whole messages, so a change of wording has to
// be made there too.
PlanError PlanError::no_command(std::string_view task, std::string_view image) {
  return {Kind::NoCommand,
          fmt::format("task {}: image {} defines no entrypoint or command and the service spec "
                      "overrides neither: nothing to run",
                      task, image)};
}

// Also raised for a number that does not fit: parse_user gives none for "4294967296" just as for
// "nobody".
PlanError PlanError::user_not_numeric(std::string_view task, std::string_view user) {
  return {Kind::UserNotNumeric,
          fmt::format("task {}: user {} must be numeric (`uid` or `uid:gid`); resolving user "
                      "names from the image's /etc/passwd is not implemented yet",
                      task, quoted(user))};
}

PlanError PlanError::group_not_numeric(std::string_view task, std::string_view group) {
  return {Kind::GroupNotNumeric,
          fmt::format("task {}: supplementary group {} must be a numeric group id; resolving "
                      "group names from the image's /etc/group is not implemented yet",
                      task, quoted(group))};
}

PlanError PlanError::unsupported_platform(std::string_view task, std::string_view platform) {
  return {Kind::UnsupportedPlatform,
          fmt::format("task {}: image platform {} is not runnable on FreeBSD", task, platform)};
}

PlanError PlanError::relative_mount_target(std::string_view task, std::string_view target) {
  return {Kind::RelativeMountTarget,
          fmt::format("task {}: mount target {} must be an absolute path", task, quoted(target))};
}

PlanError PlanError::duplicate_mount_target(std::string_view task, std::string_view target) {
  return {Kind::DuplicateMountTarget,
          fmt::format("task {}: duplicate mount target {}", task, quoted(target))};
}

PlanError PlanError::mount_without_source(std::string_view task, std::string_view kind,
                                          std::string_view target) {
  return {Kind::MountWithoutSource,
          fmt::format("task {}: {} mount at {} has no source", task, kind, quoted(target))};
}

PlanError PlanError::volume_not_created(std::string_view task, std::string_view name) {
  return {
      Kind::VolumeNotCreated,
      fmt::format("task {}: volume {} was not created before bundle planning", task, quoted(name))};
}

PlanError PlanError::bad_template(std::string_view task, std::string_view why) {
  return {Kind::BadTemplate, fmt::format("task {}: {}", task, why)};
}

PlanError PlanError::tty_unsupported(std::string_view task) {
  return {Kind::TtyUnsupported,
          fmt::format("task {}: TTY allocation is not supported: the executor has no console "
                      "socket handshake",
                      task)};
}

// All parameters are string views, so swapped arguments still compile: mind that `kind` comes
// after `target` here but before `name` in the text. `reason` completes the sentence and so starts
// with a verb, as in "target \"/abs\" must be a relative path".
PlanError PlanError::bad_file_target(std::string_view task, std::string_view name,
                                     std::string_view target, std::string_view kind,
                                     std::string_view reason) {
  return {Kind::BadFileTarget,
          fmt::format("task {}: {} {}: target {} {}", task, kind, name, quoted(target), reason)};
}

PlanError PlanError::owner_not_numeric(std::string_view task, std::string_view kind,
                                       std::string_view name, std::string_view owner) {
  return {Kind::OwnerNotNumeric,
          fmt::format("task {}: {} {}: owner {} must be numeric (uid/gid names are not resolved "
                      "from the image)",
                      task, kind, name, quoted(owner))};
}

// `target` is shown as the caller passes it: a secret's own text ("db//pass"), but a config's
// absolute form ("/etc/x" for "etc/x").
PlanError PlanError::duplicate_file_target(std::string_view task, std::string_view kind,
                                           std::string_view target) {
  return {Kind::DuplicateFileTarget,
          fmt::format("task {}: duplicate {} target {}", task, kind, quoted(target))};
}

std::optional<runtime::JailUser> parse_user(std::string_view user) {
  const auto colon = user.find(':');
  // Without a colon, find gives npos and substr(0, npos) is the whole text.
  const auto uid = parse_numeric_id(user.substr(0, colon));
  if (!uid) return std::nullopt;
  // A lone uid doubles as the gid: "1000" gives 1000:1000.
  auto gid = uid;
  // A colon demands a gid: "1000:" parses an empty text here and is refused instead of falling
  // back to the uid.
  if (colon != std::string_view::npos) gid = parse_numeric_id(user.substr(colon + 1));
  if (!gid) return std::nullopt;
  return runtime::JailUser{*uid, *gid, {}};
}

// Serves uid and gid, of secrets and configs alike; `kind` and `name` only feed the message.
std::uint32_t parse_file_owner(std::string_view task_id, std::string_view kind,
                               std::string_view name, std::string_view owner) {
  if (owner.empty()) return 0;
  const auto id = parse_numeric_id(owner);
  if (!id) throw PlanError::owner_not_numeric(task_id, kind, name, owner);
  return *id;
}

// Only the operating system decides, by exact text; the architecture is not looked at, so
// linux/arm64 is accepted here.
runtime::JailPlatform image_platform(std::string_view task_id, const image::Platform& platform) {
  if (platform.os == "linux") return runtime::JailPlatform::Linux;
  if (platform.os == "freebsd") return runtime::JailPlatform::Freebsd;
  throw PlanError::unsupported_platform(task_id, platform.display());
}

ProcessPlan plan_process(std::string_view task_id, const core::ContainerSpec& spec,
                         const image::ImageConfig& image) {
  // Comes first, so a spec with both a TTY and no command reports the TTY.
  if (spec.tty) throw PlanError::tty_unsupported(task_id);
  node::ContainerProcess process = node::container_process(spec, image);
  ProcessPlan plan;
  plan.args = process.argv();
  if (plan.args.empty()) throw PlanError::no_command(task_id, spec.image);
  const std::optional<std::string>& dir = process.working_dir;
  // A directory the spec sets to "" wins over the image's in the merge, so it ends up as "/" here,
  // as an absent one does.
  plan.cwd = dir && !dir->empty() ? *dir : "/";
  // The user is the merged one, while the groups come from the spec alone.
  plan.user = process_user(task_id, process.user, spec.groups);
  // Only an unset hostname takes the first 12 characters of the task id; one set to "" is kept
  // empty.
  plan.hostname = spec.hostname ? *spec.hostname : std::string(task_id.substr(0, 12));
  plan.env = std::move(process.env);
  return plan;
}

std::vector<BundleMount> plan_mounts(std::string_view task_id,
                                     const std::vector<core::Mount>& mounts,
                                     const VolumeMap& volumes) {
  std::vector<BundleMount> planned;
  for (const core::Mount& mount : mounts) {
    if (!mount.target.starts_with('/')) {
      throw PlanError::relative_mount_target(task_id, mount.target);
    }
    // Compares target texts as they stand, so "/data" and "/data/" pass as two mounts.
    for (const BundleMount& earlier : planned) {
      if (earlier.destination == mount.target) {
        throw PlanError::duplicate_mount_target(task_id, mount.target);
      }
    }
    // Nullfs holds for binds and volumes; the tmpfs case overrides it.
    BundleMount out{"", mount.target, {}, MountKind::Nullfs};
    switch (mount.type) {
      case core::MountType::Bind:
        if (!mount.source) throw PlanError::mount_without_source(task_id, "bind", mount.target);
        out.source = *mount.source;
        break;
      case core::MountType::Volume: {
        if (!mount.source) throw PlanError::mount_without_source(task_id, "volume", mount.target);
        // A volume mount's source is the volume's name; the map turns it into the host path, as
        // "data" into "/vorn/volumes/data".
        const auto found = volumes.find(*mount.source);
        if (found == volumes.end()) throw PlanError::volume_not_created(task_id, *mount.source);
        out.source = found->second.string();
        break;
      }
      // Any source the spec gives is ignored, and a missing one is no error.
      case core::MountType::Tmpfs:
        out.source = "tmpfs";
        out.kind = MountKind::Tmpfs;
        out.options.emplace_back("mode=1777");
        break;
    }
    // Placed after the switch, so it applies to all kinds and a read-only tmpfs reads
    // {"mode=1777", "ro"}.
    if (mount.read_only) out.options.emplace_back("ro");
    planned.push_back(std::move(out));
  }
  return planned;
}

DependencyPlan plan_dependencies(std::string_view task_id, const core::ContainerSpec& spec,
                                 const fs::path& rootfs, const fs::path& bundle_dir,
                                 std::uint64_t secret_bytes) {
  DependencyPlan plan;
  // "run/secrets" has to stay relative: a leading slash would replace `rootfs` in the join.
  const fs::path secrets_dir = rootfs / "run/secrets";
  std::vector<fs::path> seen;
  for (const auto& ref : spec.secrets) {
    plan.secrets.push_back(secret_file(task_id, ref, secrets_dir, seen));
  }
  // One tmpfs covers all secrets. Without secrets it is left out, so the task may mount something
  // of its own at /run/secrets.
  if (!spec.secrets.empty()) {
    // 100000 secret bytes give 100000 + 65536 = 165536; 10 bytes give 65546, so the minimum of
    // 131072 is used.
    const std::uint64_t size = std::max(secret_bytes + kSecretsTmpfsSlack, kSecretsTmpfsMinimum);
    plan.mounts.push_back(BundleMount{
        "tmpfs", "/run/secrets", {fmt::format("size={}", size), "mode=0755"}, MountKind::Tmpfs});
  }
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < spec.configs.size(); ++i) {
    const auto& ref = spec.configs[i];
    const std::string& name = ref.config_name;
    const std::string& given = ref.file.name;
    if (given.empty())
      throw PlanError::bad_file_target(task_id, name, given, "config", kReasonEmpty);
    // A relative config target is read from the root, so "app.conf" becomes "/app.conf", and
    // "etc/x" clashes with "/etc/x" below.
    const fs::path absolute = given.front() == '/' ? fs::path(given) : fs::path("/") / given;
    for (const auto& part : absolute) {
      if (part == "..") {
        throw PlanError::bad_file_target(task_id, name, given, "config", kReasonComponents);
      }
    }
    const std::string target = absolute.string();
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) {
      throw PlanError::duplicate_file_target(task_id, "config", target);
    }
    targets.push_back(target);
    // The file is named by the config's index, so the first lands in configs/0 and names or
    // targets cannot collide on the host.
    PayloadFile file{ref.config_id.str(), name, bundle_dir / "configs" / std::to_string(i), 0, 0,
                     ref.file.mode};
    file.uid = owner_of(task_id, "config", name, ref.file.uid);
    file.gid = owner_of(task_id, "config", name, ref.file.gid);
    // Mounted read-only whatever the file's own mode says.
    plan.mounts.push_back(BundleMount{file.path.string(), target, {"ro"}, MountKind::Nullfs});
    // Has to follow the mount above, which still reads file.path.
    plan.configs.push_back(std::move(file));
  }
  return plan;
}

runtime::BundleSpec plan_bundle(const core::Task& task, const image::PulledImage& image,
                                fs::path rootfs, const VolumeMap& volumes,
                                const DependencyPlan& dependencies) {
  const std::string task_id = task.id.str();
  const core::ContainerSpec& spec = task.spec.container;
  runtime::BundleSpec bundle;
  // Each planning step may throw, so this order decides which refusal is reported: platform, then
  // process, then mounts.
  bundle.platform = image_platform(task_id, image.platform);
  ProcessPlan process = plan_process(task_id, spec, image.config);
  bundle.mounts = plan_mounts(task_id, spec.mounts, volumes);
  // plan_mounts compared only the spec's own targets. As bundle.mounts grows here, this also
  // catches dependencies that clash with each other, such as a config at /run/secrets beside the
  // secrets tmpfs.
  for (const BundleMount& mount : dependencies.mounts) {
    for (const BundleMount& earlier : bundle.mounts) {
      if (earlier.destination == mount.destination) {
        throw PlanError::duplicate_mount_target(task_id, mount.destination);
      }
    }
    bundle.mounts.push_back(mount);
  }
  bundle.annotations = core::defaults::jail_annotations(spec.labels);
  bundle.rootfs = std::move(rootfs);
  bundle.args = std::move(process.args);
  bundle.env = std::move(process.env);
  bundle.cwd = std::move(process.cwd);
  bundle.user = std::move(process.user);
  bundle.hostname = std::move(process.hostname);
  bundle.readonly = spec.read_only;
  // plan_process has already refused a spec that asks for a TTY.
  bundle.terminal = false;
  bundle.vnet = true;
  return bundle;
}

}  // namespace vorn::agent
