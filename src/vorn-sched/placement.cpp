#include "vorn-sched/placement.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>

#include "vorn-core/task.hpp"

namespace vorn::sched {

namespace {

[[noreturn]] void placement_invariant_broken(const char* what) {
  std::fprintf(stderr, "vorn: placement: %s\n", what);
  std::abort();
}

constexpr std::string_view kNodeLabels = "node.labels.";
constexpr std::string_view kEngineLabels = "engine.labels.";

std::string_view label_value(const core::Labels& labels, std::string_view key) {
  const auto found = labels.find(std::string(key));
  return found == labels.end() ? std::string_view() : std::string_view(found->second);
}

// Recent failures as the order weighs them: below five they do not tell nodes apart.
std::uint64_t failure_weight(std::uint64_t recent) {
  return recent >= kFailuresThatCount ? recent : 0;
}

// The order of the candidates of one group, kept up to date as tasks are placed instead of
// sorting every candidate again before every task. It gives exactly the order of compare_nodes:
// the key (failure weight, spread counts, service tasks, all tasks, id) is compare_nodes step by
// step, with the failure weight fixed for the group (failures do not change while it is placed).
//
// Candidates with the same failure weight and the same spread values form a bucket: they share
// the first part of the key, so inside a bucket they are ordered by the rest alone. The buckets
// are ordered by their shared part and then by their best member, which makes the first bucket's
// first member the best candidate overall. A placement changes the chosen node's own counts and
// the spread counts of its values, so only the chosen node and the buckets sharing one of its
// values are keyed again: a three-zone spread over 10,000 nodes touches a handful of buckets per
// task, not a third of the nodes.
class CandidateOrder {
 public:
  struct Member {
    std::uint64_t service_tasks = 0;
    std::uint64_t all_tasks = 0;
    const std::string* id = nullptr;  // the node record's id
    NodeMap::iterator node;
  };

  CandidateOrder(const std::vector<NodeMap::iterator>& candidates, const ServiceRevision& group,
                 Timestamp now, const std::vector<SpreadCount>& spreads);

  // The preferred candidate still in the order; null when none is left.
  const Member* best() const;
  // The best candidate was refused: it leaves the order for the rest of the group.
  void drop_best();
  // A task was recorded on the best candidate: key it and everything sharing its spread values
  // again.
  void placed_on_best();

 private:
  struct MemberLess {
    bool operator()(const Member& a, const Member& b) const {
      return std::tie(a.service_tasks, a.all_tasks, *a.id) <
             std::tie(b.service_tasks, b.all_tasks, *b.id);
    }
  };
  struct BucketKey {
    std::uint64_t failure_weight = 0;
    std::vector<std::uint64_t> spread_counts;
    Member first;
    std::uint32_t bucket = 0;  // not part of the order: `first` is unique already
  };
  struct BucketKeyLess {
    bool operator()(const BucketKey& a, const BucketKey& b) const {
      if (a.failure_weight != b.failure_weight) return a.failure_weight < b.failure_weight;
      if (a.spread_counts != b.spread_counts) return a.spread_counts < b.spread_counts;
      return MemberLess{}(a.first, b.first);
    }
  };
  using Order = std::set<BucketKey, BucketKeyLess>;
  struct Bucket {
    std::uint64_t failure_weight = 0;
    std::vector<std::uint32_t> values;  // per spread, the index of the members' value
    std::set<Member, MemberLess> members;
    Order::iterator position;
    bool in_order = false;
    std::uint64_t touched = 0;  // the placement that last keyed it again
  };

  Member member_of(NodeMap::iterator node) const;
  void take_out(std::uint32_t bucket, std::vector<Order::node_type>& out);
  void put_back(Order::node_type handle);
  // The bucket's shared counts and best member as they are now.
  void fill_key(BucketKey& key) const;

  std::optional<core::Id> service_id_;
  // Per spread: the count of each value (indexed as the value's position in the SpreadCount)
  // and the buckets whose members have that value.
  std::vector<std::vector<std::uint64_t>> counts_;
  std::vector<std::vector<std::vector<std::uint32_t>>> buckets_with_value_;
  std::vector<Bucket> buckets_;
  Order order_;
  std::uint64_t placements_ = 0;
};

CandidateOrder::CandidateOrder(const std::vector<NodeMap::iterator>& candidates,
                               const ServiceRevision& group, Timestamp now,
                               const std::vector<SpreadCount>& spreads)
    : service_id_(group.service_id) {
  std::vector<std::map<std::string_view, std::uint32_t>> value_index(spreads.size());
  counts_.resize(spreads.size());
  buckets_with_value_.resize(spreads.size());
  for (std::size_t s = 0; s < spreads.size(); ++s) {
    for (const auto& [value, count] : spreads[s].counts) {
      value_index[s].emplace(value, static_cast<std::uint32_t>(counts_[s].size()));
      counts_[s].push_back(count);
    }
    buckets_with_value_[s].resize(counts_[s].size());
  }

  std::map<std::pair<std::uint64_t, std::vector<std::uint32_t>>, std::uint32_t> bucket_of;
  for (const auto& node : candidates) {
    const NodeInfo& info = node->second;
    std::pair<std::uint64_t, std::vector<std::uint32_t>> shared{
        failure_weight(info.recent_failures(group, now)), {}};
    for (std::size_t s = 0; s < spreads.size(); ++s) {
      const auto found = value_index[s].find(descriptor_value(info.node(), spreads[s].descriptor));
      if (found == value_index[s].end()) {
        placement_invariant_broken("a candidate's spread value was not counted");
      }
      shared.second.push_back(found->second);
    }
    auto [entry, created] =
        bucket_of.try_emplace(shared, static_cast<std::uint32_t>(buckets_.size()));
    if (created) {
      Bucket bucket;
      bucket.failure_weight = shared.first;
      bucket.values = shared.second;
      for (std::size_t s = 0; s < spreads.size(); ++s) {
        buckets_with_value_[s][bucket.values[s]].push_back(entry->second);
      }
      buckets_.push_back(std::move(bucket));
    }
    buckets_[entry->second].members.insert(member_of(node));
  }
  for (std::uint32_t b = 0; b < buckets_.size(); ++b) {
    BucketKey key;
    key.bucket = b;
    key.failure_weight = buckets_[b].failure_weight;
    key.spread_counts.resize(spreads.size());
    fill_key(key);
    buckets_[b].position = order_.insert(std::move(key)).first;
    buckets_[b].in_order = true;
  }
}

CandidateOrder::Member CandidateOrder::member_of(NodeMap::iterator node) const {
  const NodeInfo& info = node->second;
  return Member{info.active_tasks_for(service_id_), info.active_tasks(), &info.node().id.str(),
                node};
}

const CandidateOrder::Member* CandidateOrder::best() const {
  if (order_.empty()) return nullptr;
  return &*buckets_[order_.begin()->bucket].members.begin();
}

void CandidateOrder::take_out(std::uint32_t bucket, std::vector<Order::node_type>& out) {
  Bucket& b = buckets_[bucket];
  if (!b.in_order) return;
  out.push_back(order_.extract(b.position));
  b.in_order = false;
}

void CandidateOrder::fill_key(BucketKey& key) const {
  const Bucket& b = buckets_[key.bucket];
  for (std::size_t s = 0; s < counts_.size(); ++s) key.spread_counts[s] = counts_[s][b.values[s]];
  key.first = *b.members.begin();
}

void CandidateOrder::put_back(Order::node_type handle) {
  Bucket& b = buckets_[handle.value().bucket];
  if (b.members.empty()) return;  // every member was refused
  fill_key(handle.value());
  b.position = order_.insert(std::move(handle)).position;
  b.in_order = true;
}

void CandidateOrder::drop_best() {
  if (order_.empty()) placement_invariant_broken("no candidate to drop");
  const std::uint32_t bucket = order_.begin()->bucket;
  std::vector<Order::node_type> out;
  take_out(bucket, out);
  buckets_[bucket].members.erase(buckets_[bucket].members.begin());
  put_back(std::move(out.front()));
}

void CandidateOrder::placed_on_best() {
  if (order_.empty()) placement_invariant_broken("no candidate was placed on");
  const std::uint32_t chosen = order_.begin()->bucket;
  Bucket& bucket = buckets_[chosen];
  auto member = bucket.members.extract(bucket.members.begin());
  member.value() = member_of(member.value().node);
  bucket.members.insert(std::move(member));

  ++placements_;
  std::vector<Order::node_type> out;
  bucket.touched = placements_;
  take_out(chosen, out);
  for (std::size_t s = 0; s < counts_.size(); ++s) {
    for (const std::uint32_t other : buckets_with_value_[s][bucket.values[s]]) {
      if (buckets_[other].touched == placements_) continue;
      buckets_[other].touched = placements_;
      take_out(other, out);
    }
  }
  for (std::size_t s = 0; s < counts_.size(); ++s) ++counts_[s][bucket.values[s]];
  for (auto& handle : out) put_back(std::move(handle));
}

}  // namespace

std::string_view descriptor_value(const core::Node& node, std::string_view descriptor) {
  if (descriptor == "node.id") return node.id.str();
  if (descriptor == "node.hostname") {
    return node.description ? std::string_view(node.description->hostname) : std::string_view();
  }
  if (descriptor.starts_with(kNodeLabels)) {
    return label_value(node.spec.labels, descriptor.substr(kNodeLabels.size()));
  }
  if (descriptor.starts_with(kEngineLabels)) {
    if (!node.description) return {};
    return label_value(node.description->engine.labels, descriptor.substr(kEngineLabels.size()));
  }
  return {};
}

SpreadCount SpreadCount::build(const NodeMap& nodes, const std::optional<core::Id>& service_id,
                               std::string descriptor) {
  SpreadCount spread{std::move(descriptor), {}};
  for (const auto& [id, info] : nodes) {
    const std::string_view value = descriptor_value(info.node(), spread.descriptor);
    auto found = spread.counts.find(value);
    if (found == spread.counts.end()) found = spread.counts.emplace(std::string(value), 0).first;
    found->second += info.active_tasks_for(service_id);
  }
  return spread;
}

std::uint64_t SpreadCount::of(const core::Node& node) const {
  const auto found = counts.find(descriptor_value(node, descriptor));
  return found == counts.end() ? 0 : found->second;
}

std::strong_ordering compare_nodes(const NodeInfo& a, const NodeInfo& b,
                                   const ServiceRevision& group, Timestamp now,
                                   const std::vector<SpreadCount>& spreads) {
  const std::uint64_t failures_a = a.recent_failures(group, now);
  const std::uint64_t failures_b = b.recent_failures(group, now);
  if (failures_a != failures_b &&
      (failures_a >= kFailuresThatCount || failures_b >= kFailuresThatCount)) {
    return failures_a <=> failures_b;
  }
  for (const auto& spread : spreads) {
    const std::uint64_t count_a = spread.of(a.node());
    const std::uint64_t count_b = spread.of(b.node());
    if (count_a != count_b) return count_a <=> count_b;
  }
  const std::uint64_t service_a = a.active_tasks_for(group.service_id);
  const std::uint64_t service_b = b.active_tasks_for(group.service_id);
  if (service_a != service_b) return service_a <=> service_b;
  if (a.active_tasks() != b.active_tasks()) return a.active_tasks() <=> b.active_tasks();
  return a.node().id.str() <=> b.node().id.str();
}

GroupPlacement place_group(NodeMap& nodes, const std::vector<TaskRef>& tasks, Pipeline& pipeline,
                           Timestamp now) {
  GroupPlacement result;
  if (tasks.empty()) return result;
  const core::Task& first = *tasks.front();
  pipeline.set_task(first);
  const ServiceRevision group = ServiceRevision::of(first);

  std::vector<SpreadCount> spreads;
  for (const auto& preference : first.spec.placement.preferences) {
    if (preference.spread) {
      spreads.push_back(
          SpreadCount::build(nodes, group.service_id, preference.spread->spread_descriptor));
    }
  }

  std::vector<NodeMap::iterator> candidates;
  for (auto it = nodes.begin(); it != nodes.end(); ++it) {
    if (pipeline.process(it->second)) candidates.push_back(it);
  }
  if (candidates.empty()) {
    result.unplaced = tasks;
    return result;
  }

  CandidateOrder order(candidates, group, now, spreads);
  result.assignments.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const CandidateOrder::Member* chosen = order.best();
    while (chosen != nullptr && !pipeline.process(chosen->node->second)) {
      order.drop_best();
      chosen = order.best();
    }
    if (chosen == nullptr) {
      result.unplaced.assign(tasks.begin() + static_cast<std::ptrdiff_t>(i), tasks.end());
      break;
    }
    const NodeMap::iterator node = chosen->node;
    node->second.add_task(tasks[i]);
    order.placed_on_best();
    result.assignments.push_back(
        Assignment{node->first, tasks[i], node->second.node().meta.version});
  }
  return result;
}

NodeFit fits_on_node(const NodeMap& nodes, const core::Id& node_id, Pipeline& pipeline) {
  const auto found = nodes.find(node_id);
  if (found == nodes.end()) return NodeFit::Unknown;
  return pipeline.process(found->second) ? NodeFit::Fits : NodeFit::Refused;
}

}  // namespace vorn::sched
