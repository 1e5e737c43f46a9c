// A node's containers, rules, mounts, datasets, interfaces and tasks in memory for the sweep
// tests; records what was removed and the order the steps looked.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorn-agent/rctl.hpp"
#include "vorn-base/error.hpp"
#include "vornd-reconcile/host.hpp"

namespace vorn::daemon::reconcile::testing {

namespace asio = boost::asio;

inline const std::string kRoot = "/vorn/containers";

// Records what each sweep removed; a flag makes one reading or removal fail.
class FakeHost final : public SweepHost {
 public:
  std::vector<runtime::MountEntry> mounts;
  std::vector<std::string> datasets;
  std::set<std::string> undestroyable;
  bool root_fails = false;
  bool table_fails = false;
  bool listing_fails = false;
  bool db_fails = false;
  std::vector<std::string> records;
  std::set<std::string> driven;
  mutable std::vector<std::string> unmounted;
  mutable std::vector<std::string> destroyed;

  void mount(const std::string& task, const std::string& below = "") {
    runtime::MountEntry e;
    e.special = "tmpfs";
    e.mountpoint = kRoot + "/" + task + below;
    e.fstype = "tmpfs";
    mounts.push_back(e);
  }

  std::string containers_dataset() const override { return "zroot/vorn/containers"; }
  asio::awaitable<std::string> containers_mountpoint() const override {
    step("mounts");
    if (root_fails) throw Error("zfs: dataset does not exist");
    co_return kRoot;
  }
  asio::awaitable<std::vector<runtime::MountEntry>> list_mounts() const override {
    if (table_fails) throw Error("mount -p: exit 1");
    co_return mounts;
  }
  asio::awaitable<std::vector<std::string>> unmount_tasks_under(std::string root,
                                                                ClaimSet tasks) const override {
    std::vector<std::string> points;
    for (const auto& e : mounts) {
      const auto task = runtime::task_of_mount(e, root);
      if (task && tasks.count(*task) != 0) points.push_back(e.mountpoint);
    }
    runtime::deepest_first(points);
    unmounted.insert(unmounted.end(), points.begin(), points.end());
    auto* self = const_cast<FakeHost*>(this);
    std::erase_if(self->mounts, [&](const runtime::MountEntry& e) {
      return std::find(points.begin(), points.end(), e.mountpoint) != points.end();
    });
    co_return points;
  }
  asio::awaitable<std::vector<std::string>> list_container_datasets() const override {
    step("datasets");
    if (listing_fails) throw Error("zfs list: exit 1");
    co_return datasets;
  }
  asio::awaitable<void> destroy_container_dataset(std::string task_id) const override {
    if (undestroyable.count(task_id) != 0) throw Error("dataset is busy");
    destroyed.push_back(task_id);
    auto* self = const_cast<FakeHost*>(this);
    std::erase(self->datasets, task_id);
    co_return;
  }
  asio::awaitable<std::vector<std::string>> local_task_ids() const override {
    if (db_fails) throw Error("task db: listing failed");
    co_return records;
  }
  bool has_local_record(const std::string& id) const override {
    return std::find(records.begin(), records.end(), id) != records.end();
  }
  asio::awaitable<std::set<std::string>> driven_task_ids() const override {
    ++looks;
    co_return driven;
  }
  mutable int looks = 0;

  // The jail runtime, jls and rctl.
  std::vector<runtime::RuntimeState> containers;
  std::map<std::string, std::string> mountpoints;  // dataset -> mountpoint
  std::set<std::string> undeletable;
  bool containers_fail = false;
  std::set<std::string> prisons;
  bool prisons_fail = false;
  std::vector<std::string> rules;
  bool rules_fail = false;
  // The network manager.
  bool network = true;
  std::vector<std::string> interfaces;  // task ids owning an interface
  bool interfaces_fail = false;
  std::optional<std::uint64_t> ports = 0;  // what the port pass answers
  bool ports_fail = false;
  bool overlay = false;
  node::OverlaySweepReport overlay_report;
  mutable std::vector<std::vector<node::WantedOverlayNetwork>> overlay_wanted;
  // Each step's first call, in order: "jails", "rctl", "mounts", "datasets", "epairs".
  mutable std::vector<std::string> steps;
  mutable std::vector<std::pair<std::string, std::string>> deleted;  // id, rootfs

  void container(const std::string& id, runtime::RuntimeStatus status, bool with_dataset) {
    runtime::RuntimeState state;
    state.id = id;
    state.status = status;
    containers.push_back(state);
    if (with_dataset) mountpoints["zroot/vorn/containers/" + id] = kRoot + "/" + id;
  }

  bool has_containers() const override { return true; }
  asio::awaitable<std::vector<runtime::RuntimeState>> list_containers() const override {
    step("jails");
    if (containers_fail) throw Error("ocijail list: exit 1");
    co_return containers;
  }
  asio::awaitable<std::string> mountpoint_of(std::string dataset) const override {
    const auto found = mountpoints.find(dataset);
    if (found == mountpoints.end()) throw Error("dataset does not exist");
    co_return found->second;
  }
  asio::awaitable<void> delete_container(std::string id, std::string rootfs) const override {
    if (undeletable.count(id) != 0) throw Error("ocijail delete: exit 1");
    deleted.emplace_back(id, rootfs);
    co_return;
  }
  asio::awaitable<std::set<std::string>> live_prisons() const override {
    step("rctl");
    if (prisons_fail) throw Error("jls: exit 1");
    co_return prisons;
  }
  asio::awaitable<std::vector<std::string>> purge_orphan_rules(
      std::set<std::string> live) const override {
    if (rules_fail) throw Error("rctl: exit 1");
    co_return agent::orphan_vorn_jail_rules(rules, live);
  }
  bool has_network() const override { return network; }
  asio::awaitable<std::vector<std::string>> destroy_orphan_interfaces(
      ClaimSet live) const override {
    step("epairs");
    if (interfaces_fail) throw Error("ifconfig: exit 1");
    std::vector<std::string> out;
    for (const auto& task : interfaces) {
      if (live.count(task) == 0) out.push_back("e-" + task);
    }
    co_return out;
  }
  asio::awaitable<std::optional<std::uint64_t>> republish_ports(
      const role::ClusterCore&) const override {
    step("ports");
    if (ports_fail) throw Error("pfctl: exit 1");
    co_return ports;
  }

  bool has_overlay() const override { return overlay; }
  asio::awaitable<node::OverlaySweepReport> reconcile_overlay(
      std::vector<node::WantedOverlayNetwork> wanted) const override {
    step("overlay");
    overlay_wanted.push_back(std::move(wanted));
    co_return overlay_report;
  }

 private:
  void step(const std::string& name) const {
    if (steps.empty() || steps.back() != name) steps.push_back(name);
  }
};

}  // namespace vorn::daemon::reconcile::testing
