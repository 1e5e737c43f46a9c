#include "vorn-cli/cmd/inspect.hpp"

#include "vorn-cli/cmd/each.hpp"

namespace vorn::cli::cmd::inspect {

std::string render(const std::vector<nlohmann::json>& documents) {
  // Invalid UTF-8 cannot come from the reader; the replacing handler keeps the printer total.
  return nlohmann::json(documents).dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const InspectArgs& args) {
  return each::inspect(host, streams, "/containers", args.containers, "/json");
}

}  // namespace vorn::cli::cmd::inspect
