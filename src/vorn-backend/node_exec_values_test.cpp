// The exec requests over the node's registry: every error of the registry answers the engine
// status it always had with its text unchanged, and instances and output keep every field.
#include <gtest/gtest.h>

#include <functional>

#include "vorn-backend/node_parts.hpp"
#include "vorn-backend/testing/harness.hpp"

namespace vorn::backend {
namespace {

using namespace testing;
using api::BackendError;
using node::ExecError;
namespace asio = boost::asio;

// Throws `error` from every request.
class RefusingRegistry final : public node::ExecRegistry {
 public:
  std::optional<ExecError> error;
  std::string create(const core::Task&, node::ExecSpec) const override { throw *error; }
  asio::awaitable<node::ExecStream> start(std::string, std::filesystem::path) const override {
    throw *error;
  }
  node::ExecInstance inspect(std::string_view) const override { throw *error; }
  void forget_container(const core::Id&) const override {}
};

TEST(ExecMap, EachRegistryErrorAnswersItsEngineStatusWithItsText) {
  struct Case {
    ExecError::Kind kind;
    std::string text;
    BackendError::Kind want;
    unsigned status;
  };
  const std::vector<Case> cases{
      {ExecError::Kind::Invalid, "no command specified", BackendError::Kind::Invalid, 400},
      {ExecError::Kind::Invalid, "stdin not supported yet", BackendError::Kind::Invalid, 400},
      {ExecError::Kind::NotFound, "No such exec instance: nope", BackendError::Kind::NotFound, 404},
      {ExecError::Kind::Conflict, "exec instance e1 has already been started",
       BackendError::Kind::Conflict, 409},
      {ExecError::Kind::Internal, "cannot create the exec scratch directory /x: Not a directory",
       BackendError::Kind::Internal, 500},
  };
  const auto registry = std::make_shared<RefusingRegistry>();
  SingleManager m(Clock::system(), [registry](node::NodeRuntime& node) { node.execs = registry; });
  core::Service service = container_service_named("web");
  core::Task task = task_of(service, 1, core::TaskState::Running);
  task.node_id = m.node_id();
  m.propose({core::StoreAction::create(core::StoreObject{service}),
             core::StoreAction::create(core::StoreObject{task})});
  api::ExecConfig config;
  config.cmd = {"ls"};
  const std::vector<std::pair<std::string, std::function<void()>>> requests{
      {"create", [&] { run_on(m.rt(), m.backend().create_exec("web", config)); }},
      {"start", [&] { run_on(m.rt(), m.backend().start_exec("e1")); }},
      {"inspect", [&] { run_on(m.rt(), m.backend().inspect_exec("e1")); }},
  };
  for (const auto& c : cases) {
    const BackendError mapped = to_api(ExecError(c.kind, c.text));
    EXPECT_EQ(mapped.kind(), c.want) << c.text;
    EXPECT_EQ(mapped.status(), c.status) << c.text;
    EXPECT_EQ(mapped.message(), c.text);
    registry->error.emplace(c.kind, c.text);
    for (const auto& [name, request] : requests) {
      const BackendError answered = error_of(request);
      EXPECT_EQ(answered.status(), c.status) << name << ": " << c.text;
      EXPECT_EQ(answered.message(), c.text) << name;
    }
  }
}

TEST(ExecMap, ConfigInstanceAndOutputKeepEveryField) {
  api::ExecConfig config;
  config.cmd = {"sh", "-c", "env"};
  config.env = {"A=1"};
  config.working_dir = "/w";
  config.user = "1001:0";
  config.attach_stdin = true;
  config.attach_stderr = true;
  const node::ExecSpec spec = to_node(config);
  EXPECT_EQ(spec.cmd, config.cmd);
  EXPECT_EQ(spec.env, config.env);
  EXPECT_EQ(spec.working_dir, config.working_dir);
  EXPECT_EQ(spec.user, config.user);
  EXPECT_TRUE(spec.attach_stdin);
  EXPECT_FALSE(spec.attach_stdout);
  EXPECT_TRUE(spec.attach_stderr);

  node::ExecInstance instance;
  instance.id = "e1";
  instance.container_id = "t1";
  instance.command = {"id"};
  instance.running = true;
  instance.exit_code = 3;
  instance.attach_stdout = true;
  const api::ExecInspect inspected = to_api(instance);
  EXPECT_EQ(inspected.id, "e1");
  EXPECT_EQ(inspected.container_id, "t1");
  EXPECT_EQ(inspected.command, std::vector<std::string>{"id"});
  EXPECT_TRUE(inspected.running);
  EXPECT_EQ(inspected.exit_code, 3);
  EXPECT_EQ(inspected.pid, std::nullopt);
  EXPECT_FALSE(inspected.tty);
  EXPECT_FALSE(inspected.attach_stdin);
  EXPECT_TRUE(inspected.attach_stdout);
  EXPECT_FALSE(inspected.attach_stderr);

  const auto at = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(
      std::chrono::nanoseconds(1714566645000000007));
  auto [sender, receiver] = OneShot<std::int64_t>::channel();
  api::ExecStream stream = to_api(node::ExecStream{
      AsyncStream<node::ExecFrame>::of({{at, "out\n", 1}, {at, "err\n", 2}}), std::move(receiver)});
  (void)sender.send(7);
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  const auto frames =
      run_on(rt, [](api::ExecStream& s) -> asio::awaitable<std::vector<api::LogFrame>> {
        std::vector<api::LogFrame> out;
        while (auto frame = co_await s.output.next()) out.push_back(std::move(*frame));
        co_return out;
      }(stream));
  EXPECT_EQ(frames, (std::vector<api::LogFrame>{{at, "out\n", 1, false}, {at, "err\n", 2, false}}));
  const auto code = stream.exit_code.try_recv();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
}

}  // namespace
}  // namespace vorn::backend
