/*
 * Checks the leader redirect in both directions, the health status names and registry, and the
 * routing of gRPC's log lines. The redirect tests build a status with the writer or by hand and
 * pass it to the reader. Log output is checked through a ScopedCapture created before the code
 * that logs.
 */
#include "vorn-proto/redirect.hpp"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-proto/grpc_log.hpp"
#include "vorn-proto/health.hpp"
#include "vorn-proto/wire.hpp"

namespace vorn::proto {
namespace {

TEST(LeaderRedirect, CarriesAPrintableAddress) {
  auto status = leader_redirect_status("10.0.0.2:2377", "not the leader");
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, "not the leader");
  EXPECT_EQ(status.metadata.get("vorn-leader-addr"), "10.0.0.2:2377");
  EXPECT_EQ(leader_addr_from_status(status), "10.0.0.2:2377");
}

TEST(LeaderRedirect, SendsTheEmptyValueWhenNoLeaderIsKnown) {
  // An absent address and an empty one must give the same status.
  for (auto addr : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    auto status = leader_redirect_status(addr, "no leader known");
    EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
    // One entry proves that the key is sent with an empty value and not left out, which is how an
    // unusable address looks.
    EXPECT_EQ(status.metadata.entries().size(), 1u);
    EXPECT_EQ(status.metadata.get("vorn-leader-addr"), "");
    EXPECT_EQ(leader_addr_from_status(status), std::nullopt);
  }
}

// The samples hold a tab, a line feed, 0x7f as the first value above the printable range, and a
// two-byte UTF-8 character.
TEST(LeaderRedirect, RefusesAnAddressGrpcWouldRejectAndLogsIt) {
  for (const std::string& bad :
       std::vector<std::string>{"10.0.0.2:2377\t", "host\n:1", "h\x7f:1", "h\xc3\xa9:1"}) {
    // A new capture for each address, so the count of 1 below belongs to that address alone.
    logging::ScopedCapture capture;
    auto status = leader_redirect_status(bad, "not the leader");
    EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
    EXPECT_FALSE(status.metadata.get("vorn-leader-addr")) << bad;
    EXPECT_EQ(capture.count({.level = logging::Level::error,
                             .target = "vorn_proto::redirect",
                             .message = "leader address is not valid gRPC metadata; sending the "
                                        "redirect without it",
                             .fields = {{"leader_addr", bad}}}),
              1U)
        << bad;
  }
}

TEST(LeaderRedirect, ReaderTrimsAndIgnoresTheStatusCode) {
  // A code other than FAILED_PRECONDITION shows that the reader goes by the metadata alone.
  Status status(StatusCode::kUnavailable, "x", Metadata{{"vorn-leader-addr", "  m1:2377 "}});
  EXPECT_EQ(leader_addr_from_status(status), "m1:2377");
  // Spaces are printable, so this value passes the byte check and is dropped only once trimming
  // leaves nothing.
  Status blank(StatusCode::kFailedPrecondition, "x", Metadata{{"vorn-leader-addr", "   "}});
  EXPECT_EQ(leader_addr_from_status(blank), std::nullopt);
  // This one fails the byte check itself, before any trimming.
  Status binary(StatusCode::kFailedPrecondition, "x", Metadata{{"vorn-leader-addr", "\x01"}});
  EXPECT_EQ(leader_addr_from_status(binary), std::nullopt);
  EXPECT_EQ(leader_addr_from_status(Status()), std::nullopt);
}

TEST(Health, PrintedNamesAndUnknownNumbers) {
  EXPECT_EQ(health::serving_status_name(0), "Unknown");
  EXPECT_EQ(health::serving_status_name(1), "Serving");
  EXPECT_EQ(health::serving_status_name(2), "NotServing");
  EXPECT_EQ(health::serving_status_name(3), "ServiceUnknown");
  EXPECT_EQ(health::serving_status_name(7), "Unknown");
  // An absent status reads as UNKNOWN; status 7 decodes and is kept.
  auto absent = decode<health::HealthCheckResponse>("");
  // ASSERT and not EXPECT, because the next line dereferences the result and must not run after a
  // failed decode.
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status(), health::HealthCheckResponse::UNKNOWN);
  auto seven = decode<health::HealthCheckResponse>(std::string("\x08\x07", 2));
  ASSERT_TRUE(seven);
  // Proto3 enums are open, so a number without an enumerator survives decoding; the cast compares
  // it as a plain int.
  EXPECT_EQ(static_cast<int>(seven->status()), 7);
}

TEST(Health, RegistryLogsChanges) {
  logging::ScopedCapture capture;
  health::HealthRegistry registry;
  // Before any set there is no entry, which is distinct from an entry that is not serving.
  EXPECT_EQ(registry.status("raft"), std::nullopt);
  registry.set_serving("raft");
  EXPECT_EQ(registry.status("raft"), health::HealthCheckResponse::SERVING);
  registry.set_not_serving("raft");
  EXPECT_EQ(registry.status("raft"), health::HealthCheckResponse::NOT_SERVING);
  // Names match exactly, so a different capital letter finds nothing.
  EXPECT_EQ(registry.status("Raft"), std::nullopt);
  // Both setters log the same message; the status field narrows the match to the second.
  EXPECT_EQ(capture.count({.target = "vorn_proto::health",
                           .message = "health status changed",
                           .fields = {{"service", "raft"}, {"status", "NotServing"}}}),
            1U);
}

TEST(GrpcLog, GoesToTheGrpcTarget) {
  logging::ScopedCapture capture;
  // gRPC holds one log function per process, so this routing stays in place after the test ends.
  route_grpc_log();
  // Sent at ERROR because gRPC's default verbosity drops lower severities before they reach the
  // log function.
  gpr_log(GPR_ERROR, "something from gRPC: %d", 42);
  EXPECT_EQ(
      capture.count(
          {.level = logging::Level::error, .target = "grpc", .message = "something from gRPC: 42"}),
      1U);
}

}  // namespace
}  // namespace vorn::proto
