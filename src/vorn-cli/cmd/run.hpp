// `vorn run`: create a container (pulling its image when the policy says so), start it, then
// either print its id or follow its output until it exits, turning the first Ctrl-C into a kill,
// and end with the container's exit status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/container.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::run {

// The message of `run -t` and `exec -t`.
inline constexpr std::string_view kTtyRefused =
    "tty containers are not supported yet: rerun without -t/--tty (Vorn runs jails without a "
    "pseudo-terminal; tracked for a later milestone)";

// How long output is still copied once the container's exit is known.
inline constexpr Clock::duration kDrain = std::chrono::seconds(2);

// The create body from the options and the texts of the env files (in order); the first
// malformed value is thrown and nothing is sent.
api::CreateContainerBody build_create_body(const RunArgs& args,
                                           const std::vector<std::string>& env_files,
                                           const EnvLookup& lookup);

// The text of every env file, in order; a failure reads "could not read env file {}: {}".
std::vector<std::string> read_env_files(const std::vector<std::string>& paths);

// "/containers/create" with the query name, then platform, each only when given.
std::string create_path(const RunArgs& args);

// True exactly when the error holds a daemon error with status 404.
bool is_missing_image(const std::exception_ptr& error);

// The variable's value in this program's environment; nothing when unset or not valid UTF-8.
std::optional<std::string> lookup_env(std::string_view name);

// The whole verb: the container's exit status (clamped to 0..255), or the error thrown.
boost::asio::awaitable<std::uint8_t> run(const Host& host, Streams& streams, const RunArgs& args,
                                         Clock& clock);

// Removal after an attached run with --rm: a 404 is silent, other failures are printed.
boost::asio::awaitable<void> remove_quietly(const Host& host, Streams& streams,
                                            const std::string& id);

}  // namespace vorn::cli::cmd::run
