/*
 * Works out the address that peers are told to dial. advertise_address takes the first source that
 * applies: the configured text, then a listen address on one specific host, then the IPv4 address
 * of the default-route interface. resolve_advertise_addr only works on text, while
 * interface_address reads the host's interface list. A failure during discovery is logged and ends
 * in an empty result.
 */
#include "vorn-net/advertise.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <system_error>

#include "vorn-base/log/log.hpp"
#include "vorn-base/log/logging.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::net {

std::optional<std::string> resolve_advertise_addr(const std::optional<std::string>& configured,
                                                  const std::optional<IpAddr>& detected,
                                                  std::uint16_t port) {
  if (configured) {
    const std::string_view trimmed = trim_whitespace(*configured);
    // A setting of nothing but whitespace counts as unset and falls through to the detected
    // address.
    if (!trimmed.empty()) {
      // A bare IP literal gets the port in socket-address form: an IPv6 address's last group
      // (fd00::5) is no port.
      if (const auto ip = IpAddr::parse(trimmed)) return SocketAddr(*ip, port).to_string();
      // A port is taken as present when digits alone follow the last colon: "node1:9000" is
      // returned as it is, while "node1" with port 2377 becomes "node1:2377".
      const auto colon = trimmed.rfind(':');
      if (colon != std::string_view::npos && colon + 1 < trimmed.size() &&
          trimmed.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos) {
        return std::string(trimmed);
      }
      return fmt::format("{}:{}", trimmed, port);
    }
  }
  if (detected) return SocketAddr(*detected, port).to_string();
  return std::nullopt;
}

std::optional<IpAddr> interface_address(const std::string& iface) {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw Error(std::system_category().message(errno));
  }
  std::optional<IpAddr> v4;
  // getifaddrs lists one entry per address, so an interface can appear several times; the loop
  // ends at its first IPv4 entry. An entry may have no address at all, hence the null check before
  // the family is read.
  for (struct ifaddrs* it = list; it != nullptr && !v4; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || iface != it->ifa_name || it->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    v4 = IpAddr::parse(text);
  }
  ::freeifaddrs(list);
  return v4;
}

namespace {

// These wildcard hosts say where to listen but give a peer nothing to dial.
bool unspecified(const IpAddr& ip) { return ip == IpAddr() || ip == *IpAddr::parse("::"); }

}  // namespace

// The resolution is a line of the daemon's start-up, logged under the daemon's own target.
boost::asio::awaitable<std::optional<std::string>> advertise_address(
    const std::optional<std::string>& configured_addr, const SocketAddr& listen,
    const Route& route) {
  const std::uint16_t port = listen.port();
  std::optional<std::string> resolved;
  bool configured = false;
  if (configured_addr) {
    configured = true;
    // No detected address is passed, so a blank setting resolves to none here without a route
    // lookup.
    resolved = resolve_advertise_addr(configured_addr, std::nullopt, port);
  } else if (!unspecified(listen.ip())) {
    resolved = listen.to_string();
  } else {
    std::optional<std::string> iface;
    try {
      iface = co_await route.default_egress_interface();
    } catch (const Error& e) {
      VORN_WARN(logging::kDaemonTarget)
          .field("error", e.message())
          .message("cannot read the default route while resolving the advertise address");
    }
    // Empty both when there is no default route and when reading it failed; the second case has
    // logged its own WARN before the final one.
    if (iface) {
      try {
        // An interface without an IPv4 address gives none, silently: the final WARN says so.
        if (auto ip = interface_address(*iface)) {
          resolved = resolve_advertise_addr(std::nullopt, ip, port);
        }
      } catch (const Error& e) {
        VORN_WARN(logging::kDaemonTarget)
            .field("iface", *iface)
            .field("error", e.message())
            .message("cannot read the address of the default-route interface");
      }
    }
  }
  if (resolved) {
    VORN_INFO(logging::kDaemonTarget)
        .field("advertise_addr", *resolved)
        .field("configured", configured)
        .message("advertise address resolved");
  } else {
    VORN_WARN(logging::kDaemonTarget)
        .message(
            "no advertise address: none configured and the default route has no usable address. "
            "Peers will be told to dial whatever address the leader sees this node connect from; "
            "set "
            "advertise_addr in vornd.toml if that is wrong.");
  }
  co_return resolved;
}

boost::asio::awaitable<std::optional<std::string>> advertise_address(
    const std::optional<std::string>& configured, const SocketAddr& listen) {
  // Awaiting here, rather than returning the inner awaitable, keeps the temporary Route alive
  // until the call that refers to it has finished.
  co_return co_await advertise_address(configured, listen, Route::system());
}

}  // namespace vorn::net
