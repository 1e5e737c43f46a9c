#include "vornd-overlay/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/assert.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vorn-platform/route_socket.hpp"

namespace vorn::daemon::overlay_manager {

std::optional<core::Ipv4Addr> underlay_address(std::string_view text) {
  text = trim_whitespace(text);
  // An address alone, then an address with a port (numeric or not); IPv6 in any form, with or
  // without brackets, and host names read as nothing.
  if (auto addr = core::Ipv4Addr::parse(text)) return addr;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return core::Ipv4Addr::parse(text.substr(0, colon));
}

OverlayTools OverlayTools::system(std::string group) {
  return OverlayTools{
      vorn::overlay::Vxlan::system(std::move(group)),
      std::make_shared<vorn::overlay::Ftable>(),
      std::make_shared<vorn::overlay::FtableReader>(vorn::overlay::FtableReader::system()),
      vorn::overlay::ipsec::Ipsec::system(),
      Guard::system(),
      Underlay::system(),
      runtime::Jails::system(),
  };
}

std::shared_ptr<OverlayManager> OverlayManager::create(OverlaySettings settings) {
  auto tools = OverlayTools::system(settings.group);
  return create_with(std::move(settings), std::move(tools), [] { return platform::current_exe(); });
}

std::shared_ptr<OverlayManager> OverlayManager::create_with(OverlaySettings settings,
                                                            OverlayTools tools,
                                                            const ExePathResolver& exe_path) {
  namespace arphelper = vorn::overlay::arphelper;
  auto exe = exe_path();
  if (!exe) {
    throw Error(
        "cannot resolve this executable's path, which is what the daemon re-executes to "
        "program a jail's ARP table",
        std::make_exception_ptr(std::system_error(exe.error())));
  }
  std::vector<std::string> args{std::string(arphelper::kChildArg)};
  VORN_INFO(kOverlayTarget)
      .field("arp_helper", render_argv(*exe, args))
      .message("overlay ARP helper resolved");
  arphelper::ArpHelper helper(std::move(*exe), std::move(args), arphelper::kTimeLimit,
                              counted_system_runner());
  return std::make_shared<OverlayManager>(std::move(settings), std::move(tools), std::move(helper));
}

OverlayManager::OverlayManager(OverlaySettings settings, OverlayTools tools,
                               vorn::overlay::arphelper::ArpHelper arp_helper)
    : group_(std::move(settings.group)),
      blackhole_(settings.blackhole),
      underlay_(std::move(tools.underlay)),
      clock_(settings.clock ? std::move(settings.clock) : Clock::system()),
      executor_(settings.executor),
      task_db_(std::move(settings.task_db)),
      programming_(records_,
                   ProgrammingTools{std::move(tools.vxlan), std::move(tools.ftable),
                                    std::move(tools.ftable_reader), std::move(tools.host_arp),
                                    std::move(arp_helper), settings.net}),
      security_(records_, std::move(tools.ipsec), std::move(tools.guard)),
      dns_(records_, std::move(settings.executor), std::move(settings.shutdown),
           std::move(tools.dns)),
      attachments_(records_, programming_, dns_, settings.net, clock_,
                   std::move(tools.host_resolv_conf)),
      resync_(
          records_, ResyncParts{programming_, security_, dns_, attachments_},
          std::move(settings.net), std::move(tools.jails), task_db_,
          settings.resync_period.count() > 0 ? settings.resync_period : std::chrono::seconds(60)) {}

}  // namespace vorn::daemon::overlay_manager
