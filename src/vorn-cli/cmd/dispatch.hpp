// The program's spine: the entry that parses the command line, runs one verb on the run time and
// turns its outcome into the exit status, and the dispatcher that routes each verb.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <string>

#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli {

// A container's or command's exit code as a process status: below 0 gives 0, above 255 gives 255.
std::uint8_t exit_code(std::int64_t code);

// An error and its causes on one line, joined by ": ".
std::string one_line(const std::exception_ptr& error);

// Parses the host, then carries out the verb: its exit status, or its error thrown.
boost::asio::awaitable<std::uint8_t> dispatch(const Cli& cli, Streams& streams);

// The whole program: parse, run, report. Returns the process exit status.
int main(int argc, char** argv);

}  // namespace vorn::cli
