// The clone unit of a VTEP this daemon adopted rather than created: the driver keys each
// interface's forwarding table by the unit it was cloned with, and a rename loses that.
#include "vorn-base/log/log.hpp"
#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay {

boost::asio::awaitable<std::optional<std::uint32_t>> OverlayManager::resolve_unit(
    std::string iface) const {
  std::optional<std::string> failure;
  try {
    const std::uint32_t unit = co_await tools_.ftable_reader->resolve_unit(*tools_.ftable, iface);
    VORN_INFO(kOverlayTarget)
        .field("iface", iface)
        .field("unit", static_cast<std::uint64_t>(unit))
        .message("resolved the adopted VTEP's clone unit");
    co_return unit;
  } catch (const vorn::overlay::FtableError& e) {
    failure = e.message();
  }
  VORN_ERROR(kOverlayTarget)
      .field("iface", iface)
      .field("error", *failure)
      .message(
          "cannot resolve the adopted VTEP's clone unit, so its forwarding table cannot be read "
          "back: entries will be pushed blind and stale ones will survive until the interface is "
          "re-created");
  co_return std::nullopt;
}

}  // namespace vorn::daemon::overlay
