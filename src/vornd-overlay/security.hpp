// The IPsec reconciler's pure half: the node's desired view over every recorded network, and
// the narrowing of the kernel's SAD and SPD to the entries this system manages (so the
// operator's and other daemons' entries are never planned against).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vorn-overlay/dataplane/ipsec.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay {

struct SecurityView {
  std::vector<vorn::overlay::ipsec::PeerSecurity> peers;     // by peer address, then port
  std::vector<std::pair<std::string, std::string>> skipped;  // (network name, reason)
};

SecurityView desired_security(const std::map<core::Id, NetworkState>& networks,
                              const Identity& identity);

vorn::overlay::ipsec::PresentSecurity vorn_managed_present(
    core::Ipv4Addr local, const std::vector<vorn::overlay::ipsec::PeerSecurity>& peers,
    const vorn::overlay::ipsec::PresentSecurity& present);

}  // namespace vorn::daemon::overlay
