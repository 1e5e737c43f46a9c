// A manager's renewal timing: the target moment and the back-off schedule.
#include "vornd-identity/renewal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vorn-ca/renewal.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vornd-identity/identity_store.hpp"

namespace vorn::daemon::renewal_test {
namespace {

using cluster::testutil::TempDir;

TEST(Renewal, TargetLiesBetweenHalfAndEightyPercentOfTheLifetime) {
  const auto root = ca::RootCa::generate("c0000000000000000000000000");
  TempDir dir;
  const ClusterSigner signer{root, std::nullopt};
  const core::Id node_id = core::Id::generate();
  const auto issued =
      self_issue(signer, node_id, core::NodeRole::Manager, "c0000000000000000000000000",
                 Duration::from_seconds(1000), root.cert_pem());
  const auto [not_before, not_after] = *ca::certificate_validity(issued.cert_pem);
  const Duration lifetime = *not_after.duration_since(not_before);
  EXPECT_EQ(renewal_target(issued.cert_pem, 0),
            *not_before.checked_add(Duration::from_nanos(*lifetime.as_nanos() / 2)));
  for (int i = 0; i < 50; ++i) {
    const Timestamp t = renewal_target(issued.cert_pem);
    EXPECT_GE(t, *not_before.checked_add(Duration::from_nanos(*lifetime.as_nanos() / 2)));
    EXPECT_LT(t, *not_before.checked_add(Duration::from_nanos(*lifetime.as_nanos() * 8 / 10)));
  }
  EXPECT_THROW((void)renewal_target("not a certificate"), IdentityError);
}

TEST(Renewal, ScheduleBacksOffOnFailuresAndStartsOverForANewCertificate) {
  const auto root = ca::RootCa::generate("c0000000000000000000000000");
  const ClusterSigner signer{root, std::nullopt};
  const auto issued =
      self_issue(signer, core::Id::generate(), core::NodeRole::Manager,
                 "c0000000000000000000000000", Duration::from_seconds(1000), root.cert_pem());
  RenewalSchedule schedule;
  // A certificate whose target cannot be drawn is a failed attempt with its backoff.
  EXPECT_EQ(schedule.delay_for("not a certificate"), ca::retry_backoff(1).to_chrono_saturated());
  EXPECT_EQ(schedule.attempt(), 1U);
  EXPECT_EQ(schedule.failed(), ca::retry_backoff(2).to_chrono_saturated());
  // A readable certificate draws its target (at least half of 1000 s away) and starts over.
  const auto delay = schedule.delay_for(issued.cert_pem);
  EXPECT_EQ(schedule.attempt(), 0U);
  EXPECT_GT(delay, std::chrono::seconds(400));
  EXPECT_LE(delay, std::chrono::seconds(800));
  // The same certificate keeps its target; failures count until a renewal takes.
  EXPECT_LE(schedule.delay_for(issued.cert_pem), delay);
  (void)schedule.failed();
  (void)schedule.failed();
  EXPECT_EQ(schedule.attempt(), 2U);
  schedule.renewed();
  EXPECT_EQ(schedule.attempt(), 0U);
}

}  // namespace
}  // namespace vorn::daemon::renewal_test
