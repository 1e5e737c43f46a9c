#include "vorn-runtime/jails.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-runtime/testing/hooked_runner.hpp"

namespace vorn::runtime {
namespace {

using testing::exited;
using testing::killed;
using vorn::testing::error_of;
using vorn::testing::run_until_done;

TEST(JlsParse, HeaderBlankAndFlagRules) {
  struct Case {
    std::string out;
    JailListing listing;
    std::string reason;
    std::string line;
  };
  const Case cases[] = {
      {"", {}, "", ""},
      {"name dying\n", {}, "", ""},
      {"  web1 \t  true  \r\nname dying\nweb2 false\n\n",
       {{"web1", JailState::Dying}, {"web2", JailState::Active}},
       "",
       ""},
      {"web1 maybe\n", {}, "the dying column is neither true nor false", "web1 maybe"},
      {"web1\n", {}, "expected a name and a dying flag", "web1"},
      {"web1 true extra\n", {}, "more fields than the two requested", "web1 true extra"},
  };
  for (const auto& c : cases) {
    const auto got = jails::parse_list(c.out);
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << c.out;
      EXPECT_EQ(*got, c.listing);
    } else {
      ASSERT_FALSE(got.has_value()) << c.out;
      EXPECT_EQ(got.error().reason, c.reason);
      EXPECT_EQ(got.error().line, c.line);
    }
  }
}

TEST(JlsList, RunsJlsAndReportsFailures) {
  boost::asio::io_context io;
  auto runner = std::make_shared<ScriptedRunner>();
  const Jails jails("/usr/sbin/jls", runner);
  const std::vector<std::string> argv{"/usr/sbin/jls", "-d", "-h", "name", "dying"};
  runner->expect(argv, exited(0, "name dying\nt1 false\nt2 true\n"));
  EXPECT_EQ(run_until_done(io, jails.list()),
            (JailListing{{"t1", JailState::Active}, {"t2", JailState::Dying}}));
  runner->expect(argv, exited(0, "t1 false\nt2 soon\n"));
  EXPECT_EQ(error_of([&] { run_until_done(io, jails.list()); }),
            "cannot parse the output of `/usr/sbin/jls -d -h name dying` (the dying column is "
            "neither true nor false) in line \"t2 soon\"");
  runner->expect(argv, exited(1, "", "jls: oops\n"));
  EXPECT_EQ(error_of([&] { run_until_done(io, jails.list()); }),
            "`/usr/sbin/jls -d -h name dying` failed with exit code 1; stderr: \"jls: oops\"");
  runner->expect(argv, killed(9));
  EXPECT_EQ(error_of([&] { run_until_done(io, jails.list()); }),
            "`/usr/sbin/jls -d -h name dying` failed with termination by signal; stderr: (empty)");
  runner->expect_spawn_error(argv, std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(error_of([&] { run_until_done(io, jails.list()); }),
            "cannot run `/usr/sbin/jls -d -h name dying`: Permission denied");
  EXPECT_EQ(jail_state_name(JailState::Dying), "DYING");
  EXPECT_TRUE(runner->unmet_expectations().empty());
}

}  // namespace
}  // namespace vorn::runtime
