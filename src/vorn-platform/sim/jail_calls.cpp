// A simulated host's side of jail_calls.hpp: the jail table is the hostsim root's.
#include "vorn-platform/jail_calls.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/sim/host_state.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace vorn::platform {

namespace {
std::optional<int> g_attached;
std::error_code jail_os_error(int code) { return {code, std::generic_category()}; }
}  // namespace

std::optional<int> attached_jail() { return g_attached; }

tl::expected<int, std::error_code> jail_id_by_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return tl::unexpected(jail_os_error(EINVAL));
  const auto root = sim::hostsim_root();
  if (!root) return tl::unexpected(jail_os_error(ENOENT));
  std::optional<nlohmann::json> jail;
  try {
    jail = sim::read_jail(*root, std::string(name));
  } catch (const std::exception&) {
    // A record that does not parse is no jail, as an unreadable table was none.
  }
  // A dying jail is not found by name, as jail_get without JAIL_DYING.
  if (!jail || jail->value("state", "ACTIVE") == "DYING") {
    return tl::unexpected(jail_os_error(ENOENT));
  }
  return jail->value("jid", 0);
}

std::error_code jail_attach(int jid) {
  const auto root = sim::hostsim_root();
  if (!root) return jail_os_error(EINVAL);
  sim::RootLock lock(*root);
  std::optional<std::pair<std::string, nlohmann::json> > found;
  try {
    found = sim::find_jail_by_jid(*root, jid);
  } catch (const std::exception&) {
    // A record that does not parse is no jail.
  }
  if (found) {
    auto& jail = found->second;
    if (jail.value("state", "ACTIVE") == "DYING") return jail_os_error(EINVAL);
    if (jail.contains("net_pin") && jail["net_pin"].is_string()) {
      const UniqueFd fd(::open(jail["net_pin"].get<std::string>().c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) return jail_os_error(errno);
      if (::setns(fd.get(), CLONE_NEWNET) != 0) return jail_os_error(errno);
    }
    // Registered with the jail, so that deleting the jail ends this process as FreeBSD does.
    const int pid = static_cast<int>(::getpid());
    jail["helpers"].push_back(
        nlohmann::json{{"pid", pid}, {"start", sim::process_start_time(pid).value_or(0)}});
    sim::StateChange change(*root);
    sim::stage_jail(change, found->first, jail);
    change.commit();
    g_attached = jid;
    return {};
  }
  return jail_os_error(EINVAL);
}

}  // namespace vorn::platform
