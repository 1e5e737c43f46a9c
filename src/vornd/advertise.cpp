/*
 * Works out the address that peers should dial to reach this node. A configured address wins, and
 * the route is then not consulted; otherwise the default route names an interface,
 * interface_address() picks one of its addresses, and resolve_advertise_addr() combines it with
 * the listen port. A vorn::Error on the automatic path is logged and leaves the result empty,
 * which the caller receives as "no address".
 */
#include "vornd/advertise.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <system_error>

#include "vorn-base/log.hpp"
#include "vornd/log_target.hpp"

namespace vorn::daemon {

namespace {}

std::optional<IpAddr> interface_address(const std::string& iface) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw Error(std::system_category().message(errno));
  }
  std::optional<IpAddr> v4;
  std::optional<IpAddr> v6;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs gives one entry per address, so the same name can recur, and an entry may carry
    // no address at all. The null test must come before sa_family is read.
    if (it->ifa_addr == nullptr || iface != it->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET && !v4) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
      v4 = IpAddr::parse(text);
    } else if (it->ifa_addr->sa_family == AF_INET6 && !v6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      // A link-local address needs a scope id to be dialled, and inet_ntop does not write one.
      // Skipping it before v6 is set keeps the slot free for a global address later in the list.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
      v6 = IpAddr::parse(text);
    }
  }
  ::freeifaddrs(list);
  return v4 ? v4 : v6;
}

boost::asio::awaitable<std::optional<std::string>> advertise_address(const Config& config,
                                                                     const net::Route& route) {
  const std::uint16_t port = config.listen_addr.port();
  std::optional<std::string> resolved;
  bool configured = false;
  if (config.advertise_addr) {
    configured = true;
    resolved = resolve_advertise_addr(config.advertise_addr, std::nullopt, port);
  } else {
    std::optional<std::string> iface;
    try {
      // On an error iface stays empty, so the lookup below is skipped and the closing warning is
      // logged as well.
      iface = co_await route.default_egress_interface();
    } catch (const Error& e) {
      VORN_WARN(kTarget)
          .field("error", e.message())
          .message("cannot read the default route while resolving the advertise address");
    }
    if (iface) {
      try {
        if (auto ip = interface_address(*iface)) {
          resolved = resolve_advertise_addr(std::nullopt, ip, port);
        } else {
          // Caught just below, so an interface without an address is logged with its name, as a
          // failed listing is.
          throw Error("the interface has no address");
        }
      } catch (const Error& e) {
        VORN_WARN(kTarget)
            .field("iface", *iface)
            .field("error", e.message())
            .message("cannot read the address of the default-route interface");
      }
    }
  }
  if (resolved) {
    VORN_INFO(kTarget)
        .field("advertise_addr", *resolved)
        .field("configured", configured)
        .message("advertise address resolved");
  } else {
    VORN_WARN(kTarget).message(
        "no advertise address: none configured and the default route has no usable address. "
        "Peers will be told to dial whatever address the leader sees this node connect from; set "
        "advertise_addr in vornd.toml if that is wrong.");
  }
  co_return resolved;
}

boost::asio::awaitable<std::optional<std::string>> advertise_address(const Config& config) {
  co_return co_await advertise_address(config, net::Route::system());
}

}  // namespace vorn::daemon
