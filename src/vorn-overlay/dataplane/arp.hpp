// What the daemon side sees of the ARP tables inside task jails: the interface through which
// they are listed and changed, its request and result types, one row as the overlay manager
// works with it, and the error of reaching a jail's table through the helper child.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-overlay/dataplane/lltable.hpp"

namespace vorn::overlay::arp {

using core::Ipv4Addr;
using core::MacAddr;

struct ArpEntry {
  Ipv4Addr addr;
  std::optional<MacAddr> mac;
  std::string iface;  // empty when the row has none
  bool permanent = false;
  bool pinned = false;  // an interface's own address
  std::string text;     // "<addr> at <mac> on <iface> ifindex N flags 0x.. expire N"

  static ArpEntry from_ll(const lltable::LlEntry& row);
  friend bool operator==(const ArpEntry&, const ArpEntry&) = default;
};

struct ArpBatch {
  std::vector<std::pair<Ipv4Addr, MacAddr>> adds;
  std::vector<Ipv4Addr> removes;
  friend bool operator==(const ArpBatch&, const ArpBatch&) = default;
};

struct ArpApplied {
  std::vector<std::pair<Ipv4Addr, MacAddr>> added;
  std::vector<Ipv4Addr> removed;
  std::vector<Ipv4Addr> absent;
  std::vector<std::string> failures;
  friend bool operator==(const ArpApplied&, const ArpApplied&) = default;
};

class ArpError : public Error {
 public:
  enum class Kind { spawn, jail_gone, helper };

  static ArpError spawn(std::string_view context, std::string_view command, std::string_view error,
                        std::exception_ptr cause = nullptr);
  static ArpError jail_gone(std::string_view context, std::string_view jail);
  static ArpError helper(std::string_view jail, std::string_view command, std::string_view status,
                         std::string_view error, std::string_view stderr_text);

  Kind kind() const noexcept { return kind_; }

 private:
  ArpError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// The ARP table of one jail (by jid or name). Every operation throws ArpError.
class JailArp {
 public:
  virtual ~JailArp() = default;
  virtual boost::asio::awaitable<ArpApplied> apply(std::string jail, ArpBatch batch) = 0;
  virtual boost::asio::awaitable<std::vector<ArpEntry>> list(std::string jail) = 0;
  // The entries of `list` this system owns: permanent, not pinned, carrying the derived MAC of
  // their own address, and not one of the jail's own addresses.
  virtual boost::asio::awaitable<std::vector<ArpEntry>> list_owned(
      std::string jail, std::vector<Ipv4Addr> own_addresses) = 0;
};

// The owned rows of a jail's table (list_owned's filter).
std::vector<ArpEntry> owned_entries(std::vector<ArpEntry> rows,
                                    const std::vector<Ipv4Addr>& own_addresses);

}  // namespace vorn::overlay::arp
