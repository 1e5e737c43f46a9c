// Crash tests of a consensus node: a node in a child process proposes config creations from
// concurrent writers and reports each acknowledged version to the parent on a pipe, until the
// parent kills it with SIGKILL. The parent then restarts a node over the same directory and
// checks that every acknowledged write is there.
#pragma once

#include <cstdint>
#include <map>

#include "vorn-cluster/node/raft_node.hpp"

namespace vorn::cluster::testutil {

struct KilledProposer {
  std::map<std::uint64_t, std::uint64_t> acked;  // config number -> acknowledged version
  int status = 0;                                // the child's wait status
};

// Forks a node of `config` that creates configs 1 to `writes` (named "cfg-N") from `writers`
// concurrent writers, and kills it once `kill_after` acknowledgements came back (or answers when
// it ends on its own). The child exits 2 when its node cannot start and 4 on a refused proposal.
KilledProposer kill_while_proposing(const RaftNodeConfig& config, std::uint64_t writes, int writers,
                                    std::uint64_t kill_after);

}  // namespace vorn::cluster::testutil
