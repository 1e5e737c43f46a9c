// The IPsec wrapper against the setkey stand-in: plans applied, read back and rotated.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-overlay/dataplane/ipsec.hpp"
#include "vorn-overlay/testing/addresses.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::overlay::ipsec {
namespace {

namespace fs = std::filesystem;

// Runs the real process path against a simulated host whose state lives in a temporary directory.
// Each test gets its own directory, so SAs and policies do not leak between tests.
class SetkeyStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(platform::kHostsimRootEnv, root_.c_str(), 1);
    // Runs after setenv, because the child process learns the root from the environment it
    // inherits.
    ASSERT_EQ(std::system((std::string(VORN_TEST_HOSTSIM_BIN) + " ctl init").c_str()), 0);
  }
  void TearDown() override { ::unsetenv(platform::kHostsimRootEnv); }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io_, std::move(task));
  }
  void apply(const SecurityPlan& plan) {
    // The closure is a temporary that lives until run() returns; the coroutine reaches plan and
    // ipsec_ through it.
    run([&]() -> boost::asio::awaitable<int> {
      co_await ipsec_.apply(plan);
      co_return 0;
    }());
  }
  PresentSecurity present() { return {run(ipsec_.sas()), run(ipsec_.sps())}; }

  vorn::testing::TempDir tmp_{"vorn-setkey"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path root_ = tmp_.path();
  boost::asio::io_context io_;
  std::shared_ptr<CommandRunner> runner_ = counted_system_runner();
  Ipsec ipsec_{runner_, std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/setkey"};
};

TEST_F(SetkeyStandIn, APlanReadsBackAsAppliedAndARotationConverges) {
  const auto local = fixtures::ip("10.0.0.1"), peer = fixtures::ip("10.0.0.2");
  std::vector<core::NetworkKey> keys{{1, Key{}, true}};
  EXPECT_TRUE(present().sas.empty());
  // Step 0 installs tag 1, step 1 adds tag 2 for receiving, and step 2 makes tag 2 primary and
  // drops tag 1 at once. Tags feed the SPI, so each step changes the set of SAs.
  for (int step = 0; step < 3; ++step) {
    if (step == 1) keys.push_back({2, Key{}, false});
    if (step == 2) keys = {{2, Key{}, true}};
    const auto plan = plan_security(local, {{peer, 4790, keys}}, present());
    // Without this, the emptiness check below could pass on a step that did nothing.
    ASSERT_FALSE(plan.empty()) << step;
    apply(plan);
    // Read back, the kernel matches: the next pass plans nothing.
    EXPECT_TRUE(plan_security(local, {{peer, 4790, keys}}, present()).empty()) << step;
  }
  auto now = present();
  // Sorted because the order of a dump is not part of what is tested.
  std::sort(now.sas.begin(), now.sas.end());
  EXPECT_EQ(now.sas, (std::vector<SaId>{{local, peer, spi(local, 2, peer)},
                                        {peer, local, spi(peer, 2, local)}}));
  ASSERT_EQ(now.sps.size(), 1u);
  EXPECT_EQ(now.sps[0].dst_port, PortSelector{4790});
  // Everything withdrawn, policies first.
  apply(plan_security(local, {}, now));
  EXPECT_TRUE(present().sas.empty());
  EXPECT_TRUE(present().sps.empty());
}

TEST_F(SetkeyStandIn, ADuplicateStopsTheScriptAndNoKeyIsShown) {
  Key key;
  key.fill(0xab);
  // Built by hand, since plan_security would leave out an SA that is already present.
  const SecurityPlan plan{{AddSa{{fixtures::ip("10.0.0.1"), fixtures::ip("10.0.0.2"), 7}, key}}};
  apply(plan);
  const auto error = testing::error_of([&] { apply(plan); });
  EXPECT_EQ(error, "ipsec (apply a security plan of 1 operation(s)): `" +
                       std::string(VORN_TEST_TOOL_PREFIX) +
                       "/sbin/setkey -c` failed with exit code 1; stderr: \"line 1: File exists\"");
  // Goes straight to batch() because no plan renders such a statement.
  const auto refused = testing::error_of([&] {
    run([&]() -> boost::asio::awaitable<int> {
      co_await ipsec_.batch("probe", "flush ;\n");
      co_return 0;
    }());
  });
  EXPECT_NE(refused.find("line 1: syntax error"), std::string::npos) << refused;
  EXPECT_EQ(error.find("abababab"), std::string::npos);
  std::ifstream log(root_ / "commands.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // Shows that the command log was written and read, so the missing key in the next check means
  // something.
  EXPECT_NE(text.find("setkey"), std::string::npos);
  EXPECT_EQ(text.find("abababababababab"), std::string::npos);
}

}  // namespace
}  // namespace vorn::overlay::ipsec
