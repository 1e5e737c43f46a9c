/*
 * Runs the arp tool to set, read, list and delete host ARP entries. The args_ functions build
 * command lines, the parse_ functions read the tool's text, and the Arp methods join the two
 * through exec, which turns a run that cannot start into an ArpError and leaves the exit status to
 * its caller. A single set is proved by reading the entry back; a batch is checked against a
 * listing only when its run failed.
 */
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
  // The message is built from the failure before the failure is moved into the error.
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
std::vector<std::string> args_set_file() { return {"-f", "/dev/stdin"}; }
std::vector<std::string> args_list() { return {"-an"}; }

std::string set_file_text(const std::vector<ArpEntry>& entries) {
  std::string out;
  for (const ArpEntry& e : entries)
    out += fmt::format("{} {}\n", e.ip.to_string(), e.mac.to_string());
  return out;
}

std::optional<core::MacAddr> parse_show(core::Ipv4Addr ip, std::string_view out) {
  std::string_view line = out.substr(0, out.find('\n'));
  // A carriage return is dropped only when a newline followed it; on an unterminated line it stays
  // part of the text.
  if (line.size() < out.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const auto has = [&](std::string_view part) { return line.find(part) != std::string_view::npos; };
  if (has("no entry") || has("(incomplete)")) return std::nullopt;
  if (!has("(" + ip.to_string() + ")")) return std::nullopt;
  const auto words = tool_tokens(line);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "at") continue;
    // The word after the first "at" decides; when it is not a MAC address, the rest of the line is
    // not searched.
    if (auto mac = core::MacAddr::parse(words[i + 1])) return *mac;
    return std::nullopt;
  }
  return std::nullopt;
}

std::map<core::Ipv4Addr, core::MacAddr> parse_list(std::string_view out) {
  std::map<core::Ipv4Addr, core::MacAddr> entries;
  while (!out.empty()) {
    const auto end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    // The last line may lack a newline; the rest then becomes empty and the loop ends.
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    const auto open = line.find('(');
    const auto close = line.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    const auto ip = core::Ipv4Addr::parse(line.substr(open + 1, close - open - 1));
    if (!ip) continue;
    // The line is read again by parse_show with its own address, so listings and single entries
    // follow the same rules and incomplete entries drop out. If an address is listed twice,
    // emplace keeps the first.
    if (const auto mac = parse_show(*ip, line)) entries.emplace(*ip, *mac);
  }
  return entries;
}

Arp Arp::system() { return Arp(platform::tool_path("/usr/sbin/arp"), counted_system_runner()); }

boost::asio::awaitable<Arp::ArpRun> Arp::exec(std::string_view context,
                                              std::vector<std::string> args,
                                              std::optional<std::string> input) const {
  // The command text is rendered before args is moved into the spec; error messages need it after
  // the run.
  ArpRun run{render_argv(path_, args), {}};
  VORN_DEBUG(kArpTarget).field("command", run.argv).message("running arp");
  CommandSpec spec = tool_spec(path_, std::move(args));
  spec.stdin_data = std::move(input);
  try {
    run.output = co_await runner_->run(std::move(spec));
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
  // Exit status 0 alone is not taken as proof. An entry that is missing, or that holds another MAC
  // address, ends in ReadBack, and a read that cannot start throws Spawn from get.
  const auto got = co_await get(ip);
  if (got == mac) co_return;
  throw ArpError::read_back(context, ip,
                            got ? fmt::format("{} at {}", ip.to_string(), got->to_string())
                                : fmt::format("{}: no entry", ip.to_string()));
}

boost::asio::awaitable<std::vector<std::optional<ArpError>>> Arp::set_all(
    std::vector<ArpEntry> entries) const {
  std::vector<std::optional<ArpError>> out;
  const auto context_of = [](const ArpEntry& e) {
    return fmt::format("set entry {} -> {}", e.ip.to_string(), e.mac.to_string());
  };
  // With 2500 entries the batches hold 1000, 1000 and 500. An empty input runs nothing and gives
  // an empty result.
  for (std::size_t first = 0; first < entries.size(); first += kSetBatch) {
    const std::vector<ArpEntry> batch(
        entries.begin() + static_cast<std::ptrdiff_t>(first),
        entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), first + kSetBatch)));
    const std::string context = fmt::format("set {} entries", batch.size());
    std::optional<ArpRun> run;
    // The error is kept as a value rather than thrown, so that one batch that cannot start becomes
    // the answer for its own entries and the next batch still gets its run.
    std::optional<ArpError> unstarted;
    try {
      run = co_await exec(context, args_set_file(), set_file_text(batch));
    } catch (const ArpError& e) {
      unstarted = e;
    }
    if (run && run->output.success()) {
      // Its exit tells: every entry took, nothing to read back.
      out.resize(out.size() + batch.size());
      continue;
    }
    // Which took: one listing of the table.
    std::map<core::Ipv4Addr, core::MacAddr> present;
    // A listing is worth running only if the tool started at all. If the listing itself cannot
    // start, nothing is known about the batch, so each of its entries gets that error.
    if (run) {
      try {
        present = parse_list((co_await exec("list entries", args_list())).output.out);
      } catch (const ArpError& e) {
        unstarted = e;
      }
    }
    for (const ArpEntry& e : batch) {
      const auto found = present.find(e.ip);
      // The MAC address must match too: an older entry for the same IP address does not count as
      // set.
      if (!unstarted && found != present.end() && found->second == e.mac) {
        out.emplace_back();
      } else if (unstarted) {
        out.emplace_back(*unstarted);
      } else {
        // The whole run's failure is reported for this entry, with the entry named in the context.
        out.emplace_back(ArpError::failed(
            context_of(e), CommandFailure{run->argv, run->output.exit_code, run->output.err}));
      }
    }
  }
  co_return out;
}

boost::asio::awaitable<std::optional<core::MacAddr>> Arp::get(core::Ipv4Addr ip) const {
  // The exit status is not looked at; an entry that is absent shows in the text and parses to
  // none.
  auto run = co_await exec(fmt::format("show entry for {}", ip.to_string()), args_show(ip));
  co_return parse_show(ip, run.output.out);
}

boost::asio::awaitable<void> Arp::remove(core::Ipv4Addr ip) const {
  const std::string context = fmt::format("delete entry for {}", ip.to_string());
  auto run = co_await exec(context, args_delete(ip));
  // This error text is how the tool reports an entry that is not there, which is the state the
  // caller wants.
  if (run.output.success() ||
      run.output.err.find("No such file or directory") != std::string::npos) {
    co_return;
  }
  throw ArpError::failed(context, CommandFailure{run.argv, run.output.exit_code, run.output.err});
}

}  // namespace vorn::net
