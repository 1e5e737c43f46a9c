// The wrapper around /sbin/ifconfig: the exact argument list of every change and query the
// daemon makes to host and jail interfaces, the judging of each run, the few kernel refusals
// that mean "nothing to do", and the operator texts of every failure. No shell is involved: each
// argument reaches the tool as it is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-core/net.hpp"
#include "vorn-net/ifconfig_state.hpp"
#include "vorn-net/runner.hpp"

namespace vorn::net {

inline constexpr std::string_view kIfconfigTarget = "vorn_net::ifconfig";

class IfconfigError : public Error {
 public:
  enum class Kind { Spawn, Failed, UnexpectedOutput, BridgeNameInUse, MtuLockedByBridge };

  // "ifconfig (<context>): failed to spawn `<argv>`: <error>"
  static IfconfigError spawn(std::string_view context, std::string_view argv,
                             std::error_code error);
  // "ifconfig (<context>): <failure>"
  static IfconfigError failed(std::string_view context, CommandFailure failure);
  // "ifconfig (<context>): unexpected output from `<argv>`: <reason>; raw stdout: "…"; raw
  // stderr: "…""
  static IfconfigError unexpected_output(std::string_view context, std::string_view argv,
                                         std::string_view reason, std::string_view out,
                                         std::string_view err);
  static IfconfigError bridge_name_in_use(std::string_view bridge, std::string_view leaked,
                                          bool leak_cleaned, CommandFailure failure);
  static IfconfigError mtu_locked_by_bridge(std::string_view iface, std::uint32_t mtu,
                                            CommandFailure failure);

  Kind kind() const noexcept { return kind_; }
  const std::string& context() const noexcept { return context_; }
  const std::string& argv() const noexcept { return argv_; }
  // The failed run (Failed, BridgeNameInUse, MtuLockedByBridge).
  const std::optional<CommandFailure>& failure() const noexcept { return failure_; }
  const std::string& reason() const noexcept { return reason_; }
  const std::string& stdout_text() const noexcept { return out_; }
  const std::string& stderr_text() const noexcept { return err_; }
  const std::string& bridge() const noexcept { return bridge_; }
  const std::string& leaked() const noexcept { return leaked_; }
  bool leak_cleaned() const noexcept { return leak_cleaned_; }
  const std::string& iface() const noexcept { return iface_; }
  std::uint32_t mtu() const noexcept { return mtu_; }

 private:
  IfconfigError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::string context_, argv_, reason_, out_, err_, bridge_, leaked_, iface_;
  std::optional<CommandFailure> failure_;
  bool leak_cleaned_ = false;
  std::uint32_t mtu_ = 0;
};

using Args = std::vector<std::string>;

Args args_show(std::string_view iface);
Args args_up(std::string_view iface);
Args args_destroy(std::string_view iface);
Args args_create_bridge(std::string_view bridge);
Args args_create_epair();
Args args_bridge_addm(std::string_view bridge, std::string_view member);
Args args_bridge_deletem(std::string_view bridge, std::string_view member);
Args args_add_inet(std::string_view iface, std::string_view addr);
// "inet CIDR alias": added next to the addresses already there (without "alias" the new address
// takes the place of the first one).
Args args_add_inet_alias(std::string_view iface, std::string_view addr);
Args args_remove_inet(std::string_view iface, std::string_view addr);
Args args_set_mtu(std::string_view iface, std::uint32_t mtu);
Args args_set_descr(std::string_view iface, std::string_view descr);
Args args_set_ether(std::string_view iface, std::string_view mac);
Args args_set_group(std::string_view iface, std::string_view group);
Args args_list_group(std::string_view group);
Args args_move_to_jail(std::string_view iface, std::string_view jail);
Args args_jail_show(std::string_view jail, std::string_view iface);
Args args_jail_up(std::string_view jail, std::string_view iface);
Args args_jail_add_inet(std::string_view jail, std::string_view iface, std::string_view addr);
Args args_jail_set_mtu(std::string_view jail, std::string_view iface, std::uint32_t mtu);

// Plain, case-sensitive substring tests on standard error; both texts where two are named.
bool stderr_says_name_in_use(std::string_view err);      // "SIOCSIFNAME", "File exists"
bool stderr_says_iface_missing(std::string_view err);    // "does not exist"
bool stderr_says_already_member(std::string_view err);   // "BRDGADD", "already a member"
bool stderr_says_not_a_member(std::string_view err);     // "BRDGDEL", "not a bridge member"
bool stderr_says_address_absent(std::string_view err);   // "SIOCDIFADDR"
bool stderr_says_mtu_unsupported(std::string_view err);  // "SIOCSIFMTU", "Operation not supported"

// One finished run: the rendered command line and what the tool answered.
struct IfconfigRun {
  std::string argv;
  CommandOutput output;
};

// IfconfigError::Failed for the run.
IfconfigError fail(std::string_view context, std::string_view argv, const CommandOutput& output);
// The interface state of a successful run, or UnexpectedOutput with the reader's complaint.
IfaceState state_from(std::string_view context, std::string_view argv, const CommandOutput& output);

class Ifconfig {
 public:
  Ifconfig(std::string path, std::shared_ptr<CommandRunner> runner)
      : path_(std::move(path)), runner_(std::move(runner)) {}
  // /sbin/ifconfig (through platform::tool_path) over counted_system_runner().
  static Ifconfig system();

  // Runs the tool once; the exit status is not judged. Throws IfconfigError::Spawn.
  boost::asio::awaitable<IfconfigRun> exec(std::string_view context, Args args) const;

  // Every operation throws IfconfigError.
  boost::asio::awaitable<void> create_bridge(std::string_view bridge) const;
  boost::asio::awaitable<EpairPair> create_epair() const;
  boost::asio::awaitable<bool> destroy_if_exists(std::string_view iface) const;
  boost::asio::awaitable<void> bridge_addm(std::string_view bridge, std::string_view member) const;
  boost::asio::awaitable<bool> bridge_addm_if_absent(std::string_view bridge,
                                                     std::string_view member) const;
  boost::asio::awaitable<bool> bridge_deletem_if_member(std::string_view bridge,
                                                        std::string_view member) const;
  boost::asio::awaitable<void> up(std::string_view iface) const;
  boost::asio::awaitable<void> jail_up(std::string_view jail, std::string_view iface) const;
  boost::asio::awaitable<IfaceState> state(std::string_view iface) const;
  boost::asio::awaitable<std::optional<IfaceState>> state_if_exists(std::string_view iface) const;
  boost::asio::awaitable<IfaceState> jail_state(std::string_view jail,
                                                std::string_view iface) const;
  boost::asio::awaitable<bool> exists(std::string_view iface) const;
  boost::asio::awaitable<void> add_inet(std::string_view iface, std::string_view cidr) const;
  boost::asio::awaitable<void> add_inet_alias(std::string_view iface, std::string_view cidr) const;
  boost::asio::awaitable<bool> remove_inet(std::string_view iface, core::Ipv4Addr addr) const;
  boost::asio::awaitable<void> jail_add_inet(std::string_view jail, std::string_view iface,
                                             std::string_view cidr) const;
  boost::asio::awaitable<void> set_ether(std::string_view iface, core::MacAddr mac) const;
  boost::asio::awaitable<void> set_mtu(std::string_view iface, std::uint32_t mtu) const;
  boost::asio::awaitable<void> jail_set_mtu(std::string_view jail, std::string_view iface,
                                            std::uint32_t mtu) const;
  boost::asio::awaitable<void> move_to_jail(std::string_view iface, std::string_view jail) const;
  boost::asio::awaitable<std::optional<std::string>> get_descr(std::string_view iface) const;
  boost::asio::awaitable<void> set_descr(std::string_view iface, std::string_view descr) const;
  boost::asio::awaitable<void> set_group(std::string_view iface, std::string_view group) const;
  boost::asio::awaitable<std::vector<std::string>> list_group(std::string_view group) const;
  boost::asio::awaitable<std::vector<core::Ipv4Addr>> get_inet(std::string_view iface) const;

 private:
  // Runs `args` and throws Failed unless the run succeeded.
  boost::asio::awaitable<IfconfigRun> exec_ok(std::string context, Args args) const;
  // Runs an MTU change; the kernel's refusal for a bridge member is MtuLockedByBridge.
  boost::asio::awaitable<void> exec_mtu(std::string context, Args args, std::string_view iface,
                                        std::uint32_t mtu) const;
  std::string path_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::net
