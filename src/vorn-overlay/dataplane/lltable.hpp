// The link-layer table of the calling process's network stack: permanent ARP entries installed
// and withdrawn through a routing socket, the on-link look-up that chooses their interface, the
// table dump, and jail names turned into jids. Only the ARP helper child calls this, after it
// has attached to the jail whose stack it changes; every call blocks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-platform/route_layout.hpp"
#include "vorn-platform/route_socket.hpp"

namespace vorn::overlay::lltable {

using core::Ipv4Addr;
using core::MacAddr;

// "<description> (os error N)".
std::string os_error_text(int code);

// One row of the link-layer table as the dump shows it.
struct LlEntry {
  Ipv4Addr addr;
  std::optional<MacAddr> mac;  // absent for an incomplete entry
  std::uint32_t ifindex = 0;
  std::optional<std::string> iface;
  std::int32_t flags = 0;
  std::uint64_t expire = 0;  // 0: static
  friend bool operator==(const LlEntry&, const LlEntry&) = default;
};

class LlError : public Error {
 public:
  enum class Kind { jail_attach, no_such_jail, socket, kernel, not_on_link, dump, malformed };

  static LlError jail_attach(std::int32_t jid, int os_errno);
  static LlError no_such_jail(std::string_view name, int os_errno);
  static LlError socket(int os_errno);
  static LlError kernel(std::string_view what, std::string_view label, int os_errno, Ipv4Addr addr);
  static LlError not_on_link(std::string_view reason, Ipv4Addr addr);
  static LlError dump(int os_errno);
  static LlError malformed(std::string_view reason, std::size_t offset, std::size_t total);

  Kind kind() const noexcept { return kind_; }
  // The OS error the variant carries (absent for not_on_link and malformed).
  std::optional<int> os_errno() const noexcept { return errno_; }

 private:
  LlError(Kind kind, std::string message, std::optional<int> os_errno)
      : Error(std::move(message)), kind_(kind), errno_(os_errno) {}
  Kind kind_;
  std::optional<int> errno_;
};

// The hint a kernel refusal gains, "; ..." or empty.
std::string kernel_hint(int os_errno, std::string_view label);

using Buffer = std::array<std::uint8_t, platform::route::kMessageBuffer>;

// The three messages, built into a zeroed buffer (exchange fills version, seq and length).
void build_get(Buffer& buffer, Ipv4Addr addr);
void build_add(Buffer& buffer, Ipv4Addr addr, std::uint16_t index, std::uint8_t type,
               const MacAddr& mac);
void build_delete(Buffer& buffer, Ipv4Addr addr, std::uint16_t index, std::uint8_t type);

class RouteSocket {
 public:
  // `pid` is the id replies must carry (0 when not positive).
  RouteSocket(std::unique_ptr<platform::RouteChannel> channel, std::int32_t pid)
      : channel_(std::move(channel)), pid_(pid > 0 ? pid : 0) {}

  std::int32_t seq() const noexcept { return seq_; }

  // Sends the message in `buffer` and waits for its reply (read into the same buffer). Throws
  // LlError (kernel).
  void exchange(std::string_view label, std::size_t length, std::int32_t addrs, std::uint8_t type,
                std::string_view what, Ipv4Addr addr, Buffer& buffer);
  // The interface index and type on which `addr` is directly reachable. Throws LlError.
  std::pair<std::uint16_t, std::uint8_t> resolve_link(Ipv4Addr addr);
  // Installs a permanent entry. Throws LlError.
  void add(Ipv4Addr addr, const MacAddr& mac);
  // True when an entry was withdrawn, false when there was none. Throws LlError.
  bool delete_on(Ipv4Addr addr, std::uint16_t index, std::uint8_t type);

 private:
  std::unique_ptr<platform::RouteChannel> channel_;
  std::int32_t seq_ = 0;
  std::int32_t pid_ = 0;
};

// The raw system calls, replaceable in tests.
namespace sys {
// sysctl(2) by MIB, as platform::sysctl_mib.
using MibReader = std::function<int(std::span<const int>, void*, std::size_t*)>;
// The dump bytes (size probe, then up to 8 reads growing by one eighth on ENOMEM), or the errno.
tl::expected<std::vector<std::uint8_t>, int> lltable_dump(const MibReader& read);
tl::expected<std::int32_t, std::error_code> jail_id_by_name(std::string_view name);
// The name of an interface index: none when the index has none or the name is not 16 bytes of
// UTF-8 with its NUL.
std::optional<std::string> if_name(std::uint32_t index);
}  // namespace sys

using NameOf = std::function<std::optional<std::string>(std::uint32_t)>;

// The records of a dump as rows, in the kernel's order. Throws LlError (malformed).
std::vector<LlEntry> parse_table(std::span<const std::uint8_t> dump, const NameOf& name_of);
// The table of this process's stack. Throws LlError.
std::vector<LlEntry> table();
// A jid in decimal is taken as is; any other text is looked up by name. Throws LlError.
std::int32_t resolve_jid(std::string_view jail);

}  // namespace vorn::overlay::lltable
