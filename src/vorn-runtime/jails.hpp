// The jails of the host, those still being torn down (dying) included, as "/usr/sbin/jls" lists
// them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"

namespace vorn::runtime {

inline constexpr std::string_view kJailsTarget = "vorn_runtime::jails";

enum class JailState { Active, Dying };
// "ACTIVE", "DYING".
std::string_view jail_state_name(JailState state) noexcept;

class JailError : public Error {
 public:
  enum class Kind { Spawn, Failed, Parse };

  // "cannot run `{}`: {}"
  static JailError spawn(const std::string& command, const std::string& os_error);
  // "`{}` failed with exit code {}; stderr: {}" / "`{}` failed with termination by signal; ..."
  static JailError failed(const std::string& command, std::optional<int> code,
                          std::string_view err);
  // "cannot parse the output of `{}` ({}) in line {}"
  static JailError parse(const std::string& command, const std::string& reason,
                         std::string_view line);

  Kind kind() const noexcept { return kind_; }

 private:
  JailError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

using JailListing = std::vector<std::pair<std::string, JailState>>;

namespace jails {

// "-d" "-h" "name" "dying": dying jails too, a header line, the two parameters.
std::vector<std::string> args_list();

struct ParseError {
  std::string reason;
  std::string line;  // trimmed
};
// The listing in the order printed; header lines (wherever they stand) and blank lines skipped.
tl::expected<JailListing, ParseError> parse_list(std::string_view text);

}  // namespace jails

class Jails {
 public:
  Jails(std::string program, std::shared_ptr<CommandRunner> runner)
      : program_(std::move(program)), runner_(std::move(runner)) {}
  // /usr/sbin/jls (through platform::tool_path) over counted_system_runner().
  static Jails system();

  // Throws JailError.
  boost::asio::awaitable<JailListing> list() const;

 private:
  std::string program_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::runtime
