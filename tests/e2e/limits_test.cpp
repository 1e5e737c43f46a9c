// What a daemon keeps serving under hostile clients: past the engine API's connection limit, its
// API and its cluster ports still answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "harness.hpp"
#include "vorn-api/testing/raw_socket.hpp"
#include "vorn-ca/testing/support.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

// The soft and hard "Max open files" of a process.
std::pair<std::uint64_t, std::uint64_t> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::uint64_t soft = 0, hard = 0;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// The resident set of a process, in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// One manager, serving, for each test; it must still stop cleanly afterwards.
class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    pc.start("m1");
    ASSERT_TRUE(pc.wait_serving("m1", 60s)) << pc.current("m1").stderr_text();
    ASSERT_TRUE(pc.wait_for("m1", "internal gRPC server listening", {}, 60s));
  }
  void TearDown() override {
    if (!pc.running("m1")) return;
    EXPECT_TRUE(pc.wait_serving("m1", 10s));
    pc.sigterm("m1");
    EXPECT_EQ(pc.wait_exit("m1", 60s), 0) << pc.current("m1").stderr_text();
  }
  ProcessCluster pc;
  NodeDir& m1 = pc.add("m1");
};

TEST_F(Limits, OversizedAnonymousMessagesAreRefusedBeforeTheyTakeMemory) {
  const pid_t pid = pc.current("m1").pid;
  const std::size_t before = resident_bytes(pid);
  // 16 anonymous clients of the NodeCA bootstrap endpoint (listen port + 1) at once, each
  // declaring a 256 MiB message: every connection is ended from the length prefix.
  EXPECT_EQ(ca::testing::send_oversized_messages(m1.port + 1, 16, 256U << 20, 60000), 16U);
  const std::size_t after = resident_bytes(pid);
  std::cout << "[ measured ] vornd resident set before " << (before >> 20) << " MiB, after 16 "
            << "oversized messages " << (after >> 20) << " MiB\n";
  EXPECT_LT(after, before + (64U << 20));
}

TEST_F(Limits, PastTheEngineApiConnectionLimitPingAndTheClusterPortsStillAnswer) {
  // The soft descriptor limit was raised to the hard one; the connection limit is a quarter.
  const auto [soft, hard] = open_file_limits(pc.current("m1").pid);
  EXPECT_EQ(soft, hard);
  const std::size_t limit = std::clamp<std::uint64_t>(soft / 4, 16, 4096);

  // More idle connections than the limit.
  std::vector<int> idle;
  for (std::size_t i = 0; i < limit + 200; ++i) {
    const int fd = api::testing::connect_to(m1.socket);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  ASSERT_TRUE(pc.wait_for("m1",
                          "docker api connection limit reached: new connections were refused and "
                          "idle ones closed; these counts cover the last minute at most",
                          {{"limit", std::to_string(limit)}}, 60s));
  const auto [status, body] = http(m1.socket, "GET", "/_ping");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "OK");
  // The cluster port and the NodeCA bootstrap endpoint (listen port + 1) accept and present
  // their certificate.
  for (const int port : {int{m1.port}, m1.port + 1}) {
    const auto [code, out] =
        sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " </dev/null 2>&1");
    EXPECT_NE(out.find("Server certificate"), std::string::npos) << port << ": " << out;
  }
  for (const int fd : idle) ::close(fd);
  EXPECT_EQ(pc.count("m1", "accepting an internal gRPC connection failed"), 0U);
}

}  // namespace
}  // namespace vorn::e2e
