// The numbering spaces of one allocation pass: subnets carved from the cluster address pools,
// addresses inside one network's subnet, VXLAN network identifiers and the UDP ports of encrypted
// overlays. A space records which numbers are held and by whom (owners are id texts: networks
// for subnets, VNIs and ports, tasks and nodes for addresses). Nothing here is persisted: a pass
// starts with empty spaces and first claims what the stored objects carry, so the stored objects
// stay the only record of what is held.
#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-core/net.hpp"
#include "vorn-orchestrator/alloc_error.hpp"

namespace vorn::orchestrator::allocator {

// CIDRs ordered by the address read as an unsigned number, then by prefix length.
struct CidrOrder {
  bool operator()(const core::Ipv4Cidr& a, const core::Ipv4Cidr& b) const;
};

class SubnetSpace {
 public:
  // The pools in the configured order and the prefix length every carved subnet gets.
  SubnetSpace(std::vector<core::Ipv4Cidr> pools, std::uint8_t size);

  // The owner of the first claimed subnet, in ascending order, that contains `subnet` or lies
  // inside it, passing over those `network` holds itself; none when no other network overlaps.
  std::optional<std::string> overlapping_owner(const core::Ipv4Cidr& subnet,
                                               std::string_view network) const;
  // Records the canonical form of `subnet` for `network`; Held when another network overlaps.
  tl::expected<void, SpaceError> claim(const core::Ipv4Cidr& subnet, const std::string& network);
  // Records the canonical form of `subnet` for `network` without the overlap test, unless that
  // very subnet is recorded already: a stored subnet that overlaps another is still in use, and
  // nothing carved later may overlap it either.
  void hold(const core::Ipv4Cidr& subnet, const std::string& network);
  // Carves, records and returns the first free subnet of the pools; Exhausted when all are full.
  tl::expected<core::Ipv4Cidr, SpaceError> allocate(const std::string& network);

  const std::vector<core::Ipv4Cidr>& pools() const { return pools_; }
  std::uint8_t size() const { return size_; }
  const std::map<core::Ipv4Cidr, std::string, CidrOrder>& claimed() const { return claimed_; }

 private:
  using Claimed = std::map<core::Ipv4Cidr, std::string, CidrOrder>;
  Claimed::const_iterator first_overlap(const core::Ipv4Cidr& subnet,
                                        std::string_view network) const;

  std::vector<core::Ipv4Cidr> pools_;
  std::uint8_t size_ = 24;
  Claimed claimed_;
};

// Addresses in numeric order, compared as one number rather than byte by byte.
struct AddressOrder {
  bool operator()(const core::Ipv4Addr& a, const core::Ipv4Addr& b) const noexcept {
    return a.to_u32() < b.to_u32();
  }
};

// The held addresses of one network and their owners, in blocks of 64 consecutive addresses: a
// large pass claims an address per task, and a block holds a run of them in one small array with
// a bit per address, where an ordered tree chased a pointer per level and wrote a node per claim.
class HeldAddresses {
 public:
  // The owner holding `address`, none when it is free.
  std::optional<std::string_view> owner(core::Ipv4Addr address) const;
  bool contains(core::Ipv4Addr address) const { return owner(address).has_value(); }
  // Records `owner` (which must outlive the table) for a free address.
  void insert(core::Ipv4Addr address, std::string_view owner);
  void erase(core::Ipv4Addr address);

 private:
  static constexpr std::uint32_t kBlockBits = 6;
  struct Block {
    std::uint64_t used = 0;
    // Indexes into `names_`.
    std::array<std::uint32_t, std::size_t{1} << kBlockBits> owners{};
  };
  // The block of `address`, null when none was made; the last one found is kept, since claims and
  // the allocation walk mostly go from one address to the next.
  const Block* find(std::uint32_t key) const;

  std::map<std::uint32_t, Block> blocks_;
  std::vector<std::string_view> names_;
  mutable const Block* last_ = nullptr;
  mutable std::uint32_t last_key_ = 0;
};

// The addresses of one network: task addresses and node gateways share it.
class AddressSpace {
 public:
  // Reserves the network and broadcast addresses of `subnet` and its gateway when it has one
  // (prefix lengths up to 30). New addresses come from `range`, which lies inside the subnet.
  AddressSpace(core::Ipv4Cidr subnet, core::Ipv4Cidr range);
  // Moved, the indexes keep the arena their names live in. No assignment: a moved-in index would
  // keep names of the arena the assignment gives up.
  AddressSpace(AddressSpace&&) noexcept = default;
  AddressSpace& operator=(AddressSpace&&) = delete;
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;
  ~AddressSpace() = default;

  // OutOfRange outside the subnet (not the range: a stored address outside the IP range is
  // still the owner's), Reserved, Held by another owner; a repeated claim by the owner succeeds.
  tl::expected<void, SpaceError> claim(core::Ipv4Addr address, const std::string& owner);
  std::optional<core::Ipv4Addr> release(std::string_view owner);
  // The owner's address, or the next free one of the range after the one handed out last
  // (wrapping around, so released addresses come back only after the rest); Exhausted when none.
  tl::expected<core::Ipv4Addr, SpaceError> allocate(const std::string& owner);
  // Never hands `address` out (the network's configured gateway).
  void reserve(core::Ipv4Addr address) { reserved_.insert(address); }
  // Addresses of the range less the reserved ones inside it.
  std::uint64_t capacity() const;

  const core::Ipv4Cidr& subnet() const { return subnet_; }
  const core::Ipv4Cidr& range() const { return range_; }
  std::optional<core::Ipv4Addr> address_of(std::string_view owner) const;

 private:
  bool in_subnet(core::Ipv4Addr address) const;
  // A copy of `owner` in the arena.
  std::string_view keep_name(std::string_view owner);

  // A pass over a large network claims an address per task: the owners' names are copied once
  // into one arena that goes with the space (both indexes hold views of them), instead of two
  // heap copies of the task id per claim.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_ =
      std::make_unique<std::pmr::monotonic_buffer_resource>();
  std::set<core::Ipv4Addr, AddressOrder> reserved_;
  HeldAddresses held_;
  // Looked up only, never walked: no order to keep. Open addressing keeps a large pass's lookups
  // in one array: a node table walked its chains through scattered nodes and hashed every
  // name it passed, since it keeps no hash codes.
  boost::unordered_flat_map<std::string_view, core::Ipv4Addr> by_owner_;
  std::uint64_t cursor_ = 0;
  core::Ipv4Cidr subnet_;
  core::Ipv4Cidr range_;
};

// Numbers held by networks over an inclusive range: VNIs and encrypted-overlay VXLAN ports.
template <class Number>
class NumberSpace {
 public:
  NumberSpace(Number first, Number last) : first_(first), last_(last) {}

  // Held when another network holds the number. No range check: a stored number outside the
  // range is still held by its network.
  tl::expected<void, SpaceError> claim(Number number, const std::string& network);
  // The lowest number `network` holds, removed; none when it holds none.
  std::optional<Number> release(std::string_view network);
  // The lowest free number of the range. Callers allocate only for networks that hold none.
  tl::expected<Number, SpaceError> allocate(const std::string& network);

  Number first() const { return first_; }
  Number last() const { return last_; }
  const std::map<Number, std::string>& held() const { return held_; }

 private:
  Number first_;
  Number last_;
  std::map<Number, std::string> held_;
};

extern template class NumberSpace<std::uint32_t>;
extern template class NumberSpace<std::uint16_t>;

using VniSpace = NumberSpace<std::uint32_t>;
using VtepPortSpace = NumberSpace<std::uint16_t>;

// The VNIs the allocator hands out; the top is the largest 24-bit VNI.
inline constexpr std::uint32_t kFirstVni = 4096;
inline constexpr std::uint32_t kLastVni = 16777215;
// One UDP port per encrypted overlay network, 210 in all, above the standard VXLAN port 4789.
inline constexpr std::uint16_t kFirstVxlanPort = 4790;
inline constexpr std::uint16_t kLastVxlanPort = 4999;

}  // namespace vorn::orchestrator::allocator
