// The overlay benchmarks' command runner: real child processes, each run counted under the
// tool's file name (the ARP helper child as "helper"), and the last script fed on standard input
// kept. Helper children that change a jail's table are also counted apart, with the entries they
// add, and every run is kept as one line ("ifconfig epair create") until `take_log`.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/process/runner.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"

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
  // Helper children whose request adds or deletes entries, and the entries they add.
  std::size_t helper_writes() {
    std::lock_guard lock(mutex_);
    return helper_writes_;
  }
  std::size_t arp_adds() {
    std::lock_guard lock(mutex_);
    return arp_adds_;
  }
  // Every run since the last call, one line each: the tool's file name and its arguments.
  std::vector<std::string> take_log() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }

 private:
  void note(const vorn::CommandSpec& spec) {
    const bool helper = !spec.args.empty() && spec.args[0] == vorn::overlay::arphelper::kChildArg;
    std::lock_guard lock(mutex_);
    const std::string tool =
        helper ? "helper" : std::filesystem::path(spec.program).filename().string();
    ++runs_[tool];
    std::string line = tool;
    for (const auto& arg : spec.args) line += " " + arg;
    log_.push_back(std::move(line));
    if (!spec.stdin_data) return;
    script_ = *spec.stdin_data;
    if (!helper) return;
    const std::size_t adds = occurrences(script_, "\nadd ");
    if (adds > 0 || occurrences(script_, "\ndel ") > 0) ++helper_writes_;
    arp_adds_ += adds;
  }
  static std::size_t occurrences(const std::string& text, std::string_view word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }
  vorn::SystemRunner inner_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> runs_;
  std::string script_;
  std::size_t helper_writes_ = 0;
  std::size_t arp_adds_ = 0;
  std::vector<std::string> log_;
};

// The driver's forwarding-table requests, counted: adds, removes and flushes as changes, the
// configuration reads apart.
class CountingFtable final : public vorn::overlay::FtableOps {
 public:
  void add(std::string_view iface, const vorn::overlay::FtableEntry& entry) const override {
    changes.fetch_add(1);
    inner_.add(iface, entry);
  }
  void remove(std::string_view iface, vorn::core::MacAddr mac) const override {
    changes.fetch_add(1);
    inner_.remove(iface, mac);
  }
  void flush(std::string_view iface, vorn::overlay::FlushScope scope) const override {
    changes.fetch_add(1);
    inner_.flush(iface, scope);
  }
  vorn::overlay::VtepInfo config(std::string_view iface) const override {
    reads.fetch_add(1);
    return inner_.config(iface);
  }
  mutable std::atomic<std::size_t> changes{0};
  mutable std::atomic<std::size_t> reads{0};

 private:
  vorn::overlay::Ftable inner_;
};

}  // namespace vorn::bench
