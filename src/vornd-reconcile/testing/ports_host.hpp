// A PortsHost for tests: addresses and driven tasks as set, every network write recorded and
// answered as scripted (or failing).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornd-reconcile/ports.hpp"

namespace vorn::daemon::reconcile::testing {

struct RecordedConverge {
  std::optional<net::MeshEgress> mesh;
  ClaimSet claims;
  net::WantedRedirects wanted;
  bool force = false;
};

class RecordingPortsHost final : public PortsHost {
 public:
  bool network = true;
  std::map<std::string, core::Ipv4Addr> addresses;  // task id -> address on the local network
  std::set<std::string> driven;
  // Answered by the next writes; a failure text makes them throw.
  net::PortsConverged answer{.tasks = 0, .redirects = 0, .changed = true};
  std::optional<std::string> failure;
  // Run inside every write, before it answers (a store written while a pass runs).
  std::function<void()> during;

  bool has_network() const override { return network; }
  boost::asio::awaitable<net::PortsConverged> reconcile_published_ports(
      std::optional<net::MeshEgress> mesh, ClaimSet claims, net::WantedRedirects wanted,
      bool force) override {
    net::PortsConverged answered;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(
          RecordedConverge{std::move(mesh), std::move(claims), std::move(wanted), force});
      if (failure) throw std::runtime_error(*failure);
      answered = answer;
    }
    if (during) during();
    co_return answered;
  }
  std::optional<core::Ipv4Addr> address_of(std::string_view network_name,
                                           std::string_view task_id) override {
    std::lock_guard lock(mutex_);
    networks_asked_.emplace_back(network_name);
    const auto it = addresses.find(std::string(task_id));
    if (it == addresses.end()) return std::nullopt;
    return it->second;
  }
  boost::asio::awaitable<std::set<std::string>> task_ids() override { co_return driven; }

  std::vector<RecordedConverge> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> networks_asked() const {
    std::lock_guard lock(mutex_);
    return networks_asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedConverge> calls_;
  std::vector<std::string> networks_asked_;
};

}  // namespace vorn::daemon::reconcile::testing
