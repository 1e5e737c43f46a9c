#include "vorn-core/defaults.hpp"

namespace vorn::core::defaults {

std::map<std::string, std::string> jail_annotations(
    const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : labels) {
    if (key.size() > kJailLabelPrefix.size() && key.starts_with(kJailLabelPrefix)) {
      out.emplace(std::string(kJailAnnotationPrefix) + key.substr(kJailLabelPrefix.size()), value);
    }
  }
  return out;
}

bool proxy_protocol_enabled(const std::map<std::string, std::string>& labels) {
  const auto it = labels.find(std::string(kProxyProtocolLabel));
  return it != labels.end() && it->second == "v2";
}

}  // namespace vorn::core::defaults
