// `vorn pull`: ask the daemon to fetch an image and print the progress it streams back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/progress.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::pull {

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const PullArgs& args);
// The pull itself; `to_stderr` sends the progress to standard error (never redrawn).
boost::asio::awaitable<void> pull(const Host& host, const ImageRef& image,
                                  const std::optional<std::string>& platform, Streams& streams,
                                  bool to_stderr);
// "/images/create?fromImage=..&tag=..[&platform=..]".
std::string create_path(const ImageRef& image, const std::optional<std::string>& platform);

// Cuts the stream into trimmed, non-empty lines; each chunk is made valid UTF-8 on its own.
class LineSplitter {
 public:
  std::vector<std::string> push(std::string_view chunk);
  std::optional<std::string> finish();

 private:
  std::string buffer_;
};

// "{id}: {status}" (or the status alone), then " {progress}" when there is one.
std::string render_message(const api::JsonMessage& message);

// Prints progress lines; on a terminal the line of an id is rewritten in place.
class ProgressPrinter {
 public:
  ProgressPrinter(Streams& streams, bool to_stderr);
  // Throws for an unreadable line and for a message that carries an error.
  void emit(std::string_view line);
  // Closes a line left open by a redraw.
  void finish();

 private:
  void write(std::string_view text);
  Streams& streams_;
  bool to_stderr_;
  bool redraw_;
  std::optional<std::string> open_line_;
};

}  // namespace vorn::cli::cmd::pull
