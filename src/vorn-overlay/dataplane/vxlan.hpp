// The node's VXLAN tunnel endpoints (vxlan(4) interfaces named vorn-vx<vni>), created, inspected,
// labelled and destroyed through /sbin/ifconfig and /sbin/kldload; the forwarding table is
// programmed elsewhere (ftable.hpp). Pure argument builders and parsers, the spec check, and the
// wrapper that runs the tools and turns their answers into values or VxlanError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-overlay/dataplane/runner.hpp"

namespace vorn::overlay {

inline constexpr std::string_view kVxlanTarget = "vorn_overlay::vxlan";
inline constexpr std::string_view kVxlanModule = "if_vxlan";
// IFNAMSIZ - 1.
inline constexpr std::size_t kMaxIfaceName = 15;
inline constexpr std::uint32_t kMaxVni = 16777215;
inline constexpr std::uint32_t kEtherMin = 46;
// The port vxlan(4) uses when a shown address carries none that can be read.
inline constexpr std::uint16_t kVxlanDefaultPort = 4789;

using Args = std::vector<std::string>;
using AddrPort = std::pair<core::Ipv4Addr, std::uint16_t>;

struct VtepSpec {
  std::optional<std::uint16_t> port;  // both ends; none: the driver's default
  std::uint32_t vni = 0;
  core::Ipv4Addr local;           // vxlanlocal
  core::Ipv4Addr default_remote;  // vxlanremote: an unroutable address, never a peer
  std::uint32_t mtu = 0;

  // Throws VxlanError::InvalidSpec with the first failed rule.
  void validate() const;
};

// The "vxlan vni V local A:P remote B:P" line of an interface, read back.
struct VtepConfig {
  std::uint32_t vni = 0;
  std::optional<AddrPort> local;
  std::optional<AddrPort> remote;
  friend bool operator==(const VtepConfig&, const VtepConfig&) = default;
};

// The first line of an interface's ifconfig output.
struct IfaceFlags {
  std::string iface;
  std::uint32_t word = 0;
  std::vector<std::string> names;
  std::uint32_t mtu = 0;

  bool is_running() const;
  // "8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>".
  std::string rendered() const;
  friend bool operator==(const IfaceFlags&, const IfaceFlags&) = default;
};

// A vxlan interface whose description begins with the group word and a colon.
struct OwnedVtep {
  std::string iface;
  std::string descr;
  // The network of a "<group>:vxlan:<network>" marker; none for any other description.
  std::optional<std::string> network;
  friend bool operator==(const OwnedVtep&, const OwnedVtep&) = default;
};

class VxlanError : public Error {
 public:
  enum class Kind {
    InvalidSpec,
    NameTooLong,
    Spawn,
    Failed,
    UnexpectedOutput,
    IfaceMissing,
    NameInUse,
    NotRunning,
    Mismatch
  };

  static VxlanError invalid_spec(std::string message);
  static VxlanError name_too_long(std::string_view name);
  static VxlanError spawn(std::string_view context, std::string_view command,
                          const std::exception& error);
  static VxlanError failed(std::string_view context, CommandFailure failure);
  static VxlanError unexpected_output(std::string_view context, std::string_view command,
                                      std::string_view detail, std::string_view out,
                                      std::string_view err);
  static VxlanError iface_missing(std::string_view context, std::string_view iface);
  static VxlanError name_in_use(std::string_view name, std::string_view clone, bool cleaned,
                                CommandFailure failure);
  static VxlanError not_running(std::string_view iface, std::string_view flags);
  static VxlanError mismatch(std::string_view iface, std::string_view detail);

  Kind kind() const noexcept { return kind_; }
  const std::string& context() const noexcept { return context_; }
  const std::string& iface() const noexcept { return iface_; }
  const std::optional<CommandFailure>& failure() const noexcept { return failure_; }
  bool cleaned() const noexcept { return cleaned_; }
  std::size_t length() const noexcept { return length_; }

 private:
  VxlanError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::string context_, iface_;
  std::optional<CommandFailure> failure_;
  bool cleaned_ = false;
  std::size_t length_ = 0;
};

// "vorn-vx<vni>".
std::string vtep_iface_name(std::uint32_t vni);
// "<group>:vxlan:<network>".
std::string vtep_descr(std::string_view group, std::string_view network);

Args args_create(const VtepSpec& spec);
Args args_rename(std::string_view clone, std::string_view name);
Args args_destroy(std::string_view iface);
Args args_kldload(std::string_view module);
Args args_set_mtu(std::string_view iface, std::uint32_t mtu);
Args args_set_descr(std::string_view iface, std::string_view descr);
Args args_list_group(std::string_view group);
Args args_up(std::string_view iface);
Args args_show(std::string_view iface);

// The clone's name and unit from the create command's output, or a detail text.
tl::expected<std::pair<std::string, std::uint32_t>, std::string> parse_clone_name(
    std::string_view out);
tl::expected<IfaceFlags, std::string> parse_iface_flags(std::string_view out);
std::optional<VtepConfig> parse_vtep_config(std::string_view out);
std::optional<AddrPort> parse_addr_port(std::string_view token);
std::optional<std::string> parse_description(std::string_view out);
std::vector<std::string> parse_group_list(std::string_view out);
std::optional<OwnedVtep> parse_owned(std::string_view iface, std::string_view descr,
                                     std::string_view group);
bool stderr_says_name_in_use(std::string_view err);
bool stderr_says_iface_missing(std::string_view err);

// One finished tool run: the rendered command line and the output.
struct VxlanRun {
  std::string command;
  CommandOutput output;
};

// The tool runs of the VTEP lifecycle. Every operation throws VxlanError.
class Vxlan {
 public:
  Vxlan(std::shared_ptr<CommandRunner> runner, std::string ifconfig, std::string kldload,
        std::string group)
      : runner_(std::move(runner)),
        ifconfig_(std::move(ifconfig)),
        kldload_(std::move(kldload)),
        group_(std::move(group)) {}
  // The system tools (through platform::tool_path) over real processes, with `group` as the
  // marker's first word.
  static Vxlan system(std::string group = "vorn");

  const std::string& group() const noexcept { return group_; }

  // Runs the program; the exit status is not judged. Throws Spawn.
  boost::asio::awaitable<VxlanRun> exec(std::string_view context, const std::string& program,
                                        Args args) const;
  boost::asio::awaitable<VxlanRun> ifconfig(std::string_view context, Args args) const;
  static VxlanError fail(std::string_view context, const VxlanRun& run);

  boost::asio::awaitable<void> ensure_module() const;
  boost::asio::awaitable<bool> exists(std::string_view iface) const;
  // The interface's output; none when it does not exist.
  boost::asio::awaitable<std::optional<std::string>> show(std::string_view context,
                                                          std::string_view iface) const;
  boost::asio::awaitable<IfaceFlags> flags(std::string_view iface) const;
  // The new interface's name and its clone unit.
  boost::asio::awaitable<std::pair<std::string, std::uint32_t>> create_vtep(
      const VtepSpec& spec, std::string_view name) const;
  boost::asio::awaitable<void> set_mtu(std::string_view iface, std::uint32_t mtu) const;
  boost::asio::awaitable<void> set_descr(std::string_view iface, std::string_view descr) const;
  boost::asio::awaitable<void> up(std::string_view iface) const;
  // The flags read, when the interface runs.
  boost::asio::awaitable<IfaceFlags> verify_running(std::string_view iface) const;
  boost::asio::awaitable<std::vector<std::string>> list_vxlan() const;
  boost::asio::awaitable<std::vector<OwnedVtep>> list_owned() const;
  boost::asio::awaitable<bool> destroy_if_exists(std::string_view iface) const;

 private:
  boost::asio::awaitable<VxlanRun> ifconfig_ok(std::string context, Args args) const;
  std::shared_ptr<CommandRunner> runner_;
  std::string ifconfig_;
  std::string kldload_;
  std::string group_;
};

}  // namespace vorn::overlay
