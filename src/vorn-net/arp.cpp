#include "vorn-net/arp.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-net/runner.hpp"
#include "vorn-net/tool_text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::net {

ArpError ArpError::spawn(std::string_view context, std::string_view argv, std::error_code error) {
  return ArpError(Kind::Spawn,
                  fmt::format("arp ({}): failed to spawn `{}`: {}", context, argv, error.message()),
                  std::make_exception_ptr(std::system_error(error)));
}

ArpError ArpError::failed(std::string_view context, CommandFailure failure) {
  ArpError e(Kind::Failed, fmt::format("arp ({}): {}", context, failure.message()));
  e.failure_ = std::move(failure);
  return e;
}

ArpError ArpError::read_back(std::string_view context, core::Ipv4Addr ip, std::string_view got) {
  ArpError e(Kind::ReadBack,
             fmt::format("arp ({}): `arp -s {}` exited 0 but the entry reads back as: {}", context,
                         ip.to_string(), quoted(got)));
  e.got_ = std::string(got);
  return e;
}

std::vector<std::string> args_set(core::Ipv4Addr ip, const core::MacAddr& mac) {
  return {"-s", ip.to_string(), mac.to_string()};
}
std::vector<std::string> args_show(core::Ipv4Addr ip) { return {"-n", ip.to_string()}; }
std::vector<std::string> args_delete(core::Ipv4Addr ip) { return {"-d", ip.to_string()}; }

std::optional<core::MacAddr> parse_show(core::Ipv4Addr ip, std::string_view out) {
  std::string_view line = out.substr(0, out.find('\n'));
  if (line.size() < out.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const auto has = [&](std::string_view part) { return line.find(part) != std::string_view::npos; };
  if (has("no entry") || has("(incomplete)")) return std::nullopt;
  if (!has("(" + ip.to_string() + ")")) return std::nullopt;
  const auto words = tool_tokens(line);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "at") continue;
    if (auto mac = core::MacAddr::parse(words[i + 1])) return *mac;
    return std::nullopt;
  }
  return std::nullopt;
}

Arp Arp::system() { return Arp(platform::tool_path("/usr/sbin/arp"), counted_system_runner()); }

boost::asio::awaitable<Arp::ArpRun> Arp::exec(std::string_view context,
                                              std::vector<std::string> args) const {
  ArpRun run{render_argv(path_, args), {}};
  VORN_DEBUG(kArpTarget).field("command", run.argv).message("running arp");
  try {
    run.output = co_await runner_->run(tool_spec(path_, std::move(args)));
  } catch (const RunError& e) {
    throw ArpError::spawn(context, run.argv, e.code());
  }
  co_return run;
}

boost::asio::awaitable<void> Arp::set(core::Ipv4Addr ip, core::MacAddr mac) const {
  const std::string context = fmt::format("set entry {} -> {}", ip.to_string(), mac.to_string());
  auto run = co_await exec(context, args_set(ip, mac));
  if (!run.output.success()) {
    throw ArpError::failed(context, CommandFailure{run.argv, run.output.exit_code, run.output.err});
  }
  const auto got = co_await get(ip);
  if (got == mac) co_return;
  throw ArpError::read_back(context, ip,
                            got ? fmt::format("{} at {}", ip.to_string(), got->to_string())
                                : fmt::format("{}: no entry", ip.to_string()));
}

boost::asio::awaitable<std::optional<core::MacAddr>> Arp::get(core::Ipv4Addr ip) const {
  auto run = co_await exec(fmt::format("show entry for {}", ip.to_string()), args_show(ip));
  co_return parse_show(ip, run.output.out);
}

boost::asio::awaitable<void> Arp::remove(core::Ipv4Addr ip) const {
  const std::string context = fmt::format("delete entry for {}", ip.to_string());
  auto run = co_await exec(context, args_delete(ip));
  if (run.output.success() ||
      run.output.err.find("No such file or directory") != std::string::npos) {
    co_return;
  }
  throw ArpError::failed(context, CommandFailure{run.argv, run.output.exit_code, run.output.err});
}

}  // namespace vorn::net
