// A filter that wraps another and notes every node it is asked about, so that tests can see the
// order in which a placement consults the nodes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-core/task.hpp"
#include "vorn-sched/filters.hpp"

namespace vorn::sched::testing {

class RecordingFilter final : public Filter {
 public:
  RecordingFilter(std::unique_ptr<Filter> inner, std::vector<core::Id>& checked)
      : inner_(std::move(inner)), checked_(checked) {}
  std::string_view name() const override { return inner_->name(); }
  bool set_task(const core::Task& task) override { return inner_->set_task(task); }
  bool check(const NodeInfo& node) const override {
    checked_.push_back(node.node().id);
    return inner_->check(node);
  }
  std::string explain(std::uint64_t refused) const override { return inner_->explain(refused); }

 private:
  std::unique_ptr<Filter> inner_;
  std::vector<core::Id>& checked_;
};

// The seven filters in their order, the first (which applies to every task) recording: its record
// is the order of every Pipeline::process call.
inline Pipeline recording_pipeline(std::vector<core::Id>& processed) {
  std::vector<std::unique_ptr<Filter>> filters;
  filters.push_back(
      std::make_unique<RecordingFilter>(std::make_unique<NodeReadyFilter>(), processed));
  filters.push_back(std::make_unique<ResourceFilter>());
  filters.push_back(std::make_unique<ConstraintFilter>());
  filters.push_back(std::make_unique<PlatformFilter>());
  filters.push_back(std::make_unique<LimitsFilter>());
  filters.push_back(std::make_unique<HostPortFilter>());
  filters.push_back(std::make_unique<MaxReplicasFilter>());
  return Pipeline::with_filters(std::move(filters));
}

}  // namespace vorn::sched::testing
