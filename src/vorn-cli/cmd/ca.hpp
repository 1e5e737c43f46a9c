// `vorn ca`: print the cluster's root CA certificate, or rotate the root and watch the rotation
// until every node holds a certificate from the new one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vorn-base/async/clock.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/swarm.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::ca {

// Time between two looks at a rotation in progress; every 15th unfinished look says so.
inline constexpr Clock::duration kRotatePoll = std::chrono::seconds(2);
inline constexpr std::uint32_t kStillRotatingEvery = 15;

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams, const CaArgs& args,
                                             Clock& clock);

// Writes the root CA bundle exactly as the daemon sent it.
boost::asio::awaitable<void> show_root(const Host& host, Streams& streams);

// Starts a rotation and, unless detached, waits for it to converge.
boost::asio::awaitable<void> rotate_ca(const Host& host, const RotateArgs& args, Streams& streams,
                                       Clock& clock);

// A copy of the swarm specification with CAConfig.ForceRotate raised by one (1 when it was
// missing or not a non-negative integer); every other member is kept.
nlohmann::json rotated_spec(const nlohmann::json& spec);

// The rotation is over: one certificate, not the old root, and no rotation in progress.
bool converged(const api::cluster::Swarm& swarm, std::string_view old_root);

}  // namespace vorn::cli::cmd::ca
