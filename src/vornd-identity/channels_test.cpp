// The channels' refusals before anything is dialled, and the cache of the mutual-TLS channels.
#include "vornd-identity/channels.hpp"

#include <gtest/gtest.h>

#include "vorn-ca/root.hpp"
#include "vornd-identity/identity_store.hpp"

namespace vorn::daemon::channels_test {
namespace {

// The root is static, so it is generated once and every identity made here is signed by the same
// one.
ca::NodeIdentity identity_for(core::NodeRole role) {
  static const auto root = ca::RootCa::generate("c0000000000000000000000000");
  return self_issue(ClusterSigner{root, std::nullopt}, core::Id::generate(), role,
                    "c0000000000000000000000000", Duration::from_seconds(3600), root.cert_pem());
}

TEST(Channels, RefuseWhatCannotBeDialledBeforeDialling) {
  // The address is fine and the roots are not, so this must fail with kind Tls.
  try {
    (void)pinned_tls_channel("127.0.0.1:2378", "no certificate here");
    ADD_FAILURE() << "made";
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.kind(), ChannelError::Kind::Tls);
    // Only the prefix is compared, as the rest comes from the certificate code.
    EXPECT_EQ(e.message().rfind("TLS configuration for 127.0.0.1:2378: ", 0), 0U) << e.message();
  }
  // The space is what makes this address unusable.
  try {
    (void)unverified_tls_channel("manager one:2378");
    ADD_FAILURE() << "made";
  } catch (const ChannelError& e) {
    EXPECT_EQ(e.kind(), ChannelError::Kind::Address);
    EXPECT_EQ(e.message().rfind("cannot dial manager one:2378: ", 0), 0U) << e.message();
  }
  auto live = ca::LiveIdentity::create(identity_for(core::NodeRole::Worker));
  const MtlsChannels channels = MtlsChannels::create(live);
  // Equal pointers show that the second call came from the cache. The key is the address text, so
  // another spelling gets its own channel. Nothing needs to listen on these addresses, since
  // creating a channel does not connect.
  EXPECT_EQ(channels.channel("10.0.0.1:2377"), channels.channel("10.0.0.1:2377"));
  EXPECT_NE(channels.channel("10.0.0.1:2377"), channels.channel("localhost:2377"));
}

}  // namespace
}  // namespace vorn::daemon::channels_test
