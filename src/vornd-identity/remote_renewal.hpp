// A node that holds no cluster CA renews its certificate through a manager's NodeCA over mutual
// TLS (its current certificate proves who it is; no token is sent), and its renewal task: the
// same renewal moment and back-off as a manager's, driven by what its dispatcher session
// publishes (managers, root CA bundle, a re-issue mark).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/error.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"

namespace vorn::daemon {

// One renewal through the managers, in list order; saves and swaps the new identity and returns
// its subject. Throws IdentityError.
boost::asio::awaitable<ca::PeerIdentity> renew_remote(std::filesystem::path state_dir,
                                                      std::vector<std::string> managers,
                                                      std::shared_ptr<ca::LiveIdentity> live);

// With the session down and an error that names a certificate, a handshake or TLS: the ERROR
// that tells the operator how to rejoin.
void renewal_failure_hint(const Error& error, bool session_up);

JoinHandle<void> spawn_remote_renewal(boost::asio::any_io_executor executor,
                                      std::filesystem::path state_dir,
                                      std::shared_ptr<ca::LiveIdentity> live,
                                      dispatcher::AgentStateReceiver state,
                                      CancellationToken token);

}  // namespace vorn::daemon
