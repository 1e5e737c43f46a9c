/*
 * Carries out the life of a jail, from creation through start, signals and exec to deletion, by
 * running ocijail and sweeping mounts. Creation first refuses what can't run, then writes the
 * bundle's config.json, and only then calls ocijail. Errors of the lower layers are rewrapped as
 * RuntimeError, so callers have one type to catch while the wrapped error is kept. File work goes
 * to the blocking pool, with copies of the data it needs. Listing for reconciliation asks ocijail
 * for its entries and then for the state of each one.
 */
#include "vorn-runtime/runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/exec_lookup.hpp"
#include "vorn-runtime/precheck.hpp"

namespace vorn::runtime {

namespace {

// A path may hold any bytes, so it is made valid UTF-8 before it enters a message or a log field.
std::string runtime_path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

// Runs an ocijail operation; its error becomes a RuntimeError.
template <typename T>
boost::asio::awaitable<T> via_ocijail(boost::asio::awaitable<T> operation) {
  // The awaitable runs only once it is awaited, so the await has to stand inside this try for its
  // errors to be caught. Exceptions other than OcijailError pass through unchanged.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
    } else {
      co_return co_await std::move(operation);
    }
  } catch (const OcijailError& e) {
    throw RuntimeError(e);
  }
}

// A simulated host without a network of its own gives its jails no links: said once, at the
// first container, where a user meets it.
void warn_once_without_network() {
  static std::atomic<bool> said{false};
  // The network test comes first, so a host with a network never sets the flag. exchange returns
  // the previous value, so of several callers at once just one sees false and logs.
  if (platform::host_has_network() || said.exchange(true)) return;
  VORN_WARN(kRuntimeTarget)
      .message(
          "containers on this simulated host have NO NETWORK: it keeps its network in state files "
          "only, so the addresses and published ports the engine API shows answer nowhere (as "
          "root, make run on a fresh state directory gives the host a network of its own)");
}

// Operations that build their argument list here call this first. An id such as "-x" would
// otherwise reach ocijail's command line as a flag.
void check_id(std::string_view id) {
  try {
    validate_id(id);
  } catch (const OcijailError& e) {
    throw RuntimeError(e);
  }
}

// A list of paths as logs show it: ["/a", "/b"].
std::string path_list_text(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += vorn::quoted(paths[i].native());
  }
  out += "]";
  return out;
}

// Creates or truncates `path` and writes all of `text`.
// In place, unflushed (Durability::none): a bundle is written again for every start.
std::error_code write_config_file(const std::filesystem::path& path, const std::string& text) {
  const auto written = write_file(path, text, Durability::none, {.mode = 0644});
  // An empty error code stands for success, which the caller tests as false.
  return written ? std::error_code() : written.error().code;
}

}  // namespace

// The base class is initialised before the members, so message() is read while error is still
// whole, and only then is it moved into wrapped_. The three constructors below rely on the same
// order.
RuntimeError::RuntimeError(OcijailError error)
    : Error(error.message()), kind_(Kind::Ocijail), wrapped_(std::move(error)) {}
RuntimeError::RuntimeError(MountError error)
    : Error(error.message()), kind_(Kind::Mount), wrapped_(std::move(error)) {}
RuntimeError::RuntimeError(DevfsError error)
    : Error(error.message()), kind_(Kind::Devfs), wrapped_(std::move(error)) {}
RuntimeError::RuntimeError(platform::ExitWatchError error)
    : Error(error.message()), kind_(Kind::ExitWatch), wrapped_(std::move(error)) {}

RuntimeError RuntimeError::empty_entrypoint(std::string_view id) {
  return RuntimeError(
      Kind::EmptyEntrypoint,
      fmt::format("container '{}' has an empty entrypoint (process.args must not be empty)", id));
}

RuntimeError RuntimeError::pid_one(std::string_view id, std::string_view entrypoint) {
  return RuntimeError(
      Kind::PidOne,
      fmt::format("container '{}': image runs {} as PID 1; FreeBSD jails provide no PID "
                  "namespace or cgroups, so systemd/init cannot run (it dies silently under the "
                  "linuxulator). Use an image with a plain foreground entrypoint",
                  id, vorn::quoted(entrypoint)));
}

RuntimeError RuntimeError::linuxulator_missing(std::string_view id, std::string_view probe_command,
                                               std::optional<int> code, std::string_view err,
                                               bool started) {
  // The code decides first and started only matters without one: a code of 1 gives "exit code 1",
  // no code with started gives "signal", and no code without it gives "a start failure".
  const std::string status = code      ? fmt::format("exit code {}", *code)
                             : started ? std::string("signal")
                                       : std::string("a start failure");
  return RuntimeError(
      Kind::LinuxulatorMissing,
      fmt::format("container '{}' needs the linuxulator but it is not available on this host "
                  "(probe `{}` failed with {}; stderr: {}). Load the linux kernel modules "
                  "(linux_enable=\"YES\" in rc.conf, then `service linux start`) or schedule the "
                  "task on a linux-capable node",
                  id, probe_command, status, vorn::quoted(err)));
}

RuntimeError RuntimeError::relative_rootfs(std::string_view id,
                                           const std::filesystem::path& rootfs) {
  return RuntimeError(Kind::RelativeRootfs,
                      fmt::format("container '{}': rootfs path {} must be absolute", id,
                                  runtime_path_text(rootfs)));
}

RuntimeError RuntimeError::write_config(std::string_view id, const std::filesystem::path& config,
                                        std::string_view error) {
  return RuntimeError(Kind::WriteConfig,
                      fmt::format("container '{}': cannot write bundle config {}: {}", id,
                                  runtime_path_text(config), error));
}

RuntimeError RuntimeError::program_not_found(std::string_view id, std::string_view program) {
  // The words of the exec that would fail in the jail, and for a searched name what was searched.
  const bool searched = program.find('/') == std::string_view::npos;
  return RuntimeError(
      Kind::ProgramNotFound,
      fmt::format("container '{}': exec: {}: No such file or directory{}", id, program,
                  searched ? " (executable file not found in $PATH)" : ""));
}

// Both helpers get the same counted runner, so failures of ocijail and of the mount tools go into
// one count.
OcijailRuntime OcijailRuntime::system(std::filesystem::path root,
                                      std::filesystem::path scratch_dir) {
  auto runner = counted_system_runner();
  return OcijailRuntime(Ocijail::with_runner(std::move(root), std::move(scratch_dir), runner),
                        Mounts::system(runner));
}

boost::asio::awaitable<void> OcijailRuntime::write_bundle_config(std::string id,
                                                                 std::filesystem::path bundle,
                                                                 const BundleSpec& spec) {
  const auto path = bundle / "config.json";
  std::string text;
  try {
    // The text is built before any file work, so a spec that can't be turned into a config leaves
    // an existing config.json untouched. Build and write failures both surface as WriteConfig with
    // the same path.
    text = config_json(build_config(spec));
  } catch (const Error& e) {
    throw RuntimeError::write_config(id, path, e.what());
  }
  // The job runs on another thread and owns what it uses. The path is copied because the error
  // below still needs it, while the text is moved.
  auto job = [path, text = std::move(text)]() { return write_config_file(path, text); };
  const std::error_code ec = co_await blocking_call(std::move(job), "writing a bundle config");
  if (ec) throw RuntimeError::write_config(id, path, ec.message());
}

// Looks for the program in the root filesystem before the jail exists. Only a definite Absent
// refuses the container; other answers let creation go on. The arguments must not be empty, which
// create ensures by running check_platform first.
boost::asio::awaitable<void> OcijailRuntime::check_program(const std::string& id,
                                                           const BundleSpec& spec) {
  // The mounts are made with the jail: what lies below them is not known yet.
  std::vector<std::string> mount_points;
  for (const auto& mount : platform_mounts(spec.platform))
    mount_points.push_back(mount.destination);
  for (const auto& mount : spec.mounts) mount_points.push_back(mount.destination);
  // The captures are copies, so the lookup on the blocking pool doesn't touch the caller's spec.
  auto job = [rootfs = spec.rootfs, program = spec.args.front(), env = spec.env, cwd = spec.cwd,
              mount_points = std::move(mount_points)]() {
    return lookup_program(rootfs, program, env, cwd, mount_points);
  };
  const Lookup found = co_await blocking_call(std::move(job), "looking up a container's program");
  if (found == Lookup::Absent) throw RuntimeError::program_not_found(id, spec.args.front());
}

// Returns the pid ocijail reports for the new jail. The streams are handed over only in the last
// step; if an earlier check throws, they are closed with this coroutine's parameters.
boost::asio::awaitable<std::int32_t> OcijailRuntime::create(
    std::string id, std::filesystem::path bundle, BundleSpec spec,
    std::optional<std::filesystem::path> console_socket, CreateStdio stdio) {
  const logging::Span span(
      "jail_create",
      {{"jail_id", id}, {"platform", logging::Display{std::string(platform_name(spec.platform))}}});
  if (!spec.rootfs.is_absolute()) throw RuntimeError::relative_rootfs(id, spec.rootfs);
  // The order matters: check_platform rules out empty arguments, which check_program relies on,
  // and both refuse before anything is written to the bundle.
  co_await check_platform(ocijail_.runner(), id, spec.args, spec.platform);
  co_await check_program(id, spec);
  co_await write_bundle_config(id, bundle, spec);
  // The pid path is derived before bundle is moved into the call below: for a bundle "/b" it is
  // "/b/pid".
  auto pid_file = bundle / "pid";
  const std::int32_t pid = co_await via_ocijail(ocijail_.create(
      id, std::move(bundle), std::move(pid_file), std::move(console_socket), std::move(stdio)));
  VORN_INFO(kRuntimeTarget)
      .in(span)
      .field("pid", pid)
      .field("rootfs", runtime_path_text(spec.rootfs))
      .message("jail created");
  // Reached only after a successful creation, so a refused container doesn't use up the single
  // warning.
  warn_once_without_network();
  co_return pid;
}

boost::asio::awaitable<void> OcijailRuntime::start(std::string id) {
  const logging::Span span("jail_start", {{"jail_id", id}});
  check_id(id);
  auto ran = co_await via_ocijail(ocijail_.exec_cmd(args_start(ocijail_.root(), id)));
  // A tool that ran and failed is not an exception yet: exec_cmd hands back its output, and
  // classify picks the error kind from it. kill and delete_jail follow the same pattern.
  if (!ran.output.success()) throw RuntimeError(classify(id, ran.command, ran.output));
  VORN_INFO(kRuntimeTarget).in(span).message("jail started");
}

boost::asio::awaitable<void> OcijailRuntime::kill(std::string id, std::int32_t signal) {
  const logging::Span span("jail_kill", {{"jail_id", id}, {"signal", signal}});
  check_id(id);
  auto ran = co_await via_ocijail(ocijail_.exec_cmd(args_kill(ocijail_.root(), id, signal)));
  if (!ran.output.success()) throw RuntimeError(classify(id, ran.command, ran.output));
  VORN_INFO(kRuntimeTarget).in(span).message("signal sent to jail init process");
}

// Deletes the jail and then unmounts what is still mounted under its rootfs. If the sweep fails,
// the jail is already gone, yet the caller gets a Mount error and no report.
boost::asio::awaitable<DeleteReport> OcijailRuntime::delete_jail(std::string id,
                                                                 std::filesystem::path rootfs,
                                                                 bool force) {
  const logging::Span span("jail_delete", {{"jail_id", id}, {"force", force}});
  check_id(id);
  auto ran = co_await via_ocijail(ocijail_.exec_cmd(args_delete(ocijail_.root(), id, force)));
  // A jail ocijail did not delete still holds its mounts: nothing is swept then.
  if (!ran.output.success()) throw RuntimeError(classify(id, ran.command, ran.output));
  std::vector<std::string> unmounted;
  try {
    unmounted = co_await mounts_.unmount_all_under(rootfs.native());
  } catch (const MountError& e) {
    throw RuntimeError(e);
  }
  DeleteReport report;
  // These mounts have already been unmounted; the report tells what ocijail left behind, not what
  // is still mounted.
  report.leaked_mounts.assign(unmounted.begin(), unmounted.end());
  if (report.leaked_mounts.empty()) {
    VORN_INFO(kRuntimeTarget).in(span).message("jail deleted; no leaked mounts");
  } else {
    VORN_WARN(kRuntimeTarget)
        .in(span)
        .field("leaked", report.leaked_mounts.size())
        .field("mounts", logging::Display{path_list_text(report.leaked_mounts)})
        .message("jail deleted; swept mounts ocijail delete leaked");
  }
  co_return report;
}

boost::asio::awaitable<RuntimeState> OcijailRuntime::state(std::string id) {
  co_return co_await via_ocijail(ocijail_.state(std::move(id)));
}

boost::asio::awaitable<std::optional<int>> OcijailRuntime::exec(std::string id, ProcessSpec process,
                                                                CreateStdio stdio) {
  // The span takes the id before the call below moves it away.
  const logging::Span span("jail_exec", {{"jail_id", id}});
  const auto code =
      co_await via_ocijail(ocijail_.exec(std::move(id), std::move(process), std::move(stdio)));
  // A run without an exit code is logged as "none" and returned as an empty optional; it is not
  // turned into a number.
  VORN_DEBUG(kRuntimeTarget)
      .in(span)
      .field("exit_code", code ? logging::Value(*code) : logging::Value(logging::Display{"none"}))
      .message("exec finished");
  co_return code;
}

boost::asio::awaitable<std::int32_t> OcijailRuntime::exec_detached(std::string id,
                                                                   ProcessSpec process,
                                                                   std::filesystem::path pid_file,
                                                                   CreateStdio stdio) {
  co_return co_await via_ocijail(ocijail_.exec_detached(std::move(id), std::move(process),
                                                        std::move(pid_file), std::move(stdio)));
}

// Returns the states of the containers ocijail knows, in list order. The result may be shorter
// than the list: with entries web, a.b and db, where db is deleted meanwhile, only web remains,
// since a.b is not a valid id.
boost::asio::awaitable<std::vector<RuntimeState>> OcijailRuntime::reconcile_list() {
  auto ran = co_await via_ocijail(ocijail_.exec_cmd(args_list(ocijail_.root())));
  std::vector<ListEntry> entries;
  if (ran.output.success()) {
    try {
      entries = parse_list_json(trim_whitespace(ran.output.out));
    } catch (const json::JsonError& e) {
      // The error carries the untrimmed output, so the message shows what ocijail really printed.
      throw RuntimeError(OcijailError::unexpected_output(
          ran.command, fmt::format("list JSON did not parse: {}", e.what()), ran.output.out));
    }
  } else {
    const std::string& err = ran.output.err;
    // No state directory yet: nothing was ever created, so there is nothing to list.
    if (err.find("directory_iterator") != std::string::npos &&
        err.find("No such file or directory") != std::string::npos) {
      co_return std::vector<RuntimeState>{};
    }
    // The list concerns no single container, so the id is empty: classify then looks for no
    // "already exists" text and shows the container as '-'.
    throw RuntimeError(classify("", ran.command, ran.output));
  }
  std::vector<RuntimeState> states;
  for (const auto& entry : entries) {
    std::optional<OcijailError> skipped;
    try {
      states.push_back(co_await ocijail_.state(entry.id));
    } catch (const OcijailError& e) {
      // Only a vanished container or a foreign id may be passed over. Other errors end the whole
      // listing, so the caller can't take a partial list for a full one.
      if (e.kind() != OcijailError::Kind::NotFound && e.kind() != OcijailError::Kind::InvalidId) {
        throw RuntimeError(e);
      }
      skipped = e;
    }
    if (!skipped) continue;
    if (skipped->kind() == OcijailError::Kind::NotFound) {
      VORN_DEBUG(kRuntimeTarget)
          .field("jail_id", entry.id)
          .field("error", logging::Display{skipped->what()})
          .message("container vanished during reconcile listing");
    } else {
      // A foreign entry is a warning because it will turn up again on later listings, while a
      // container deleted between the two calls is an ordinary race and is logged at debug level.
      VORN_WARN(kRuntimeTarget)
          .field("jail_id", entry.id)
          .field("error", logging::Display{skipped->what()})
          .message("skipping non-Vorn entry in ocijail state db");
    }
  }
  co_return states;
}

}  // namespace vorn::runtime
