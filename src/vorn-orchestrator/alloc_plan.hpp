// One allocation pass of the network allocator, decided from one consistent store view: the
// order objects are visited in, the cluster's address pools, and the pass state that claims the
// numbers the stored objects already carry before anything new is handed out. A pass reads no
// clock, draws no id and does no I/O; every problem becomes a recorded Failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/node.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/task.hpp"
#include "vorn-orchestrator/alloc_error.hpp"
#include "vorn-orchestrator/alloc_ports.hpp"
#include "vorn-orchestrator/alloc_space.hpp"

namespace vorn::orchestrator::allocator {

using cluster::Shared;

inline constexpr std::string_view kPlanTarget = "vorn_orchestrator::allocator::plan";
// The pool and carve size of a cluster that configures none.
inline constexpr std::string_view kDefaultPool = "10.100.0.0/14";
inline constexpr std::uint8_t kDefaultSubnetSize = 24;

// Ingress networks first, then by creation time, then by id; services and tasks by creation
// time, then id. Every step visits objects in these orders, so a pass answers the same for the
// same store whatever order the view listed them in.
std::vector<Shared<core::Network>> ordered_networks(std::vector<Shared<core::Network>> networks);
std::vector<Shared<core::Service>> ordered_services(std::vector<Shared<core::Service>> services);
std::vector<Shared<core::Task>> ordered_tasks(std::vector<Shared<core::Task>> tasks);

// The pools subnets are carved from and the carve size, read from the cluster object.
struct AddressPools {
  std::vector<core::Ipv4Cidr> pools;
  std::uint8_t size = kDefaultSubnetSize;
  // The one cluster failure an unusable setting records (kind cluster, not entered in `failed`).
  std::optional<Failure> failure;
};
AddressPools address_pools(const core::Cluster* cluster);

// What a pass would otherwise take from the system: the wall-clock time its updates carry and
// the id source of the default ingress network.
struct PlanContext {
  Timestamp now;
  std::function<core::Id()> new_id;
  // The span the pass's events belong to: the allocator loop's own.
  logging::Span span = {};
  // Why the deferred objects failed when they last were tried (object id to the failure's
  // text): a task that waits for a deferred service or network is told why.
  std::map<std::string, std::string> deferred_reasons = {};
};

// The state of one pass; every field lives for one call of the plan.
struct Pass {
  Pass(AddressPools pools, const std::map<std::string, std::uint64_t>& deferred);

  SubnetSpace subnets;
  PortSpace ports;
  VtepPortSpace vxlan_ports{kFirstVxlanPort, kLastVxlanPort};
  VniSpace vnis{kFirstVni, kLastVni};
  const std::map<std::string, std::uint64_t>& deferred;
  // Every event of the pass is logged inside it.
  logging::Span span;
  std::map<std::string, AddressSpace> spaces;
  std::map<std::string, Shared<core::Network>> networks;
  std::map<std::string, std::string> network_names;
  std::map<std::string, std::set<std::string>> gateway_nodes;
  std::map<std::string, std::optional<core::Endpoint>> endpoints;
  std::set<std::string> unsettled_endpoints;
  std::set<std::string> failed;
  // The one ingress network tasks attach to: the first met by the network step, else the default
  // one this pass creates.
  std::optional<std::string> ingress_network;
  std::vector<core::StoreAction> actions;
  std::vector<Failure> failures;
  bool again = false;
  // Why each object failed in this pass (its first failure's text), and the reasons of the
  // deferred ones from earlier passes (set by the plan; none in a bare pass).
  std::map<std::string, std::string> reasons;
  const std::map<std::string, std::string>* deferred_reasons = nullptr;
  // The new tasks whose error this pass writes, the reason their allocation waits.
  std::set<std::string> noted_tasks;
  // Per network, the stored task addresses refused because another task held them, with the
  // tasks that still record them (in task order).
  std::map<std::string, std::map<core::Ipv4Addr, std::vector<std::string>>> contested;

  // Records a failure and keeps the object out of the rest of the pass.
  void fail(core::ObjectKind kind, std::string id, std::string name, std::uint64_t version,
            AllocError error);
  // Enters the network and claims the VNI, VXLAN port, subnet and node gateways it stores.
  void restore_network(const Shared<core::Network>& network);
  // The network's address space over `subnet`, its range and gateway taken from the network's
  // address settings; bad settings fail the network but the space is built all the same.
  AddressSpace space_for(const core::Network& network, const core::Ipv4Cidr& subnet);
  // The network step: creates the default ingress network when a service needs one, gives every
  // node a gateway on the ingress network, and numbers each overlay network (networks in plan
  // order).
  void allocate_networks(const std::vector<Shared<core::Network>>& networks,
                         const std::vector<Shared<core::Service>>& services,
                         const std::vector<Shared<core::Node>>& nodes, const PlanContext& context);
  // Claims the published ports of every stored endpoint (services in plan order); a port another
  // service holds fails the later service.
  void claim_endpoints(const std::vector<Shared<core::Service>>& services);
  // Marks the host-mode ports of started tasks that have not ended (a container's among them) as
  // held by their service, so that no service is given one for the routing mesh, which publishes on
  // every manager. Two host-mode holders are no clash here: the scheduler keeps them apart per
  // node.
  void hold_host_ports(const std::vector<Shared<core::Task>>& tasks);
  // Resolves each service's requested ports, writes the services whose endpoint changed and
  // notes which endpoint each service's tasks get and which services are not settled yet.
  void allocate_services(const std::vector<Shared<core::Service>>& services,
                         const PlanContext& context);
  // Claims the addresses stored tasks hold (tasks in plan order, terminal ones too: they give
  // them back later in the pass) and notes the nodes whose live tasks need a gateway.
  void claim_task_addresses(const std::vector<Shared<core::Task>>& tasks);
  // The task step (tasks in plan order): ended tasks give their addresses back, new tasks get
  // their attachments, addresses and their service's endpoint and move to `pending`.
  void allocate_tasks(const std::vector<Shared<core::Task>>& tasks,
                      const std::vector<Shared<core::Service>>& services,
                      const PlanContext& context);

 private:
  void fail_network(const core::Network& network, AllocError error);
  void restore_gateways(const core::Network& network, AddressSpace& space);
  void create_default_ingress(const std::vector<Shared<core::Network>>& networks,
                              const std::vector<Shared<core::Service>>& services,
                              const PlanContext& context);
  void allocate_network(const core::Network& network, const PlanContext& context);
  // The subnet's address space of a network that has none yet; null when the network failed.
  AddressSpace* new_space(const core::Network& network);
  // An address of the network's space for each node that wants a gateway on it; none when the
  // space is full (the network failed).
  std::optional<std::map<core::Id, std::string>> node_gateways(const core::Network& network,
                                                               AddressSpace& space);
  // Logs each gateway handed out or changed and each released one; true when one was released.
  bool log_gateway_changes(const core::Network& network,
                           const std::map<core::Id, std::string>& gateways,
                           const std::string& subnet_text);
  std::optional<core::Endpoint> wanted_endpoint(const core::Service& service);
  void claim_attachment(const core::Task& task, const core::NetworkAttachment& attachment);
  void deallocate_task(const core::Task& task, const PlanContext& context);
  void allocate_task(const core::Task& task, const core::Service* service,
                     const PlanContext& context);
  // The task's attachments with an address on every overlay network; none when the task waits
  // or failed.
  std::optional<std::vector<core::NetworkAttachment>> attachments_for(const core::Task& task,
                                                                      const core::Service* service,
                                                                      const PlanContext& context);
  void fail_task(const core::Task& task, AllocError error, const PlanContext& context);
  // Why the object `id` could not be allocated: its failure in this pass, else the one it was
  // deferred for; none when nothing failed (it may just not be allocated yet).
  std::optional<std::string> reason_for(const std::string& id) const;
  // A new task that waits for `reason` says so in its error, written once: a task whose error
  // already says it is not written again.
  void note_waiting(const core::Task& task, const std::string& reason, const PlanContext& context);
  // Whether another action can still be part of this pass's transaction. Past the store's action
  // limit the task step still decides, logs and records failures as before, but copies no task
  // for an action the cut would drop.
  bool room_for_action() const { return actions.size() < cluster::kMaxProposalActions; }

  // The network lookups of the last attachment claimed, kept only while the stored addresses are
  // claimed (which adds no network and no space).
  struct ClaimLookup {
    std::string id;
    std::map<std::string, Shared<core::Network>>::const_iterator network;
    std::map<std::string, AddressSpace>::iterator space;
  };
  std::optional<ClaimLookup> last_claimed_;
};

// What one pass reads: every network, service, task and node of one store view, in any order, and
// the cluster object (null when the store has none yet).
struct PlanInputs {
  std::vector<Shared<core::Network>> networks;
  std::vector<Shared<core::Service>> services;
  std::vector<Shared<core::Task>> tasks;
  std::vector<Shared<core::Node>> nodes;
  Shared<core::Cluster> cluster;

  static PlanInputs read(const cluster::StoreView& view);
};

// The result of one pass: one transaction's actions (networks, then services, then tasks, each in
// plan order), the failures in the order they were recorded, whether the pass released
// something a deferred object may be waiting for, and the tasks told why they wait.
struct Plan {
  std::vector<core::StoreAction> actions;
  std::vector<Failure> failures;
  bool again = false;
  // The tasks among the actions whose error the plan writes (Pass::note_waiting): once committed,
  // each is at the transaction's version.
  std::set<std::string> noted_tasks = {};
  bool operator==(const Plan&) const = default;
};

// One allocation pass. The actions are cut to what the store takes in one transaction (at most
// 200, and within its byte limit, at least one); the rest is planned again by the next pass.
Plan plan(const PlanInputs& inputs, const std::map<std::string, std::uint64_t>& deferred,
          const PlanContext& context);
// The same pass over inputs it may take apart: it orders their references in place instead of
// copying every one first (the allocator loop's case, with a fresh read for each pass).
Plan plan(PlanInputs&& inputs, const std::map<std::string, std::uint64_t>& deferred,
          const PlanContext& context);

// The text a refused address or gateway claim gives as its reason.
std::string claim_refusal(const SpaceError& error, const AddressSpace& space);

}  // namespace vorn::orchestrator::allocator
