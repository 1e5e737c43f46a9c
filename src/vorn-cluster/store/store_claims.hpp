// The claims of a store transaction, checked where it commits: a name, an ingress port or an
// overlay subnet that an object other than the claim's owner holds refuses the whole transaction.
// A view's check before proposing tells most callers early; only this one holds when two writers
// checked their views at the same moment, since every manager applies committed entries one at a
// time in log order.
#pragma once

#include <optional>
#include <vector>

#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::cluster {

// The first of `claims` (in their order) that another object holds in `store`, as the rejection
// naming that holder; nothing when every claim is free. Who holds what:
// - a name: the object of the owner's kind indexed under that name;
// - an ingress port: a service that publishes it for the routing mesh, in its spec (asked for,
//   not allocated yet) or its stored endpoint (a port the allocator chose included);
// - a subnet: an overlay network whose stored subnet or requested subnet contains it or lies
//   inside it.
// When several objects hold one claim the one with the smallest id is named, so that every
// manager names the same one. Reads only the store: every manager decides alike. Each kind of
// claim walks the objects of its holders' kind at most once, whatever the number of claims.
std::optional<ProposalRejection> check_claims(const StoreInner& store,
                                              const std::vector<core::StoreClaim>& claims);

}  // namespace vorn::cluster
