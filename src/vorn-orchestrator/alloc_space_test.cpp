/*
 * Exercises subnet carving, address allocation and number allocation directly on the space types,
 * with no pass behind them. Most tests first record what is in use, then allocate, because a space
 * chooses the next number from its records and, for addresses, from where the last allocation
 * stopped. The order of calls inside a test therefore matters. Two tests use random input with
 * fixed seeds and compare the indexed lookup with a plain model, so that a failure can be
 * repeated.
 */
#include "vorn-orchestrator/alloc_space.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorn::orchestrator::allocator {
namespace {

using core::Ipv4Addr;
using core::Ipv4Cidr;

// The parse result is dereferenced unchecked, here and in the helper below, so pass well-formed
// literals only. Host bits in the text are kept, which the tests on canonical forms depend on.
Ipv4Cidr cidr(std::string_view text) { return *Ipv4Cidr::parse(text); }
Ipv4Addr addr(std::string_view text) { return *Ipv4Addr::parse(text); }

// One allocation each for the networks n0, n1, ...
std::vector<std::string> carve(SubnetSpace& space, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const auto got = space.allocate("n" + std::to_string(i));
    // A failure becomes a word in the list, so a single comparison covers both the subnets and the
    // point where the pools run out.
    out.push_back(got ? got->to_string() : "Exhausted");
  }
  return out;
}

TEST(SubnetSpaceTest, CarvesPoolsInOrderPastOtherNetworksSubnets) {
  struct Case {
    std::string name;
    std::vector<std::string> pools;
    std::uint8_t size;
    std::vector<std::pair<std::string, std::string>> held;  // subnet, owner
    // The length of this list also sets how many allocations the case makes.
    std::vector<std::string> expected;                      // for n0, n1, ...
  };
  const std::vector<Case> cases = {
      {"first subnets of the pool", {"10.100.0.0/14"}, 24, {}, {"10.100.0.0/24", "10.100.1.0/24"}},
      {"held supernet skipped",
       {"10.100.0.0/14"},
       24,
       {{"10.100.0.0/16", "other"}},
       {"10.101.0.0/24", "10.101.1.0/24"}},
      {"held subnet inside a candidate",
       {"10.0.0.0/16"},
       24,
       {{"10.0.0.128/25", "other"}},
       {"10.0.1.0/24"}},
      {"own subnet does not block", {"10.0.0.0/16"}, 24, {{"10.0.0.0/16", "n0"}}, {"10.0.0.0/24"}},
      {"pool longer than the size yields nothing", {"10.0.0.0/26"}, 24, {}, {"Exhausted"}},
      {"second pool after the first is full",
       {"10.0.0.0/24", "10.0.1.0/24"},
       24,
       {{"10.0.0.0/24", "other"}},
       {"10.0.1.0/24", "Exhausted"}},
      {"pool with host bits is canonicalised", {"10.1.2.3/16"}, 24, {}, {"10.1.0.0/24"}},
      {"top of the address space",
       {"255.255.255.0/24"},
       25,
       {},
       {"255.255.255.0/25", "255.255.255.128/25", "Exhausted"}},
      {"no pools", {}, 24, {}, {"Exhausted"}},
  };
  for (const Case& c : cases) {
    std::vector<Ipv4Cidr> pools;
    for (const auto& p : c.pools) pools.push_back(cidr(p));
    SubnetSpace space(pools, c.size);
    // These claims must succeed before carving starts, so the held subnets of one case may not
    // overlap between different owners.
    for (const auto& [subnet, owner] : c.held) ASSERT_TRUE(space.claim(cidr(subnet), owner));
    EXPECT_EQ(carve(space, static_cast<int>(c.expected.size())), c.expected) << c.name;
  }
}

TEST(SubnetSpaceTest, ClaimCanonicalisesAndRefusesOverlapWithAnotherNetwork) {
  SubnetSpace space({}, 24);
  ASSERT_TRUE(space.claim(cidr("10.0.0.5/24"), "A"));
  EXPECT_EQ(space.claimed().begin()->first.to_string(), "10.0.0.0/24");
  EXPECT_EQ(space.claimed().begin()->second, "A");
  // The refusal works in both directions: here the new subnet contains A's, on the next line it
  // lies inside A's.
  EXPECT_EQ(space.claim(cidr("10.0.0.0/16"), "B").error(), SpaceError::held("A"));
  EXPECT_EQ(space.claim(cidr("10.0.0.128/25"), "B").error(), SpaceError::held("A"));
  // Repeating a claim for the same network succeeds without a second record, which is why the size
  // checked below is 2.
  EXPECT_TRUE(space.claim(cidr("10.0.0.0/24"), "A"));
  EXPECT_TRUE(space.claim(cidr("10.0.1.0/24"), "B"));
  EXPECT_EQ(space.claimed().size(), 2U);
  EXPECT_EQ(space.overlapping_owner(cidr("10.0.0.0/8"), "C"), "A");
  EXPECT_EQ(space.overlapping_owner(cidr("10.0.0.0/8"), "A"), "B");
  EXPECT_EQ(space.overlapping_owner(cidr("10.0.2.0/24"), "C"), std::nullopt);
}

TEST(SubnetSpaceTest, HeldOverlappingSubnetBlocksCarving) {
  SubnetSpace space({cidr("10.100.0.0/16")}, 24);
  ASSERT_TRUE(space.claim(cidr("10.100.1.0/24"), "A"));
  ASSERT_FALSE(space.claim(cidr("10.100.0.0/23"), "B"));
  space.hold(cidr("10.100.0.0/23"), "B");
  space.hold(cidr("10.100.1.0/24"), "C");  // the very subnet A holds: A stays its owner
  EXPECT_EQ(space.claimed().at(cidr("10.100.1.0/24")), "A");
  EXPECT_EQ(space.allocate("D").value().to_string(), "10.100.2.0/24");
  EXPECT_EQ(space.overlapping_owner(cidr("10.100.0.0/24"), "D"), "B");
}

// The answer of a walk over every claimed subnet in ascending order, to compare the indexed
// lookup with.
std::optional<std::string> walk_overlapping_owner(const SubnetSpace& space, const Ipv4Cidr& subnet,
                                                  const std::string& network) {
  for (const auto& [held, owner] : space.claimed()) {
    if (owner == network) continue;
    // Two CIDR blocks either nest or are disjoint, so testing containment both ways finds every
    // overlap.
    if (held.contains_subnet(subnet) || subnet.contains_subnet(held)) return owner;
  }
  return std::nullopt;
}

TEST(SubnetSpaceTest, OverlappingOwnerAnswersAsTheAscendingWalk) {
  std::mt19937 random(4242);
  // Subnets of 10.0.0.0/20 with prefix lengths 16 to 28, so they nest and clash often.
  const auto random_subnet = [&] {
    // The remainder is 0 to 12, which gives the prefix lengths 16 to 28.
    const auto prefix = static_cast<std::uint8_t>(16 + random() % 13);
    const std::uint32_t address = (10U << 24) | (random() & 0xfffU);
    return *Ipv4Cidr::create(Ipv4Addr::from_u32(address), prefix);
  };
  const std::vector<std::string> owners = {"a", "b", "c", "d"};
  for (int store = 0; store < 200; ++store) {
    SubnetSpace space({}, 24);
    // Clashing claims are expected and their refusals ignored. What stays recorded overlaps only
    // within one owner, so nested subnets of the same network do occur.
    for (int i = 0; i < 12; ++i) (void)space.claim(random_subnet(), owners[random() % 4]);
    for (int q = 0; q < 30; ++q) {
      const Ipv4Cidr subnet = random_subnet();
      // The asking network is drawn from the same owners as the claims, so lookups often have to
      // pass over its own subnets.
      const std::string& network = owners[random() % 4];
      ASSERT_EQ(space.overlapping_owner(subnet, network),
                walk_overlapping_owner(space, subnet, network))
          << subnet.to_string() << " for " << network;
    }
  }
}

TEST(AddressSpaceTest, NextFitOverTheRangeAroundReservedAddresses) {
  AddressSpace space(cidr("10.0.0.0/24"), cidr("10.0.0.0/24"));
  EXPECT_EQ(space.capacity(), 253U);
  EXPECT_EQ(space.allocate("t1"), addr("10.0.0.2"));
  EXPECT_EQ(space.allocate("t2"), addr("10.0.0.3"));
  EXPECT_EQ(space.allocate("t1"), addr("10.0.0.2"));  // held already, cursor stays
  EXPECT_EQ(space.release("t1"), addr("10.0.0.2"));
  EXPECT_EQ(space.release("t1"), std::nullopt);
  EXPECT_EQ(space.allocate("t3"), addr("10.0.0.4"));
}

TEST(AddressSpaceTest, ClaimChecksSubnetReservedAndHolder) {
  // The range is the upper half of the subnet, so the cases can tell an address outside the range
  // from one outside the subnet.
  AddressSpace space(cidr("10.0.0.0/24"), cidr("10.0.0.128/25"));
  struct Case {
    const char* address;
    const char* owner;
    std::optional<SpaceError> error;
  };
  const std::vector<Case> cases = {
      {"10.0.0.255", "t", SpaceError::reserved()},
      {"10.0.0.0", "t", SpaceError::reserved()},
      {"10.0.0.1", "t", SpaceError::reserved()},
      {"10.0.1.7", "t", SpaceError::out_of_range()},
      {"10.0.0.7", "t", std::nullopt},  // outside the range, inside the subnet
      {"10.0.0.7", "t", std::nullopt},  // repeated by the same owner
      {"10.0.0.7", "u", SpaceError::held("t")},
  };
  for (const Case& c : cases) {
    const auto result = space.claim(addr(c.address), c.owner);
    if (c.error) {
      ASSERT_FALSE(result) << c.address;
      EXPECT_EQ(result.error(), *c.error) << c.address;
    } else {
      EXPECT_TRUE(result) << c.address;
    }
  }
  EXPECT_EQ(space.address_of("t"), addr("10.0.0.7"));
  // The refused claim left u without an address, so u gets a new one: the first of the range, not
  // of the subnet.
  EXPECT_EQ(space.allocate("u"), addr("10.0.0.128"));
}

TEST(AddressSpaceTest, CapacityAndExhaustion) {
  struct Case {
    const char* subnet;
    const char* range;
    std::uint64_t capacity;
    std::vector<std::string> allocations;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/31", "10.0.0.0/31", 0, {"Exhausted"}},
      {"10.0.0.7/32", "10.0.0.7/32", 0, {"Exhausted"}},
      {"10.0.0.0/30", "10.0.0.0/30", 1, {"10.0.0.2", "Exhausted"}},
      {"10.1.2.0/24", "10.1.2.128/25", 127, {"10.1.2.128", "10.1.2.129"}},
  };
  for (const Case& c : cases) {
    AddressSpace space(cidr(c.subnet), cidr(c.range));
    EXPECT_EQ(space.capacity(), c.capacity) << c.subnet;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.allocations.size(); ++i) {
      const auto a = space.allocate("t" + std::to_string(i));
      got.push_back(a ? a->to_string() : "Exhausted");
    }
    EXPECT_EQ(got, c.allocations) << c.subnet;
  }
}

TEST(AddressSpaceTest, WrapsAroundToReleasedAddresses) {
  AddressSpace space(cidr("10.0.0.0/29"), cidr("10.0.0.0/29"));  // .2 to .6 usable
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(space.allocate("t" + std::to_string(i)));
  EXPECT_EQ(space.allocate("late").error(), SpaceError::exhausted());
  ASSERT_EQ(space.release("t1"), addr("10.0.0.3"));
  EXPECT_EQ(space.allocate("late"), addr("10.0.0.3"));
}

TEST(HeldAddressesTest, AnswersAsAnOrderedMapAcrossBlocks) {
  // Addresses around several 64-address block edges, inserted, looked up and erased at random
  // against a plain map.
  std::mt19937 random(48);
  std::uniform_int_distribution<std::uint32_t> offset(0, 300);
  std::vector<std::string> names;
  // The table keeps views of these names, so the vector is filled before the first insert: growing
  // it later could move the strings.
  for (int i = 0; i < 40; ++i) names.push_back("owner-" + std::to_string(i));
  HeldAddresses held;
  std::map<std::uint32_t, std::string> model;
  const std::uint32_t base = addr("10.0.0.0").to_u32() + 50;
  for (int step = 0; step < 5000; ++step) {
    const Ipv4Addr address = Ipv4Addr::from_u32(base + offset(random));
    const auto found = model.find(address.to_u32());
    const auto owner = held.owner(address);
    ASSERT_EQ(owner.has_value(), found != model.end()) << address.to_string();
    if (owner) {
      ASSERT_EQ(*owner, found->second) << address.to_string();
      // An occupied address is erased or left alone, never inserted again, since insert expects a
      // free address.
      if (random() % 2 == 0) {
        held.erase(address);
        model.erase(found);
      }
    } else {
      const std::string& name = names[random() % names.size()];
      held.insert(address, name);
      model.emplace(address.to_u32(), name);
    }
    // Asked again right after the change, so an outdated answer from the remembered block would
    // show.
    ASSERT_EQ(held.contains(address), model.contains(address.to_u32()));
  }
}

TEST(AddressSpaceTest, NextFitWalksHeldRunsAcrossBlocks) {
  AddressSpace space(cidr("10.0.0.0/23"), cidr("10.0.0.0/23"));
  for (std::uint32_t host = 2; host < 300; ++host) {
    ASSERT_TRUE(space.claim(*cidr("10.0.0.0/23").host(host), "t" + std::to_string(host)));
  }
  // Hosts 2 to 299 are held and host 1 is the gateway, so the search crosses several full blocks.
  // Host 300 is 256 + 44, hence 10.0.1.44.
  EXPECT_EQ(space.allocate("a"), addr("10.0.1.44"));  // host 300
  ASSERT_EQ(space.release("t64"), addr("10.0.0.64"));
  EXPECT_TRUE(space.claim(addr("10.0.0.64"), "b"));
  EXPECT_EQ(space.claim(addr("10.0.0.63"), "b").error(), SpaceError::held("t63"));
  EXPECT_EQ(space.allocate("c"), addr("10.0.1.45"));
  EXPECT_EQ(space.address_of("b"), addr("10.0.0.64"));
}

TEST(NumberSpaceTest, LowestFreeNumberAndHolders) {
  VniSpace vnis(kFirstVni, kLastVni);
  ASSERT_TRUE(vnis.claim(4096, "a"));
  ASSERT_TRUE(vnis.claim(4097, "b"));
  EXPECT_EQ(vnis.allocate("c"), 4098U);
  EXPECT_TRUE(vnis.claim(100, "d"));  // outside the range, still held
  EXPECT_EQ(vnis.claim(100, "e").error(), SpaceError::held("d"));
  EXPECT_TRUE(vnis.claim(100, "d"));

  VtepPortSpace ports(kFirstVxlanPort, kLastVxlanPort);
  for (std::uint16_t p = kFirstVxlanPort; p <= kLastVxlanPort; ++p) {
    ASSERT_TRUE(ports.claim(p, "n" + std::to_string(p)));
  }
  EXPECT_EQ(ports.held().size(), 210U);
  EXPECT_EQ(ports.allocate("late").error(), SpaceError::exhausted());

  // With the first number above the last the range is empty, and allocate reports exhaustion
  // instead of handing out 10.
  VtepPortSpace empty(10, 9);
  EXPECT_EQ(empty.allocate("x").error(), SpaceError::exhausted());
}

TEST(NumberSpaceTest, ReleaseGivesBackTheLowestNumberOfTheNetwork) {
  VniSpace vnis(kFirstVni, kLastVni);
  ASSERT_TRUE(vnis.claim(5000, "a"));
  ASSERT_TRUE(vnis.claim(4500, "a"));
  ASSERT_TRUE(vnis.claim(4400, "b"));
  // Each call gives back one number, lowest first and not in claim order, so a network holding two
  // must be released twice.
  EXPECT_EQ(vnis.release("a"), 4500U);
  EXPECT_EQ(vnis.release("a"), 5000U);
  EXPECT_EQ(vnis.release("a"), std::nullopt);
  EXPECT_EQ(vnis.allocate("c"), 4096U);
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
