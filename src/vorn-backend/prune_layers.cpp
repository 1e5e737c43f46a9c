/*
 * Works out which layer datasets can go by walking parent links upward from the claimed chains and
 * listing what that walk never reaches. unreferenced does one pass over the layers it is given and
 * keeps no state. LayerSweeper::plan runs it, answers the chains its previous call also found, and
 * remembers the new set, so a sweeper must be called twice before it can name anything.
 */
#include "vorn-backend/prune_layers.hpp"

#include <algorithm>

namespace vorn::backend::image_prune {

std::size_t LayerClaims::len() const {
  std::set<std::string> all(images);
  all.insert(clones.begin(), clones.end());
  all.insert(applying.begin(), applying.end());
  return all.size();
}

std::size_t depth(const std::map<std::string, std::optional<std::string>>& parents,
                  const std::string& chain) {
  std::set<std::string> seen;
  std::optional<std::string> at = chain;
  // The insert doubles as the cycle guard: with p under q and q under p the walk stops at the
  // second p with depth 2. A missing parent is still counted, so o under an absent "gone" also has
  // depth 2.
  while (at && seen.insert(*at).second) {
    const auto it = parents.find(*at);
    if (it == parents.end()) break;  // a parent that is not a layer on disk
    at = it->second;
  }
  return seen.size();
}

std::vector<std::string> unreferenced(const std::vector<node::LayerDataset>& layers,
                                      const LayerClaims& claims) {
  std::map<std::string, std::string> parent_of;
  std::map<std::string, std::optional<std::string>> on_disk;
  for (const auto& layer : layers) {
    if (layer.parent) parent_of.emplace(layer.chain, *layer.parent);
    on_disk[layer.chain] = layer.parent;
  }
  std::set<std::string> claimed(claims.images);
  claimed.insert(claims.clones.begin(), claims.clones.end());
  claimed.insert(claims.applying.begin(), claims.applying.end());
  std::set<std::string> kept;
  for (const auto& claim : claimed) {
    // A chain already kept was reached from a descendant or is an ancestor in a walk that went on
    // upward, so its own ancestry needs no second walk.
    if (!kept.insert(claim).second) continue;
    for (auto it = parent_of.find(claim); it != parent_of.end() && kept.insert(it->second).second;
         it = parent_of.find(it->second)) {
    }
  }
  struct Candidate {
    std::string chain;
    std::size_t depth;
  };
  std::vector<Candidate> candidates;
  for (const auto& layer : layers) {
    if (!kept.count(layer.chain)) candidates.push_back({layer.chain, depth(on_disk, layer.chain)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.chain < b.chain;
  });
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (auto& c : candidates) out.push_back(std::move(c.chain));
  return out;
}

std::vector<std::string> LayerSweeper::plan(const std::vector<node::LayerDataset>& layers,
                                            const LayerClaims& claims) {
  const auto now = unreferenced(layers, claims);
  std::vector<std::string> result;
  for (const auto& chain : now) {
    if (pending_.count(chain)) result.push_back(chain);
  }
  // The whole new set is stored, not just the answer, so a chain that was claimed in between has
  // to be found on two more passes.
  pending_ = std::set<std::string>(now.begin(), now.end());
  return result;
}

}  // namespace vorn::backend::image_prune
