/*
 * Checks the two-pass plan through a table of layer sets and claims, then the helpers behind it
 * directly. Each table row gives the claims for two successive plans of one sweeper and the chains
 * each plan should answer.
 */
#include "vorn-backend/prune_layers.hpp"

#include <gtest/gtest.h>

namespace vorn::backend::image_prune {
namespace {

using Chains = std::vector<std::string>;

// The parent defaults to none, which makes a bottom layer; the last two values are the same for
// each layer built here, as the ordering does not look at them.
node::LayerDataset layer_at(std::string chain, std::optional<std::string> parent = std::nullopt) {
  return node::LayerDataset{std::move(chain), std::move(parent), 100, true};
}

TEST(LayerGc, PlansFollowTheClaimsOverTwoPasses) {
  const std::vector<node::LayerDataset> abc = {layer_at("A"), layer_at("B", "A"),
                                               layer_at("C", "B")};
  struct Case {
    const char* name;
    std::vector<node::LayerDataset> layers;
    LayerClaims first;
    LayerClaims second;
    Chains first_plan;
    Chains second_plan;
  };
  // The first plan is empty in each row because a new sweeper has nothing to confirm against. In
  // the row claimed on the first pass only, the claim on C keeps A, B and C, so the second plan
  // finds all three but confirms none. In the depth row z has depth 3 through y and b, while x and
  // y have 2 and fall back to chain order.
  const Case cases[] = {
      {"no claims: children first", abc, {}, {}, {}, {"C", "B", "A"}},
      {"a claim on the top keeps its ancestry", abc, {.images = {"C"}}, {.images = {"C"}}, {}, {}},
      {"a claim on the middle frees the top", abc, {.clones = {"B"}}, {.clones = {"B"}}, {}, {"C"}},
      {"claimed on the first pass only", abc, {.applying = {"C"}}, {}, {}, {}},
      {"two bottoms in byte order", {layer_at("b"), layer_at("a")}, {}, {}, {}, {"a", "b"}},
      {"depth 3 before depth 2",
       {layer_at("a"), layer_at("x", "a"), layer_at("b"), layer_at("y", "b"), layer_at("z", "y")},
       {.images = {"a", "b"}},
       {.images = {"a", "b"}},
       {},
       {"z", "x", "y"}},
      {"a parent not on disk gives depth 2",
       {layer_at("a"), layer_at("o", "gone")},
       {},
       {},
       {},
       {"o", "a"}},
      {"a parent cycle ends the walk",
       {layer_at("p", "q"), layer_at("q", "p"), layer_at("r")},
       {},
       {},
       {},
       {"p", "q", "r"}},
      {"an unsealed layer is returned too",
       {node::LayerDataset{"h", std::nullopt, 1, false}},
       {},
       {},
       {},
       {"h"}},
      {"no layers root", {}, {}, {}, {}, {}},
      {"a claim that is not on disk",
       abc,
       {.images = {"Z"}},
       {.images = {"Z"}},
       {},
       {"C", "B", "A"}},
  };
  for (const auto& c : cases) {
    // A new sweeper for each row keeps the chains remembered in one case from confirming those of
    // the next.
    LayerSweeper sweeper;
    EXPECT_EQ(sweeper.plan(c.layers, c.first), c.first_plan) << c.name;
    EXPECT_EQ(sweeper.plan(c.layers, c.second), c.second_plan) << c.name;
  }
}

TEST(LayerGc, UnreferencedAndDepthAndClaimCount) {
  const std::vector<node::LayerDataset> abc = {layer_at("A"), layer_at("B", "A"),
                                               layer_at("C", "B")};
  // The claim on B keeps B and its parent A, which leaves C.
  EXPECT_EQ(unreferenced(abc, {.images = {"B"}}), Chains{"C"});
  const std::map<std::string, std::optional<std::string>> parents = {
      {"A", std::nullopt}, {"B", "A"}, {"C", "B"}, {"o", "gone"}, {"p", "q"}, {"q", "p"}};
  EXPECT_EQ(depth(parents, "A"), 1U);
  EXPECT_EQ(depth(parents, "C"), 3U);
  EXPECT_EQ(depth(parents, "o"), 2U);
  EXPECT_EQ(depth(parents, "p"), 2U);
  // B and C each stand in two sets, so the six entries make four distinct chains.
  const LayerClaims claims{.images = {"A", "B"}, .clones = {"B", "C"}, .applying = {"C", "D"}};
  EXPECT_EQ(claims.len(), 4U);
}

}  // namespace
}  // namespace vorn::backend::image_prune
