/*
 * Checks that readers keep the object they looked up while the store moves on, and that a reset
 * replaces one map without touching the other. Log events are captured along the way, since they
 * show what a lookup cannot: whether a put replaced something and how many objects a reset
 * dropped.
 */
#include "vorn-agent/deps.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"

namespace vorn::agent {
namespace {

const core::Id kFirst = core::Id::checked("a00000000000000000000000a");
const core::Id kSecond = core::Id::checked("b00000000000000000000000b");

core::Config config_of(const core::Id& id, std::string text) {
  core::Config config;
  config.id = id;
  config.spec.data.assign(text.begin(), text.end());
  return config;
}

// The pointer is not checked, so pass only the result of a lookup that is sure to succeed.
std::string text_of_config(const std::shared_ptr<const core::Config>& config) {
  return std::string(config->spec.data.begin(), config->spec.data.end());
}

TEST(DependencyStore, ReplacingKeepsWhatHoldersHave) {
  DependencyStore store;
  logging::ScopedCapture capture;
  store.put_config(config_of(kFirst, "one"));
  // Held across both the replacement and the removal below, neither of which may change it.
  const auto held = store.config(kFirst);
  store.put_config(config_of(kFirst, "two"));
  EXPECT_EQ(text_of_config(held), "one");
  EXPECT_EQ(text_of_config(store.config(kFirst)), "two");
  EXPECT_TRUE(capture.contains({.message = "config assigned",
                                .fields = {{"config_id", kFirst.str()}, {"replaced", "false"}}}));
  EXPECT_TRUE(capture.contains({.message = "config assigned",
                                .fields = {{"config_id", kFirst.str()}, {"replaced", "true"}}}));
  // Without this the two assignment events would still be there, and the check that removing an
  // unknown id logs nothing would fail.
  capture.clear();
  store.remove_config(kSecond);
  EXPECT_TRUE(capture.events().empty());
  store.remove_config(kFirst);
  EXPECT_EQ(store.config(kFirst), nullptr);
  EXPECT_EQ(held->id, kFirst);
  EXPECT_TRUE(capture.contains({.message = "config withdrawn"}));
}

TEST(DependencyStore, ResetReplacesTheWholeSet) {
  DependencyStore store;
  core::Secret secret;
  secret.id = kFirst;
  store.put_secret(secret);
  store.put_config(config_of(kSecond, "kept?"));
  logging::ScopedCapture capture;
  // Two objects share an id, so the new set counts 1, not 2. kSecond is not in the list and goes.
  store.reset_configs({config_of(kFirst, "early"), config_of(kFirst, "late")});
  EXPECT_EQ(text_of_config(store.config(kFirst)), "late");
  EXPECT_EQ(store.config(kSecond), nullptr);
  EXPECT_NE(store.secret(kFirst), nullptr);  // the other map is untouched
  EXPECT_TRUE(
      capture.contains({.message = "config set replaced from a complete assignment snapshot",
                        .fields = {{"was", "1"}, {"now", "1"}}}));
  // An empty list is a full snapshot too: it empties the map, logged as was 1, now 0.
  store.reset_secrets({});
  EXPECT_EQ(store.secret(kFirst), nullptr);
  EXPECT_TRUE(
      capture.contains({.message = "secret set replaced from a complete assignment snapshot",
                        .fields = {{"was", "1"}, {"now", "0"}}}));
}

}  // namespace
}  // namespace vorn::agent
