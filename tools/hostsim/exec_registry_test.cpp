// The node's exec instances run for real: `ocijail exec` in a busybox jail on the
// stand-in, with the output handed back in frames and the scratch files gone afterwards.
#include <gtest/gtest.h>

#include "tools/hostsim/testing/jail_fixture.hpp"
#include "vorn-agent/streams/exec.hpp"
#include "vorn-core/id.hpp"

namespace hostsim::exec_registry_test {
namespace {

namespace fs = std::filesystem;
using testing::JailFixture;
using vorn::agent::exec::ExecRegistry;

// What one exec handed back: each frame as its stream number (1 for standard output, 2 for
// standard error) with its data, in order of arrival. `code` stays empty when no exit code had
// been delivered.
struct Frames {
  std::vector<std::pair<int, std::string>> frames;
  std::optional<std::int64_t> code;
};

// Takes the stream by value so that it lives in the coroutine's frame across every suspension.
boost::asio::awaitable<Frames> collect(vorn::node::ExecStream stream) {
  Frames out;
  while (auto frame = co_await stream.output.next()) {
    out.frames.emplace_back(frame->stream, frame->data);
  }
  // try_recv() does not wait, so this relies on the exit code being there by the time the output
  // has ended.
  if (auto code = stream.exit_code.try_recv()) out.code = *code;
  co_return out;
}

struct ExecRegistryOnJails : JailFixture {
  vorn::core::Task task;
  std::unique_ptr<ExecRegistry> registry;

  void SetUp() override {
    JailFixture::SetUp();
    // The task needs no more than an id: it names the jail in each test and leads the registry to
    // the bundle through bundle_of().
    task.id = vorn::core::Id::generate();
    auto jails = std::make_shared<vorn::runtime::OcijailRuntime>(
        vorn::runtime::OcijailRuntime::system(ocijail_root, base / "scratch"));
    registry = std::make_unique<ExecRegistry>(
        jails,
        [this](const vorn::core::Id& id) -> std::optional<fs::path> { return bundle_of(id.str()); },
        std::make_shared<vorn::TaskGroup>(rt.executor()));
  }

  // Creates the exec, starts it and drains its output, so it returns only when the output has
  // ended. Both streams are attached, as the tests compare frames from either one.
  Frames exec(std::vector<std::string> cmd, std::optional<std::string> user = std::nullopt) {
    vorn::node::ExecSpec config;
    config.cmd = std::move(cmd);
    config.user = std::move(user);
    config.attach_stdout = true;
    config.attach_stderr = true;
    const auto id = registry->create(task, std::move(config));
    return run(collect(run(registry->start(id, base / "scratch"))));
  }

  // Names the scratch files of execs that are still there. The iterator throws if the directory is
  // missing, so an empty answer means it exists and holds none.
  std::vector<std::string> exec_files() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(base / "scratch")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("exec-", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_F(ExecRegistryOnJails, RunsInTheJailAndHandsBackBothStreamsAndTheCode) {
  create(task.id.str(), spec({"sleep", "1000"}));
  run(runtime->start(task.id.str()));
  const auto ran = exec({"sh", "-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(ran.frames, (std::vector<std::pair<int, std::string>>{{1, "out\n"}, {2, "err\n"}}));
  EXPECT_EQ(ran.code, 7);
  EXPECT_EQ(exec_files(), std::vector<std::string>{});
  // 127 is the shell's convention for a command that was not found, yet no shell is named in this
  // command.
  EXPECT_EQ(exec({"no-such-program"}).code, 127);
}

TEST_F(ExecRegistryOnJails, RunsAsTheExecsUserElseAsTheContainersProcess) {
  auto s = spec({"sleep", "1000"});
  s.user = vorn::runtime::JailUser{1000, 1000, {}};
  create(task.id.str(), s);
  run(runtime->start(task.id.str()));
  EXPECT_EQ(exec({"id", "-u"}).frames, (std::vector<std::pair<int, std::string>>{{1, "1000\n"}}));
  EXPECT_EQ(exec({"id", "-u"}, "1001:0").frames,
            (std::vector<std::pair<int, std::string>>{{1, "1001\n"}}));
  // The group comes from the exec's `1001:0` as well: 0, not the container's 1000.
  EXPECT_EQ(exec({"id", "-g"}, "1001:0").frames,
            (std::vector<std::pair<int, std::string>>{{1, "0\n"}}));
}

TEST_F(ExecRegistryOnJails, AStoppedContainerRunsNothing) {
  // The watch is set up before the start, so even a process that exits at once is seen to end.
  // end.get() then holds the exec back until the container has stopped.
  auto end = watch(create(task.id.str(), spec({"sh", "-c", "exit 0"})));
  run(runtime->start(task.id.str()));
  end.get();
  const auto ran = exec({"true"});
  EXPECT_NE(ran.code, 0);
  ASSERT_EQ(ran.frames.size(), 1U);
  EXPECT_NE(ran.frames[0].second.find("is not in \"running\" state"), std::string::npos)
      << ran.frames[0].second;
}

// A jail deleted behind the registry's back: ocijail says so on the exec's standard error, which
// reaches the daemon through the exec's socket, and the run ends as the runtime's failure (255)
// rather than with ocijail's own code, as though the command had run and failed.
TEST_F(ExecRegistryOnJails, AnExecIntoAJailThatVanishedFailsAsTheRuntimes) {
  create(task.id.str(), spec({"sleep", "1000"}));
  run(runtime->start(task.id.str()));
  run(runtime->delete_jail(task.id.str(), rootfs_of(task.id.str()), true));
  const auto ran = exec({"true"});
  EXPECT_EQ(ran.code, 255);
  ASSERT_EQ(ran.frames.size(), 1U);
  // The one frame must be on stream 2, as it carries ocijail's message and nothing from the
  // command.
  EXPECT_EQ(ran.frames[0].first, 2);
  EXPECT_NE(ran.frames[0].second.find("opening state lock"), std::string::npos)
      << ran.frames[0].second;
  // The scratch files must be gone after a failed exec too.
  EXPECT_EQ(exec_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace hostsim::exec_registry_test
