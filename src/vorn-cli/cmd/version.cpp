/*
 * Prints the version report in two parts. The client's rows need no daemon and are written before
 * the request, so they appear even when it fails; the daemon's rows follow once its reply is in.
 * The renderers only build strings, and the coroutine decides when they are written.
 */
#include "vorn-cli/cmd/version.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli {
namespace {

// Labels fill 19 characters after one leading space, or 18 after two, so that every value starts
// in the 21st column.
std::string client_row(std::string_view label, std::string_view value) {
  // The width is a minimum: a longer label is not cut but pushes its value to the right.
  return fmt::format(" {:<19}{}\n", label, value);
}

std::string server_row(std::string_view label, std::string_view value) {
  return fmt::format("  {:<18}{}\n", label, value);
}

}  // namespace

std::string render_client(std::string_view version) {
  return "Client:\n" + client_row("Version:", version) + client_row("API version:", kApiVersion);
}

std::string render_server(const api::VersionResponse& reply) {
  std::string api = reply.api_version;
  // Without a minimum version the brackets are left out; with "1.43" and "1.24" the row reads
  // "1.43 (minimum version 1.24)".
  if (!reply.min_api_version.empty())
    api += fmt::format(" (minimum version {})", reply.min_api_version);
  return "Server:\n Engine:\n" + server_row("Version:", reply.version) +
         server_row("API version:", api) + server_row("Git commit:", reply.git_commit) +
         server_row("Built:", reply.build_time) +
         server_row("OS/Arch:", fmt::format("{}/{}", reply.os, reply.arch)) +
         server_row("Kernel Version:", reply.kernel_version);
}

void emit(std::string_view text) { write_all_ignoring_errors(STDOUT_FILENO, text); }

boost::asio::awaitable<std::uint8_t> version(const Host& host) {
  emit(render_client(kVersion));
  const auto reply = co_await get_json<api::VersionResponse>(host, "/version");
  // Written after the reply, so a failed request leaves no stray blank line.
  emit("\n");
  emit(render_server(reply));
  co_return 0;
}

}  // namespace vorn::cli
