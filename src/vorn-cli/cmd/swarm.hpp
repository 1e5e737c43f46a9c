// `vorn swarm` (alias `vorn cluster`): form, join and leave the swarm, turn autolock on or off,
// show or rotate the join tokens and the unlock key, and unlock a locked manager.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::swarm {

// Runs the verb: 0, or the first error thrown.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const SwarmCommand& command);

boost::asio::awaitable<void> init(const Host& host, const InitArgs& args, Streams& streams);
boost::asio::awaitable<void> join(const Host& host, const JoinArgs& args, Streams& streams);
boost::asio::awaitable<void> leave(const Host& host, const LeaveArgs& args, Streams& streams);
boost::asio::awaitable<void> update(const Host& host, const UpdateArgs& args, Streams& streams);
boost::asio::awaitable<void> join_token(const Host& host, const JoinTokenArgs& args,
                                        Streams& streams);
boost::asio::awaitable<void> unlock(const Host& host, const UnlockArgs& args, Streams& streams);
boost::asio::awaitable<void> unlock_key(const Host& host, const UnlockKeyArgs& args,
                                        Streams& streams);

// The address the join hints print for a manager: the node's manager address, else its own
// address, else "<manager-ip>:2377" (also for an empty ID, without a request, and when the node
// cannot be fetched).
boost::asio::awaitable<std::string> manager_addr(const Host& host, const std::string& node_id);

// The current manager unlock key of GET /swarm/unlockkey.
boost::asio::awaitable<std::string> current_unlock_key(const Host& host);

// One line of standard input, trimmed, read on the blocking pool without a prompt. Throws when
// the read fails, the line is not UTF-8 or nothing is left after trimming.
boost::asio::awaitable<std::string> read_key_line();

std::string join_hint(std::string_view role, std::string_view token, std::string_view address);
std::string init_message(std::string_view node_id, std::string_view worker_token,
                         std::string_view address);
std::string unlock_key_message(std::string_view key);

}  // namespace vorn::cli::cmd::swarm
