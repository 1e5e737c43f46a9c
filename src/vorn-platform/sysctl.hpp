// Reading single kernel values through the host's sysctl program ("sysctl -n NAME").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/process/runner.hpp"

namespace vorn::platform {

std::vector<std::string> args_get(std::string_view name);
// The one trimmed line of the output, or why it is refused.
tl::expected<std::string, std::string> parse_value(std::string_view out);
// An optional "+" and decimal digits that fit 64 bits, or the refusal message.
tl::expected<std::uint64_t, std::string> parse_u64(std::string_view value);

class Sysctl {
 public:
  Sysctl(std::string program, std::shared_ptr<CommandRunner> runner)
      : program_(std::move(program)), runner_(std::move(runner)) {}
  // /sbin/sysctl (through platform::tool_path) over counted_system_runner().
  static Sysctl system();

  const std::string& program() const { return program_; }
  // Throws vorn::Error: "failed to spawn `…`", "`…` failed with …; stderr: …" or "unexpected
  // output from `…`: …; raw stdout: …".
  boost::asio::awaitable<std::string> get(std::string name) const;
  // get, then parse_u64; a refusal is "sysctl -n NAME returned "V": <message>".
  boost::asio::awaitable<std::uint64_t> get_u64(std::string name) const;

 private:
  std::string program_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::platform
