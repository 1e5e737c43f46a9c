// vorn-hostsim: one program for every stand-in, chosen by the name it was started as
// (sbin/zfs, sbin/sysctl, ...), plus `vorn-hostsim ctl ...` to steer the simulated host.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net.hpp"
#include "tools.hpp"
#include "vorn-base/async/clock.hpp"

namespace {

using hostsim::Outcome;
using Runner = Outcome (*)(const std::filesystem::path&, const std::vector<std::string>&);

// One row of the table: the runner gets the state root and the arguments without the program name.
struct Tool {
  // Used for the command log alone, whatever path the program was really started by.
  const char* freebsd_path;
  Runner run;
};

const std::map<std::string, Tool>& tools() {
  static const std::map<std::string, Tool> table{
      {"sysctl", {"/sbin/sysctl", hostsim::run_sysctl_with_vxlan}},
      {"kldload", {"/sbin/kldload", hostsim::run_kldload}},
      {"devfs", {"/sbin/devfs", hostsim::run_devfs}},
      {"route", {"/sbin/route", hostsim::run_net_route}},
      {"ifconfig", {"/sbin/ifconfig", hostsim::run_ifconfig}},
      {"arp", {"/usr/sbin/arp", hostsim::run_arp}},
      {"zfs", {"/sbin/zfs", hostsim::run_zfs}},
      {"mount", {"/sbin/mount", hostsim::run_mount}},
      {"umount", {"/sbin/umount", hostsim::run_umount}},
      {"jls", {"/usr/sbin/jls", hostsim::run_jls}},
      {"rctl", {"/usr/bin/rctl", hostsim::run_rctl}},
      {"ocijail", {"/usr/local/bin/ocijail", hostsim::run_ocijail}},
      {"pfctl", {"/sbin/pfctl", hostsim::run_pfctl}},
      {"setkey", {"/sbin/setkey", hostsim::run_setkey}},
      {"pkg", {"/usr/sbin/pkg", hostsim::run_pkg}},
      {"chflags", {"/bin/chflags", hostsim::run_chflags}},
  };
  return table;
}

// Loops because write may take only part of the text, as on a pipe. An error ends the output
// early, and the exit status is still returned.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int finish(const Outcome& outcome) {
  write_all(1, outcome.out);
  write_all(2, outcome.err);
  return outcome.exit;
}

int run_tool(const std::string& name, const Tool& tool, const std::vector<std::string>& args) {
  const std::filesystem::path root = hostsim::state_root();
  // Checked before the fault lookup and the log call, so a refused run takes no fault and logs
  // nothing.
  if (!std::filesystem::exists(root / "host.json")) {
    return finish(hostsim::fail(
        2, name + ": " + root.string() +
               " (VORN_HOSTSIM_ROOT) is not initialised: run `vorn-hostsim ctl init` first\n"));
  }
  // Read before the fault is looked up, so an injected delay_ms of 200 counts in the logged
  // duration.
  const auto began = vorn::Clock::system()->now();
  Outcome outcome;
  const auto fault = hostsim::take_fault(root, name, args);
  // Independent of "exit": a fault with a delay alone slows the real runner, one with both waits
  // and then gives the canned answer.
  if (fault && fault->contains("delay_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->at("delay_ms").get<long>()));
  }
  // The key's presence decides, so an "exit" of 0 also replaces the runner, which then changes no
  // state. Absent texts count as empty.
  if (fault && fault->contains("exit")) {
    outcome.exit = fault->at("exit").get<int>();
    outcome.out = fault->value("stdout", "");
    outcome.err = fault->value("stderr", "");
  } else {
    // Set before the runner starts; empty when no fault was taken.
    hostsim::set_active_fault(fault);
    outcome = tool.run(root, args);
  }
  // Canned answers are logged too, but a runner that throws skips this and ends in main's handler
  // with 1.
  hostsim::log_command(
      root, tool.freebsd_path, args, outcome.exit,
      std::chrono::duration<double, std::milli>(vorn::Clock::system()->now() - began).count());
  return finish(outcome);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argc > 0 ? argv[0] : "").filename().string();
  // With argc 0 both ends are argv, giving an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (const auto it = tools().find(name); it != tools().end()) {
      return run_tool(name, it->second, args);
    }
    if (!args.empty() && args[0] == "ctl") {
      return finish(hostsim::run_ctl(std::vector<std::string>(args.begin() + 1, args.end())));
    }
    return finish(hostsim::fail(2,
                                "usage: vorn-hostsim ctl ...; or start it as sbin/zfs, "
                                "sbin/sysctl, sbin/devfs, sbin/route or usr/local/bin/ocijail\n"));
  } catch (const std::exception& e) {
    // A stand-in that cannot do what it was asked (not set up, its state unreadable) has failed;
    // only its usage refusals answer 2, as a FreeBSD tool's do.
    return finish(hostsim::fail(1, name + ": " + e.what() + "\n"));
  }
}
