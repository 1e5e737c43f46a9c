// Test support of the daemon's CA modules: a one-manager (or larger) in-process cluster whose
// cluster object carries a root CA and join tokens, direct calls of the NodeCA service, the
// service served over real TLS, and certificate requests of every kind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-ca/token.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/transport/server.hpp"
#include "vornd-identity/identity.hpp"

namespace grpc {
class Channel;
class Server;
}  // namespace grpc

namespace vorn::daemon::testing {

template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(rt.executor(), std::move(work), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish within 120 s");
  }
  return future.get();
}

// A running cluster of `size` managers whose cluster object holds a fresh root for its own id and
// join tokens pinning it.
class CaCluster {
 public:
  explicit CaCluster(Runtime& rt, std::size_t size = 1);

  Runtime& rt() { return rt_; }
  cluster::testutil::ManagerGroup& group() { return *group_; }
  std::size_t leader() const { return leader_; }
  cluster::ManagerSlot slot(std::size_t i) { return group_->member(i).slot; }
  cluster::ClusterStore store() { return group_->context(leader_).store; }

  const ca::RootCa& root() const { return *root_; }
  const std::string& cluster_id() const { return cluster_id_; }

  // The current cluster object and nodes, read on the leader.
  core::Cluster cluster();
  std::vector<core::Node> nodes();
  std::optional<core::Node> node(const std::string& id);
  // Proposes on the leader; throws on failure.
  void propose(std::vector<core::StoreAction> actions);
  // Changes the cluster object on the leader.
  template <class F>
  void update_cluster(F&& change) {
    core::Cluster c = cluster();
    change(c);
    std::vector<core::StoreAction> actions;
    actions.push_back(core::StoreAction::update(core::StoreObject{std::move(c)}));
    propose(std::move(actions));
  }
  ca::JoinTokens tokens();

  // A manager identity of this cluster's current signing root (for serving over TLS).
  ca::NodeIdentity manager_identity();

 private:
  Runtime& rt_;
  std::unique_ptr<cluster::testutil::ManagerGroup> group_;
  std::size_t leader_ = 0;
  std::optional<ca::RootCa> root_;
  std::string cluster_id_;
};

// Direct calls of the service's three operations.
proto::Reply<proto::v1::IssueNodeCertificateResponse> issue(
    Runtime& rt, NodeCaService& service, std::string csr, std::string token,
    std::int32_t availability = 0, std::optional<ca::PeerIdentity> caller = std::nullopt);
proto::Reply<proto::v1::NodeCertificateStatusResponse> poll(Runtime& rt, NodeCaService& service,
                                                            std::string node_id);
proto::Reply<proto::v1::GetRootCaCertificateResponse> fetch_root(Runtime& rt,
                                                                 NodeCaService& service);

// The NodeCA service on a bare TlsListener: server authentication only (anonymous) or mutual
// TLS, with the connection's chain taken from the listener's registry.
class BareEndpoint {
 public:
  BareEndpoint(Runtime& rt, std::shared_ptr<ca::LiveIdentity> live, NodeCaService service,
               bool mutual);
  ~BareEndpoint();
  std::string target() const;

 private:
  std::shared_ptr<ca::PeerRegistry> peers_;
  std::unique_ptr<proto::Router> router_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<ca::TlsListener> listener_;
};

// The service on the manager's internal mutual-TLS server, registered for any role.
class InternalEndpoint {
 public:
  InternalEndpoint(Runtime& rt, std::shared_ptr<ca::LiveIdentity> live, cluster::ManagerSlot slot,
                   const NodeCaService& service);
  ~InternalEndpoint();
  std::string target() const;

 private:
  Runtime& rt_;
  std::optional<cluster::ServerHandle> handle_;
};

// A TLS channel that checks nothing of the server (what a joining node has before it pinned the
// bundle), and one that trusts `bundle` for the manager name "vorn-ca".
std::shared_ptr<grpc::Channel> anonymous_channel(const std::string& target);
std::shared_ptr<grpc::Channel> pinned_channel(const std::string& target, const std::string& bundle);

// Certificate requests (DER) over other keys: RSA 2048 and EC P-521, both signed SHA-256.
std::string rsa_csr_der();
std::string p521_csr_der();

// Runs a command through /bin/sh; its exit status and output.
std::pair<int, std::string> shell(const std::string& command);

}  // namespace vorn::daemon::testing
