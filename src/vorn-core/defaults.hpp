// Labels that carry a meaning to the system.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vorn::core::defaults {

inline constexpr std::string_view kJailLabelPrefix = "vorn.jail.";
inline constexpr std::string_view kJailAnnotationPrefix = "org.freebsd.jail.";
inline constexpr std::string_view kProxyProtocolLabel = "vorn.publish.proxy_protocol";
// The label of every standalone container's own service (it holds the container's task at
// desired state ready until its first start): a task of such a service is a container's.
inline constexpr std::string_view kAutostartLabel = "vorn.autostart";
// The service label of a container created to be removed once it has ended (`run --rm`): its
// anonymous volumes go with it, on the node that ran it.
inline constexpr std::string_view kAutoRemoveLabel = "vorn.autoremove";

// The OCI annotations of a container's jail labels: "vorn.jail.<rest>" (with a non-empty rest,
// case-sensitive prefix) becomes "org.freebsd.jail.<rest>" with the same value.
std::map<std::string, std::string> jail_annotations(
    const std::map<std::string, std::string>& labels);

// True only when the service label "vorn.publish.proxy_protocol" is exactly "v2".
bool proxy_protocol_enabled(const std::map<std::string, std::string>& labels);

}  // namespace vorn::core::defaults
