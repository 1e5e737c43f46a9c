// Network assignments for tests: endpoints and gateways by letter, and seeded random ones.
#pragma once

#include <string>

#include "vorn-core/testing/fixtures.hpp"
#include "vorn-core/testing/random_records.hpp"
#include "vorn-dispatcher/assignment.hpp"

namespace vorn::dispatcher::testing {

inline NetworkEndpoint endpoint_of(char task, char node, std::uint8_t host) {
  return NetworkEndpoint{core::testing::id_of(task),
                         core::testing::id_of(node),
                         core::Ipv4Addr{{10, 0, 1, host}},
                         core::Ipv4Addr{{192, 0, 2, static_cast<std::uint8_t>(node)}},
                         "shop_web",
                         std::string("shop_web.1.") + task,
                         {"web"},
                         core::TaskState::Running};
}

inline NetworkAssignment assignment_with(const std::vector<NetworkEndpoint>& endpoints) {
  NetworkAssignment out{core::testing::sample_network(), {}, {}};
  for (const auto& endpoint : endpoints) out.endpoints.emplace(endpoint.task_id, endpoint);
  return out;
}

inline NetworkAssignment random_assignment(core::testing::RandomRecords& random) {
  NetworkAssignment out{random.make<core::Network>(), {}, {}};
  // Braced initialisers are evaluated left to right, so the four draws happen in a fixed order and
  // a seed gives the same address with every compiler. Plain function arguments would not promise
  // that.
  const auto octets = [&random] {
    return core::Ipv4Addr{{static_cast<std::uint8_t>(random.below(256)),
                           static_cast<std::uint8_t>(random.below(256)),
                           static_cast<std::uint8_t>(random.below(256)),
                           static_cast<std::uint8_t>(random.below(256))}};
  };
  // The count is drawn once, in the initialiser; a draw in the loop condition would set a new
  // bound each round. Zero leaves the endpoints empty.
  for (std::uint64_t i = random.below(6); i > 0; --i) {
    NetworkEndpoint e{random.make<core::Id>(),
                      random.make<core::Id>(),
                      octets(),
                      octets(),
                      random.make<std::string>(),
                      random.make<std::string>(),
                      random.make<std::vector<std::string>>(),
                      random.make<core::TaskState>()};
    out.endpoints.emplace(e.task_id, e);
  }
  // Adding or reordering draws changes every value drawn after them for the same seed.
  for (std::uint64_t i = random.below(4); i > 0; --i) {
    GatewayAttachment g{random.make<core::Id>(), octets(), octets()};
    out.gateways.emplace(g.node_id, g);
  }
  return out;
}

}  // namespace vorn::dispatcher::testing
