/*
 * Checks the SPI, planning, masking and parsing functions on literal input, then the Ipsec class
 * on a scripted runner that starts no process. Expected values are mostly spelled out in full, so
 * a change in statement text, SPI or error wording shows up here. The planning tests feed the
 * result of one plan into the next to follow a key rotation. The runner tests queue the command
 * they expect with its output, then look at the calls, errors and captured log events.
 */
#include "vorn-overlay/dataplane/ipsec.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-overlay/testing/addresses.hpp"

namespace vorn::overlay::ipsec {
namespace {

using fixtures::ip;

// Sixteen distinct bytes, 00 to 0f, so that a swapped, lost or repeated byte changes the text.
Key counting_key() {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

Key filled_key(std::uint8_t byte) {
  Key k{};
  k.fill(byte);
  return k;
}

core::NetworkKey key(std::uint32_t tag, bool primary, std::uint8_t byte = 0xaa) {
  return core::NetworkKey{tag, filled_key(byte), primary};
}

SecurityPolicy out_policy(const char* src, const char* dst, std::uint16_t port) {
  return SecurityPolicy{ip(src), PortSelector{}, ip(dst), PortSelector{port},
                        "udp",   Direction::Out};
}

// The added SAs only, in plan order; policies and deletions are skipped.
std::vector<SaId> sa_ids(const SecurityPlan& plan) {
  std::vector<SaId> out;
  for (const auto& op : plan.ops) {
    if (const auto* a = std::get_if<AddSa>(&op)) out.push_back(a->id);
  }
  return out;
}

TEST(IpsecSpi, IsTheFnvHashOfSourceTagAndDestination) {
  // Fixed numbers rather than a second computation: nodes must agree on them, so a change here
  // means that nodes on either side of it no longer find each other's SAs.
  EXPECT_EQ(spi(ip("10.0.0.1"), 1, ip("10.0.0.2")), 0x275cd19fu);
  EXPECT_EQ(spi(ip("10.0.0.2"), 1, ip("10.0.0.1")), 0x3ac7abbu);
  EXPECT_NE(spi(ip("10.0.0.1"), 2, ip("10.0.0.2")), 0x275cd19fu);
  EXPECT_EQ(aead_key_hex(counting_key(), 0x275cd19f), "0x000102030405060708090a0b0c0d0e0f275cd19f");
  // This SPI has seven hex digits, so it shows the zero padding: 2 + 32 + 8 = 42 characters.
  const auto salted = aead_key_hex(counting_key(), 0x3ac7abb);
  EXPECT_EQ(salted.size(), 42u);
  EXPECT_TRUE(salted.ends_with("03ac7abb"));
  const SecurityPlan plan{{AddSa{{ip("10.0.0.2"), ip("10.0.0.1"), 0x3ac7abb}, counting_key()},
                           DeleteSa{{ip("10.0.0.2"), ip("10.0.0.1"), 0x3ac7abb}}}};
  // The same SPI appears in both forms: 0x3ac7abb as the statement's number and 03ac7abb at the
  // end of the key argument.
  EXPECT_EQ(plan.script(),
            "add 10.0.0.2 10.0.0.1 esp 0x3ac7abb -m transport -E aes-gcm-16 "
            "0x000102030405060708090a0b0c0d0e0f03ac7abb ;\n"
            "delete 10.0.0.2 10.0.0.1 esp 0x3ac7abb ;\n");
}

// Plans for both ends from one keyring and checks that they meet, which is all that stands in for
// a key exchange. The primary key has tag 2, so both outbound SAs use it.
TEST(IpsecPlan, TwoNodesPlanMatchingPairs) {
  const std::vector keys{key(1, false, 0x11), key(2, true, 0x22)};
  const auto a = plan_security(ip("10.0.0.1"), {{ip("10.0.0.2"), 4790, keys}}, {});
  const auto b = plan_security(ip("10.0.0.2"), {{ip("10.0.0.1"), 4790, keys}}, {});
  // Each side's outbound SA is the other's inbound SA for the same key.
  const SaId a_out{ip("10.0.0.1"), ip("10.0.0.2"), spi(ip("10.0.0.1"), 2, ip("10.0.0.2"))};
  const SaId b_out{ip("10.0.0.2"), ip("10.0.0.1"), spi(ip("10.0.0.2"), 2, ip("10.0.0.1"))};
  const auto in_a = sa_ids(a);
  const auto in_b = sa_ids(b);
  EXPECT_NE(std::find(in_a.begin(), in_a.end(), a_out), in_a.end());
  EXPECT_NE(std::find(in_b.begin(), in_b.end(), a_out), in_b.end());
  EXPECT_NE(std::find(in_a.begin(), in_a.end(), b_out), in_a.end());
  EXPECT_NE(std::find(in_b.begin(), in_b.end(), b_out), in_b.end());
}

TEST(IpsecPlan, OrdersSasBeforeThePolicyAndSkipsWhatIsPresent) {
  const auto plan =
      plan_security(ip("10.0.0.1"), {{ip("10.0.0.2"), 4790, {key(1, false), key(2, true)}}}, {});
  // Two inbound SAs, one outbound SA for the primary key, and one policy.
  ASSERT_EQ(plan.ops.size(), 4u);
  EXPECT_EQ(sa_ids(plan),
            (std::vector<SaId>{
                {ip("10.0.0.1"), ip("10.0.0.2"), spi(ip("10.0.0.1"), 2, ip("10.0.0.2"))},
                {ip("10.0.0.2"), ip("10.0.0.1"), spi(ip("10.0.0.2"), 1, ip("10.0.0.1"))},
                {ip("10.0.0.2"), ip("10.0.0.1"), spi(ip("10.0.0.2"), 2, ip("10.0.0.1"))},
            }));
  ASSERT_TRUE(std::holds_alternative<AddSp>(plan.ops[3]));
  // Searches for the last "spdadd" because the SA statements come before it.
  EXPECT_EQ(plan.script().substr(plan.script().rfind("spdadd")),
            "spdadd 10.0.0.1[any] 10.0.0.2[4790] udp -P out ipsec "
            "esp/transport/10.0.0.1-10.0.0.2/require ;\n");

  // What is present with another key stays untouched; equal desired and present is no plan.
  PresentSecurity present{sa_ids(plan), {out_policy("10.0.0.1", "10.0.0.2", 4790)}};
  // The key bytes here are 1 and 2 instead of 0xaa, yet the tags and therefore the identities are
  // the same, so nothing is planned.
  EXPECT_TRUE(plan_security(ip("10.0.0.1"),
                            {{ip("10.0.0.2"), 4790, {key(1, false, 1), key(2, true, 2)}}}, present)
                  .empty());
  EXPECT_EQ(SecurityPlan{}.script(), "");

  // Nothing desired: policies go before the SAs.
  const auto teardown = plan_security(ip("10.0.0.1"), {}, present);
  // One policy and then the three SAs, so no policy is left requiring an SA that is already gone.
  ASSERT_EQ(teardown.ops.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<DeleteSp>(teardown.ops[0]));
  EXPECT_TRUE(std::holds_alternative<DeleteSa>(teardown.ops[1]));
}

// Counts what a single peer gets for unusual keyrings. The policy appears in each case, whatever
// keys there are.
TEST(IpsecPlan, KeyringShapes) {
  const auto peer = ip("10.0.0.2");
  auto count = [&](std::vector<core::NetworkKey> keys) {
    const auto plan = plan_security(ip("10.0.0.1"), {{peer, 4790, std::move(keys)}}, {});
    std::size_t outbound = 0, inbound = 0, policies = 0;
    for (const auto& op : plan.ops) {
      // An SA whose source is the peer is inbound. The conditional yields one of the two counters
      // itself, which is then incremented.
      if (const auto* a = std::get_if<AddSa>(&op)) (a->id.src == peer ? inbound : outbound)++;
      if (std::holds_alternative<AddSp>(op)) ++policies;
    }
    return std::tuple{inbound, outbound, policies};
  };
  EXPECT_EQ(count({key(1, false)}), std::tuple(1u, 0u, 1u));  // no primary: nothing sent
  EXPECT_EQ(count({}), std::tuple(0u, 0u, 1u));               // the policy alone
  // Both keys can receive, but only the first primary gets an outbound SA.
  EXPECT_EQ(count({key(1, true), key(2, true)}), std::tuple(2u, 1u, 1u));
  // Two keys whose SPIs coincide: the first one's key wins.
  const auto plan =
      plan_security(ip("10.0.0.1"), {{peer, 4790, {key(7, false, 1), key(7, false, 2)}}}, {});
  // Both keys have tag 7 and so the same SPI; one SA is left, and it must carry the first key's
  // bytes.
  ASSERT_EQ(sa_ids(plan).size(), 1u);
  EXPECT_EQ(std::get<AddSa>(plan.ops[0]).key, filled_key(1));
}

// Follows one node through a rotation. Across a network each step has to reach the nodes before
// the next one starts: a node may send with tag 2 only once its peer holds the inbound SA for it.
TEST(IpsecPlan, ARotationTakesThreeStepsAndNeverSendsWithAnUnreceivableKey) {
  const auto local = ip("10.0.0.1"), peer = ip("10.0.0.2");
  // Plays the kernel: it plans against the given state, applies the operations to sets in plan
  // order, and returns the plan with the new state for the next step.
  auto apply = [&](PresentSecurity present, std::vector<core::NetworkKey> keys) {
    const auto plan = plan_security(local, {{peer, 4790, std::move(keys)}}, present);
    std::set<SaId> sas(present.sas.begin(), present.sas.end());
    std::set<SecurityPolicy> sps(present.sps.begin(), present.sps.end());
    for (const auto& op : plan.ops) {
      if (const auto* a = std::get_if<AddSa>(&op)) sas.insert(a->id);
      if (const auto* d = std::get_if<DeleteSa>(&op)) sas.erase(d->id);
      if (const auto* p = std::get_if<AddSp>(&op)) sps.insert(p->policy);
      if (const auto* p = std::get_if<DeleteSp>(&op)) sps.erase(p->policy);
    }
    return std::pair{plan, PresentSecurity{{sas.begin(), sas.end()}, {sps.begin(), sps.end()}}};
  };
  // Starting state: tag 1 in both directions and the policy.
  auto [first, state] = apply({}, {key(1, true)});
  // 1. a new entry, not primary: only the inbound SA with it.
  auto [add_key, with_new] = apply(state, {key(1, true), key(2, false)});
  EXPECT_EQ(sa_ids(add_key), (std::vector<SaId>{{peer, local, spi(peer, 2, local)}}));
  // No outbound change and no second policy, since the policy does not depend on the keys.
  EXPECT_EQ(add_key.ops.size(), 1u);
  // 2. primary moves: the new outbound SA is added and the old one deleted, in one script.
  auto [move, moved] = apply(with_new, {key(1, false), key(2, true)});
  ASSERT_EQ(move.ops.size(), 2u);
  // The addition has index 0 and the deletion index 1; reversed, there would be a moment without
  // any outbound SA.
  EXPECT_EQ(std::get<AddSa>(move.ops[0]).id, (SaId{local, peer, spi(local, 2, peer)}));
  EXPECT_EQ(std::get<DeleteSa>(move.ops[1]).id, (SaId{local, peer, spi(local, 1, peer)}));
  // 3. the old entry goes: its inbound SA is deleted.
  auto [drop, dropped] = apply(moved, {key(2, true)});
  ASSERT_EQ(drop.ops.size(), 1u);
  EXPECT_EQ(std::get<DeleteSa>(drop.ops[0]).id, (SaId{peer, local, spi(peer, 1, local)}));
  // Tag 2 in both directions is what remains.
  EXPECT_EQ(dropped.sas.size(), 2u);
}

TEST(IpsecRedaction, MasksKeyArgumentsOnly) {
  // The SPI also starts with "0x" but does not follow the algorithm name, so it stays.
  EXPECT_EQ(redact_script_keys("add 10.0.0.2 10.0.0.1 esp 0x3ac7abb -m transport -E aes-gcm-16 "
                               "0x000102030405060708090a0b0c0d0e0f03ac7abb ;\n"),
            "add 10.0.0.2 10.0.0.1 esp 0x3ac7abb -m transport -E aes-gcm-16 0x<redacted> ;\n");
  // Spaces and the tab shrink to single spaces, the line feed stays, and the word after it is
  // still treated as the key argument.
  EXPECT_EQ(redact_script_keys("  a   b\taes-gcm-16\n0xabc"), "a b aes-gcm-16\n0x<redacted>");
  // The word after the algorithm has no "0x" and ends the search, so the later 0x12 is untouched.
  EXPECT_EQ(redact_script_keys("aes-gcm-16 abcdef 0x12"), "aes-gcm-16 abcdef 0x12");
  // Both key groups of the E: line vanish behind one mask. The A: line keeps "x" as its algorithm
  // and loses "y z".
  EXPECT_EQ(redact_dump_keys("10.0.0.1 10.0.0.2\n\tE: aes-gcm-16  00010203 04050607\n\tA: x y z"),
            "10.0.0.1 10.0.0.2\n\tE: aes-gcm-16 0x<redacted>\n\tA: x 0x<redacted>");
}

TEST(IpsecDumps, SadRows) {
  EXPECT_EQ(parse_sad("No SAD entries.\n"), std::vector<SaId>{});
  // Three "spi=" words follow one header and only the first counts. The second sits on a line with
  // a carriage return, and the third comes after the key line.
  EXPECT_EQ(parse_sad("10.0.0.1 10.0.0.2\n\tesp mode=transport spi=660394399(0x275cd19f) "
                      "reqid=0(0x00000000)\n\tesp spi=1(0x1)\r\n\tE: aes-gcm-16  0001\n"
                      "\tspi=5(0x5)\n"),
            (std::vector<SaId>{{ip("10.0.0.1"), ip("10.0.0.2"), 0x275cd19f}}));
  // An SPI with no header before it has no addresses to go with, so it is skipped without an
  // error.
  EXPECT_EQ(parse_sad("\tspi=5(0x5)\n"), std::vector<SaId>{});
  EXPECT_EQ(parse_sad("10.0.0.1 10.0.0.2 x\n"),
            tl::unexpected(std::string("expected a '<src> <dst>' SA header, got \"10.0.0.1 "
                                       "10.0.0.2 x\"")));
  // An IPv6 SA is an error for the whole dump, not an entry to pass over.
  EXPECT_EQ(parse_sad("10.0.0.1 fe80::1\n"),
            tl::unexpected(std::string("SA destination \"fe80::1\" is not an IPv4 address")));
}

TEST(IpsecDumps, SpdRows) {
  EXPECT_EQ(parse_spd("No SPD entries."), std::vector<SecurityPolicy>{});
  // The policy is complete at "out", so the line after it, with its empty endpoints, is not looked
  // at.
  EXPECT_EQ(parse_spd("10.0.0.1[any] 10.0.0.2[4790] udp\n\tout ipsec\n\tesp/transport//require\n"),
            (std::vector{out_policy("10.0.0.1", "10.0.0.2", 4790)}));
  EXPECT_EQ(parse_spd("10.0.0.1[any] 10.0.0.2[4790] udp\n\tfwd ipsec\n"),
            std::vector<SecurityPolicy>{});
  EXPECT_EQ(parse_spd("10.0.0.1[any] 10.0.0.2[4790] udp\n10.0.0.1[any] 10.0.0.3[4791] udp\n\tout "
                      "ipsec\n"),
            (std::vector{out_policy("10.0.0.1", "10.0.0.3", 4791)}));
  EXPECT_EQ(parse_addr_selector("10.0.0.1")->second, PortSelector{});
  EXPECT_EQ(parse_addr_selector("10.0.0.1[any]")->second, PortSelector{});
  EXPECT_EQ(parse_addr_selector("10.0.0.1[4790]")->second, PortSelector{4790});
  EXPECT_EQ(parse_addr_selector("10.0.0.1[4790").error(),
            "unterminated port selector in \"10.0.0.1[4790\"");
  // One above the largest 16-bit number, so the conversion fails instead of wrapping to 0.
  EXPECT_EQ(parse_addr_selector("10.0.0.1[65536]").error(),
            "port selector in \"10.0.0.1[65536]\" is not a port number");
  // The prefix length stays with the address, which then does not parse.
  EXPECT_EQ(parse_addr_selector("10.0.0.0/24[any]").error(),
            "SP address in \"10.0.0.0/24[any]\" is not an IPv4 address");
}

// Declaration order matters: runner_ wraps script_, and ipsec_ takes runner_. script_ keeps its
// concrete type so that tests can queue expectations and inspect the calls.
class IpsecRuns : public ::testing::Test {
 protected:
  std::shared_ptr<vorn::ScriptedRunner> script_ = std::make_shared<vorn::ScriptedRunner>();
  std::shared_ptr<CommandRunner> runner_ = std::make_shared<vorn::FailureCountingRunner>(script_);
  Ipsec ipsec_{runner_, "/sbin/setkey"};
  boost::asio::io_context io_;
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io_, std::move(task));
  }
};

// The bytes of counting_key() as an unbroken string, which the tests search for as proof of a
// leak.
const char* const kKeyHex = "000102030405060708090a0b0c0d0e0f";

// No command is queued, and the list of calls stays empty.
TEST_F(IpsecRuns, AnEmptyPlanStartsNoProcess) {
  run([&]() -> boost::asio::awaitable<int> {
    co_await ipsec_.apply(SecurityPlan{});
    co_return 0;
  }());
  EXPECT_TRUE(script_->calls().empty());
}

TEST_F(IpsecRuns, NoKeyReachesAnErrorOrALogLine) {
  vorn::logging::ScopedCapture capture;
  const SecurityPlan plan{{AddSa{{ip("10.0.0.1"), ip("10.0.0.2"), 0x275cd19f}, counting_key()}}};
  // Standard error repeats the whole script, key included, so the masking has something to hide.
  script_->expect({"/sbin/setkey", "-c"},
                  CommandOutput{"", plan.script() + "line 1: File exists\n", 1, std::nullopt});
  const auto error = testing::error_of([&] {
    run([&]() -> boost::asio::awaitable<int> {
      co_await ipsec_.apply(plan);
      co_return 0;
    }());
  });
  EXPECT_EQ(error.find(kKeyHex), std::string::npos) << error;
  EXPECT_NE(error.find("ipsec (apply a security plan of 1 operation(s)): `/sbin/setkey -c` failed "
                       "with exit code 1; stderr: \"add 10.0.0.1 10.0.0.2 esp 0x275cd19f -m "
                       "transport -E aes-gcm-16 0x<redacted> ;\\nline 1: File exists\""),
            std::string::npos)
      << error;
  // The key went on standard input and nowhere else.
  ASSERT_EQ(script_->calls().size(), 1u);
  // Finding the key here also shows that kKeyHex matches the form the code writes, so the searches
  // that must fail are meaningful.
  EXPECT_NE(script_->calls()[0].stdin_data->find(kKeyHex), std::string::npos);
  // Goes through the message and the fields of each captured event, not just the "running" one.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.message.find(kKeyHex), std::string::npos);
    for (const auto& f : event.fields) {
      EXPECT_EQ(event.field_text(f.name).value_or("").find(kKeyHex), std::string::npos) << f.name;
    }
  }
  EXPECT_TRUE(capture.contains({.message = "running",
                                .fields = {{"script",
                                            "add 10.0.0.1 10.0.0.2 esp 0x275cd19f -m transport -E "
                                            "aes-gcm-16 0x<redacted> ;\n"}}}));

  // The third word in the header makes parsing fail, which is the path on which a dump with a key
  // line ends up in an error.
  const std::string dump =
      std::string("10.0.0.1 10.0.0.2 extra\n\tE: aes-gcm-16  ") + kKeyHex + "\n";
  script_->expect({"/sbin/setkey", "-D"}, CommandOutput{dump, "", 0, std::nullopt});
  const auto sad = testing::error_of([&] { run(ipsec_.sas()); });
  EXPECT_EQ(sad,
            "ipsec (dump the SAD): unexpected output from `/sbin/setkey -D`: expected a '<src> "
            "<dst>' SA header, got \"10.0.0.1 10.0.0.2 extra\"; raw stdout: \"10.0.0.1 10.0.0.2 "
            "extra\\n\\tE: aes-gcm-16 0x<redacted>\\n\"; raw stderr: \"\"");
}

TEST_F(IpsecRuns, DumpsAndFailures) {
  script_->expect(
      {"/sbin/setkey", "-DP"},
      CommandOutput{"10.0.0.1[any] 10.0.0.2[4790] udp\n\tout ipsec\n", "", 0, std::nullopt});
  EXPECT_EQ(run(ipsec_.sps()), (std::vector{out_policy("10.0.0.1", "10.0.0.2", 4790)}));
  // Standard output is empty, which parse_sad would accept as no SAs; the exit code has to turn it
  // into an error first.
  script_->expect({"/sbin/setkey", "-D"}, CommandOutput{"", "boom\n", 2, std::nullopt});
  EXPECT_EQ(testing::error_of([&] { run(ipsec_.sas()); }),
            "ipsec (dump the SAD): `/sbin/setkey -D` failed with exit code 2; stderr: \"boom\"");
  script_->expect_spawn_error({"/sbin/setkey", "-DP"},
                              std::error_code(ENOENT, std::generic_category()));
  // Compares only the start, because the text after it comes from the system's error message.
  EXPECT_TRUE(testing::error_of([&] {
                run(ipsec_.sps());
              }).starts_with("ipsec (dump the SPD): failed to spawn `/sbin/setkey -DP`: "));
}

}  // namespace
}  // namespace vorn::overlay::ipsec
