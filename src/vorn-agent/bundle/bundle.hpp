// Bundle planning: what a task asks for (its container specification) and what its image offers
// (run defaults and platform) turned into the two plans a container is built from: the payload
// files of its secrets and configs with the mounts that show them, and the OCI bundle. Pure: no
// file is touched, no tool run, nothing logged. Every refusal names the task and what to change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/container.hpp"
#include "vorn-core/task.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/images.hpp"
#include "vorn-node/process.hpp"
#include "vorn-runtime/oci.hpp"

namespace vorn::agent {

using node::kDefaultPath;

class PlanError : public Error {
 public:
  enum class Kind {
    NoCommand,
    UserNotNumeric,
    GroupNotNumeric,
    UnsupportedPlatform,
    RelativeMountTarget,
    DuplicateMountTarget,
    MountWithoutSource,
    VolumeNotCreated,
    TtyUnsupported,
    BadFileTarget,
    OwnerNotNumeric,
    DuplicateFileTarget,
    BadTemplate,
  };
  static PlanError no_command(std::string_view task, std::string_view image);
  static PlanError user_not_numeric(std::string_view task, std::string_view user);
  static PlanError group_not_numeric(std::string_view task, std::string_view group);
  static PlanError unsupported_platform(std::string_view task, std::string_view platform);
  static PlanError relative_mount_target(std::string_view task, std::string_view target);
  static PlanError duplicate_mount_target(std::string_view task, std::string_view target);
  static PlanError mount_without_source(std::string_view task, std::string_view kind,
                                        std::string_view target);
  static PlanError volume_not_created(std::string_view task, std::string_view name);
  static PlanError tty_unsupported(std::string_view task);
  static PlanError bad_file_target(std::string_view task, std::string_view name,
                                   std::string_view target, std::string_view kind,
                                   std::string_view reason);
  static PlanError owner_not_numeric(std::string_view task, std::string_view kind,
                                     std::string_view name, std::string_view owner);
  static PlanError duplicate_file_target(std::string_view task, std::string_view kind,
                                         std::string_view target);
  // `why` is the template expansion's refusal, which names the field.
  static PlanError bad_template(std::string_view task, std::string_view why);
  Kind kind() const noexcept { return kind_; }

 private:
  PlanError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

inline constexpr std::string_view kReasonEmpty = "must not be empty";
inline constexpr std::string_view kReasonComponents = "must not contain . or .. components";
inline constexpr std::string_view kReasonRelative =
    "must be a relative path; secrets are materialized under /run/secrets";

// One secret or config file to write.
struct PayloadFile {
  std::string id;
  std::string name;
  std::filesystem::path path;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  bool operator==(const PayloadFile&) const = default;
};

struct DependencyPlan {
  std::vector<PayloadFile> secrets;
  std::vector<PayloadFile> configs;
  std::vector<runtime::BundleMount> mounts;
  bool operator==(const DependencyPlan&) const = default;
};

struct ProcessPlan {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::optional<runtime::JailUser> user;
  std::string hostname;
  bool operator==(const ProcessPlan&) const = default;
};

using VolumeMap = std::map<std::string, std::filesystem::path>;

// Each throws PlanError.
runtime::BundleSpec plan_bundle(const core::Task& task, const image::PulledImage& image,
                                std::filesystem::path rootfs, const VolumeMap& volumes,
                                const DependencyPlan& dependencies);
DependencyPlan plan_dependencies(std::string_view task_id, const core::ContainerSpec& spec,
                                 const std::filesystem::path& rootfs,
                                 const std::filesystem::path& bundle_dir,
                                 std::uint64_t secret_bytes);
ProcessPlan plan_process(std::string_view task_id, const core::ContainerSpec& spec,
                         const image::ImageConfig& image);
std::vector<runtime::BundleMount> plan_mounts(std::string_view task_id,
                                              const std::vector<core::Mount>& mounts,
                                              const VolumeMap& volumes);
runtime::JailPlatform image_platform(std::string_view task_id, const image::Platform& platform);
// uid and gid of "uid" or "uid:gid"; none for a text that is not numeric.
std::optional<runtime::JailUser> parse_user(std::string_view user);
// An empty owner is 0.
std::uint32_t parse_file_owner(std::string_view task_id, std::string_view kind,
                               std::string_view name, std::string_view owner);
using core::parse_numeric_id;

}  // namespace vorn::agent
