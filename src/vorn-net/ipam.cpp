/*
 * Hands out local networks from an address pool and task addresses from those networks, keeping
 * one JSON file per network in a directory. Opening reads and checks the stored files, refuses two
 * networks with the same start and then widens old narrow networks in memory where there is room.
 * Later calls work on the in-memory map and rewrite the file of a network they change. Allocating
 * a task address first ensures its network, so a network comes into being on first use, and both
 * searches take the lowest free place.
 */
#include "vorn-net/ipam.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "vorn-base/assert.hpp"
#include "vorn-base/codec/json.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::net {

namespace fs = std::filesystem;

namespace {

fs::path network_file(const fs::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".json");
}

// The three values of a network file, each seen at most once.
struct NetworkFileFields {
  // The optionals tell "not seen yet" from an empty value, which the duplicate and missing field
  // checks in parse_network_file rely on.
  std::optional<std::string> name;
  std::optional<core::Ipv4Cidr> subnet;
  std::optional<std::map<std::string, core::Ipv4Addr>> allocations;
};

core::Ipv4Cidr read_subnet_value(json::JsonReader& in) {
  const std::string text = in.read_string("a CIDR string");
  auto subnet = parse_subnet(text);
  // A bad subnet is reported through the reader, so it surfaces as a JSON error that
  // load_network_file turns into a corrupt-file error. The dereference below relies on fail() not
  // returning.
  if (!subnet) in.fail(subnet.error().message());
  return *subnet;
}

std::map<std::string, core::Ipv4Addr> read_allocations_value(json::JsonReader& in) {
  std::map<std::string, core::Ipv4Addr> out;
  if (in.peek_value() != '{') in.fail_invalid_type("a map");
  in.begin_object();
  bool first = true;
  std::string_view key;
  while (in.next_key(first, key)) {
    // Copied at once, because key is a view that the next round of the loop fills again.
    std::string task(key);
    in.read_colon();
    const std::string text = in.read_string("an IPv4 address");
    auto addr = core::Ipv4Addr::parse(text);
    if (!addr) in.fail("invalid IPv4 address syntax");
    out.insert_or_assign(std::move(task), *addr);  // a repeated task id keeps the later address
  }
  in.end_object();
  return out;
}

}  // namespace

// The name becomes a file name, so the rules keep it to one plain path component: no slash, no
// leading dot, 1 to 64 characters. Upper case is refused too. Dots further in are fine: "web.v2"
// is stored as web.v2.json, whose stem is again "web.v2".
bool valid_network_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Writes the three fields in the same order that the array form of parse_network_file expects. A
// network without tasks still gets an empty allocations object, since the parser requires that
// field.
std::string render_network_file(const NetworkState& state) {
  std::string out;
  json::JsonWriter w(out, json::JsonLayout::indented);
  w.begin_object();
  w.key("name");
  w.string_value(state.name);
  w.key("subnet");
  w.string_value(state.subnet.to_string());
  w.key("allocations");
  w.begin_object();
  for (const auto& [task, addr] : state.allocations) {
    w.key(task);
    w.string_value(addr.to_string());
  }
  w.end_object();
  w.end_object();
  return out;
}

// Accepts two shapes: an object with named fields, or an array holding name, subnet and
// allocations by position. Both must supply all three values, and any other JSON type is refused.
// Errors leave as exceptions from the reader.
NetworkState parse_network_file(std::string_view text) {
  json::JsonReader in(text);
  NetworkFileFields f;
  const int start = in.peek_value();
  if (start == '[') {
    in.begin_array();
    bool first = true;
    int index = 0;
    // index counts the elements seen. A fourth element lands in the default case, and an array
    // that ends early leaves index below 3 and is refused after the loop.
    while (in.next_element(first)) {
      switch (index) {
        case 0:
          f.name = in.read_string();
          break;
        case 1:
          f.subnet = read_subnet_value(in);
          break;
        case 2:
          f.allocations = read_allocations_value(in);
          break;
        default:
          in.fail("trailing characters");
      }
      ++index;
    }
    if (index < 3) {
      in.fail(
          fmt::format("invalid length {}, expected struct NetworkState with 3 elements", index));
    }
    in.end_array();
  } else if (start == '{') {
    in.begin_object();
    bool first = true;
    std::string_view key;
    while (in.next_key(first, key)) {
      // Called before the value is read, so a repeated field fails even when both values are
      // equal.
      auto duplicate = [&](std::string_view name) {
        in.fail(fmt::format("duplicate field `{}`", name));
      };
      if (key == "name") {
        if (f.name) duplicate("name");
        in.read_colon();
        f.name = in.read_string();
      } else if (key == "subnet") {
        if (f.subnet) duplicate("subnet");
        in.read_colon();
        f.subnet = read_subnet_value(in);
      } else if (key == "allocations") {
        if (f.allocations) duplicate("allocations");
        in.read_colon();
        f.allocations = read_allocations_value(in);
      } else {
        // Unknown fields are skipped rather than refused.
        in.read_colon();
        in.skip_value();
      }
    }
    // Checks in a fixed order, so with several fields absent the first of name, subnet,
    // allocations is the one reported.
    for (auto [present, name] :
         {std::pair{f.name.has_value(), "name"}, std::pair{f.subnet.has_value(), "subnet"},
          std::pair{f.allocations.has_value(), "allocations"}}) {
      if (!present) in.fail(fmt::format("missing field `{}`", name));
    }
    in.end_object();
  } else {
    in.fail_invalid_type("struct NetworkState");
  }
  in.finish();
  // The dereferences hold because both branches have by now failed unless all three values were
  // set.
  return NetworkState{std::move(*f.name), *f.subnet, std::move(*f.allocations)};
}

// Reads one network file and checks it against the rules that allocate and ensure_network keep, so
// the rest of the class can rely on them. Trouble reading the file is an io error; bad content is
// a corrupt error that names the path.
tl::expected<NetworkState, IpamError> load_network_file(const fs::path& path,
                                                        const core::Ipv4Cidr& pool,
                                                        std::uint8_t network_prefix) {
  // A network's file lists its tasks' addresses: 64 MiB is far above the largest plan.
  auto read = read_file(path, 64 * 1024 * 1024);
  if (!read) return tl::unexpected(IpamError::io(path, read.error()));
  const std::string text = std::move(*read);
  auto corrupt = [&](std::string reason) {
    return tl::unexpected(IpamError::corrupt(path, reason));
  };
  std::optional<NetworkState> parsed;
  try {
    parsed = parse_network_file(text);
  } catch (const json::JsonError& e) {
    return corrupt(fmt::format("invalid JSON: {}", e.message()));
  }
  NetworkState& state = *parsed;
  const std::string stem = path.stem().string();
  // The file name and the name inside must agree, because persist derives the path from the name.
  // A copied or renamed file would otherwise load as a different network and be written back
  // elsewhere.
  if (state.name != stem) {
    return corrupt(
        fmt::format("network name '{}' does not match file stem '{}'", state.name, stem));
  }
  if (!valid_network_name(state.name)) {
    return corrupt(fmt::format("invalid network name '{}'", state.name));
  }
  // Two lengths are allowed: the configured one, and kNetworkPrefix for narrower networks already
  // stored, which widen_stored may enlarge later.
  if (state.subnet.prefix_len() != network_prefix && state.subnet.prefix_len() != kNetworkPrefix) {
    return corrupt(fmt::format("subnet {} is not a /{}", state.subnet.to_string(), network_prefix));
  }
  // Testing the start address is enough, since open_with_pool has made sure the pool is at least
  // as large as a network.
  if (!pool.contains(state.subnet.addr())) {
    return corrupt(fmt::format("subnet {} is outside the pool {}", state.subnet.to_string(),
                               pool.to_string()));
  }
  const std::uint32_t net = state.subnet.addr().to_u32();
  std::map<core::Ipv4Addr, std::string> seen;
  for (const auto& [task, addr] : state.allocations) {
    if (!state.subnet.contains(addr)) {
      return corrupt(fmt::format("allocation {} for task {} is outside subnet {}", addr.to_string(),
                                 task, state.subnet.to_string()));
    }
    if (addr.to_u32() == net || addr.to_u32() == net + 1 || addr == state.subnet.broadcast()) {
      return corrupt(
          fmt::format("allocation {} for task {} is a reserved address", addr.to_string(), task));
    }
    // Maps each address back to its task, so a clash can name both: emplace leaves the earlier
    // entry in place and returns it.
    auto [it, fresh] = seen.emplace(addr, task);
    if (!fresh) {
      return corrupt(fmt::format("address {} allocated to both task {} and task {}",
                                 addr.to_string(), it->second, task));
    }
  }
  // state is a reference into the optional, so without the explicit move the whole map would be
  // copied.
  return std::move(state);
}

core::Ipv4Addr local_gateway(const core::Ipv4Cidr& subnet) {
  const auto gateway = subnet.gateway();
  // A subnet too small for a gateway counts as a broken precondition here, not as an error to
  // return.
  VORN_ASSERT(gateway, "local network {} has no room for a gateway", subnet.to_string());
  return *gateway;
}

tl::expected<LocalIpam, IpamError> LocalIpam::open_with_pool(const fs::path& dir,
                                                             core::Ipv4Cidr pool,
                                                             std::uint8_t network_prefix) {
  // Networks are never narrower than kNetworkPrefix; a longer prefix is cut back to it.
  network_prefix = std::min(network_prefix, kNetworkPrefix);
  // A pool smaller than one network cannot be carved. The check also keeps the shift in
  // ensure_network from getting a negative count.
  if (pool.prefix_len() > network_prefix) {
    return tl::unexpected(IpamError::invalid_subnet(
        pool.to_string(), fmt::format("pool prefix must be <= /{} to carve /{} networks",
                                      network_prefix, network_prefix)));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(IpamError::io(dir, ec));
  LocalIpam ipam(dir, pool, network_prefix);
  fs::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(IpamError::io(dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(IpamError::io(dir, ec));
    const fs::path& path = it->path();
    // Staging files end in .tmp, so a leftover web.json.tmp is passed over here.
    if (path.extension() != ".json") continue;
    auto state = load_network_file(path, pool, network_prefix);
    // One unreadable or corrupt file fails the whole open. Skipping it would make its subnet look
    // free and let it be handed out again.
    if (!state) return tl::unexpected(std::move(state.error()));
    std::string name = state->name;
    ipam.networks_.insert_or_assign(std::move(name), std::move(*state));
  }
  // A failed increment makes the iterator equal to the end iterator, which stops the loop, so the
  // error has to be looked at once more here.
  if (ec) return tl::unexpected(IpamError::io(dir, ec));
  // Keyed by start address, to find two files that claim the same subnet.
  std::map<std::uint32_t, std::string> owners;
  for (const auto& [name, state] : ipam.networks_) {
    auto [owner, fresh] = owners.emplace(state.subnet.addr().to_u32(), name);
    if (!fresh) {
      return tl::unexpected(IpamError::corrupt(
          network_file(dir, name), fmt::format("subnet {} is owned by both '{}' and '{}'",
                                               state.subnet.to_string(), owner->second, name)));
    }
  }
  // Runs only after all files are loaded, because a network may grow only if no other one lies in
  // the larger block.
  ipam.widen_stored();
  return ipam;
}

// Enlarges stored networks to the configured prefix where that disturbs nothing. The change is
// made in memory; the file keeps the old subnet until something persists that network.
void LocalIpam::widen_stored() {
  for (auto& [name, state] : networks_) {
    if (state.subnet.prefix_len() <= network_prefix_) continue;
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - network_prefix_);
    const std::uint32_t start = state.subnet.addr().to_u32();
    if ((start & mask) != start) continue;
    const core::Ipv4Cidr wide =
        *core::Ipv4Cidr::create(core::Ipv4Addr::from_u32(start), network_prefix_);
    const bool alone = std::none_of(networks_.begin(), networks_.end(), [&](const auto& other) {
      return other.first != name && wide.contains(other.second.subnet.addr());
    });
    if (!alone) continue;
    VORN_INFO(kIpamTarget)
        .field("network", name)
        .field("from", state.subnet.to_string())
        .field("to", wide.to_string())
        .message("widened local network");
    state.subnet = wide;
    widened_.insert(name);
  }
}

// Writes the network's current in-memory state, so callers change the map first. A name that is
// not held is a no-op and counts as success.
tl::expected<void, IpamError> LocalIpam::persist(const std::string& name) const {
  const auto found = networks_.find(name);
  if (found == networks_.end()) return {};
  const std::string text = render_network_file(found->second);
  const fs::path final_path = network_file(dir_, name);
  const auto written =
      write_file(final_path, text, Durability::file, {.staging = dir_ / (name + ".json.tmp")});
  if (!written) return tl::unexpected(IpamError::io(written.error().path, written.error().code));
  return {};
}

// Returns the existing subnet if the name is known, without writing anything. Otherwise it carves
// the lowest free block of the pool, stores it and returns it.
tl::expected<core::Ipv4Cidr, IpamError> LocalIpam::ensure_network(std::string_view name) {
  if (!valid_network_name(name)) return tl::unexpected(IpamError::invalid_network_name(name));
  if (auto it = networks_.find(name); it != networks_.end()) return it->second.subnet;
  const std::uint64_t blocks = std::uint64_t{1} << (network_prefix_ - pool_.prefix_len());
  const std::uint64_t block_size = std::uint64_t{1} << (32 - network_prefix_);
  // Start addresses are enough for the overlap test, because no stored network is wider than a
  // block.
  std::vector<std::uint32_t> taken;
  taken.reserve(networks_.size());
  for (const auto& [_, state] : networks_) taken.push_back(state.subnet.addr().to_u32());
  std::optional<core::Ipv4Cidr> carved;
  for (std::uint64_t i = 0; i < blocks && !carved; ++i) {
    const auto addr = static_cast<std::uint32_t>(pool_.addr().to_u32() + i * block_size);
    const core::Ipv4Cidr block =
        *core::Ipv4Cidr::create(core::Ipv4Addr::from_u32(addr), network_prefix_);
    // A block is taken when a network lies in it (a stored /24 in a larger block included).
    if (std::any_of(taken.begin(), taken.end(), [&](std::uint32_t other) {
          return block.contains(core::Ipv4Addr::from_u32(other));
        })) {
      continue;
    }
    carved = block;
  }
  if (!carved) {
    return tl::unexpected(IpamError::pool_exhausted(pool_, static_cast<std::uint32_t>(blocks),
                                                    network_prefix_, name));
  }
  std::string key(name);
  // Goes into the map before persist, which looks the network up by name.
  networks_.emplace(key, NetworkState{key, *carved, {}});
  if (auto stored = persist(key); !stored) return tl::unexpected(std::move(stored.error()));
  VORN_INFO(kIpamTarget)
      .field("network", key)
      .field("subnet", carved->to_string())
      .message("created local network");
  return *carved;
}

// Gives the task an address in the network, creating the network if needed. Asking again for the
// same task returns the address it already has, with no write and no log event.
tl::expected<core::Ipv4Addr, IpamError> LocalIpam::allocate(std::string_view network,
                                                            std::string_view task_id) {
  auto subnet = ensure_network(network);
  if (!subnet) return tl::unexpected(std::move(subnet.error()));
  // The lookup cannot miss: ensure_network has just returned a subnet for this name.
  NetworkState& state = networks_.find(network)->second;
  if (auto it = state.allocations.find(std::string(task_id)); it != state.allocations.end()) {
    return it->second;
  }
  const std::uint32_t net = subnet->addr().to_u32();
  // Counts the addresses without the network and broadcast ones: 255 + 1 - 2 = 254 for a /24. It
  // is also the highest usable offset, so the search below runs from .2 to .254.
  const std::uint32_t hosts = subnet->broadcast().to_u32() - net + 1 - 2;
  std::vector<std::uint32_t> taken;
  taken.reserve(state.allocations.size());
  for (const auto& [_, addr] : state.allocations) taken.push_back(addr.to_u32());
  // Sorted for the binary search below. The lowest gap wins: with .2 and .4 taken the next task
  // gets .3, so a released address can soon be used again.
  std::sort(taken.begin(), taken.end());
  std::optional<core::Ipv4Addr> chosen;
  for (std::uint64_t offset = 2; offset <= hosts && !chosen; ++offset) {
    const auto candidate = static_cast<std::uint32_t>(net + offset);
    if (!std::binary_search(taken.begin(), taken.end(), candidate)) {
      chosen = core::Ipv4Addr::from_u32(candidate);
    }
  }
  if (!chosen) {
    // Offset 1 is reserved as well, so the capacity reported is one less than hosts: 253 for a
    // /24.
    return tl::unexpected(IpamError::subnet_exhausted(*subnet, network, hosts - 1, task_id));
  }
  state.allocations.emplace(std::string(task_id), *chosen);
  if (auto stored = persist(state.name); !stored) return tl::unexpected(std::move(stored.error()));
  VORN_INFO(kIpamTarget)
      .field("network", state.name)
      .field("task_id", std::string(task_id))
      .field("ip", chosen->to_string())
      .message("allocated task address");
  return *chosen;
}

// Removes the task from all networks that hold it and returns the addresses it had. A task with
// none gives an empty list, not an error. The networks themselves stay, even with no tasks left.
tl::expected<std::vector<std::pair<std::string, core::Ipv4Addr>>, IpamError> LocalIpam::release(
    std::string_view task_id) {
  std::vector<std::pair<std::string, core::Ipv4Addr>> released;
  for (auto& [name, state] : networks_) {
    auto it = state.allocations.find(std::string(task_id));
    if (it == state.allocations.end()) continue;
    // Copied before the erase, which invalidates the iterator; the log event and the result still
    // need the address.
    const core::Ipv4Addr addr = it->second;
    state.allocations.erase(it);
    if (auto stored = persist(name); !stored) return tl::unexpected(std::move(stored.error()));
    VORN_INFO(kIpamTarget)
        .field("network", name)
        .field("task_id", std::string(task_id))
        .field("ip", addr.to_string())
        .message("released task address");
    released.emplace_back(name, addr);
  }
  return released;
}

// Only looks up. Unlike allocate, it does not create the network or assign an address.
std::optional<core::Ipv4Addr> LocalIpam::address_of(std::string_view network,
                                                    std::string_view task_id) const {
  const auto it = networks_.find(network);
  if (it == networks_.end()) return std::nullopt;
  const auto found = it->second.allocations.find(std::string(task_id));
  if (found == it->second.allocations.end()) return std::nullopt;
  return found->second;
}

// True only for a network enlarged during this object's open. Once the wider subnet has been
// written, the next open finds nothing to enlarge and this answers false.
bool LocalIpam::widened(std::string_view network) const { return widened_.contains(network); }

// Gives the subnet as held in memory, which after widening can be larger than the one in the file.
std::optional<core::Ipv4Cidr> LocalIpam::subnet(std::string_view network) const {
  const auto it = networks_.find(network);
  if (it == networks_.end()) return std::nullopt;
  return it->second.subnet;
}

}  // namespace vorn::net
