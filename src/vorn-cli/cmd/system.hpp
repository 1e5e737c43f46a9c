// `vorn system prune`: reclaim unused containers, networks, volumes and image content through
// the daemon's prune endpoints, after the operator confirms.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::system {

// What the prune requests returned, in request order.
struct PruneOutcome {
  std::vector<std::string> containers;
  std::vector<std::string> networks;
  std::vector<std::string> untagged;
  std::vector<std::string> deleted;
  std::vector<std::string> volumes;
  std::vector<std::string> deferred;
  std::uint64_t space_reclaimed = 0;
};

boost::asio::awaitable<std::uint8_t> prune(const Host& host, Streams& streams,
                                           const PruneArgs& args);
// The confirmation text, ending in the question.
std::string warning(const PruneArgs& args, const std::optional<std::string>& node);
// One line of standard input, read with blocking reads, taken as the answer. Throws vorn::Error
// "prune cancelled: no answer on standard input (use --force)" at end of input before any byte,
// and on a read error: nobody answered, so nothing ran.
bool confirmed();
// "y" or "yes" in any ASCII case, white space around it ignored.
bool answer_is_yes(std::string_view answer);
// The whole report.
std::string render(const PruneOutcome& outcome, const std::optional<std::string>& node);

}  // namespace vorn::cli::cmd::system
