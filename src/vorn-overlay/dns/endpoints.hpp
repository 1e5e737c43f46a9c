// The endpoint table: which names exist on which overlay network and the addresses they resolve
// to. The endpoint feed replaces its content whole; the responder reads it for every query.
//
// A cheap, copyable handle to one shared table. Its name index is published whole: an update
// builds a new index and swaps it in under a blocking lock held only for the swap, and a reader
// takes the index in force (a snapshot) under that lock and then looks names up in it without
// any, for as long as it holds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn-core/id.hpp"
#include "vorn-core/task_state.hpp"
#include "vorn-overlay/dns/address.hpp"

namespace vorn::overlay::dns {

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

// The name index of the table at one moment.
class EndpointSnapshot {
 public:
  // The addresses one name resolves to on one network, by family, each in the order the table
  // met them.
  struct Entry {
    std::vector<IpAddress> v4;
    std::vector<IpAddress> v6;
    const std::vector<IpAddress>& family(bool v6_wanted) const { return v6_wanted ? v6 : v4; }
  };

  // The entry of a name on a network, by its key (name_key of the name); null when the network
  // or the name is unknown.
  const Entry* find(const core::Id& network_id, std::string_view key) const;
  // The networks that hold at least one name.
  std::size_t networks() const noexcept { return networks_.size(); }

 private:
  friend class EndpointTable;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <typename Value>
  using ByText = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  ByText<ByText<Entry>> networks_;  // by network id, then by name key
};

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
  // The index in force now; it stays as it is while held, whatever updates follow.
  std::shared_ptr<const EndpointSnapshot> snapshot() const;

  // The write lock, for callers that replace the content under it.
  std::unique_lock<std::shared_mutex> write() const;

 private:
  struct Content;
  std::shared_ptr<Content> content_;
};

}  // namespace vorn::overlay::dns
