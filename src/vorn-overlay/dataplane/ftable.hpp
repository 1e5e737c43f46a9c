// The static forwarding table of a VTEP: which remote VTEP an overlay MAC lives behind. Learning
// is off on every VTEP, so these entries are the only way peers are reached. Entries are written
// and the driver's configuration read with driver-specific ioctls (Ftable); the table is read
// back through the sysctl dump of the interface's clone unit (FtableReader), and that unit is
// found by planting a probe entry (resolve_unit).
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vorn-platform/drvspec_ioctl.hpp"

namespace vorn::overlay {

inline constexpr std::string_view kFtableTarget = "vorn_overlay::ftable";
inline constexpr std::string_view kVxlanSysctl = "net.link.vxlan";

// One static entry: frames for `mac` go to the VTEP at `remote`.
struct FtableEntry {
  core::Ipv4Addr remote;
  core::MacAddr mac;
  // "02:42:0a:00:01:07 -> 10.0.0.7".
  std::string to_string() const;
  friend bool operator==(const FtableEntry&, const FtableEntry&) = default;
};

enum class FlushScope { Dynamic, All };
// "Dynamic" or "All".
std::string_view scope_name(FlushScope scope);

// The driver's configuration of one VTEP.
struct VtepInfo {
  std::uint32_t vni = 0;
  std::optional<std::pair<core::Ipv4Addr, std::uint16_t>> local;
  std::optional<std::pair<core::Ipv4Addr, std::uint16_t>> remote;
  std::uint32_t mc_ifindex = 0;
  std::uint32_t ftable_cnt = 0;
  std::uint32_t ftable_max = 0;
  std::uint32_t ftable_timeout = 0;
  std::uint16_t port_min = 0;
  std::uint16_t port_max = 0;
  bool learn = false;
  std::uint8_t ttl = 0;
  friend bool operator==(const VtepInfo&, const VtepInfo&) = default;
};

// The vxlan commands and the request records, laid out as the driver reads them (native byte
// order except where the field is a network-order address or port).
namespace vxlan_cmd {
inline constexpr std::uint64_t kGetConfig = 0;
inline constexpr std::uint64_t kFtableEntryAdd = 13;
inline constexpr std::uint64_t kFtableEntryRem = 14;
inline constexpr std::uint64_t kFlush = 15;
inline constexpr std::uint32_t kFlagFlushAll = 1;

// ifdrv
inline constexpr std::size_t kIfdName = 0, kIfdCmd = 16, kIfdLen = 24, kIfdData = 32;
// ifvxlancmd
inline constexpr std::size_t kCmdFlags = 0, kCmdMac = 22, kCmdSa = 32;
// ifvxlancfg
inline constexpr std::size_t kCfgVni = 0, kCfgLocalSa = 4, kCfgRemoteSa = 32, kCfgMcIfindex = 60,
                             kCfgFtableCnt = 64, kCfgFtableMax = 68, kCfgFtableTimeout = 72,
                             kCfgPortMin = 76, kCfgPortMax = 78, kCfgLearn = 80, kCfgTtl = 81;
// Inside a socket address: length, family, port (network order), IPv4 address.
inline constexpr std::size_t kSaLen = 0, kSaFamily = 1, kSaPort = 2, kSaAddr = 4;
inline constexpr std::byte kAfInet{2};

using CmdBytes = std::array<std::byte, platform::kIfVxlanCmdSize>;
using CfgBytes = std::array<std::byte, platform::kIfVxlanCfgSize>;

CmdBytes entry_payload(const FtableEntry& entry);
CmdBytes remove_payload(core::MacAddr mac);
CmdBytes flush_payload(FlushScope scope);
// The ifdrv record for `name` (at most 15 bytes, no NUL), the command and the payload.
platform::IfdrvBytes ifdrv_for(std::string_view name, std::uint64_t command, void* payload,
                               std::size_t length);
VtepInfo decode_config(const CfgBytes& cfg);
}  // namespace vxlan_cmd

class FtableError : public Error {
 public:
  enum class Kind { Refused, Ioctl, Spawn, Failed, ParseRow, Truncated, UnknownUnit };

  static FtableError refused(const FtableEntry& entry, std::string_view reason);
  // `request` is "SIOCSDRVSPEC" or "SIOCGDRVSPEC", `command` the name after VXLAN_CMD_.
  static FtableError ioctl(std::string_view op, std::string_view iface, std::string_view request,
                           std::string_view command, std::uint64_t number, std::error_code error);
  static FtableError spawn(std::string_view context, std::string_view command,
                           const std::exception& error);
  static FtableError failed(std::string_view context, CommandFailure failure);
  static FtableError parse_row(std::string_view source, std::string_view row,
                               std::string_view detail, std::string_view raw);
  static FtableError truncated(std::string_view iface, std::string_view source, std::size_t listed,
                               std::size_t reported);
  static FtableError unknown_unit(std::string_view iface, std::string_view detail);

  Kind kind() const noexcept { return kind_; }
  // The operating-system error of Ioctl.
  std::error_code code() const noexcept { return code_; }
  // Ioctl with EEXIST.
  bool is_already_exists() const noexcept;

 private:
  FtableError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::error_code code_;
};

// "; <explanation>" for the operating-system codes the driver is known to answer, else "".
std::string ioctl_hint(std::error_code error, std::string_view command);

// The writer and configuration reader. Every operation is one blocking system call and throws
// FtableError.
class FtableOps {
 public:
  virtual ~FtableOps() = default;
  virtual void add(std::string_view iface, const FtableEntry& entry) const = 0;
  // An absent entry is success.
  virtual void remove(std::string_view iface, core::MacAddr mac) const = 0;
  virtual void flush(std::string_view iface, FlushScope scope) const = 0;
  virtual VtepInfo config(std::string_view iface) const = 0;
};

class Ftable final : public FtableOps {
 public:
  // How a request reaches the kernel; platform::drvspec_ioctl unless a test watches.
  using Request = std::function<std::error_code(unsigned long, platform::IfdrvBytes&)>;

  Ftable();
  explicit Ftable(Request request) : request_(std::move(request)) {}

  void add(std::string_view iface, const FtableEntry& entry) const override;
  void remove(std::string_view iface, core::MacAddr mac) const override;
  void flush(std::string_view iface, FlushScope scope) const override;
  VtepInfo config(std::string_view iface) const override;

 private:
  // Checks the name, fills ifdrv and issues the request; the error, or none.
  std::error_code issue(unsigned long request, std::string_view iface, std::uint64_t command,
                        void* payload, std::size_t length) const;
  Request request_;
};

// A dumped row: the entry and its flags byte.
struct FtableRow {
  FtableEntry entry;
  std::uint8_t flags = 0;
  friend bool operator==(const FtableRow&, const FtableRow&) = default;
};
using FtableDump = std::map<core::MacAddr, FtableRow>;

// The rows of a dump; a row that does not read is ParseRow.
tl::expected<FtableDump, FtableError> parse_dump(std::string_view source, std::string_view out);
// The clone units of a "-N net.link.vxlan" listing, ascending, without repeats.
std::vector<std::uint32_t> parse_units(std::string_view out);

// The probe planted by resolve_unit: 02 "VORN" 00.
inline constexpr core::MacAddr kUnitProbeMac{{0x02, 0x56, 0x4F, 0x52, 0x4E, 0x00}};

// The read-back through /sbin/sysctl. Every operation throws FtableError.
class FtableReader {
 public:
  FtableReader(std::shared_ptr<CommandRunner> runner, std::string sysctl)
      : runner_(std::move(runner)), sysctl_(std::move(sysctl)) {}
  static FtableReader system();

  struct SysctlRun {
    std::string command;
    CommandOutput output;
  };
  // One sysctl run, whatever its exit status; Spawn when it cannot be run.
  boost::asio::awaitable<SysctlRun> sysctl(std::string_view context,
                                           std::vector<std::string> args) const;
  boost::asio::awaitable<std::vector<std::uint32_t>> units() const;
  // None when the unit does not exist (any more).
  boost::asio::awaitable<std::optional<FtableDump>> dump(std::uint32_t unit) const;
  boost::asio::awaitable<std::optional<std::uint32_t>> find_unit_with(core::MacAddr mac) const;
  // The clone unit of `iface`, found by a probe entry that is withdrawn again.
  boost::asio::awaitable<std::uint32_t> resolve_unit(const FtableOps& ops,
                                                     std::string_view iface) const;

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::string sysctl_;
};

}  // namespace vorn::overlay
