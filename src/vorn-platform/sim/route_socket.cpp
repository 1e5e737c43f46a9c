// A simulated host's routing socket, table sysctl and interface names (route_socket.hpp): the
// in-process emulator of the current stack's network (route_emulator.hpp).
#include "vorn-platform/route_socket.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vorn-platform/sim/route_emulator.hpp"

namespace vorn::platform {

tl::expected<std::unique_ptr<RouteChannel>, std::error_code> open_route_socket() {
  auto stack = sim::RouteStack::current();
  if (!stack) return tl::unexpected(stack.error());
  return std::unique_ptr<RouteChannel>(
      std::make_unique<sim::EmulatedRouteChannel>(std::move(*stack)));
}

int sysctl_mib(std::span<const int> mib, void* old, std::size_t* oldlen) {
  auto stack = sim::RouteStack::current();
  if (!stack) return stack.error().value();
  return stack->sysctl(mib, old, oldlen);
}

bool if_indextoname(unsigned index, std::array<char, 16>& name) {
  name.fill(0);
  auto stack = sim::RouteStack::current();
  if (!stack) return false;
  const auto found = stack->name_of(index);
  if (!found) return false;
  std::memcpy(name.data(), found->data(), std::min(found->size(), name.size()));
  return true;
}

}  // namespace vorn::platform
