#include "vorn-build/executor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "vorn-base/log.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-base/runner.hpp"
#include "vorn-base/text.hpp"
#include "vorn-build/confine.hpp"
#include "vorn-build/copy_source.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/run.hpp"
#include "vorn-build/stage.hpp"
#include "vorn-platform/platform.hpp"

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

void copy_resolv_conf(int root) {
  if (confine::lstat_in(root, "etc/resolv.conf")) return;
  io_step([&] {
    confine::Parent etc = confine::open_parent(root, "etc/resolv.conf", true);
    confine::copy_node(kHostResolvConf, etc.dir.get(), etc.name);
  });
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

std::vector<std::string> ldconfig_argv(const StepContext& ctx) {
  return {platform::tool_path("/usr/sbin/chroot"),
          to_valid_utf8(ctx.rootfs),
          "/sbin/ldconfig",
          "/lib",
          "/usr/lib",
          "/usr/local/lib"};
}

CommandSpec run_spec_of(const StepContext& ctx, const std::string& shell) {
  CommandSpec spec(platform::tool_path("/usr/sbin/chroot"), {ctx.rootfs, "/bin/sh", "-c", shell});
  spec.environment = run_environment(ctx.stage);
  return spec;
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
  } else {
    co_await run_step(runner, ctx, std::get<PlannedStep::Run>(step.value));
  }
}

boost::asio::awaitable<void> pkg_step(CommandRunner& runner, const StepContext& ctx) {
  // Built outside the coroutine: g++ 12 cannot take braced string lists inside one.
  std::vector<std::string> argv = pkg_argv(ctx);
  co_await run(runner, std::move(argv));
  io_step([&] {
    const confine::Fd root = confine::open_root(ctx.rootfs);
    confine::remove_all_in(root.get(), "var/db/pkg/repos");
    if (confine::lstat_in(root.get(), "var/cache/pkg")) {
      confine::remove_all_in(root.get(), "var/cache/pkg");
      confine::open_dir(root.get(), "var/cache/pkg", true);
    }
  });
  co_await run(runner, ldconfig_argv(ctx));
}

void copy_step(const StepContext& ctx, const PlannedStep::Copy& copy) {
  std::string base = ctx.context;
  std::string under(kBuildContext);
  if (copy.from) {
    base = ctx.stages[*copy.from].rootfs;
    under = stage_place(*copy.from);
  }
  const std::string target(without_leading_slash(copy.dest));
  const confine::Fd root = io_step([&] { return confine::open_root(ctx.rootfs); });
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
        const confine::Fd dir = confine::open_dir(root.get(), target, true);
        confine::copy_contents(resolved, dir.get());
      } else if (into_dir) {
        const confine::Fd dir = confine::open_dir(root.get(), target, true);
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
  {
    const confine::Fd root = io_step([&] { return confine::open_root(ctx.rootfs); });
    copy_resolv_conf(root.get());
    if (step.workdir) make_workdir(root.get(), *step.workdir);
  }
  const std::string shell =
      step.workdir ? fmt::format("cd {} && {}", *step.workdir, command) : command;
  std::string display = fmt::format("chroot <rootfs> /bin/sh -c {}", vorn::quoted(shell));
  VORN_DEBUG(kBuildTarget).field("command", display).message("build step");
  CommandSpec spec = run_spec_of(ctx, shell);
  co_await run_spec(runner, std::move(spec), std::move(display));
}

}  // namespace vorn::build
