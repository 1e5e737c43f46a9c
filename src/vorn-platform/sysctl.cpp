/*
 * Runs the sysctl program for one name and turns its output into a string or an unsigned number.
 * The two parsers return their refusals as values, and the coroutines wrap those in thrown errors
 * that name the command or the sysctl. get_u64 builds on get, so its input is already a single
 * trimmed, non-empty line.
 */
#include "vorn-platform/sysctl.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vorn-base/error.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::platform {

std::vector<std::string> args_get(std::string_view name) { return {"-n", std::string(name)}; }

tl::expected<std::string, std::string> parse_value(std::string_view out) {
  const std::vector<std::string_view> lines = split_lines(out);
  if (lines.empty()) return tl::unexpected(std::string("expected one line of output, got none"));
  if (lines.size() > 1) {
    return tl::unexpected(std::string("expected exactly one line of output, got more"));
  }
  // Output of just a line feed counts as one empty line, so it passes the checks above and is
  // refused here as an empty value.
  const std::string_view value = trim_whitespace(lines.front());
  if (value.empty()) return tl::unexpected(std::string("expected a non-empty value"));
  return std::string(value);
}

tl::expected<std::uint64_t, std::string> parse_u64(std::string_view value) {
  const auto refuse = [&](std::string_view reason) {
    return tl::unexpected(
        fmt::format("expected an unsigned integer, got {}: {}", vorn::quoted(value), reason));
  };
  if (value.empty()) return refuse("cannot parse integer from empty string");
  std::string_view digits = value;
  // One plus sign is dropped; a second one, or a minus sign, fails the digit check below.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse("invalid digit found in string");
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests whether n * 10 + d would pass the maximum without computing it. For
    // 18446744073709551616 the last step has n = 1844674407370955161 and d = 6; (max - 6) / 10 is
    // 1844674407370955160, so it overflows. With a last digit of 5 the quotient equals n and the
    // value fits.
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    n = n * 10 + d;
  }
  // Reported only after the loop, so an invalid digit anywhere takes precedence over the overflow.
  // Until then n merely wraps, which is defined for unsigned types.
  if (overflow) return refuse("number too large to fit in target type");
  return n;
}

Sysctl Sysctl::system() {
  return Sysctl(platform::tool_path("/sbin/sysctl"), counted_system_runner());
}

boost::asio::awaitable<std::string> Sysctl::get(std::string name) const {
  CommandSpec spec(program_, args_get(name));
  // Rendered now because the spec is moved into the runner below, and the error messages still
  // need the command.
  const std::string command = render_argv(program_, spec.args);
  CommandOutput output;
  try {
    output = co_await runner_->run(std::move(spec));
  } catch (const RunError& e) {
    throw Error(fmt::format("failed to spawn `{}`", command))
        .with_cause(std::make_exception_ptr(std::system_error(e.code())));
  }
  if (!output.success()) {
    throw Error(fmt::format("`{}` failed with {}; stderr: {}", command,
                            render_exit(output.exit_code),
                            vorn::quoted(trim_trailing_whitespace(to_valid_utf8(output.err)))));
  }
  const std::string out = to_valid_utf8(output.out);
  auto value = parse_value(out);
  if (!value) {
    throw Error(fmt::format("unexpected output from `{}`: {}; raw stdout: {}", command,
                            value.error(), vorn::quoted(out)));
  }
  co_return std::move(*value);
}

boost::asio::awaitable<std::uint64_t> Sysctl::get_u64(std::string name) const {
  // Failures of get pass through unchanged; name is copied into the call because the message below
  // uses it again.
  const std::string value = co_await get(name);
  auto n = parse_u64(value);
  if (!n)
    throw Error(fmt::format("sysctl -n {} returned {}: {}", name, vorn::quoted(value), n.error()));
  co_return *n;
}

}  // namespace vorn::platform
