// The endpoint table: which names exist on which overlay network and the addresses they resolve
// to. The endpoint feed replaces its content whole; the responder reads it for every query.
//
// A cheap, copyable handle to one shared table behind a blocking reader-writer lock, held only
// for short work that never waits. Readers copy out and release at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-core/id.hpp"
#include "vorn-core/task_state.hpp"
#include "vorn-overlay/dns/address.hpp"

namespace vorn::overlay {

// One name-carrying endpoint of one overlay network.
struct EndpointRecord {
  core::Id network_id;
  std::string service_name;  // may be empty
  std::string task_name;     // may be empty
  std::vector<IpAddress> addresses;
  std::vector<std::string> aliases;
  core::TaskState state = core::TaskState::New;
  bool operator==(const EndpointRecord&) const = default;
};

// The key the table compares names by: ASCII A-Z lower-cased, nothing else (the same folding as
// a DNS question's lookup key).
std::string name_key(std::string_view name);

class EndpointTable {
 public:
  EndpointTable();

  // Replaces the whole content; a later record with the same (network, task name) wins.
  void update(std::vector<EndpointRecord> records);
  // Removes every record of the network; the number removed.
  std::size_t remove_network(const core::Id& network_id);
  // The name's addresses of the wanted family on the network, in random order; none when the
  // network or the name is unknown (an empty list when the name has no address of that family).
  std::optional<std::vector<IpAddress>> lookup(const core::Id& network_id, std::string_view name,
                                               bool want_v6) const;
  bool contains(const core::Id& network_id, std::string_view name) const;

  // The write lock, for callers that replace the content under it.
  std::unique_lock<std::shared_mutex> write() const;

 private:
  struct Content;
  std::shared_ptr<Content> content_;
};

}  // namespace vorn::overlay
