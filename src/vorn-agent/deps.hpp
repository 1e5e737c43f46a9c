// The dependency store: the secrets and configs of this node's tasks as the dispatcher sent
// them, keyed by object id. The session fills it; task controllers read it. Readers hold a shared
// copy, so a later replacement or removal leaves what they hold as it was. Payloads never reach
// a log line: events carry ids and counts only.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vorn-core/id.hpp"
#include "vorn-core/secret.hpp"

namespace vorn::agent {

inline constexpr std::string_view kDepsTarget = "vorn_agent::deps";

class DependencyStore final {
 public:
  void put_config(core::Config config);
  void put_secret(core::Secret secret);
  void remove_config(const core::Id& id);
  void remove_secret(const core::Id& id);
  // Replaces the whole map; with a repeated id the later object wins.
  void reset_configs(std::vector<core::Config> configs);
  void reset_secrets(std::vector<core::Secret> secrets);
  std::shared_ptr<const core::Config> config(const core::Id& id) const;
  std::shared_ptr<const core::Secret> secret(const core::Id& id) const;

 private:
  struct Inner {
    std::map<std::string, std::shared_ptr<const core::Secret>> secrets;
    std::map<std::string, std::shared_ptr<const core::Config>> configs;
  };
  mutable std::shared_mutex mutex_;
  Inner inner_;
};

}  // namespace vorn::agent
