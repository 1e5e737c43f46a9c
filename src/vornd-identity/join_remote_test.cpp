// The join's refusals before anything is signed.
#include "vornd-identity/join_remote.hpp"

#include <gtest/gtest.h>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-ca/token.hpp"
#include "vornd-identity/identity.hpp"

namespace vorn::daemon::join_remote_test {
namespace {

using vorn::testing::run_on;

TEST(JoinRemote, RefusalsBeforeAnythingIsSigned) {
  Runtime rt(Runtime::Options{1, 2});
  // A token that does not parse: nothing is sent.
  try {
    (void)run_on(rt, join_remote("127.0.0.1:1", "not-a-token", core::Availability::Active));
    ADD_FAILURE() << "joined";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Kind::Token);
    EXPECT_EQ(e.message().rfind("join token: ", 0), 0U) << e.message();
  }
  // Nobody at the endpoint: the fetch of the root fails.
  const auto token = ca::JoinToken::generate(core::NodeRole::Worker, "bundle").text();
  try {
    (void)run_on(rt, join_remote("127.0.0.1:1", token, core::Availability::Active));
    ADD_FAILURE() << "joined";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Kind::Rpc);
    EXPECT_EQ(e.message().rfind("NodeCA GetRootCACertificate at 127.0.0.1:1: ", 0), 0U)
        << e.message();
  }
}

}  // namespace
}  // namespace vorn::daemon::join_remote_test
