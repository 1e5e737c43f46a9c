/*
 * Maps the simulated network between JSON in memory and separate records for stacks, interfaces
 * and clone units on disk. NetFiles answers a NetModel's lookups from those records and store()
 * writes back what the model reports as changed, while the free functions read or replace whole
 * documents, stacks or single interfaces. Writers read net.json, stage their removals and writes
 * in a StateChange, stage net.json with a higher generation and then commit. Stack folders and the
 * unit index both name interfaces, so a change to which interfaces exist has to reach both.
 */
#include "vorn-platform/sim/net_store.hpp"

#include "vorn-platform/sim/host_state.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace vorn::platform::sim {

namespace fs = std::filesystem;

namespace {

const fs::path kNetFolder = "net.d";
const fs::path kUnitsFolder = "units.d";

std::string unit_key(const std::string& family, std::uint32_t unit) {
  return family + "." + std::to_string(unit);
}

// The family and unit a units.d key names, or none.
std::optional<std::pair<std::string, std::uint32_t>> split_unit_key(const std::string& key) {
  const auto dot = key.rfind('.');
  // The last dot splits, so a family may hold dots itself. The difference key.size() - dot counts
  // the dot and the digits: for "epair.12" it is 8 - 5 = 3. Refusing more than 10 leaves at most
  // nine digits, so std::stoul cannot overflow and the result fits 32 bits.
  if (dot == std::string::npos || dot == 0 || dot + 1 == key.size() || key.size() - dot > 10 ||
      key.find_first_not_of("0123456789", dot + 1) != std::string::npos)
    return std::nullopt;
  return std::pair{key.substr(0, dot), static_cast<std::uint32_t>(std::stoul(key.substr(dot + 1)))};
}

// {family: {unit: holders}} of every stored unit.
Json read_unit_index(const fs::path& root) {
  Json index = Json::object();
  Json records = read_records(root, kUnitsFolder);
  // A key that does not split is left out of the index.
  for (auto& [key, holders] : records.items()) {
    if (const auto unit = split_unit_key(key))
      index[unit->first][std::to_string(unit->second)] = std::move(holders);
  }
  return index;
}

// The index of every interface of `stacks` ({KEY: {"ifaces": ...}}) that is not a stack's own.
Json unit_index_of(const Json& stacks) {
  Json index = Json::object();
  for (const auto& [key, s] : stacks.items()) {
    const Json ifaces = s.value("ifaces", Json::object());
    for (const auto& [name, iface] : ifaces.items()) {
      if (iface.value("local", false)) continue;
      // The first holder needs no setup: operator[] makes the missing levels and push_back turns
      // the null it finds into an array. Stack "3" with epair0b and "host" with epair0a, both of
      // unit 0, give {"epair": {"0": [["3", "epair0b"], ["host", "epair0a"]]}}.
      index[iface.value("family", "")][std::to_string(iface.value("unit", 0u))].push_back(
          Json::array({key, name}));
    }
  }
  return index;
}

// Replaces the whole index. Stored keys are staged for removal before the new ones are written, so
// that a key found in both ends with its write.
void stage_unit_index(StateChange& change, const fs::path& root, const Json& index) {
  for (const auto& key : record_keys(root, kUnitsFolder))
    change.remove(record_path(kUnitsFolder, key));
  for (const auto& [family, by_unit] : index.items()) {
    for (const auto& [unit, holders] : by_unit.items()) {
      // units_of() goes by which records exist, so an empty record would still list its unit.
      if (!holders.empty()) change.write(record_path(kUnitsFolder, family + "." + unit), holders);
    }
  }
}

fs::path stack_folder(const std::string& key) {
  // Cuts the five characters of ".json" off the record's file name, which puts a stack's folder
  // beside its own record: "host" gives host.json and so net.d/host.
  return kNetFolder / record_file_name(key).substr(0, record_file_name(key).size() - 5);
}

NetJail net_jail(const std::string& name, const Json& record) {
  // A missing jid reads as 0 and a missing state as ACTIVE, which is not dying.
  NetJail jail{name, record.value("jid", 0), record.value("state", "ACTIVE") == "DYING", {}};
  if (record.contains("net_pin") && record["net_pin"].is_string())
    jail.net_pin = record["net_pin"].get<std::string>();
  return jail;
}

// Null stands for a root with no net.json, so the result needs an is_object() check before its
// members are used.
Json read_meta(const fs::path& root) { return read_root_file_strict(root, "net", nullptr); }

// net.json as `meta` with its generation counted up from `before`'s.
void stage_meta(StateChange& change, Json meta, const Json& before) {
  if (!meta.is_object()) meta = Json::object();
  // Overwrites any generation that `meta` carries: 7 in `before` gives 8, and a root with no
  // net.json starts at 1.
  meta["generation"] = (before.is_object() ? before.value("generation", 0L) : 0L) + 1;
  change.write("net.json", meta);
}

// Interface names come from the stored files, not from what `change` already holds, so callers
// stage removals before they write new records.
void stage_stack_removal(StateChange& change, const fs::path& root, const std::string& key) {
  for (const auto& name : record_keys(root, stack_folder(key)))
    change.remove(record_path(stack_folder(key), name));
  change.remove(record_path(kNetFolder, key));
}

}  // namespace

NetFiles::NetFiles(fs::path root) : root_(std::move(root)) {}

// Kept after the first read until store() commits, so lookups within a run see the same counters.
Json NetFiles::meta() {
  if (!meta_) meta_ = read_meta(root_);
  return *meta_;
}

std::optional<Json> NetFiles::unit(const std::string& family, std::uint32_t unit) {
  return read_record(root_, kUnitsFolder, unit_key(family, unit));
}

std::vector<std::uint32_t> NetFiles::units_of(const std::string& family) {
  if (!unit_keys_) unit_keys_ = record_keys(root_, kUnitsFolder);
  std::vector<std::uint32_t> out;
  for (const auto& key : *unit_keys_) {
    const auto unit = split_unit_key(key);
    if (unit && unit->first == family) out.push_back(unit->second);
  }
  return out;
}

std::optional<Json> NetFiles::stack(const std::string& key) {
  return read_record(root_, kNetFolder, key);
}

std::vector<std::string> NetFiles::stack_keys() { return record_keys(root_, kNetFolder); }

std::vector<std::string> NetFiles::iface_names(const std::string& key) {
  return record_keys(root_, stack_folder(key));
}

std::optional<Json> NetFiles::iface(const std::string& key, const std::string& name) {
  return read_record(root_, stack_folder(key), name);
}

std::optional<NetJail> NetFiles::jail(const std::string& name_or_jid) {
  auto found = find_jail(root_, name_or_jid);
  if (!found) return std::nullopt;
  return net_jail(found->first, found->second);
}

std::optional<NetJail> NetFiles::jail_by_jid(int jid) {
  // The map is filled with try_emplace, so the first record wins if two share a jid. Later changes
  // to the jail table are not seen by this object.
  if (!by_jid_) {
    by_jid_.emplace();
    const Json records = read_records(root_, kJailsFolder);
    for (const auto& [name, record] : records.items())
      by_jid_->try_emplace(record.value("jid", 0), net_jail(name, record));
  }
  const auto it = by_jid_->find(jid);
  if (it == by_jid_->end()) return std::nullopt;
  return it->second;
}

void NetFiles::store(const NetModel& model) {
  const NetChanges changes = model.changes();
  // Without changes the generation stays put, and readers that go by it keep what they have.
  if (changes.empty()) return;
  const Json before = meta();
  StateChange change(root_);
  // Dropped stacks go first, so that a record written below under the same key is staged after its
  // removal.
  for (const auto& key : changes.dropped_stacks) stage_stack_removal(change, root_, key);
  for (const auto& record : changes.records) {
    // With no interface name the change is to the stack's own record; with no value it is a
    // removal.
    const fs::path file = record.iface ? record_path(stack_folder(record.key), *record.iface)
                                       : record_path(kNetFolder, record.key);
    if (record.value) {
      change.write(file, *record.value);
    } else {
      change.remove(file);
    }
  }
  for (const auto& unit : changes.units) {
    const fs::path file = record_path(kUnitsFolder, unit_key(unit.family, unit.unit));
    if (unit.holders) {
      change.write(file, *unit.holders);
    } else {
      change.remove(file);
    }
  }
  // net.json is written even when the counters did not change, because the generation has to rise
  // with the other records.
  Json meta = changes.meta ? *changes.meta : before;
  stage_meta(change, std::move(meta), before);
  change.commit();
  // Both caches describe the files before the commit, so the next lookup must read again. The jail
  // map stays, as no jail record is written here.
  meta_.reset();
  unit_keys_.reset();
}

Json read_net_document(const fs::path& root) {
  Json doc = read_meta(root);
  if (!doc.is_object()) doc = Json::object();
  // write_net_document() counts on from the stored generation, so a document does not need one.
  doc.erase("generation");
  doc["stacks"] = Json::object();
  for (const auto& key : record_keys(root, kNetFolder)) {
    if (auto s = read_net_stack(root, key)) doc["stacks"][key] = std::move(*s);
  }
  doc["units"] = read_unit_index(root);
  return doc;
}

void write_net_document(const fs::path& root, const Json& document) {
  const Json before = read_meta(root);
  StateChange change(root);
  for (const auto& key : record_keys(root, kNetFolder)) stage_stack_removal(change, root, key);
  const Json stacks = document.value("stacks", Json::object());
  for (const auto& [key, s] : stacks.items()) {
    Json own{{"neighbours", s.value("neighbours", Json::object())},
             {"default", s.value("default", Json())}};
    change.write(record_path(kNetFolder, key), own);
    const Json ifaces = s.value("ifaces", Json::object());
    for (const auto& [name, iface] : ifaces.items())
      change.write(record_path(stack_folder(key), name), iface);
  }
  // A given index is taken as it stands and not compared with the stacks. A caller that edits the
  // stacks of a document it read must edit "units" to match or erase it.
  stage_unit_index(change, root,
                   document.contains("units") && document["units"].is_object()
                       ? document["units"]
                       : unit_index_of(stacks));
  // Whatever is left beside the stacks and units, such as the interface counters, belongs to
  // net.json.
  Json meta = document;
  meta.erase("stacks");
  meta.erase("units");
  stage_meta(change, std::move(meta), before);
  change.commit();
}

void upgrade_net_units(const fs::path& root) {
  Json meta = read_meta(root);
  if (!meta.is_object()) return;  // no network yet
  std::error_code ec;
  const bool has_records = fs::exists(root / kUnitsFolder, ec);
  Json index;
  // An index in net.json wins and replaces any unit records. Without one, a missing units.d means
  // building it from the stacks, and an existing units.d means there is nothing to do.
  if (meta.contains("units")) {
    index = meta["units"];
  } else if (!has_records) {
    Json stacks = Json::object();
    for (const auto& key : record_keys(root, kNetFolder)) {
      if (auto s = read_net_stack(root, key)) stacks[key] = std::move(*s);
    }
    index = unit_index_of(stacks);
  } else {
    return;
  }
  const Json before = meta;
  StateChange change(root);
  if (index.is_object()) stage_unit_index(change, root, index);
  // Erasing the old index in the same commit is what makes the next call return early.
  meta.erase("units");
  stage_meta(change, std::move(meta), before);
  change.commit();
}

Json read_host_vxlans(const fs::path& root) {
  Json ifaces = Json::object();
  for (const auto& key : record_keys(root, kUnitsFolder)) {
    const auto unit = split_unit_key(key);
    // Going by the index means opening only vxlan unit records and the host interfaces they name,
    // not every interface file.
    if (!unit || unit->first != "vxlan") continue;
    // A record removed meanwhile (a reader without the lock) holds nothing.
    const auto holders = read_record(root, kUnitsFolder, key);
    if (!holders || !holders->is_array()) continue;
    for (const auto& holder : *holders) {
      if (holder[0] != "host") continue;
      const std::string name = holder[1].get<std::string>();
      if (auto record = read_net_iface(root, "host", name)) ifaces[name] = std::move(*record);
    }
  }
  return Json{{"stacks", {{"host", {{"ifaces", ifaces}}}}}};
}

std::optional<Json> read_net_stack(const fs::path& root, const std::string& key) {
  auto own = read_record(root, kNetFolder, key);
  // The stack's own record decides whether it exists; interface files alone do not make one.
  if (!own) return std::nullopt;
  Json s{{"ifaces", read_records(root, stack_folder(key))},
         {"neighbours", own->value("neighbours", Json::object())},
         {"default", own->value("default", Json())}};
  return s;
}

std::optional<Json> read_net_iface(const fs::path& root, const std::string& key,
                                   const std::string& name) {
  return read_record(root, stack_folder(key), name);
}

void write_net_iface(const fs::path& root, const std::string& key, const std::string& name,
                     const Json& record) {
  // The unit index is left alone, so this suits an interface whose name, family and unit are
  // already indexed.
  const Json before = read_meta(root);
  StateChange change(root);
  change.write(record_path(stack_folder(key), name), record);
  // Passing `before` twice keeps the counters and raises only the generation.
  stage_meta(change, before, before);
  change.commit();
}

void write_net_neighbours(const fs::path& root, const std::map<std::string, Json>& tables) {
  const Json before = read_meta(root);
  StateChange change(root);
  for (const auto& [key, table] : tables) {
    auto own = read_record(root, kNetFolder, key);
    // A stack that went meanwhile (its jail was removed) takes none.
    if (!own) continue;
    (*own)["neighbours"] = table;
    change.write(record_path(kNetFolder, key), *own);
  }
  // When every named stack is gone, nothing is committed and the generation does not rise.
  if (change.empty()) return;
  stage_meta(change, before, before);
  change.commit();
}

}  // namespace vorn::platform::sim
