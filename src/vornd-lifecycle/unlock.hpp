// The locked start of an autolocked manager: serve only the ping and the unlock request until the
// unlock key opens the sealed data-encryption key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "vorn-api/server/api_state.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vornd-lifecycle/cluster_options.hpp"

namespace vorn::daemon {

struct UnlockOutcome {
  enum class Kind { not_locked, unlocked, stopped };
  Kind kind = Kind::not_locked;
  std::optional<cluster::Dek> dek;  // set when unlocked
};

// While locked, GET /info answers `locked_state` (see api::locked_router). Throws vorn::Error
// "locked-mode API server failed on unix socket P" over the server's error.
boost::asio::awaitable<UnlockOutcome> unlock_if_locked(const ClusterOptions& config,
                                                       api::ApiState locked_state,
                                                       CancellationToken shutdown);

}  // namespace vorn::daemon
