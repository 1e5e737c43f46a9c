// The overlay benchmarks' command runner: real child processes, each run counted under the
// tool's file name (the ARP helper child as "helper"), and the last script fed on standard input
// kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "vorn-base/runner.hpp"
#include "vorn-overlay/arphelper.hpp"

namespace vorn::bench {

class CountingRunner final : public vorn::CommandRunner {
 public:
  vorn::CommandOutput run_sync(const vorn::CommandSpec& spec) override {
    note(spec);
    return inner_.run_sync(spec);
  }
  boost::asio::awaitable<vorn::CommandOutput> run(vorn::CommandSpec spec) override {
    note(spec);
    co_return co_await inner_.run(std::move(spec));
  }
  // The runs of every tool so far.
  std::map<std::string, std::size_t> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::size_t runs_of(const std::string& tool) {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find(tool);
    return found == runs_.end() ? 0 : found->second;
  }
  std::string last_script() {
    std::lock_guard lock(mutex_);
    return script_;
  }

 private:
  void note(const vorn::CommandSpec& spec) {
    const bool helper = !spec.args.empty() && spec.args[0] == vorn::overlay::arphelper::kChildArg;
    std::lock_guard lock(mutex_);
    ++runs_[helper ? "helper" : std::filesystem::path(spec.program).filename().string()];
    if (spec.stdin_data) script_ = *spec.stdin_data;
  }
  vorn::SystemRunner inner_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> runs_;
  std::string script_;
};

}  // namespace vorn::bench
