#include "vorn-overlay/dataplane/arp.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::overlay::arp {

ArpEntry ArpEntry::from_ll(const lltable::LlEntry& row) {
  ArpEntry entry;
  entry.addr = row.addr;
  entry.mac = row.mac;
  entry.iface = row.iface.value_or("");
  entry.permanent = row.expire == 0;
  entry.pinned = (row.flags & platform::route::kRtfPinned) != 0;
  entry.text = fmt::format("{} at {} on {} ifindex {} flags 0x{:x} expire {}", row.addr.to_string(),
                           row.mac ? row.mac->to_string() : "(incomplete)", row.iface.value_or("?"),
                           row.ifindex, static_cast<std::uint32_t>(row.flags), row.expire);
  return entry;
}

ArpError ArpError::spawn(std::string_view context, std::string_view command, std::string_view error,
                         std::exception_ptr cause) {
  return ArpError(Kind::spawn,
                  fmt::format("arp ({}): failed to spawn `{}`: {}", context, command, error),
                  std::move(cause));
}

ArpError ArpError::jail_gone(std::string_view context, std::string_view jail) {
  return ArpError(Kind::jail_gone,
                  fmt::format("arp ({}): jail '{}' does not exist", context, jail));
}

ArpError ArpError::helper(std::string_view jail, std::string_view command, std::string_view status,
                          std::string_view error, std::string_view stderr_text) {
  return ArpError(Kind::helper,
                  fmt::format("arp: the routing-socket helper for jail '{}' did not answer "
                              "usefully (`{}`, {}): {}; stderr: {}",
                              jail, command, status, error, stderr_text));
}

std::vector<ArpEntry> owned_entries(std::vector<ArpEntry> rows,
                                    const std::vector<Ipv4Addr>& own_addresses) {
  std::erase_if(rows, [&](const ArpEntry& e) {
    const bool own =
        std::find(own_addresses.begin(), own_addresses.end(), e.addr) != own_addresses.end();
    return !e.permanent || e.pinned || e.mac != core::derived_mac(e.addr) || own;
  });
  return rows;
}

}  // namespace vorn::overlay::arp
