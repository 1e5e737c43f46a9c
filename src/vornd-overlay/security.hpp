// The overlay manager's security part: every pass brings the kernel's IPsec state to the node's
// desired view over every recorded network, then the cleartext guard to what it keeps out. Its pure
// half is the desired view and the narrowing of the kernel's SAD and SPD to the entries this system
// manages (so the operator's and other daemons' entries are never planned against).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn-overlay/dataplane/ipsec.hpp"
#include "vornd-overlay/guard.hpp"
#include "vornd-overlay/overlay_records.hpp"

namespace vorn::daemon::overlay_manager {

struct SecurityView {
  std::vector<vorn::overlay::ipsec::PeerSecurity> peers;     // by peer address, then port
  std::vector<std::pair<std::string, std::string>> skipped;  // (network name, reason)
};

SecurityView desired_security(const std::map<core::Id, NetworkState>& networks,
                              const Identity& identity);

// What the guard keeps out over every recorded network: the encrypted ports' cleartext while an
// encrypted network is recorded, and while a plain one is, plain VXLAN from any address but the
// VTEPs of the plain networks' endpoints and gateways on other nodes.
GuardWanted desired_guard(const std::map<core::Id, NetworkState>& networks,
                          const Identity& identity);

vorn::overlay::ipsec::PresentSecurity vorn_managed_present(
    core::Ipv4Addr local, const std::vector<vorn::overlay::ipsec::PeerSecurity>& peers,
    const vorn::overlay::ipsec::PresentSecurity& present);

class SecurityReconciler {
 public:
  SecurityReconciler(OverlayRecords& records, vorn::overlay::ipsec::Ipsec ipsec,
                     std::shared_ptr<Guard> guard)
      : records_(records), ipsec_(std::move(ipsec)), guard_(std::move(guard)) {}

  // One IPsec pass over every recorded network, then the cleartext guard. Takes the state lock
  // itself; never fails its caller.
  boost::asio::awaitable<void> reconcile_security();
  // Plans the managed present state towards `peers` and applies it in one batch. Throws
  // IpsecError.
  boost::asio::awaitable<void> reconcile_ipsec(
      core::Ipv4Addr local, const std::vector<vorn::overlay::ipsec::PeerSecurity>& peers);
  Guard& guard() noexcept { return *guard_; }

 private:
  OverlayRecords& records_;
  vorn::overlay::ipsec::Ipsec ipsec_;
  std::shared_ptr<Guard> guard_;
};

}  // namespace vorn::daemon::overlay_manager
