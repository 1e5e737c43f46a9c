// The underlay measurement: which local interface holds the address this node advertises as its
// VXLAN endpoint, with that interface's IPv4 prefix and MTU, and whether a configured blackhole
// default remote is usable on it. One `ifconfig -a inet` per measurement; nothing is retried here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-core/net.hpp"

namespace vorn::daemon::overlay {

inline constexpr std::string_view kUnderlayTarget = "vornd::underlay";

// One interface of the command output, addresses in output order (host bits kept).
struct ParsedIface {
  std::string name;
  std::vector<core::Ipv4Cidr> inet;
  std::uint32_t mtu = 0;  // 0: the interface line carries no readable MTU
};

struct UnderlayFacts {
  std::string iface;
  core::Ipv4Addr address;
  std::uint32_t mtu = 0;
  // The matching interface address with its prefix length.
  core::Ipv4Cidr prefix = *core::Ipv4Cidr::create(core::Ipv4Addr{}, 0);
};

// Every text begins "underlay: ".
class UnderlayError : public Error {
 public:
  enum class Kind {
    Spawn,
    Failed,
    AddressNotHeld,
    PrefixTooSmall,
    BlackholeIsSelf,
    BlackholeRejected
  };
  static UnderlayError spawn(std::string_view argv, const std::exception& source);
  static UnderlayError failed(std::string_view argv, std::optional<int> exit_code,
                              std::string_view stderr_text);
  static UnderlayError address_not_held(core::Ipv4Addr addr, std::string_view seen);
  static UnderlayError prefix_too_small(const core::Ipv4Cidr& prefix, std::string_view iface);
  static UnderlayError blackhole_is_self(core::Ipv4Addr blackhole, const core::Ipv4Cidr& prefix);
  static UnderlayError blackhole_rejected(core::Ipv4Addr blackhole, std::string_view reason);
  Kind kind() const noexcept { return kind_; }

 private:
  UnderlayError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// "Some(1)" or "None": how the exit code of a failed tool is written in the underlay and guard
// texts.
std::string optional_exit_text(std::optional<int> code);

std::vector<std::string> args_show_inet();
std::vector<ParsedIface> parse_inet(std::string_view text);
// The first interface (in output order) holding `address`; AddressNotHeld otherwise.
tl::expected<UnderlayFacts, UnderlayError> facts_for(core::Ipv4Addr address,
                                                     const std::vector<ParsedIface>& ifaces);
// Nothing when `blackhole` is usable as the default remote on the measured underlay.
std::optional<UnderlayError> check_blackhole(const UnderlayFacts& facts, core::Ipv4Addr blackhole);

class Underlay {
 public:
  Underlay(std::string program, std::shared_ptr<CommandRunner> runner)
      : program_(std::move(program)), runner_(std::move(runner)) {}
  // /sbin/ifconfig (through platform::tool_path) over the host network runner.
  static Underlay system();

  // Throws UnderlayError.
  boost::asio::awaitable<UnderlayFacts> facts(core::Ipv4Addr address) const;

 private:
  std::string program_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::daemon::overlay
