#include "vorn-base/testing/scripted_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/testing/async_run.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;

TEST(ScriptedRunner, AnswersExpectedCommandsInOrderAndRecordsCalls) {
  ScriptedRunner runner;
  runner.expect({"/sbin/zfs", "list"}, CommandOutput{"tank\n", "", 0, std::nullopt});
  runner.expect({"/sbin/zfs", "list"}, CommandOutput{"", "gone\n", 1, std::nullopt});
  runner.expect_spawn_error({"/sbin/ifconfig"}, std::make_error_code(std::errc::permission_denied));

  EXPECT_EQ(runner.run_sync(CommandSpec("/sbin/zfs", {"list"})).out, "tank\n");
  CommandSpec with_input("/sbin/zfs", {"list"});
  with_input.stdin_data = "in";
  EXPECT_EQ(runner.run_sync(with_input).exit_code, 1);
  try {
    runner.run_sync(CommandSpec("/sbin/ifconfig", {}));
    FAIL();
  } catch (const RunError& e) {
    EXPECT_EQ(e.kind(), RunError::Kind::spawn);
  }
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/sbin/zfs", "list"}));
  EXPECT_EQ(calls[1].stdin_data, std::optional<std::string>("in"));
  EXPECT_TRUE(runner.unmet_expectations().empty());
  EXPECT_TRUE(runner.unexpected_calls().empty());
}

TEST(ScriptedRunner, FailsLoudlyOnAnUnexpectedCommand) {
  asio::io_context io;
  ScriptedRunner runner;
  runner.expect({"/sbin/route", "get", "default"}, CommandOutput{});
  try {
    testing::run_until_done(io, runner.run(CommandSpec("/sbin/route", {"delete", "default"})));
    FAIL();
  } catch (const RunError& e) {
    EXPECT_EQ(e.kind(), RunError::Kind::unexpected);
    EXPECT_EQ(e.message(), "scripted runner: unexpected command `/sbin/route delete default`");
  }
  EXPECT_EQ(runner.unexpected_calls(), (std::vector<std::string>{"/sbin/route delete default"}));
  EXPECT_EQ(runner.unmet_expectations(), (std::vector<std::string>{"/sbin/route get default"}));
}

}  // namespace
}  // namespace vorn
