// Simulated hosts with real networking: each NetnsHost is a hostsim root with its own network
// namespace (`ctl init --netns`) whose `em0` joins a shared NetnsSwitch (`ctl underlay`), so
// that vornd processes or test bodies run inside different hosts really pass packets. The
// machine's own links are never touched; tear-down unpins every namespace, which takes their
// links with them. Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/process/runner.hpp"

namespace vorn::e2e {

// Whether this process may make namespaces and links; the fixtures' users skip otherwise.
bool can_make_netns();

// A fresh directory for one test's hosts, `<temp>/<prefix>-XXXXXX`, naming this process as its
// owner. A run killed before its tear-down (a test timeout) leaves its namespaces and jails
// mounted: bases of the same prefix whose owner is gone, or that name none and are over ten
// minutes old, are swept first (every mount below them detached, deepest first, then removed).
std::filesystem::path netns_test_base(const std::string& prefix);

// Every mount point strictly below `base`, deepest first.
std::vector<std::string> mounts_below(const std::filesystem::path& base);

// A namespace holding bridge sw0 (192.0.2.1/24) and nothing else: nothing leaves it.
class NetnsSwitch {
 public:
  explicit NetnsSwitch(std::filesystem::path base);
  ~NetnsSwitch();
  NetnsSwitch(const NetnsSwitch&) = delete;
  NetnsSwitch& operator=(const NetnsSwitch&) = delete;
  const std::filesystem::path& pin() const { return pin_; }

 private:
  std::filesystem::path pin_;
};

class NetnsHost {
 public:
  // A root below `base`/`name` on `sw` with em0 at `address` (in 192.0.2.0/24, as "A/24").
  NetnsHost(const std::filesystem::path& base, std::string name, const NetnsSwitch& sw,
            std::string address);
  ~NetnsHost();
  NetnsHost(const NetnsHost&) = delete;
  NetnsHost& operator=(const NetnsHost&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& root() const { return root_; }
  // em0's address without its prefix length.
  std::string address() const;

  // `vorn-hostsim ctl ARGS...` on this root.
  CommandOutput ctl(std::vector<std::string> args) const;
  // A program run to its end inside the host (its namespace, hostname = the host's name).
  CommandOutput exec(std::vector<std::string> args) const;
  // A stand-in ("/sbin/ifconfig") run inside the host.
  CommandOutput tool(const std::string& freebsd_path, std::vector<std::string> args) const;
  // Starts a long-running program (vornd) inside the host with its output in the two files;
  // answers its pid (the caller ends it).
  pid_t spawn(std::vector<std::string> args, const std::filesystem::path& out,
              const std::filesystem::path& err) const;
  // Runs `body` on a thread of this process that has entered the host's namespace.
  void inside(const std::function<void()>& body) const;

 private:
  std::vector<std::string> with_env(std::vector<std::string> args) const;
  std::filesystem::path root_;
  std::string name_;
  std::string address_;
};

}  // namespace vorn::e2e
