#include "vorn-build/executor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-build/confine.hpp"
#include "vorn-build/copy_source.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/run.hpp"
#include "vorn-build/stage.hpp"
#include "vorn-platform/exit_watch.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/oci.hpp"
#include "vorn-runtime/ocijail.hpp"

namespace vorn::build {

namespace {

constexpr const char* kHostResolvConf = "/etc/resolv.conf";

std::string_view without_leading_slash(std::string_view p) {
  while (p.starts_with('/')) p.remove_prefix(1);
  return p;
}

std::string final_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Runs `fn`; its file-system failure becomes the Io error.
template <typename Fn>
auto io_step(Fn&& fn) {
  try {
    return fn();
  } catch (const std::system_error& e) {
    throw BuildError::io(e.what());
  }
}

// The build host's resolver file, lent to one RUN step of a root that has none of its own and
// taken back before the step's layer is made: no layer carries it unless the step wrote its own.
// The directory it went into keeps its times (or goes again when it was made for it), so a step
// that changed nothing still leaves no layer.
class LentResolvConf {
 public:
  explicit LentResolvConf(const std::string& rootfs) : rootfs_(rootfs) {
    const UniqueFd root = io_step([&] { return confine::open_root(rootfs_); });
    if (confine::lstat_in(root.get(), "etc/resolv.conf")) return;
    etc_ = confine::lstat_in(root.get(), "etc");
    io_step([&] {
      confine::Parent etc = confine::open_parent(root.get(), "etc/resolv.conf", true);
      confine::copy_node(kHostResolvConf, etc.dir.get(), etc.name);
    });
    lent_ = confine::lstat_in(root.get(), "etc/resolv.conf");
  }

  // Removes the lent file unless the step replaced or changed it. Throws BuildError Io.
  void take_back() {
    if (!lent_) return;
    const auto lent = *lent_;
    lent_.reset();
    io_step([&] {
      const UniqueFd root = confine::open_root(rootfs_);
      const auto now = confine::lstat_in(root.get(), "etc/resolv.conf");
      if (!now || now->st_dev != lent.st_dev || now->st_ino != lent.st_ino ||
          now->st_size != lent.st_size || now->st_mtim.tv_sec != lent.st_mtim.tv_sec ||
          now->st_mtim.tv_nsec != lent.st_mtim.tv_nsec) {
        return;
      }
      confine::Parent etc = confine::open_parent(root.get(), "etc/resolv.conf", false);
      if (::unlinkat(etc.dir.get(), etc.name.c_str(), 0) != 0) {
        throw std::system_error(errno, std::system_category(), "removing etc/resolv.conf");
      }
      if (!etc_) {
        // Made for the file: gone again unless the step put something there.
        ::unlinkat(root.get(), "etc", AT_REMOVEDIR);
      } else if (S_ISDIR(etc_->st_mode)) {
        const struct timespec times[2] = {etc_->st_atim, etc_->st_mtim};
        ::futimens(etc.dir.get(), times);
      }
    });
  }

 private:
  std::string rootfs_;
  std::optional<struct stat> etc_;
  std::optional<struct stat> lent_;
};

std::atomic<std::uint64_t> step_jail_seq{0};

// Runs `args` inside a jail of the stage root: ocijail, as the daemon runs containers, in fresh
// pid, mount, UTS and IPC namespaces with a jail root's powers, the host's network and nothing
// of the host's file systems. No file system is mounted into the root, so the step's layer holds
// only what the command wrote. Standard input and output are the null device; standard error is
// kept for the failure text. A status other than 0 gives Command with `display`.
boost::asio::awaitable<void> run_in_jail(CommandRunner& runner, const StepContext& ctx,
                                         std::vector<std::string> args,
                                         std::vector<std::string> env, std::string display) {
  namespace fs = std::filesystem;
  const fs::path rootfs = fs::absolute(ctx.rootfs);
  const fs::path jail_dir =
      rootfs.parent_path() / fmt::format("step-jail-{}", step_jail_seq.fetch_add(1));
  const fs::path bundle = jail_dir / "bundle";
  const std::string id = fmt::format("vorn-build-{}-{}", ::getpid(), step_jail_seq.fetch_add(1));
  runtime::CreateStdio stdio;
  int err_fd = -1;
  io_step([&] {
    fs::remove_all(jail_dir);
    fs::create_directories(bundle);
    runtime::OciConfig config;
    config.process.args = std::move(args);
    config.process.env = std::move(env);
    config.process.cwd = "/";
    config.root.path = rootfs.string();
    std::string text;
    try {
      text = runtime::config_json(config);
    } catch (const Error& e) {
      throw std::system_error(EINVAL, std::system_category(), e.what());
    }
    // In place and unflushed: the bundle lives as long as the step.
    if (const auto written =
            write_file(bundle / "config.json", text, Durability::none, {.mode = 0600});
        !written) {
      throw std::system_error(written.error().code, "writing the step's bundle");
    }
    stdio.stdin_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    stdio.stdout_fd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    err_fd = ::open((bundle / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) throw std::system_error(errno, std::system_category(), "opening stderr");
    stdio.stderr_fd = UniqueFd(::dup(err_fd));
  });
  const UniqueFd err(err_fd);
  const auto ocijail =
      runtime::Ocijail::with_runner(jail_dir / "ocijail", jail_dir / "scratch",
                                    std::shared_ptr<CommandRunner>(&runner, [](CommandRunner*) {}));
  std::optional<platform::ExitStatus> ended;
  std::exception_ptr failure;
  bool created = false;
  try {
    const std::int32_t pid =
        co_await ocijail.create(id, bundle, bundle / "pid", std::nullopt, std::move(stdio));
    created = true;
    auto started = co_await ocijail.exec_cmd(runtime::args_start(ocijail.root(), id));
    if (!started.output.success()) {
      throw runtime::classify(id, started.command, started.output);
    }
    ended = co_await platform::wait_for_exit(pid);
  } catch (const Error& e) {
    failure = std::make_exception_ptr(BuildError::io(e.what()));
  }
  if (created) {
    // The jail goes with every process the step left behind.
    auto deleted = co_await ocijail.exec_cmd(runtime::args_delete(ocijail.root(), id, true));
    if (!deleted.output.success() && !failure) {
      failure = std::make_exception_ptr(
          BuildError::io(runtime::classify(id, deleted.command, deleted.output).what()));
    }
  }
  std::string err_text;
  {
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(err.get(), buf, sizeof buf, at);
      if (n <= 0) break;
      err_text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
  std::error_code ec;
  fs::remove_all(jail_dir, ec);
  if (failure) std::rethrow_exception(failure);
  if (ended->code && *ended->code == 0) co_return;
  if (!ended->code && !ended->signal) {
    throw BuildError::io(fmt::format("`{}`: the step's end could not be collected", display));
  }
  std::string status = ended->code ? fmt::format("exit code {}", *ended->code)
                                   : std::string("termination by signal");
  throw BuildError::command(std::move(display), std::move(status),
                            std::string(trim_trailing_whitespace(to_valid_utf8(err_text))));
}

// The working directory of a RUN, made inside the root (a relative one below its top) when it is
// missing; an existing directory is left as it is.
void make_workdir(int root, const std::string& workdir) {
  io_step([&] { confine::open_dir(root, without_leading_slash(workdir), true); });
}

std::vector<std::string> pkg_argv(const StepContext& ctx) {
  std::vector<std::string> argv{platform::tool_path("/usr/sbin/pkg"),
                                "-o",
                                "ABI=" + ctx.pkg_abi,
                                "--rootdir",
                                to_valid_utf8(ctx.rootfs),
                                "install",
                                "-y"};
  argv.insert(argv.end(), ctx.stage.packages.begin(), ctx.stage.packages.end());
  return argv;
}

// ldconfig is the image's own program, so it runs in a jail of the root; the text names the
// command as a chroot of the root would run it.
std::string ldconfig_text(const StepContext& ctx) {
  return fmt::format("{} {} /sbin/ldconfig /lib /usr/lib /usr/local/lib",
                     platform::tool_path("/usr/sbin/chroot"), to_valid_utf8(ctx.rootfs));
}

}  // namespace

PlannedStep PlannedStep::of(const Step& step) {
  return std::visit([](const auto& s) { return PlannedStep{s}; }, step.value);
}

std::string PlannedStep::describe(const Stage& stage) const {
  return std::visit(Overloaded{
                        [&](const Pkg&) {
                          std::string out = "PKG";
                          for (const auto& p : stage.packages) out += " " + p;
                          return out;
                        },
                        [](const Run& r) { return "RUN " + r.command; },
                        [](const Workdir& w) { return "WORKDIR " + w.path; },
                        [](const Copy& c) {
                          std::string out = "COPY ";
                          if (c.from) out += fmt::format("--from={} ", *c.from);
                          for (const auto& s : c.sources) out += s + " ";
                          return out + c.dest;
                        },
                    },
                    value);
}

std::vector<std::string> run_environment(const Stage& stage) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  std::string home = "/root";
  if (auto it = stage.env.find("PATH"); it != stage.env.end()) path = it->second;
  if (auto it = stage.env.find("HOME"); it != stage.env.end()) home = it->second;
  std::vector<std::string> env{"PATH=" + path, "HOME=" + home};
  for (const auto& [k, v] : stage.env) {
    if (k != "PATH" && k != "HOME") env.push_back(k + "=" + v);
  }
  return env;
}

boost::asio::awaitable<void> RealExecutor::execute(StepContext ctx, const PlannedStep& step) {
  SystemRunner system;
  CommandRunner& runner = runner_ != nullptr ? *runner_ : system;
  if (std::holds_alternative<PlannedStep::Pkg>(step.value)) {
    co_await pkg_step(runner, ctx);
  } else if (const auto* copy = std::get_if<PlannedStep::Copy>(&step.value)) {
    copy_step(ctx, *copy);
  } else if (const auto* workdir = std::get_if<PlannedStep::Workdir>(&step.value)) {
    const UniqueFd root = io_step([&] { return confine::open_root(ctx.rootfs); });
    make_workdir(root.get(), workdir->path);
  } else {
    co_await run_step(runner, ctx, std::get<PlannedStep::Run>(step.value));
  }
}

boost::asio::awaitable<void> pkg_step(CommandRunner& runner, const StepContext& ctx) {
  // Built outside the coroutine (docs/conventions.md).
  std::vector<std::string> argv = pkg_argv(ctx);
  co_await run(runner, std::move(argv));
  io_step([&] {
    const UniqueFd root = confine::open_root(ctx.rootfs);
    confine::remove_all_in(root.get(), "var/db/pkg/repos");
    if (confine::lstat_in(root.get(), "var/cache/pkg")) {
      confine::remove_all_in(root.get(), "var/cache/pkg");
      confine::open_dir(root.get(), "var/cache/pkg", true);
    }
  });
  std::string text = ldconfig_text(ctx);
  VORN_DEBUG(kBuildTarget).field("command", text).message("build step");
  std::vector<std::string> args{"/sbin/ldconfig", "/lib", "/usr/lib", "/usr/local/lib"};
  co_await run_in_jail(runner, ctx, std::move(args), run_environment(ctx.stage), std::move(text));
}

void copy_step(const StepContext& ctx, const PlannedStep::Copy& copy) {
  std::string base = ctx.context;
  std::string under(kBuildContext);
  if (copy.from) {
    base = ctx.stages[*copy.from].rootfs;
    under = stage_place(*copy.from);
  }
  const std::string target(without_leading_slash(copy.dest));
  const UniqueFd root = io_step([&] { return confine::open_root(ctx.rootfs); });
  bool into_dir = to_valid_utf8(copy.dest).ends_with('/');
  if (!into_dir) {
    try {
      confine::open_dir(root.get(), target, false);
      into_dir = true;
    } catch (const std::system_error&) {
    }
  }
  if (!into_dir && copy.sources.size() > 1) throw BuildError::copy_needs_dir(copy.dest);
  for (const auto& source : copy.sources) {
    const std::string resolved =
        resolve_copy_source(base, under, source, copy.from ? LinkBase::Root : LinkBase::Host);
    struct stat st {};
    const bool is_dir = ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    io_step([&] {
      if (is_dir) {
        const UniqueFd dir = confine::open_dir(root.get(), target, true);
        confine::copy_contents(resolved, dir.get());
      } else if (into_dir) {
        const UniqueFd dir = confine::open_dir(root.get(), target, true);
        confine::copy_node(resolved, dir.get(), final_name(resolved));
      } else {
        const confine::Parent parent = confine::open_parent(root.get(), target, true);
        confine::copy_node(resolved, parent.dir.get(), parent.name);
      }
    });
  }
}

boost::asio::awaitable<void> run_step(CommandRunner& runner, const StepContext& ctx,
                                      const PlannedStep::Run& step) {
  const std::string& command = step.command;
  if (step.workdir) {
    const UniqueFd root = io_step([&] { return confine::open_root(ctx.rootfs); });
    make_workdir(root.get(), *step.workdir);
  }
  LentResolvConf resolv(ctx.rootfs);
  const std::string shell =
      step.workdir ? fmt::format("cd {} && {}", *step.workdir, command) : command;
  std::string display = fmt::format("chroot <rootfs> /bin/sh -c {}", vorn::quoted(shell));
  VORN_DEBUG(kBuildTarget).field("command", display).message("build step");
  std::exception_ptr failure;
  try {
    std::vector<std::string> args{"/bin/sh", "-c", shell};
    co_await run_in_jail(runner, ctx, std::move(args), run_environment(ctx.stage),
                         std::move(display));
  } catch (...) {
    failure = std::current_exception();
  }
  resolv.take_back();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::build
