// Secrets and configs: resolving a reference (full id, exact name, unique id prefix), the
// references of a service specification, and the refusal to remove an object still in use.
// Payloads reach no log line and no error text: creations log only their length.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/error.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/service.hpp"

namespace vorn::backend::secrets {

inline constexpr std::string_view kTarget = "vornd::backend::secrets";

core::Secret resolve_secret(const cluster::StoreView& view, std::string_view reference);
core::Config resolve_config(const cluster::StoreView& view, std::string_view reference);

// Every secret and config reference of the spec must name a stored object by id; each
// reference's name is refreshed from the object. 400 "secret not found: {}" at the first
// missing one (the references before it are already refreshed).
void resolve_spec_references(const cluster::StoreView& view, core::ServiceSpec& spec);

// "{kind} {name} is in use by the following service(s): {users}. Update or remove them first",
// naming the first four users and how many more; none without users. `users` is sorted and
// free of duplicates.
std::optional<std::string> in_use_reason(std::string_view kind, std::string_view name,
                                         const std::vector<std::string>& users);

// The services (by template) and unfinished tasks whose spec references the secret (or config)
// `id`, as sorted names without duplicates; empty names are left out.
std::vector<std::string> secret_users(const cluster::StoreView& view, const core::Id& id);
std::vector<std::string> config_users(const cluster::StoreView& view, const core::Id& id);

}  // namespace vorn::backend::secrets
