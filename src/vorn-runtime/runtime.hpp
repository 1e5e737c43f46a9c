// The container lifecycle as the rest of the daemon sees it: the Runtime interface (create a jail
// from a bundle, start it, signal it, delete it, read its state, run a process in it, list every
// container), its only implementation over ocijail, and RuntimeError, the error of every
// operation. The runtime keeps no per-container state: every question is answered by ocijail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-platform/exit_watch.hpp"
#include "vorn-runtime/devfs.hpp"
#include "vorn-runtime/mounts.hpp"
#include "vorn-runtime/oci.hpp"
#include "vorn-runtime/ocijail.hpp"
#include "vorn-runtime/runner.hpp"
#include "vorn-runtime/runtime_state.hpp"

namespace vorn::runtime {

inline constexpr std::string_view kRuntimeTarget = "vorn_runtime::runtime";

class RuntimeError : public Error {
 public:
  enum class Kind {
    Ocijail,
    Mount,
    Devfs,
    ExitWatch,
    EmptyEntrypoint,
    PidOne,
    LinuxulatorMissing,
    RelativeRootfs,
    WriteConfig,
    ProgramNotFound,
  };

  // The wrapping kinds show the wrapped error's own text.
  explicit RuntimeError(OcijailError error);
  explicit RuntimeError(MountError error);
  explicit RuntimeError(DevfsError error);
  explicit RuntimeError(platform::ExitWatchError error);

  static RuntimeError empty_entrypoint(std::string_view id);
  static RuntimeError pid_one(std::string_view id, std::string_view entrypoint);
  // `code` absent: the probe ended by a signal, or (`started` false) could not be started, its
  // start error standing in for standard error.
  static RuntimeError linuxulator_missing(std::string_view id, std::string_view probe_command,
                                          std::optional<int> code, std::string_view err,
                                          bool started);
  static RuntimeError relative_rootfs(std::string_view id, const std::filesystem::path& rootfs);
  static RuntimeError write_config(std::string_view id, const std::filesystem::path& config,
                                   std::string_view error);
  // The program to run is not in the container's root file system (nor, for a bare name, in
  // any directory of its search path).
  static RuntimeError program_not_found(std::string_view id, std::string_view program);

  Kind kind() const noexcept { return kind_; }
  // The wrapped error of its kind, or null.
  const OcijailError* ocijail() const noexcept { return std::get_if<OcijailError>(&wrapped_); }
  const MountError* mount() const noexcept { return std::get_if<MountError>(&wrapped_); }
  const DevfsError* devfs() const noexcept { return std::get_if<DevfsError>(&wrapped_); }
  const platform::ExitWatchError* exit_watch() const noexcept {
    return std::get_if<platform::ExitWatchError>(&wrapped_);
  }
  // ocijail does not know the container (it is gone, or was never created).
  bool is_not_found() const noexcept {
    return ocijail() != nullptr && ocijail()->kind() == OcijailError::Kind::NotFound;
  }

 private:
  RuntimeError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, OcijailError, MountError, DevfsError, platform::ExitWatchError>
      wrapped_;
};

// What a delete had to unmount after ocijail deleted the jail, in unmount order.
struct DeleteReport {
  std::vector<std::filesystem::path> leaked_mounts;
};

// The container lifecycle. Every failure is a RuntimeError.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // Creates the jail from a bundle described by `spec`, writing its config.json into `bundle`;
  // answers the pid of its init process. The child's streams are `stdio`'s.
  virtual boost::asio::awaitable<std::int32_t> create(
      std::string id, std::filesystem::path bundle, BundleSpec spec,
      std::optional<std::filesystem::path> console_socket, CreateStdio stdio) = 0;
  virtual boost::asio::awaitable<void> start(std::string id) = 0;
  virtual boost::asio::awaitable<void> kill(std::string id, std::int32_t signal) = 0;
  // Deletes the jail (`force`: also a running one), then unmounts what it left below `rootfs`.
  virtual boost::asio::awaitable<DeleteReport> delete_jail(std::string id,
                                                           std::filesystem::path rootfs,
                                                           bool force) = 0;
  virtual boost::asio::awaitable<RuntimeState> state(std::string id) = 0;
  // Runs `process` inside the jail; answers its exit code, 128 + the signal's number when a
  // signal ended it (as a shell reports it), none when neither can be told.
  virtual boost::asio::awaitable<std::optional<int>> exec(std::string id, ProcessSpec process,
                                                          CreateStdio stdio) = 0;
  // Starts `process` inside the jail and answers its pid, which the runtime also writes to
  // `pid_file`; the process runs on after this returned.
  virtual boost::asio::awaitable<std::int32_t> exec_detached(std::string id, ProcessSpec process,
                                                             std::filesystem::path pid_file,
                                                             CreateStdio stdio) = 0;
  // The state of every container ocijail knows, in listing order; containers that vanish
  // meanwhile, and entries this system did not create, are left out.
  virtual boost::asio::awaitable<std::vector<RuntimeState>> reconcile_list() = 0;
};

class OcijailRuntime final : public Runtime {
 public:
  OcijailRuntime(Ocijail ocijail, Mounts mounts)
      : ocijail_(std::move(ocijail)), mounts_(std::move(mounts)) {}
  // The production runtime: ocijail with `root` after "--root" and exec process files in
  // `scratch_dir`, and the system mount tools, over counted_system_runner().
  static OcijailRuntime system(std::filesystem::path root, std::filesystem::path scratch_dir);

  const Ocijail& ocijail() const noexcept { return ocijail_; }
  const Mounts& mounts() const noexcept { return mounts_; }

  boost::asio::awaitable<std::int32_t> create(std::string id, std::filesystem::path bundle,
                                              BundleSpec spec,
                                              std::optional<std::filesystem::path> console_socket,
                                              CreateStdio stdio) override;
  boost::asio::awaitable<void> start(std::string id) override;
  boost::asio::awaitable<void> kill(std::string id, std::int32_t signal) override;
  boost::asio::awaitable<DeleteReport> delete_jail(std::string id, std::filesystem::path rootfs,
                                                   bool force) override;
  boost::asio::awaitable<RuntimeState> state(std::string id) override;
  boost::asio::awaitable<std::optional<int>> exec(std::string id, ProcessSpec process,
                                                  CreateStdio stdio) override;
  boost::asio::awaitable<std::int32_t> exec_detached(std::string id, ProcessSpec process,
                                                     std::filesystem::path pid_file,
                                                     CreateStdio stdio) override;
  boost::asio::awaitable<std::vector<RuntimeState>> reconcile_list() override;

  // Writes the bundle's config.json (two-blank indentation, one final line feed), creating or
  // truncating it. Throws RuntimeError WriteConfig.
  static boost::asio::awaitable<void> write_bundle_config(std::string id,
                                                          std::filesystem::path bundle,
                                                          const BundleSpec& spec);
  // Refuses a spec whose program is not in its root file system (RuntimeError ProgramNotFound);
  // what cannot be judged from the host passes.
  static boost::asio::awaitable<void> check_program(const std::string& id, const BundleSpec& spec);

 private:
  Ocijail ocijail_;
  Mounts mounts_;
};

}  // namespace vorn::runtime
