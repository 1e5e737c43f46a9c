// Exec instances over a scripted jail runtime: the process a create builds, the refusals, and a
// start's frames, exit code and scratch files in every ending.
#include "vorn-agent/streams/exec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "vorn-base/async/oneshot.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-core/net.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-node/process.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/testing/hooked_runner.hpp"
#include "vorn-runtime/testing/temp_dir.hpp"

namespace vorn::agent::exec {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using node::ExecError;
using Kind = ExecError::Kind;
using runtime::JailUser;
using vorn::testing::run_on;

// The error `work` throws (a test failure when it throws none).
template <class Work>
ExecError error_of(Work&& work) {
  // Only ExecError is caught here. An exception of another type leaves the helper and fails the
  // test by itself, so a wrong error type is not mistaken for a refusal.
  try {
    work();
  } catch (const ExecError& e) {
    return e;
  }
  // ADD_FAILURE records the failure and carries on, so a value must still be returned. Its kind
  // Internal also fails the Invalid, NotFound and Conflict checks that callers make next.
  ADD_FAILURE() << "expected an ExecError";
  return ExecError(Kind::Internal, "no error");
}

// What the scripted runtime's exec writes and answers.
struct Script {
  // The tests fill this struct by position, as in Script{"out\n", "err\n", 3, false}, so
  // reordering the fields would silently change what the cases mean or stop them compiling.
  std::string out;
  std::string err;
  std::optional<int> code = 0;  // none: ended by a signal
  bool fails = false;           // the runtime call itself fails
};

// A jail runtime whose exec alone is scripted; the other calls throw, so a registry that strayed
// into one of them would show up as an error. The exec runs on the fixture's worker threads while
// the test thread looks on, which is why the counter and the flags are atomic. The plain vectors
// are read once the run's output has been drained.
class ScriptedRuntime final : public runtime::Runtime {
 public:
  Script script;
  std::atomic<int> runs{0};
  std::atomic<bool> stdin_was_null{false};
  // Whether both output descriptors were sockets, and whether either could be opened anew for
  // writing through /proc, as any process of a jail can open the descriptors of its own.
  std::atomic<bool> outputs_were_sockets{false};
  std::atomic<bool> an_output_reopened{false};
  std::vector<runtime::ProcessSpec> processes;
  std::vector<std::string> ids;
  // While set, an exec waits for a value on it before it writes anything.
  std::shared_ptr<OneShot<bool>::Receiver> gate;

  // This override and the throwing ones below contain no co_await, so they are ordinary functions:
  // the error is raised at the call itself, not when the result is awaited.
  asio::awaitable<std::int32_t> create(std::string, fs::path, runtime::BundleSpec,
                                       std::optional<fs::path>, runtime::CreateStdio) override {
    throw Error("not scripted");
  }
  asio::awaitable<void> start(std::string) override { throw Error("not scripted"); }
  asio::awaitable<void> kill(std::string, std::int32_t) override { throw Error("not scripted"); }
  asio::awaitable<runtime::DeleteReport> delete_jail(std::string, fs::path, bool) override {
    throw Error("not scripted");
  }
  asio::awaitable<runtime::RuntimeState> state(std::string) override {
    throw Error("not scripted");
  }
  asio::awaitable<std::vector<runtime::RuntimeState>> reconcile_list() override {
    throw Error("not scripted");
  }
  asio::awaitable<std::int32_t> exec_detached(std::string, runtime::ProcessSpec, fs::path,
                                              runtime::CreateStdio) override {
    throw Error("not scripted");
  }
  // The arguments are taken by value, so the coroutine's frame holds them, the descriptors
  // included, across the wait on the gate and the blocking write.
  asio::awaitable<std::optional<int>> exec(std::string id, runtime::ProcessSpec process,
                                           runtime::CreateStdio stdio) override {
    ids.push_back(id);
    processes.push_back(process);
    char target[64] = {};
    // readlink adds no terminating zero and returns -1 on failure. The text is therefore built
    // from the returned length, and only when that is above zero.
    const auto n = ::readlink(fmt::format("/proc/self/fd/{}", stdio.stdin_fd.get()).c_str(), target,
                              sizeof target - 1);
    stdin_was_null = n > 0 && std::string(target, static_cast<std::size_t>(n)) == "/dev/null";
    outputs_were_sockets = is_socket(stdio.stdout_fd.get()) && is_socket(stdio.stderr_fd.get());
    an_output_reopened = reopens(stdio.stdout_fd.get()) || reopens(stdio.stderr_fd.get());
    // Counted after the arguments are recorded and before the gate, so a test that sees 1 here
    // knows the exec has been entered and has written nothing yet.
    ++runs;
    if (gate) co_await gate->recv();
    // Written off the daemon's threads, as a process writes, so the output is taken in meanwhile.
    auto write = [&stdio, this] {
      // Standard output is written in full before standard error. With more output than a socket
      // buffers, this blocks until the other end reads, so the registry has to take the output in
      // while the exec is still running. The lambda refers to stdio in the coroutine's frame and
      // relies on the await below outlasting it.
      write_all(stdio.stdout_fd.get(), script.out);
      write_all(stdio.stderr_fd.get(), script.err);
    };
    co_await run_blocking(std::move(write), "scripted exec output");
    // The failure comes after the writes, so a case can check that text already written still
    // reaches the client although the call throws.
    if (script.fails) {
      throw Error(
          "`ocijail` for container 'x' failed with exit status: 1; stderr: ocijail: opening state "
          "lock: x: No such file or directory");
    }
    co_return script.code;
  }

 private:
  static bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  }
  static bool reopens(int fd) {
    // Opening a file through /proc/self/fd gives a second, independent description of it, while
    // Linux refuses this for a socket. The UniqueFd closes a descriptor that did open when the
    // function returns.
    const UniqueFd again(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_CLOEXEC));
    return static_cast<bool>(again);
  }
  static void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    // A write may take fewer bytes than it was given, so the loop goes on from the count done. An
    // error ends it quietly: the scripted exec then still answers with its code, as a script
    // without output would.
    while (done < text.size()) {
      const auto n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
};

// One frame as compared by the tests: stream 1 is standard output and 2 is standard error. The
// defaulted comparison lets whole vectors of frames be checked at once.
struct Seen {
  std::string data;
  std::uint8_t stream = 1;
  bool operator==(const Seen&) const = default;
};

// Prints the size in place of the data, since a frame can be a mebibyte long. The cast to int is
// needed because a uint8_t would be printed as a character.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << int(s.stream) << ":" << s.data.size() << " bytes";
}

// What a client of a started instance saw: the frames, and the exit code as it stood when the
// output ended.
struct Outcome {
  std::vector<Seen> frames;
  std::optional<std::int64_t> code_at_end;
};

asio::awaitable<Outcome> drain(node::ExecStream stream) {
  Outcome out;
  // An empty result means that the stream has closed, which is the one way out of this loop. A run
  // that never closed its output would hang the test here.
  while (auto frame = co_await stream.output.next()) {
    out.frames.push_back({std::move(frame->data), frame->stream});
  }
  // try_recv does not wait, and that is the point: the code must already have been sent when the
  // output closes. A code sent a moment later would be missing from code_at_end and fail the test.
  if (auto code = stream.exit_code.try_recv()) out.code_at_end = *code;
  co_return out;
}

// The members are built in the order declared and destroyed in reverse, and they depend on it:
// scratch needs dir, runs needs the executor of rt, and registry needs jail, bundle and runs.
// Moving one above what it uses would read an object that does not exist yet.
struct Execs : ::testing::Test {
  runtime::testing::TempDir dir;
  // Neither directory of this path is made by the fixture, so a start has to create both. It is
  // also why scratch_empty accepts a path that does not exist.
  fs::path scratch = dir.path() / "state" / "scratch";
  std::shared_ptr<ScriptedRuntime> jail = std::make_shared<ScriptedRuntime>();
  std::optional<fs::path> bundle;
  vorn::Runtime rt{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<TaskGroup> runs = std::make_shared<TaskGroup>(rt.executor());
  // The callback reads bundle at each call, so a test can change or reset it between two creates
  // without building a new registry.
  ExecRegistry registry{jail, [this](const core::Id&) { return bundle; }, runs};
  core::Task task;

  void SetUp() override {
    task.id = core::Id::generate();
    task.spec.container.env = {"A=1", "B=2"};
  }

  // Both outputs are attached by default; a test that wants one dropped, or standard input
  // attached, sets the flag on the result.
  static node::ExecSpec config(std::vector<std::string> cmd) {
    node::ExecSpec c;
    c.cmd = std::move(cmd);
    c.attach_stdout = true;
    c.attach_stderr = true;
    return c;
  }
  std::string create(node::ExecSpec c) { return registry.create(task, std::move(c)); }
  node::ExecStream start(const std::string& id, fs::path where = {}) {
    // Returns as soon as start hands over the stream, while the command may still be running as a
    // task of runs. An ExecError from start comes out of run_on, which is what lets error_of wrap
    // this call.
    return run_on(rt, registry.start(id, where.empty() ? scratch : where));
  }
  Outcome run(const std::string& id) { return run_on(rt, drain(start(id))); }
  // Waits (bounded, no time asserted) until the instance has ended.
  bool ended(const std::string& id) {
    // Gives up after 5000 sleeps of at least 1 ms, about five seconds or more. An instance that
    // was never started also counts as not running, so call this only after a start.
    for (int i = 0; i < 5000; ++i) {
      if (!registry.inspect(id).running) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool scratch_empty() const { return !fs::exists(scratch) || fs::is_empty(scratch); }
  // A bundle whose container process runs as 1000:1000.
  void bundle_with_user(std::string_view groups = "") {
    bundle = dir.path() / "bundle";
    fs::create_directories(*bundle);
    // The groups go into the JSON as they stand: "20,30" gives "additionalGids":[20,30], and an
    // empty text leaves the key out. The temporary stream is closed at the end of this statement,
    // so the file is complete before a create reads it.
    std::ofstream(*bundle / "config.json")
        << R"({"ociVersion":"1.0.2","process":{"terminal":false,"user":{"uid":1000,"gid":1000)"
        << (groups.empty() ? "" : fmt::format(R"(,"additionalGids":[{}])", groups))
        << R"(},"args":["sleep","1000"],"env":[],"cwd":"/"},"root":{"path":"/r"}})";
  }
};

TEST_F(Execs, CreateTakesNumericUsersOnly) {
  struct Case {
    std::optional<std::string> user;
    std::optional<JailUser> want;
  };
  // Without a group the user's number serves for both, so "1001" becomes 1001:1001. The greatest
  // 32-bit number is still accepted, and one more, 4294967296, is in the refused list below.
  const std::vector<Case> taken{
      {"1001", JailUser{1001, 1001, {}}},
      {" 1001:0 ", JailUser{1001, 0, {}}},
      {"+5", JailUser{5, 5, {}}},
      {"4294967295", JailUser{4294967295U, 4294967295U, {}}},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \t", std::nullopt},
  };
  for (const auto& c : taken) {
    auto cfg = config({"id"});
    cfg.user = c.user;
    EXPECT_EQ(build_process(task, cfg, std::nullopt).user, c.want) << c.user.value_or("(none)");
  }
  const std::string tail = ": Vorn resolves numeric ids only (use `1001` or `1001:1001`)";
  // A colon makes both sides required: "1001:" is refused for an empty group, although a wholly
  // empty text just means no user. Blanks are trimmed at the ends only, so " 1001:0 " passes and
  // "10 01" does not. The message quotes the failing part, not the whole text.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"root", "unsupported user \"root\"" + tail},
      {"1001:wheel", "unsupported group \"wheel\"" + tail},
      {"-1", "unsupported user \"-1\"" + tail},
      {"1001:", "unsupported group \"\"" + tail},
      {":5", "unsupported user \"\"" + tail},
      {"4294967296", "unsupported user \"4294967296\"" + tail},
      {"+", "unsupported user \"+\"" + tail},
      {"10 01", "unsupported user \"10 01\"" + tail},
  };
  for (const auto& [user, text] : refused) {
    auto cfg = config({"id"});
    cfg.user = user;
    const auto e = error_of([&] { create(std::move(cfg)); });
    EXPECT_EQ(e.kind(), Kind::Invalid) << user;
    EXPECT_STREQ(e.what(), text.c_str());
  }
}

TEST_F(Execs, WithoutAUserOfItsOwnTheCommandRunsAsTheContainersProcess) {
  const std::vector<std::optional<std::string>> no_user{std::nullopt, "", "   "};
  for (const auto& user : no_user) {
    auto cfg = config({"id"});
    cfg.user = user;
    // The previous round of the loop left a bundle set, so it must be cleared for the case without
    // one to be tested again.
    bundle.reset();
    EXPECT_EQ(registry.get(create(cfg))->process.user, std::nullopt);
    bundle_with_user();
    EXPECT_EQ(registry.get(create(cfg))->process.user, (JailUser{1000, 1000, {}}));
    // An exec user of its own wins.
    cfg.user = "7";
    EXPECT_EQ(registry.get(create(cfg))->process.user, (JailUser{7, 7, {}}));
  }
  // The container's supplementary groups go with either user.
  bundle_with_user("20,30");
  EXPECT_EQ(registry.get(create(config({"id"})))->process.user, (JailUser{1000, 1000, {20, 30}}));
  auto own = config({"id"});
  own.user = "7:8";
  // The exec's own user replaces uid and gid, here 7 and 8, but the groups 20 and 30 still come
  // from the container's process.
  EXPECT_EQ(registry.get(create(own))->process.user, (JailUser{7, 8, {20, 30}}));
  // A bundle that cannot be read gives no user entry.
  bundle = dir.path() / "no-such-bundle";
  EXPECT_EQ(registry.get(create(config({"id"})))->process.user, std::nullopt);
}

TEST_F(Execs, CreateBuildsEnvironmentAndWorkingDirectory) {
  auto cfg = config({"sh", "-c", "env"});
  cfg.env = {"A=3", "C=4"};
  // The process is copied out of the entry, because the shared pointer returned by get is a
  // temporary. It is there without a start: create builds it and the entry keeps it.
  const auto process = registry.get(create(cfg))->process;
  EXPECT_EQ(process.args, (std::vector<std::string>{"sh", "-c", "env"}));
  // Without the container's bundle, its spec's environment with the default search path; an
  // exec entry replaces the container's of its name.
  EXPECT_EQ(process.env,
            (std::vector<std::string>{"A=3", "B=2", "C=4", std::string(node::kDefaultPath)}));
  EXPECT_FALSE(process.terminal);

  struct Case {
    std::optional<std::string> exec_dir;
    std::optional<std::string> container_dir;
    std::string want;
  };
  // Precedence runs from the exec to the container's spec to "/". An empty directory in the spec
  // counts as none, as the last case shows.
  const std::vector<Case> cases{{"/x", "/c", "/x"},
                                {std::nullopt, "/c", "/c"},
                                {std::nullopt, std::nullopt, "/"},
                                {std::nullopt, "", "/"}};
  for (const auto& c : cases) {
    task.spec.container.dir = c.container_dir;
    auto with_dir = config({"pwd"});
    with_dir.working_dir = c.exec_dir;
    EXPECT_EQ(build_process(task, with_dir, std::nullopt).cwd, c.want);
  }
}

TEST_F(Execs, CreateTakesTheEnvironmentDirectoryAndUserOfTheContainersProcess) {
  bundle = dir.path() / "bundle";
  fs::create_directories(*bundle);
  // The process the bundle runs: the image's entries merged with the spec's.
  std::ofstream(*bundle / "config.json")
      << R"({"ociVersion":"1.0.2","process":{"terminal":false,"user":{"uid":1000,"gid":1000},)"
         R"("args":["sleep","1000"],"env":["PATH=/bin","G=image","A=1"],"cwd":"/srv"},)"
         R"("root":{"path":"/r"}})";
  auto plain = config({"env"});
  auto process = registry.get(create(plain))->process;
  // The bundle's environment is used instead of the spec's, not merged with it: B=2 from SetUp is
  // absent, and no default search path is added beside PATH=/bin.
  EXPECT_EQ(process.env, (std::vector<std::string>{"PATH=/bin", "G=image", "A=1"}));
  EXPECT_EQ(process.cwd, "/srv");
  EXPECT_EQ(process.user, (JailUser{1000, 1000, {}}));
  auto own = config({"env"});
  own.env = {"G=exec", "N=1"};
  own.working_dir = "/tmp";
  own.user = "7";
  process = registry.get(create(own))->process;
  // A replaced entry keeps its place, so G=exec stays second, and a new name such as N is appended
  // at the end.
  EXPECT_EQ(process.env, (std::vector<std::string>{"PATH=/bin", "G=exec", "A=1", "N=1"}));
  EXPECT_EQ(process.cwd, "/tmp");
  EXPECT_EQ(process.user, (JailUser{7, 7, {}}));
}

TEST_F(Execs, CreateRefusesNoCommandAndAttachedStandardInputAndRegistersNothing) {
  const logging::ScopedCapture capture;
  const auto empty = error_of([&] { create(config({})); });
  EXPECT_EQ(empty.kind(), Kind::Invalid);
  EXPECT_STREQ(empty.what(), "no command specified");
  auto with_stdin = config({"cat"});
  with_stdin.attach_stdin = true;
  const auto stdin_refused = error_of([&] { create(with_stdin); });
  EXPECT_EQ(stdin_refused.kind(), Kind::Invalid);
  EXPECT_STREQ(stdin_refused.what(), "stdin not supported yet");
  // The capture covers both refused creates, so a count of zero shows that the refusal came before
  // the instance was registered.
  EXPECT_EQ(capture.count({.message = "exec instance registered"}), 0U);
}

TEST_F(Execs, AStartHandsOnTheOutputThenTheExitCodeAndRemovesTheFiles) {
  jail->script = Script{"out\n", "err\n", 3, false};
  const auto id = create(config({"sh", "-c", "echo out; echo err >&2; exit 3"}));
  EXPECT_FALSE(registry.inspect(id).running);
  EXPECT_EQ(registry.inspect(id).exit_code, std::nullopt);
  const auto outcome = run(id);
  // The frames of standard output come first and those of standard error after them, whatever the
  // order in which the command wrote them.
  EXPECT_EQ(outcome.frames, (std::vector<Seen>{{"out\n", 1}, {"err\n", 2}}));
  EXPECT_EQ(outcome.code_at_end, 3);
  EXPECT_EQ(jail->ids, std::vector<std::string>{task.id.str()});
  EXPECT_TRUE(jail->stdin_was_null);
  // Checked with no waiting, unlike in the test of a dropped stream: for a client that reads to
  // the end, the scratch files must be gone before the output closes.
  EXPECT_TRUE(scratch_empty());
  const auto inspected = registry.inspect(id);
  EXPECT_FALSE(inspected.running);
  EXPECT_EQ(inspected.exit_code, 3);
  EXPECT_EQ(inspected.id, id);
  EXPECT_EQ(inspected.container_id, task.id.str());
  EXPECT_TRUE(inspected.attach_stdout);

  // Once started, never again, also after the run ended.
  const auto again = error_of([&] { start(id); });
  EXPECT_EQ(again.kind(), Kind::Conflict);
  EXPECT_EQ(std::string(again.what()), "exec instance " + id + " has already been started");
  EXPECT_EQ(jail->runs, 1);
}

TEST_F(Execs, UnknownInstancesAreNotFound) {
  for (const auto& op : std::vector<std::function<void()>>{[&] { start("nope"); },
                                                           [&] { registry.inspect("nope"); }}) {
    const auto e = error_of(op);
    EXPECT_EQ(e.kind(), Kind::NotFound);
    EXPECT_STREQ(e.what(), "No such exec instance: nope");
  }
}

TEST_F(Execs, EndingsTable) {
  struct Case {
    const char* name;
    Script script;
    bool attach_stdout;
    std::vector<Seen> frames;
    std::int64_t code;
    bool warned;
  };
  // A signal and a failing runtime call both end with 255, so the warning is what tells them
  // apart. Output that is not attached is left out of the frames without changing the code, as the
  // second case shows with 1.
  const std::vector<Case> cases{
      {"silent", {"", "", 0, false}, true, {}, 0, false},
      {"stdout not attached", {"dropped\n", "kept\n", 1, false}, false, {{"kept\n", 2}}, 1, false},
      {"signal", {"x", "", std::nullopt, false}, true, {{"x", 1}}, 255, false},
      {"runtime failure",
       {"", "ocijail: opening state lock\n", 1, true},
       true,
       {{"ocijail: opening state lock\n", 2}},
       255,
       true},
  };
  for (const auto& c : cases) {
    // A new capture in each round keeps the warning count to one case; a shared one would carry
    // the failure's warning into whatever case is put after it.
    const logging::ScopedCapture capture;
    jail->script = c.script;
    auto cfg = config({"true"});
    cfg.attach_stdout = c.attach_stdout;
    const auto id = create(cfg);
    const auto outcome = run(id);
    EXPECT_EQ(outcome.frames, c.frames) << c.name;
    EXPECT_EQ(outcome.code_at_end, c.code) << c.name;
    EXPECT_FALSE(registry.inspect(id).running) << c.name;
    EXPECT_EQ(registry.inspect(id).exit_code, c.code) << c.name;
    EXPECT_TRUE(scratch_empty()) << c.name;
    EXPECT_EQ(capture.count({.level = logging::Level::warn, .message = "exec failed"}),
              c.warned ? 1U : 0U)
        << c.name;
  }
}

TEST_F(Execs, TheDaemonsStopEndsARunUnderWay) {
  auto [release, gate] = OneShot<bool>::channel();
  jail->gate = std::make_shared<OneShot<bool>::Receiver>(std::move(gate));
  jail->script = Script{"late\n", "", 0, false};
  const logging::ScopedCapture capture;
  const auto id = create(config({"sleep", "1"}));
  auto stream = start(id);
  // The stop must meet a run that is waiting at the gate. Stopping earlier could end the task
  // before the runtime was called, which would test something else.
  for (int i = 0; i < 5000 && jail->runs == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(jail->runs, 1);

  node::NodeRuntime node(*core::Ipv4Cidr::create(core::Ipv4Addr{{10, 88, 0, 0}}, 16));
  // The node gets the very task group the registry starts its runs in. That shared group is how
  // stop_requests reaches the exec, without knowing of the registry.
  node.requests = runs;
  run_on(rt, node::stop_requests(node));
  // The run has ended: its output stream closes with no frame and no exit code.
  const auto outcome = run_on(rt, drain(std::move(stream)));
  EXPECT_TRUE(outcome.frames.empty());
  EXPECT_FALSE(outcome.code_at_end);
  EXPECT_EQ(runs->size(), 0U);
  // Nothing of it runs on after the stop: the command's end is never taken up.
  release.send(true);
  // That something does not happen cannot be waited for, so this fixed pause gives a leftover run
  // the time to log its finish.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.count({.message = "exec instance finished"}), 0U);
  // A start after the stop runs nothing.
  const auto later = create(config({"id"}));
  const auto refused = run_on(rt, drain(start(later)));
  EXPECT_TRUE(refused.frames.empty());
  EXPECT_EQ(jail->runs, 1);
}

TEST_F(Execs, ForgettingTheContainerMidRunLeavesTheRunToFinish) {
  auto [release, gate] = OneShot<bool>::channel();
  jail->gate = std::make_shared<OneShot<bool>::Receiver>(std::move(gate));
  jail->script = Script{"late\n", "", 0, false};
  const auto id = create(config({"sleep", "1"}));
  auto stream = start(id);
  // Start has already returned here, so the instance must be marked running before the stream is
  // handed to the client, not once the command gets going.
  EXPECT_TRUE(registry.inspect(id).running);
  // Two more starts while it runs: both refused.
  const auto second = error_of([&] { start(id); });
  EXPECT_EQ(second.kind(), Kind::Conflict);
  // Forgetting takes the entry out of the registry, so inspect no longer finds it, but it neither
  // cancels the run nor closes the stream that the client holds.
  registry.forget_container(task.id);
  EXPECT_EQ(error_of([&] { registry.inspect(id); }).kind(), Kind::NotFound);
  release.send(true);
  const auto outcome = run_on(rt, drain(std::move(stream)));
  EXPECT_EQ(outcome.frames, (std::vector<Seen>{{"late\n", 1}}));
  EXPECT_EQ(outcome.code_at_end, 0);
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Execs, OfTwoConcurrentStartsOneRuns) {
  const auto id = create(config({"true"}));
  std::atomic<int> conflicts{0};
  // Sized before the threads start, so each thread writes a slot of its own and needs no lock.
  std::vector<std::optional<node::ExecStream>> streams(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // The refusal has to be caught inside the thread, since an exception that leaves a thread's
      // function ends the whole process.
      try {
        streams[i] = start(id);
      } catch (const ExecError& e) {
        if (e.kind() == Kind::Conflict) ++conflicts;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(conflicts, 1);
  // One slot holds a stream and the other stayed empty after its Conflict. Draining the stream
  // lets the run finish before the runs are counted.
  for (auto& s : streams) {
    if (s) {
      EXPECT_EQ(run_on(rt, drain(std::move(*s))).code_at_end, 0);
    }
  }
  EXPECT_EQ(jail->runs, 1);
}

TEST_F(Execs, AFailedStartLeavesTheInstanceStartable) {
  const auto id = create(config({"true"}));
  // A file where the scratch directory's parent should be.
  std::ofstream(dir.path() / "blocker") << "x";
  // A path below a regular file cannot be created whatever rights the test runs with, so this
  // fails for root too, unlike a directory with its write permission removed.
  const fs::path bad = dir.path() / "blocker" / "scratch";
  const auto e = error_of([&] { start(id, bad); });
  EXPECT_EQ(e.kind(), Kind::Internal);
  // rfind with position 0 checks for a prefix. The system's own error text follows it and is left
  // unchecked, since its wording varies.
  EXPECT_EQ(std::string(e.what()).rfind(
                "cannot create the exec scratch directory " + bad.string() + ": ", 0),
            0U)
      << e.what();
  EXPECT_FALSE(registry.inspect(id).running);
  EXPECT_EQ(jail->runs, 0);
  // The same id starts normally now, so a start that fails before the run must not leave the
  // instance marked as started; otherwise this would be a Conflict.
  EXPECT_EQ(run(id).code_at_end, 0);
}

TEST_F(Execs, ADroppedStreamEndsTheRunWithItsCodeRecorded) {
  // More than the queue holds, so the run waits on its reader.
  jail->script = Script{std::string(6 * kFrameBytes, 'o'), "e", 9, false};
  // The script gives six frames of standard output and one of standard error, against three queued
  // and one waiting. A run that went on waiting for its reader after the stream is dropped would
  // never record code 9.
  const auto id = create(config({"yes"}));
  { auto stream = start(id); }
  ASSERT_TRUE(ended(id));
  EXPECT_EQ(registry.inspect(id).exit_code, 9);
  // The files may be removed shortly after the code is recorded, so this polls where the tests
  // that drain the stream check at once.
  for (int i = 0; i < 5000 && !scratch_empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Execs, LargeOutputComesInFramesOfOneMebibyte) {
  std::string out(20 * kFrameBytes, '\0');
  // A mebibyte is not a multiple of 26, so neighbouring frames begin with different letters: the
  // first with 'a', the second with 'w'. Two of them swapped would show in the joined text.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  jail->script = Script{out, "", 0, false};
  const auto outcome = run(create(config({"cat", "big"})));
  ASSERT_EQ(outcome.frames.size(), 20U);
  std::string joined;
  for (const auto& f : outcome.frames) {
    EXPECT_EQ(f.data.size(), kFrameBytes);
    joined += f.data;
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a failure.
  EXPECT_TRUE(joined == out);
  EXPECT_EQ(outcome.code_at_end, 0);
}

// A process of the jail can open /proc/PID/fd/1 of the exec's process: were that a file, it
// could rewrite what the exec prints.
TEST_F(Execs, TheOutputGoesThroughSocketsNoProcessCanOpenAnew) {
  struct Case {
    std::string out;
    std::string err;
  };
  std::string large(kFrameBytes, '\0');
  // The pattern repeats after 251 bytes, which does not divide the usual power-of-two buffer
  // sizes, so a lost or doubled block shifts it visibly. It also contains zero bytes, which must
  // pass through unchanged.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  const std::vector<Case> cases{{"real\n", "warn\n"}, {large, large.substr(0, 1000) + "end"}};
  for (const auto& c : cases) {
    jail->script = Script{c.out, c.err, 0, false};
    const auto outcome = run(create(config({"cat"})));
    EXPECT_TRUE(jail->outputs_were_sockets);
    EXPECT_FALSE(jail->an_output_reopened);
    std::string out;
    std::string err;
    for (const auto& f : outcome.frames) (f.stream == 1 ? out : err) += f.data;
    EXPECT_TRUE(out == c.out) << out.size() << " of " << c.out.size() << " bytes";
    EXPECT_TRUE(err == c.err) << err.size() << " of " << c.err.size() << " bytes";
    EXPECT_EQ(outcome.code_at_end, 0);
    EXPECT_TRUE(scratch_empty());
  }
}

// ocijail tells of a jail that is gone on its standard error, which reaches the daemon through
// the exec's socket like the process's own output: the jail runtime reads it once all of it is
// taken in, also when a part of it comes after ocijail's end, and the run ends as a failure
// instead of with ocijail's own exit code. Any other text leaves the code the process's.
TEST_F(Execs, AJailThatVanishedIsToldFromTheStandardErrorTakenIn) {
  struct Case {
    const char* name;
    std::string first;  // written before ocijail ends
    std::string later;  // written after, by a process still holding the stream
    int tool_code;
    std::int64_t code;
    bool warned;
  };
  const std::vector<Case> cases{
      {"vanished", "opening state ", "lock: x: No such file or directory\n", 1, 255, true},
      {"the process's own failure", "no such ", "file\n", 1, 1, false},
      {"the process's own code", "", "", 3, 3, false},
  };
  for (const auto& c : cases) {
    // Here the real OcijailRuntime runs over a scripted command runner, because reading the tool's
    // standard error is the work of the runtime that the other tests replace.
    auto runner = std::make_shared<runtime::testing::HookedRunner>();
    auto jail_runtime = std::make_shared<runtime::OcijailRuntime>(
        runtime::Ocijail::with_runner(dir.path() / "ocijail", dir.path() / "processes", runner),
        runtime::Mounts("/sbin/mount", "/sbin/umount", runner));
    const ExecRegistry real{jail_runtime, [](const core::Id&) { return std::optional<fs::path>(); },
                            runs};
    std::thread late;
    runner->expect({platform::tool_path("/usr/local/bin/ocijail"), "--root",
                    (dir.path() / "ocijail").string(), "exec", "--process", "*", task.id.str()},
                   runtime::testing::exited(c.tool_code), [&](const CommandSpec& spec) {
                     ASSERT_EQ(::write(spec.stderr_to.fd, c.first.data(), c.first.size()),
                               static_cast<ssize_t>(c.first.size()));
                     // The duplicate keeps the socket open after the hook returns, and with it the
                     // command. The reader sees the end of the stream only when the last copy is
                     // closed, so the run has to wait for the thread's text as well.
                     UniqueFd held(::fcntl(spec.stderr_to.fd, F_DUPFD_CLOEXEC, 0));
                     late = std::thread([held = std::move(held), text = c.later]() {
                       // The delay puts the second write after the command's end. In the first
                       // case neither "opening state " nor the later text is the whole message, so
                       // judging at the command's exit would give 1 instead of 255.
                       std::this_thread::sleep_for(200ms);
                       EXPECT_EQ(::write(held.get(), text.data(), text.size()),
                                 static_cast<ssize_t>(text.size()));
                     });
                   });
    const logging::ScopedCapture capture;
    const auto id = real.create(task, config({"true"}));
    const auto outcome = run_on(rt, drain(run_on(rt, real.start(id, scratch))));
    // The thread must be joined in every round, since destroying a joinable std::thread ends the
    // process.
    late.join();
    std::string err;
    for (const auto& f : outcome.frames) err += f.data;
    EXPECT_EQ(err, c.first + c.later) << c.name;
    EXPECT_EQ(outcome.code_at_end, c.code) << c.name;
    EXPECT_EQ(capture.count({.level = logging::Level::warn, .message = "exec failed"}),
              c.warned ? 1U : 0U)
        << c.name;
    // Shows that the expected command was really run, so the outcome did not come from a failure
    // before it.
    EXPECT_EQ(runner->unmet(), 0U) << c.name;
    EXPECT_TRUE(scratch_empty()) << c.name;
  }
}

}  // namespace
}  // namespace vorn::agent::exec
