// The simulated network's files in a hostsim root, one small file a record so that a run reads
// and writes what it touches: <root>/net.json (the interface counters and a generation counted
// up by every change, so that a reader that keeps what it read knows when to read again),
// <root>/net.d/KEY.json (a stack's neighbours and default route), <root>/net.d/KEY/NAME.json
// (its interfaces) and <root>/units.d/FAMILY.UNIT.json (the [stack, name] pairs holding a clone
// unit). Every change lands whole (StateChange).
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-platform/sim/net.hpp"

namespace vorn::platform::sim {

// The model's records in a root, and the jail table it looks jails up in; under the root's lock.
class NetFiles final : public NetSource {
 public:
  explicit NetFiles(std::filesystem::path root);
  Json meta() override;
  std::optional<Json> unit(const std::string& family, std::uint32_t unit) override;
  std::vector<std::uint32_t> units_of(const std::string& family) override;
  std::optional<Json> stack(const std::string& key) override;
  std::vector<std::string> stack_keys() override;
  std::vector<std::string> iface_names(const std::string& key) override;
  std::optional<Json> iface(const std::string& key, const std::string& name) override;
  std::optional<NetJail> jail(const std::string& name_or_jid) override;
  std::optional<NetJail> jail_by_jid(int jid) override;

  // Stores what `model` (over this source) changed, in one change; nothing when it changed
  // nothing.
  void store(const NetModel& model);

 private:
  std::filesystem::path root_;
  std::optional<Json> meta_;
  // The units.d names, listed once a run.
  std::optional<std::vector<std::string>> unit_keys_;
  // Every jail by jid, read once a run when a jail is first looked up by its number.
  std::optional<std::map<int, NetJail>> by_jid_;
};

// The whole network as one document ({"stacks": {KEY: {ifaces, neighbours, default}}, the
// counters, "units"}), for the readers of all of it (`ctl dump`, tests).
Json read_net_document(const std::filesystem::path& root);
// Replaces the whole network with `document` (its unit index made from its stacks when it has
// none).
void write_net_document(const std::filesystem::path& root, const Json& document);
// Moves the unit index a root an older build made kept in net.json into its records (or makes
// them from the stacks when there is no index at all); under the root's lock.
void upgrade_net_units(const std::filesystem::path& root);

// The host stack's vxlan interfaces alone (found through the unit index), as a document.
Json read_host_vxlans(const std::filesystem::path& root);

// One stack as the document holds it, or none.
std::optional<Json> read_net_stack(const std::filesystem::path& root, const std::string& key);
// One interface's record, or none.
std::optional<Json> read_net_iface(const std::filesystem::path& root, const std::string& key,
                                   const std::string& name);
// Stores one interface's record, or the neighbours of stacks ({KEY: table}), in one change.
void write_net_iface(const std::filesystem::path& root, const std::string& key,
                     const std::string& name, const Json& record);
void write_net_neighbours(const std::filesystem::path& root,
                          const std::map<std::string, Json>& tables);

}  // namespace vorn::platform::sim
