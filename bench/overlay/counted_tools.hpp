// The overlay manager's tools over the hostsim stand-ins below a tool prefix, every run counted:
// the VXLAN endpoint, the forwarding table and its reader, and the host's ARP table. Each
// benchmark sets the rest (IPsec, guard, jails, DNS) as its case needs.
#pragma once

#include <memory>
#include <string>

#include "counting_runner.hpp"
#include "vorn-net/arp.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vorn-overlay/dataplane/vxlan.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::bench {

inline daemon::overlay_manager::OverlayTools counted_stand_in_tools(
    const std::string& prefix, const std::shared_ptr<CountingRunner>& counting,
    const std::shared_ptr<CommandRunner>& process, const std::shared_ptr<CountingFtable>& ftable) {
  auto tools = daemon::overlay_manager::OverlayTools::system("vorn");
  tools.vxlan =
      overlay::Vxlan(process, prefix + "/sbin/ifconfig", prefix + "/sbin/kldload", "vorn");
  tools.ftable = ftable;
  tools.ftable_reader = std::make_shared<overlay::FtableReader>(process, prefix + "/sbin/sysctl");
  tools.host_arp = net::Arp(prefix + "/usr/sbin/arp", counting);
  return tools;
}

}  // namespace vorn::bench
