#include "vorn-overlay/dns/shares.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::overlay::dns {
namespace {

using namespace std::chrono_literals;
using Clock = SourceShares::Clock;

IpAddress share_test_ip(const char* text) { return boost::asio::ip::make_address(text); }

// Datagrams from one address at `at` after the start, and how many of them its share takes.
struct Burst {
  std::chrono::milliseconds at;
  int datagrams;
  int allowed;
};
struct BucketCase {
  std::string name;
  SourceShare share;
  std::vector<Burst> bursts;
};

class ShareBuckets : public ::testing::TestWithParam<BucketCase> {};

TEST_P(ShareBuckets, TakeTheBurstThenRefillAtTheRate) {
  const auto& c = GetParam();
  SourceShares shares(c.share);
  const auto start = Clock::now();
  for (const auto& burst : c.bursts) {
    int allowed = 0;
    for (int i = 0; i < burst.datagrams; ++i) {
      allowed += shares.take(share_test_ip("10.0.0.5"), start + burst.at).allowed ? 1 : 0;
    }
    EXPECT_EQ(allowed, burst.allowed) << "at " << burst.at.count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    SourceShares, ShareBuckets,
    ::testing::Values(
        BucketCase{"a_newcomer_has_its_burst", {10, 5, 16}, {{0ms, 8, 5}}},
        BucketCase{"tokens_come_back_at_the_rate",
                   {10, 5, 16},
                   {{0ms, 5, 5}, {50ms, 3, 0}, {100ms, 3, 1}, {400ms, 5, 3}}},
        BucketCase{"a_quiet_spell_refills_no_more_than_the_burst",
                   {10, 5, 16},
                   {{0ms, 5, 5}, {3600s, 9, 5}}},
        BucketCase{
            "a_steady_sender_within_the_rate_is_never_refused",
            {1000, 2000, 16},
            {{0ms, 2000, 2000}, {1000ms, 1000, 1000}, {2000ms, 1000, 1000}, {3000ms, 1001, 1000}}},
        BucketCase{"a_zero_rate_turns_the_shares_off", {0, 0, 16}, {{0ms, 100000, 100000}}}),
    [](const auto& info) { return info.param.name; });

TEST(SourceShares, AddressesHaveBucketsOfTheirOwn) {
  SourceShares shares({10, 3, 16});
  const auto now = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(shares.take(share_test_ip("10.0.0.5"), now).allowed);
  EXPECT_FALSE(shares.take(share_test_ip("10.0.0.5"), now).allowed);
  EXPECT_TRUE(shares.take(share_test_ip("10.0.0.6"), now).allowed);
  EXPECT_TRUE(shares.take(share_test_ip("fd00::5"), now).allowed);
  EXPECT_EQ(shares.size(), 3U);
}

TEST(SourceShares, RefusalsAreReportedAtOnceThenAtMostEveryTenSecondsWithTheirCount) {
  SourceShares shares({1, 1, 16});
  const auto start = Clock::now();
  const auto source = share_test_ip("10.0.0.5");
  EXPECT_TRUE(shares.take(source, start).allowed);
  const auto first = shares.take(source, start);
  EXPECT_FALSE(first.allowed);
  EXPECT_EQ(first.report, 1U);
  // Within the next ten seconds the refusals are counted, not reported.
  std::uint64_t refused = 0;
  for (int ms = 1; ms < 10'000; ms += 1) {
    const auto verdict = shares.take(source, start + std::chrono::milliseconds(ms));
    if (verdict.allowed) continue;
    ++refused;
    EXPECT_EQ(verdict.report, 0U) << ms;
  }
  EXPECT_GT(refused, 9'000U);
  // Ten seconds on, the first refusal (after that second's token) reports them all.
  SourceShares::Verdict due;
  do {
    due = shares.take(source, start + 10s);
  } while (due.allowed);
  EXPECT_EQ(due.report, refused + 1);
  EXPECT_EQ(shares.take(source, start + 10s).report, 0U);
}

TEST(SourceShares, AFullTableForgetsTheAddressHeardFromLeastRecently) {
  SourceShares shares({1, 1, 3});
  const auto now = Clock::now();
  for (const char* source : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1"}) {
    shares.take(share_test_ip(source), now);
  }
  // 10.0.0.2 is the least recently heard when a fourth address comes.
  EXPECT_TRUE(shares.take(share_test_ip("10.0.0.4"), now).allowed);
  EXPECT_EQ(shares.size(), 3U);
  EXPECT_FALSE(shares.take(share_test_ip("10.0.0.1"), now).allowed);
  EXPECT_FALSE(shares.take(share_test_ip("10.0.0.3"), now).allowed);
  // Forgotten, it starts again with a full bucket (and 10.0.0.4 is forgotten in turn).
  EXPECT_TRUE(shares.take(share_test_ip("10.0.0.2"), now).allowed);
  EXPECT_EQ(shares.size(), 3U);
  // Many more addresses than the table holds leave it at its bound.
  for (int i = 0; i < 1000; ++i) {
    shares.take(
        share_test_ip(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str()),
        now);
  }
  EXPECT_EQ(shares.size(), 3U);
}

}  // namespace
}  // namespace vorn::overlay::dns
