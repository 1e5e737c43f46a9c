// The step executor: PKG, COPY and RUN against a stage's root directory on the host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorn-build/vornfile.hpp"

namespace vorn {
class CommandRunner;
}

namespace vorn::build {

// One step as the driver plans it: the stage's packages first (when it has any), then its RUN
// and COPY steps in order.
struct PlannedStep {
  struct Pkg {
    friend bool operator==(const Pkg&, const Pkg&) = default;
  };
  using Copy = Step::Copy;
  using Run = Step::Run;
  // The stage's last WORKDIR, made in the root when it is missing (after every other step).
  struct Workdir {
    std::string path;
    friend bool operator==(const Workdir&, const Workdir&) = default;
  };
  std::variant<Pkg, Copy, Run, Workdir> value;

  static PlannedStep of(const Step& step);
  // "PKG a b", "RUN cmd", "COPY [--from=N ]src... dest", "WORKDIR path": the cache and
  // history text.
  std::string describe(const Stage& stage) const;
  friend bool operator==(const PlannedStep&, const PlannedStep&) = default;
};

// The result of an earlier stage (stage.hpp); the executor reads its root directory.
struct StageOutput;

inline constexpr const char* kDefaultPkgAbi = "FreeBSD:15:amd64";

struct StepContext {
  const Stage& stage;
  std::string context;                  // the build context directory
  std::string rootfs;                   // the stage's root directory
  std::span<const StageOutput> stages;  // the stages before this one
  std::string pkg_abi = kDefaultPkgAbi;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Throws BuildError.
  virtual boost::asio::awaitable<void> execute(StepContext ctx, const PlannedStep& step) = 0;
};

// Works on the host. The runner starts pkg, ldconfig and the RUN shells; by default real
// processes.
class RealExecutor final : public Executor {
 public:
  RealExecutor() = default;
  explicit RealExecutor(CommandRunner& runner) : runner_(&runner) {}
  boost::asio::awaitable<void> execute(StepContext ctx, const PlannedStep& step) override;

 private:
  CommandRunner* runner_ = nullptr;
};

boost::asio::awaitable<void> pkg_step(CommandRunner& runner, const StepContext& ctx);
void copy_step(const StepContext& ctx, const PlannedStep::Copy& copy);
// The command runs in the WORKDIR in force at its line, made first when the root lacks it.
boost::asio::awaitable<void> run_step(CommandRunner& runner, const StepContext& ctx,
                                      const PlannedStep::Run& step);

// The RUN shell's environment: PATH, HOME, then the stage's ENV entries in key order (PATH and
// HOME of the stage replace the defaults in place).
std::vector<std::string> run_environment(const Stage& stage);

}  // namespace vorn::build
