// The network stand-ins (ifconfig, route, arp) over vorn-platform's model of FreeBSD networking,
// and the simulated host's own network namespace: in state mode (plain `ctl init`) nothing
// reaches the kernel; a root made with `ctl init --netns` has a namespace pinned at <root>/netns
// in which the stand-ins change real Linux links, and they refuse to run anywhere else.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tool_state.hpp"

namespace hostsim {

Outcome run_ifconfig(const std::filesystem::path& root, const std::vector<std::string>& args);
// `-j J add default GW` through the model; `-n get default` reads the host's default route.
Outcome run_net_route(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_arp(const std::filesystem::path& root, const std::vector<std::string>& args);

// `ctl init --netns`, `ctl exec`, `ctl switch`, `ctl underlay`.
Outcome ctl_netns_init(const std::filesystem::path& root);
Outcome ctl_exec(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome ctl_switch(const std::vector<std::string>& args);
Outcome ctl_underlay(const std::filesystem::path& root, const std::vector<std::string>& args);

// The root's pinned namespace, "<root>/netns".
std::filesystem::path netns_pin(const std::filesystem::path& root);
// Whether the root has a namespace of its own (the real back end).
bool has_netns(const std::filesystem::path& root);

namespace net {

// A jail's deletion: the interfaces moved into it go back to the host with their names and
// descriptions. Called while the jail's namespace is still pinned. `then` runs afterwards under
// the same hold of the state lock: the deletion's other changes to the state, so that it waits
// for the lock once.
void return_jail_interfaces(const std::filesystem::path& root, int jid,
                            const std::function<void()>& then = {});
// `ctl reset`, before the wipe: every link, neighbour and route the stand-ins made is dropped
// (in the kernel too); answers what a root with its own namespace keeps over the reset (its
// default route and forwarding switch, which are the namespace's), null otherwise.
Json keep_over_reset(const std::filesystem::path& root);
// `ctl reset`, after the fresh seed: puts back what keep_over_reset kept.
void restore_after_reset(const std::filesystem::path& root, const Json& kept);
// `ctl reboot`, before the jails end: what a restart of the host takes from its network, every
// interface, neighbour and jail route the stand-ins made (in the kernel too) and every rule and
// table loaded into pf; the host's own links, its default route and whether pf is on stay. The
// failure of the real back end's pf mirror, if any.
std::optional<Outcome> drop_for_reboot(const std::filesystem::path& root);
// In real mode, after the simulated SAD or SPD changed under the state lock: the mirror of a
// loaded guard is written again, since what it lets through follows them. The mirror's failure,
// if any.
std::optional<Outcome> mirror_guard_again(const std::filesystem::path& root);
// pfctl's half of it: no anchor keeps rules or tables (in real mode the mirror is emptied too).
std::optional<Outcome> clear_pf_for_reboot(const std::filesystem::path& root);

}  // namespace net

}  // namespace hostsim
