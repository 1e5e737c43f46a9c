#include "vorn-orchestrator/alloc_space.hpp"

#include <algorithm>
#include <utility>

namespace vorn::orchestrator::allocator {

using core::Ipv4Addr;
using core::Ipv4Cidr;

namespace {

std::uint32_t space_mask(std::uint8_t prefix_len) {
  return prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
}

Ipv4Cidr space_cidr(std::uint32_t address, std::uint8_t prefix_len) {
  return *Ipv4Cidr::create(Ipv4Addr::from_u32(address), prefix_len);
}

}  // namespace

bool CidrOrder::operator()(const Ipv4Cidr& a, const Ipv4Cidr& b) const {
  return std::pair(a.addr().to_u32(), a.prefix_len()) <
         std::pair(b.addr().to_u32(), b.prefix_len());
}

// ---- SubnetSpace

SubnetSpace::SubnetSpace(std::vector<Ipv4Cidr> pools, std::uint8_t size)
    : pools_(std::move(pools)), size_(size) {}

// Every claimed key is canonical, so the subnets overlapping `subnet` are its supernets (one
// possible key per shorter prefix length, each at an address not above the subnet's) followed
// in key order by the keys from the subnet's own key up to its broadcast address with /32, which
// all lie inside it. Walking those two groups in that order meets the overlapping entries in the
// same ascending order as a walk over the whole map would.
SubnetSpace::Claimed::const_iterator SubnetSpace::first_overlap(const Ipv4Cidr& subnet,
                                                                std::string_view network) const {
  const Ipv4Cidr own = subnet.canonical();
  const std::uint32_t base = own.addr().to_u32();
  for (std::uint8_t p = 0; p < own.prefix_len(); ++p) {
    const auto it = claimed_.find(space_cidr(base & space_mask(p), p));
    if (it != claimed_.end() && it->second != network) return it;
  }
  const auto end = claimed_.upper_bound(space_cidr(own.broadcast().to_u32(), 32));
  for (auto it = claimed_.lower_bound(own); it != end; ++it) {
    if (it->second != network) return it;
  }
  return claimed_.end();
}

std::optional<std::string> SubnetSpace::overlapping_owner(const Ipv4Cidr& subnet,
                                                          std::string_view network) const {
  const auto it = first_overlap(subnet, network);
  if (it == claimed_.end()) return std::nullopt;
  return it->second;
}

tl::expected<void, SpaceError> SubnetSpace::claim(const Ipv4Cidr& subnet,
                                                  const std::string& network) {
  const Ipv4Cidr own = subnet.canonical();
  if (auto owner = overlapping_owner(own, network)) {
    return tl::unexpected(SpaceError::held(std::move(*owner)));
  }
  claimed_.insert_or_assign(own, network);
  return {};
}

void SubnetSpace::hold(const Ipv4Cidr& subnet, const std::string& network) {
  claimed_.emplace(subnet.canonical(), network);
}

tl::expected<Ipv4Cidr, SpaceError> SubnetSpace::allocate(const std::string& network) {
  for (const Ipv4Cidr& configured : pools_) {
    const Ipv4Cidr pool = configured.canonical();
    if (size_ > 32 || size_ < pool.prefix_len()) continue;
    const std::uint64_t step = std::uint64_t{1} << (32 - size_);
    const std::uint64_t end = std::uint64_t{pool.addr().to_u32()} + pool.size();
    std::uint64_t address = pool.addr().to_u32();
    while (address < end) {
      const Ipv4Cidr candidate = space_cidr(static_cast<std::uint32_t>(address), size_);
      const auto blocker = first_overlap(candidate, network);
      if (blocker == claimed_.end()) {
        claimed_.emplace(candidate, network);
        return candidate;
      }
      // A blocking supernet blocks every candidate inside it as well: go on after it. A blocking
      // subnet blocks only this candidate.
      const std::uint64_t after = std::uint64_t{blocker->first.broadcast().to_u32()} + 1;
      address = std::max(address + step, after);
    }
  }
  return tl::unexpected(SpaceError::exhausted());
}

// ---- HeldAddresses

const HeldAddresses::Block* HeldAddresses::find(std::uint32_t key) const {
  if (last_ != nullptr && last_key_ == key) return last_;
  const auto it = blocks_.find(key);
  if (it == blocks_.end()) return nullptr;
  last_ = &it->second;
  last_key_ = key;
  return last_;
}

std::optional<std::string_view> HeldAddresses::owner(Ipv4Addr address) const {
  const std::uint32_t value = address.to_u32();
  const Block* block = find(value >> kBlockBits);
  const std::uint32_t bit = value & ((1U << kBlockBits) - 1);
  if (block == nullptr || (block->used >> bit & 1U) == 0) return std::nullopt;
  return names_[block->owners[bit]];
}

void HeldAddresses::insert(Ipv4Addr address, std::string_view owner) {
  const std::uint32_t value = address.to_u32();
  const std::uint32_t key = value >> kBlockBits;
  auto* block = const_cast<Block*>(find(key));
  if (block == nullptr) {
    block = &blocks_[key];
    last_ = block;
    last_key_ = key;
  }
  const std::uint32_t bit = value & ((1U << kBlockBits) - 1);
  block->used |= std::uint64_t{1} << bit;
  block->owners[bit] = static_cast<std::uint32_t>(names_.size());
  names_.push_back(owner);
}

void HeldAddresses::erase(Ipv4Addr address) {
  const std::uint32_t value = address.to_u32();
  if (auto* block = const_cast<Block*>(find(value >> kBlockBits))) {
    block->used &= ~(std::uint64_t{1} << (value & ((1U << kBlockBits) - 1)));
  }
}

// ---- AddressSpace

AddressSpace::AddressSpace(Ipv4Cidr subnet, Ipv4Cidr range) : subnet_(subnet), range_(range) {
  reserved_.insert(subnet_.network());
  reserved_.insert(subnet_.broadcast());
  if (auto gateway = subnet_.gateway()) reserved_.insert(*gateway);
}

bool AddressSpace::in_subnet(Ipv4Addr address) const { return subnet_.contains(address); }

std::string_view AddressSpace::keep_name(std::string_view owner) {
  auto* at = static_cast<char*>(arena_->allocate(owner.size(), 1));
  std::copy(owner.begin(), owner.end(), at);
  return {at, owner.size()};
}

tl::expected<void, SpaceError> AddressSpace::claim(Ipv4Addr address, const std::string& owner) {
  if (!in_subnet(address)) return tl::unexpected(SpaceError::out_of_range());
  if (reserved_.contains(address)) return tl::unexpected(SpaceError::reserved());
  if (const auto holder = held_.owner(address)) {
    if (*holder != owner) return tl::unexpected(SpaceError::held(std::string(*holder)));
    return {};
  }
  // A task may record two addresses on one network: both stay held (no one else is handed
  // either), and the owner's entry names the later one.
  // Kept first so the index is searched once (a known owner's copy stays unused in the arena).
  const auto [entry, added] = by_owner_.try_emplace(keep_name(owner), address);
  if (!added) entry->second = address;
  held_.insert(address, entry->first);
  return {};
}

std::optional<Ipv4Addr> AddressSpace::release(std::string_view owner) {
  const auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return std::nullopt;
  const Ipv4Addr address = it->second;
  by_owner_.erase(it);
  held_.erase(address);
  return address;
}

tl::expected<Ipv4Addr, SpaceError> AddressSpace::allocate(const std::string& owner) {
  if (auto held = address_of(owner)) return *held;
  const std::uint64_t n = range_.size();
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t index = (cursor_ + k) % n;
    const auto candidate = range_.host(static_cast<std::uint32_t>(index));
    if (!candidate) continue;
    if (held_.contains(*candidate)) continue;
    if (reserved_.contains(*candidate)) continue;
    cursor_ = index + 1 == n ? 0 : index + 1;
    // The owner holds no address here (else it was answered above).
    const std::string_view name = keep_name(owner);
    held_.insert(*candidate, name);
    by_owner_.emplace(name, *candidate);
    return *candidate;
  }
  return tl::unexpected(SpaceError::exhausted());
}

std::uint64_t AddressSpace::capacity() const {
  const std::uint64_t n = range_.size();
  std::uint64_t inside = 0;
  for (const Ipv4Addr& address : reserved_) {
    const std::uint32_t mask = space_mask(range_.prefix_len());
    if ((address.to_u32() & mask) == (range_.addr().to_u32() & mask)) ++inside;
  }
  return n > inside ? n - inside : 0;
}

std::optional<Ipv4Addr> AddressSpace::address_of(std::string_view owner) const {
  const auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return std::nullopt;
  return it->second;
}

// ---- NumberSpace

template <class Number>
tl::expected<void, SpaceError> NumberSpace<Number>::claim(Number number,
                                                          const std::string& network) {
  const auto [it, inserted] = held_.try_emplace(number, network);
  if (!inserted && it->second != network) return tl::unexpected(SpaceError::held(it->second));
  return {};
}

template <class Number>
std::optional<Number> NumberSpace<Number>::release(std::string_view network) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->second != network) continue;
    const Number number = it->first;
    held_.erase(it);
    return number;
  }
  return std::nullopt;
}

template <class Number>
tl::expected<Number, SpaceError> NumberSpace<Number>::allocate(const std::string& network) {
  if (first_ > last_) return tl::unexpected(SpaceError::exhausted());
  // Walk the held numbers from the first of the range while they run without a gap.
  std::uint64_t candidate = first_;
  for (auto it = held_.lower_bound(first_); it != held_.end() && it->first == candidate; ++it) {
    ++candidate;
  }
  if (candidate > last_) return tl::unexpected(SpaceError::exhausted());
  const auto number = static_cast<Number>(candidate);
  held_.emplace(number, network);
  return number;
}

template class NumberSpace<std::uint32_t>;
template class NumberSpace<std::uint16_t>;

}  // namespace vorn::orchestrator::allocator
