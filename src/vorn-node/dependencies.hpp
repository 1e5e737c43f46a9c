// The dependency store: the secrets and configs of the tasks assigned to this node, as the
// dispatcher sent them.
#pragma once

namespace vorn::node {

class DependencyStore {
 public:
  virtual ~DependencyStore() = default;
};

}  // namespace vorn::node
