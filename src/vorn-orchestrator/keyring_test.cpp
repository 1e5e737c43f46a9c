/*
 * Checks the keyring at three levels: single decisions written to the harness's store, the tag
 * draw with a scripted byte source, and the running loop under a clock that the tests advance. The
 * decision tests go through step, which sums up a transition from its log event, so the phase and
 * keys fields of that event are part of what is tested. The loop tests share a fixture that starts
 * the loop on request and stops it at the end. The last test runs the allocator beside the
 * keyring, as both update the same network object.
 */
#include "vorn-orchestrator/keyring.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn-orchestrator/alloc_test_fixtures.hpp"
#include "vorn-orchestrator/allocator.hpp"
#include "vorn-orchestrator/testing/harness.hpp"

namespace vorn::orchestrator {
namespace {

using namespace std::chrono_literals;
using cluster::testutil::create;
using cluster::testutil::update;
using testutil::id_n;

// These equal the defaults in OrchestratorConfig: 12 hours before an append, 60 seconds before a
// promote or a prune.
constexpr Clock::duration kRotate = 43'200s;
constexpr Clock::duration kSettle = 60s;

// Bytes 1, 2, 3, ... in turn: every key and tag differs from the one before.
keyring::ByteSource counting_bytes() {
  // The counter sits behind a shared_ptr, so copies of the function go on counting together. A key
  // takes 20 bytes: the first gets 1 to 16 as its key and 17 to 20 as its tag.
  return [next = std::make_shared<std::uint8_t>(0)](std::span<std::uint8_t> out) {
    for (auto& b : out) b = ++*next;
  };
}

core::Network encrypted_network(std::uint64_t n, std::string name) {
  core::Network network = *allocator::testutil::overlay_network(n, std::move(name));
  network.spec.encrypted = true;
  return network;
}

// Small offsets from one fixed base keep the times in the tables readable.
Timestamp at(std::int64_t seconds) { return Timestamp{1'800'000'000 + seconds, 0}; }

// One decision for network 10 at `now`, written to the store; the phase logged, or "" for none.
std::string step(testutil::LoopHarness& bench, std::int64_t now, const keyring::ByteSource& bytes) {
  // The capture still holds the events of earlier steps, so they are counted first and the
  // decision has to add exactly one.
  const auto before = bench.capture.matching({.message = "keyring transition"}).size();
  std::vector<core::StoreAction> actions;
  {
    const cluster::StoreView view = bench.memory.store.view();
    actions = keyring::reconcile_actions(view, id_n(10), kRotate, kSettle, at(now), bytes);
  }
  if (actions.empty()) return "";
  bench.write(std::move(actions));
  const auto events = bench.capture.matching({.message = "keyring transition"});
  EXPECT_EQ(events.size(), before + 1);
  // The keys field is the count after the change: the second key's arrival reads "append 2", and
  // pruning three keys reads "prune 2".
  return events.back().field_text("phase").value_or("?") + " " +
         events.back().field_text("keys").value_or("?");
}

std::vector<bool> primaries(const testutil::LoopHarness& bench) {
  std::vector<bool> out;
  for (const auto& key : bench.memory.store.view().network(id_n(10))->keys) {
    out.push_back(key.primary);
  }
  return out;
}

TEST(KeyringTimeline, GenerateAppendPromoteAndPruneInTheirRhythm) {
  testutil::LoopHarness bench;
  bench.write({create(encrypted_network(10, "secure"))});
  const auto bytes = counting_bytes();
  struct Step {
    std::int64_t at;
    std::string phase;
    std::vector<bool> primaries;
  };
  // Each time counts from the transition before it, because every transition renews the stamp:
  // 43'200, 43'260, 86'460, 86'520 and 86'580.
  const std::int64_t a1 = 43'200, p1 = a1 + 60, a2 = p1 + 43'200, p2 = a2 + 60, pr = p2 + 60;
  // The steps one second early, such as 43'199 and p1 - 1, expect no change and so pin the waits
  // as inclusive lower bounds. The second append comes at two keys, and the prune only after the
  // third key has been promoted.
  const std::vector<Step> steps = {
      {0, "generate 1", {true}},
      {43'199, "", {true}},
      {a1, "append 2", {true, false}},
      {p1 - 1, "", {true, false}},
      {p1, "promote 2", {false, true}},
      {a2 - 1, "", {false, true}},
      {a2, "append 3", {false, true, false}},
      {p2, "promote 3", {false, false, true}},
      {pr - 1, "", {false, false, true}},
      {pr, "prune 2", {false, true}},
  };
  std::vector<std::uint32_t> tags;
  for (const Step& s : steps) {
    EXPECT_EQ(step(bench, s.at, bytes), s.phase) << "at " << s.at;
    EXPECT_EQ(primaries(bench), s.primaries) << "at " << s.at;
    const auto network = bench.memory.store.view().network(id_n(10));
    // A step with nothing due leaves the stamp of the previous transition, so it is compared only
    // after a change.
    if (!s.phase.empty()) {
      EXPECT_EQ(network->keys_updated_at, at(s.at)) << "at " << s.at;
    }
    for (const auto& key : network->keys) {
      EXPECT_NE(key.tag, 0U);
      // Tags are kept in the order they first appear, so tags[0] belongs to the generated key,
      // tags[1] to the first one appended and tags[2] to the second.
      if (std::find(tags.begin(), tags.end(), key.tag) == tags.end()) tags.push_back(key.tag);
    }
  }
  EXPECT_EQ(tags.size(), 3U) << "three keys were made";
  // The last two stay: the second key appended and the third.
  const auto kept = bench.memory.store.view().network(id_n(10))->keys;
  EXPECT_EQ(kept[0].tag, tags[1]);
  EXPECT_EQ(kept[1].tag, tags[2]);
}

TEST(KeyringReconcile, PhasesFromTheStoredKeysAndTheirAge) {
  struct Case {
    std::string name;
    std::function<void(core::Network&)> setup;
    std::int64_t now;
    std::string phase;
  };
  // The state between append and promote: the newer key, tag 8, waits at the back while tag 7 is
  // primary.
  const auto two_keys = [](core::Network& n) {
    n.keys = {core::NetworkKey{7, {}, true}, core::NetworkKey{8, {}, false}};
  };
  // Without a stamp the age is unbounded, so the first case promotes even at time 0. With the
  // stamp at 1000, time 999 counts as age zero and gives nothing, while 1060 is exactly the settle
  // time.
  const std::vector<Case> cases = {
      {"two keys, the last not primary, no transition recorded", two_keys, 0, "promote 2"},
      {"a transition recorded ahead of the clock",
       [&](core::Network& n) {
         two_keys(n);
         n.keys_updated_at = at(1000);
       },
       999, ""},
      {"the clock past that transition",
       [&](core::Network& n) {
         two_keys(n);
         n.keys_updated_at = at(1000);
       },
       1060, "promote 2"},
      {"encryption turned off keeps the keys",
       [&](core::Network& n) {
         two_keys(n);
         n.spec.encrypted = false;
       },
       0, ""},
      {"not encrypted, no keys", [](core::Network& n) { n.spec.encrypted = false; }, 0, ""},
  };
  for (const Case& c : cases) {
    // A new harness for each case keeps stored networks and captured events from leaking into the
    // next one.
    testutil::LoopHarness bench;
    core::Network network = encrypted_network(10, "secure");
    c.setup(network);
    bench.write({create(network)});
    const auto keys_before = bench.memory.store.view().network(id_n(10))->keys;
    EXPECT_EQ(step(bench, c.now, counting_bytes()), c.phase) << c.name;
    // An empty phase only says that no action was returned; comparing the keys also shows that the
    // stored ring stayed as it was.
    if (c.phase.empty()) {
      EXPECT_EQ(bench.memory.store.view().network(id_n(10))->keys, keys_before) << c.name;
    }
  }
  const cluster::StoreView empty = testutil::LoopHarness().memory.store.view();
  EXPECT_TRUE(keyring::reconcile_actions(empty, id_n(10), kRotate, kSettle, at(0), counting_bytes())
                  .empty())
      << "a network that is gone";
}

TEST(KeyringRandomKey, TagIsNeverZeroNorAnExistingOne) {
  // Tags drawn in turn: 0, then 9 (taken), then 11.
  std::deque<std::uint32_t> tags = {0, 9, 11};
  std::size_t calls = 0;
  const keyring::ByteSource scripted = [&](std::span<std::uint8_t> out) {
    ++calls;
    // The length tells the draws apart: 16 bytes are the key, anything else is taken as the 4-byte
    // tag.
    if (out.size() == 16) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
      return;
    }
    const std::uint32_t tag = tags.front();
    tags.pop_front();
    std::memcpy(out.data(), &tag, sizeof tag);
  };
  // The ring already holds tag 9, so both 0 and 9 are refused and the third draw is used.
  const core::NetworkKey key =
      keyring::random_key({core::NetworkKey{9, {}, true}}, false, scripted);
  EXPECT_EQ(key.tag, 11U);
  EXPECT_FALSE(key.primary);
  EXPECT_EQ(key.key[0], 0xA0);
  EXPECT_EQ(key.key[15], 0xAF);
  EXPECT_EQ(calls, 4U) << "the key bytes, then three tags";

  // The system source gives different bytes on each run, so only what holds for any draw is
  // checked.
  const core::NetworkKey drawn = keyring::random_key({}, true, keyring::system_bytes());
  EXPECT_NE(drawn.tag, 0U);
  EXPECT_TRUE(drawn.primary);
}

// The key bytes as a log could show them: hex, and decimals as a list.
std::vector<std::string> key_spellings(const core::NetworkKey& key) {
  std::string hex, decimals;
  for (std::uint8_t b : key.key) {
    hex += fmt::format("{:02x}", b);
    decimals += (decimals.empty() ? "" : ", ") + std::to_string(b);
  }
  // Bytes 1, 2, 3 would be searched for as "010203", "1, 2, 3" and "1,2,3".
  return {hex, decimals, fmt::format("{}", fmt::join(key.key, ","))};
}

// Runs one keyring loop with a 30 s period. A test writes the networks it wants present at startup
// before calling start, and it has to call start, because TearDown checks the handle assigned
// there.
class KeyringLoop : public ::testing::Test {
 protected:
  void start() {
    loop = bench.spawn(
        Keyring::run(Keyring(bench.memory.store, bench.clock, 30s, kRotate, kSettle), bench.token));
    bench.settle();
  }
  std::size_t transitions(std::string phase) const {
    return bench.count({.level = logging::Level::info,
                        .target = std::string(kKeyringTarget),
                        .message = "keyring transition",
                        .fields = {{"phase", std::move(phase)}}});
  }
  std::size_t full_passes() const { return bench.count({.message = "keyring full pass"}); }
  void TearDown() override {
    // A test may already have stopped the bench itself, so this can be the second stop.
    bench.stop();
    EXPECT_TRUE(loop.is_finished());
  }
  testutil::LoopHarness bench;
  JoinHandle<void> loop;
};

TEST_F(KeyringLoop, GeneratesAtOnceFollowsNetworkChangesAndLogsNoKeyBytes) {
  bench.write({create(encrypted_network(10, "secure"))});
  start();
  EXPECT_EQ(transitions("generate"), 1U);
  EXPECT_EQ(bench.count(
                {.message = "keyring transition",
                 .fields = {{"network_id", id_n(10).str()}, {"network", "secure"}, {"keys", "1"}}}),
            1U);
  // Its own commit came back as a network update: one more full pass, nothing due.
  EXPECT_EQ(full_passes(), 2U);

  // A node changes the store too, but on_event marks only network events, so the Applied that
  // follows starts no pass.
  bench.write({create(cluster::testutil::make_node(50))});
  bench.settle();
  EXPECT_EQ(full_passes(), 2U) << "other kinds are ignored";

  bench.write({create(encrypted_network(11, "second"))});
  bench.settle();
  // The count covers both networks: the new one gets its first key, and the old one, which has a
  // key already, gets no other.
  EXPECT_EQ(transitions("generate"), 2U);

  // No test write triggers these steps; they come from the passes the loop makes as the clock
  // advances.
  bench.advance(kRotate);
  EXPECT_EQ(transitions("append"), 2U);
  bench.advance(kSettle);
  EXPECT_EQ(transitions("promote"), 2U);

  const auto network = bench.memory.store.view().network(id_n(10));
  // The ring holds two keys by now, the generated and the appended one, and each spelling is
  // searched for in the message and in every field of all captured events.
  for (const auto& key : network->keys) {
    for (const auto& spelled : key_spellings(key)) {
      for (const auto& event : bench.capture.matching({})) {
        EXPECT_EQ(event.message.find(spelled), std::string::npos) << event.message;
        for (const auto& field : event.fields) {
          EXPECT_EQ(field.value.plain().find(spelled), std::string::npos) << field.name;
        }
      }
    }
  }
}

TEST_F(KeyringLoop, CancellingStopsTheLoopWithNoFurtherProposals) {
  // The store is still empty, so the loop starts with no network to give a key to.
  start();
  const std::size_t writes = bench.memory.consensus->writes();
  bench.stop();
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(bench.count({.level = logging::Level::debug,
                         .target = std::string(kKeyringTarget),
                         .message = "keyring loop stopped"}),
            1U);
  bench.write({create(encrypted_network(10, "late"))});
  bench.advance(30s);
  // The equality also relies on bench.write not being counted by writes(), so that any increase
  // would come from a loop's proposal.
  EXPECT_EQ(bench.memory.consensus->writes(), writes);
  EXPECT_TRUE(bench.memory.store.view().network(id_n(10))->keys.empty());
}

// Each loop changes its own fields of the same stored network: the keyring the keys, the allocator
// the subnet, vni and port. A keyring update carries the whole object, so one built on an outdated
// copy could undo the other's values; checking both sets shows that neither was lost.
TEST(KeyringAndAllocator, BothChangesToOneNetworkLand) {
  testutil::LoopHarness bench;
  bench.write({create(encrypted_network(10, "secure"))});
  auto keys = bench.spawn(
      Keyring::run(Keyring(bench.memory.store, bench.clock, 30s, kRotate, kSettle), bench.token));
  auto numbers = bench.spawn(
      Allocator::run(Allocator(bench.memory.store, bench.clock, 30s, 300s), bench.token));
  bench.settle();
  const auto network = bench.memory.store.view().network(id_n(10));
  EXPECT_EQ(network->subnet, "10.100.0.0/24");
  EXPECT_EQ(network->vni, 4096U);
  EXPECT_EQ(network->vxlan_port, 4790U);
  // An assertion that ends the test, because keys[0] is read next.
  ASSERT_EQ(network->keys.size(), 1U);
  EXPECT_TRUE(network->keys[0].primary);
  bench.stop();
  EXPECT_TRUE(keys.is_finished());
  EXPECT_TRUE(numbers.is_finished());
}

}  // namespace
}  // namespace vorn::orchestrator
