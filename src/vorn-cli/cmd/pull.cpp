/*
 * Asks the daemon to fetch an image and prints the progress it streams back. pull feeds the body
 * chunks to a LineSplitter, which holds back an unfinished line until its rest arrives, and passes
 * the complete lines to a ProgressPrinter. Both keep state between calls, so each needs its
 * finish() after the last chunk: the splitter's first, as it may still yield a line to print.
 * Failures reach the caller as exceptions.
 */
#include "vorn-cli/cmd/pull.hpp"

#include <utility>

#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::cli::cmd::pull {

namespace asio = boost::asio;

namespace {

// Zero-width characters such as U+200B and U+FEFF are not in these ranges and are therefore kept.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The text without Unicode white space at either end (the text is valid UTF-8).
std::string trimmed(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // decode_utf8 moves pos past the character; the loop has no other step.
    chars.emplace_back(start, decode_utf8(text, pos));
  }
  std::size_t first = 0;
  while (first < chars.size() && is_white_space(chars[first].second)) ++first;
  std::size_t last = chars.size();
  while (last > first && is_white_space(chars[last - 1].second)) --last;
  if (first == last) return {};
  const std::size_t begin = chars[first].first;
  // The text ends where the first dropped character starts, or at its very end when none was
  // dropped, so a multi-byte character is never cut.
  const std::size_t end = last < chars.size() ? chars[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string create_path(const ImageRef& image, const std::optional<std::string>& platform) {
  // The reference goes out as "tag" whether it is a tag or a digest.
  std::vector<std::pair<std::string, std::string>> pairs{{"fromImage", image.name},
                                                         {"tag", image.reference}};
  if (platform) pairs.emplace_back("platform", *platform);
  return "/images/create" + query(pairs);
}

std::vector<std::string> LineSplitter::push(std::string_view chunk) {
  buffer_ += to_valid_utf8(chunk);
  std::vector<std::string> lines;
  std::size_t newline;
  while ((newline = buffer_.find('\n')) != std::string::npos) {
    // trimmed returns a copy, which is needed because the buffer it views is erased next.
    std::string line = trimmed(std::string_view(buffer_).substr(0, newline + 1));
    buffer_.erase(0, newline + 1);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  std::string rest = trimmed(buffer_);
  buffer_.clear();
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::string render_message(const api::JsonMessage& message) {
  std::string text = message.id.empty() ? message.status : message.id + ": " + message.status;
  if (!message.progress.empty()) text += " " + message.progress;
  return text;
}

ProgressPrinter::ProgressPrinter(Streams& streams, bool to_stderr)
    : streams_(streams), to_stderr_(to_stderr), redraw_(!to_stderr && streams.tty()) {}

void ProgressPrinter::write(std::string_view text) {
  if (to_stderr_) {
    streams_.err(text);
  } else {
    streams_.out(text);
  }
}

void ProgressPrinter::emit(std::string_view line) {
  api::JsonMessage message;
  try {
    message = json::from_json<api::JsonMessage, json::Cli>(line);
  } catch (const std::exception& e) {
    throw Error::format("unreadable progress line from the daemon: {}", e.what());
  }
  // The presence of the field decides, so an empty error text still ends the pull.
  if (message.error) throw Error::format("Error response from daemon: {}", *message.error);
  const std::string text = render_message(message);
  // Returns before open_line_ is touched, so a message without text does not prevent a later
  // redraw.
  if (text.empty()) return;
  std::string out;
  // For the same id the cursor returns to the line start and the line is cleared. Another id, or
  // none, first ends the open line.
  if (redraw_ && !message.id.empty() && open_line_ == message.id) {
    out = "\r\x1b[2K" + text;
  } else if (open_line_) {
    out = "\n" + text;
  } else {
    out = text;
  }
  // The line is left without a newline so that the next message with this id can overwrite it.
  if (redraw_ && !message.id.empty()) {
    write(out);
    open_line_ = message.id;
  } else {
    write(out + "\n");
    open_line_.reset();
  }
}

void ProgressPrinter::finish() {
  if (open_line_) write("\n");
  open_line_.reset();
}

asio::awaitable<void> pull(const Host& host, const ImageRef& image,
                           const std::optional<std::string>& platform, Streams& streams,
                           bool to_stderr) {
  BodyStream body = co_await stream(host, Method::Post, create_path(image, platform), std::nullopt);
  ProgressPrinter printer(streams, to_stderr);
  LineSplitter splitter;
  while (auto chunk = co_await body.next_chunk()) {
    for (const auto& line : splitter.push(*chunk)) printer.emit(line);
  }
  if (auto rest = splitter.finish()) printer.emit(*rest);
  printer.finish();
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams, const PullArgs& args) {
  // Parsed before any request, so a bad reference never reaches the daemon.
  const ImageRef image = parse_image_ref(args.image);
  co_await pull(host, image, args.platform, streams, false);
  co_return 0;
}

}  // namespace vorn::cli::cmd::pull
