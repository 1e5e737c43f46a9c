// Test support: N managers in one process, each with its own consensus directory, consensus node,
// store and internal gRPC server on 127.0.0.1 (real mutual TLS, certificates from one test root),
// connected through the Raft transport's channel pool. The first member initialises the cluster
// and adds the others as learners, then promotes them: an N-voter membership. Timers are scaled
// down (100 ms heartbeats, 1 to 2 s elections: ten heartbeats' margin, so that sanitizer builds
// on a busy machine keep their leader). Any member can be stopped hard and reopened on
// the same port with its directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-cluster/transport/server.hpp"
#include "vorn-core/node.hpp"

namespace vorn::cluster::testutil {

inline constexpr std::chrono::milliseconds kHeartbeat{100};
inline constexpr std::chrono::milliseconds kElectionMin{1000};
inline constexpr std::chrono::milliseconds kElectionMax{2000};

// A node identity issued by `root`.
ca::NodeIdentity issue_identity(const ca::RootCa& root, core::NodeRole role,
                                std::string_view cluster_id);

class ManagerGroup {
 public:
  struct ExtraService {
    RequiredRole required;
    std::shared_ptr<const proto::ServiceServer> service;
  };
  // The services member i serves beside Raft, Control and Health, asked for again each time the
  // member's server starts (also when it is reopened).
  using ExtraServices = std::function<std::vector<ExtraService>(std::size_t member)>;

  struct Member {
    std::filesystem::path dir;
    std::uint64_t raft_id = 0;
    core::Id node_id;
    std::shared_ptr<ca::LiveIdentity> live;
    ManagerSlot slot;
    std::optional<Authorizer> authorizer;
    std::shared_ptr<proto::health::HealthRegistry> health;
    std::optional<ServerHandle> server;
    std::string addr;
    std::uint16_t port = 0;
    bool running = false;
  };

  // Starts `size` managers on `rt` and initialises the cluster.
  ManagerGroup(Runtime& rt, std::size_t size, std::string cluster_id = "test-cluster",
               ExtraServices extra = {}, ca::TlsListenerLimits limits = {});
  ~ManagerGroup();

  std::size_t size() const { return members_.size(); }
  Member& member(std::size_t i) { return *members_.at(i); }
  const ca::RootCa& root() const { return root_; }
  const std::string& cluster_id() const { return cluster_id_; }

  // The index of the running member that leads with its own term applied, waiting up to `limit`.
  std::optional<std::size_t> wait_for_leader(std::chrono::milliseconds limit);
  // Stops member i's server and consensus node at once (no hand-over).
  void stop(std::size_t i);
  // Reopens member i from its directory on its port.
  void reopen(std::size_t i);

  // The context of member i (it must be running).
  ManagerContext context(std::size_t i) { return *member(i).slot.get(); }

 private:
  boost::asio::awaitable<void> start_member(std::size_t i, bool initialize);
  boost::asio::awaitable<void> serve_member(std::size_t i);
  void grow_membership();
  // Runs a membership change on whichever member leads, again when leadership moved under it.
  void change_on_leader(const std::string& what, const raft::ChangeMembers& change);

  Runtime& rt_;
  std::string cluster_id_;
  ca::RootCa root_;
  TempDir dir_;
  std::vector<std::unique_ptr<Member>> members_;
  ExtraServices extra_;
  ca::TlsListenerLimits limits_;
};

}  // namespace vorn::cluster::testutil
