// Which layer datasets an image prune may destroy: those no stored image, no container root file
// system and no apply in progress reaches, found so on two passes in a row, children first.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn-node/layers.hpp"

namespace vorn::backend::image_prune {

// The chains that must survive.
struct LayerClaims {
  std::set<std::string> images = {};    // every layer prefix of every stored image
  std::set<std::string> clones = {};    // the layers container root file systems are cloned from
  std::set<std::string> applying = {};  // LayerDatasets::applying_now
  // The number of distinct chains in the three sets.
  std::size_t len() const;
};

// The length of the chain's ancestry, the chain included; a repeated chain ends the walk.
std::size_t depth(const std::map<std::string, std::optional<std::string>>& parents,
                  const std::string& chain);

// The layers no claim reaches (a claim keeps its ancestors), deepest first, then by chain.
std::vector<std::string> unreferenced(const std::vector<node::LayerDataset>& layers,
                                      const LayerClaims& claims);

// One prune's two-pass confirmation.
class LayerSweeper {
 public:
  // The chains unreferenced now that the previous plan found unreferenced too, in destruction
  // order; the first plan of a sweeper answers none.
  std::vector<std::string> plan(const std::vector<node::LayerDataset>& layers,
                                const LayerClaims& claims);

 private:
  std::set<std::string> pending_;
};

}  // namespace vorn::backend::image_prune
