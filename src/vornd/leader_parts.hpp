// The leader-only components built into this vornd, in the order they start when this manager
// gains leadership.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "vornd-lifecycle/leadership.hpp"
#include "vornd/config.hpp"

namespace vorn::daemon {

// The orchestration loops, with the keyring durations of the configuration, the removal of
// ended auto-remove containers and the record of the managers' reachability. The loops run on
// `executor`, each on a strand of its own.
leadership::LeaderParts built_leader_parts(boost::asio::any_io_executor executor,
                                           const Config& config);

}  // namespace vorn::daemon
