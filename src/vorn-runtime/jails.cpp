#include "vorn-runtime/jails.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/runner.hpp"

namespace vorn::runtime {

std::string_view jail_state_name(JailState state) noexcept {
  return state == JailState::Dying ? "DYING" : "ACTIVE";
}

JailError JailError::spawn(const std::string& command, const std::string& os_error) {
  return JailError(Kind::Spawn, fmt::format("cannot run `{}`: {}", command, os_error));
}

JailError JailError::failed(const std::string& command, std::optional<int> code,
                            std::string_view err) {
  return JailError(Kind::Failed, fmt::format("`{}` failed with {}; stderr: {}", command,
                                             render_exit(code), render_stderr(err)));
}

JailError JailError::parse(const std::string& command, const std::string& reason,
                           std::string_view line) {
  return JailError(Kind::Parse, fmt::format("cannot parse the output of `{}` ({}) in line {}",
                                            command, reason, vorn::quoted(line)));
}

namespace jails {

std::vector<std::string> args_list() { return {"-d", "-h", "name", "dying"}; }

namespace {

std::vector<std::string_view> jls_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    while (start < line.size() && is_whitespace(static_cast<unsigned char>(line[start]))) ++start;
    if (start >= line.size()) break;
    std::size_t end = start;
    while (end < line.size() && !is_whitespace(static_cast<unsigned char>(line[end]))) ++end;
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

}  // namespace

tl::expected<JailListing, ParseError> parse_list(std::string_view text) {
  JailListing out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_whitespace(line);
    if (line.empty()) continue;
    const auto words = jls_words(line);
    auto fail = [&](const char* reason) {
      return tl::unexpected(ParseError{reason, std::string(line)});
    };
    if (words.size() < 2) return fail("expected a name and a dying flag");
    if (words.size() > 2) return fail("more fields than the two requested");
    if (words[0] == "name" && words[1] == "dying") continue;
    if (words[1] == "true") {
      out.emplace_back(std::string(words[0]), JailState::Dying);
    } else if (words[1] == "false") {
      out.emplace_back(std::string(words[0]), JailState::Active);
    } else {
      return fail("the dying column is neither true nor false");
    }
  }
  return out;
}

}  // namespace jails

Jails Jails::system() {
  return Jails(platform::tool_path("/usr/sbin/jls"), counted_system_runner());
}

boost::asio::awaitable<JailListing> Jails::list() const {
  const auto args = jails::args_list();
  const std::string command = render_argv(program_, args);
  VORN_DEBUG(kJailsTarget).field("command", command).message("running jls");
  CommandOutput output;
  try {
    output = co_await runner_->run(jail_tool_spec(program_, args));
  } catch (const RunError& e) {
    throw JailError::spawn(command, run_error_text(e));
  }
  if (!output.success()) throw JailError::failed(command, output.exit_code, output.err);
  auto listing = jails::parse_list(output.out);
  if (!listing) throw JailError::parse(command, listing.error().reason, listing.error().line);
  co_return std::move(*listing);
}

}  // namespace vorn::runtime
