/*
 * Runs ifconfig once, parses its text into interfaces with their IPv4 prefixes and MTU, and picks
 * the interface that holds a given address. Underlay::facts drives that path and turns each
 * failure into an UnderlayError; parse_inet and facts_for are pure functions that need no process.
 * check_blackhole is a separate step on the resulting facts and returns its error instead of
 * throwing it. Parsing is lenient: a line that cannot be read is dropped, so a problem shows up
 * later as an address that no interface holds.
 */
#include "vornd-overlay/underlay.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-net/runner.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::daemon::overlay_manager {

namespace {

// The words are views into the line, so the text behind it must outlive them. Runs of blanks count
// as one separator.
std::vector<std::string_view> underlay_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start equal to i, which would otherwise add an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A hexadecimal netmask with or without "0x"; dotted masks do not read.
std::optional<std::uint32_t> underlay_mask(std::string_view word) {
  // from_chars accepts neither a "0x" prefix nor a plus sign, so both are stripped first.
  if (word.starts_with("0x")) word.remove_prefix(2);
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// Digits only: a sign, trailing text such as "1500x" or a value above 4294967295 gives nothing.
std::optional<std::uint32_t> underlay_decimal(std::string_view word) {
  std::uint32_t value = 0;
  if (word.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 10);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

void underlay_address_line(std::string_view line, std::vector<ParsedIface>& ifaces) {
  // An address line belongs to the latest interface line, so one that comes before any interface
  // has no owner.
  if (ifaces.empty()) return;
  const auto words = underlay_words(line);
  if (words.size() < 2 || words[0] != "inet") return;
  const auto addr = core::Ipv4Addr::parse(words[1]);
  if (!addr) return;
  // Searches for the keyword rather than using a fixed position, because a point-to-point line
  // puts "-->" and the peer address before it. Without a netmask the address is not recorded.
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (words[i] != "netmask") continue;
    if (i + 1 >= words.size()) return;
    const auto mask = underlay_mask(words[i + 1]);
    if (!mask) return;
    const int ones = std::popcount(*mask);
    // A contiguous mask has all its ones at the top. 0xffffff00 counts 24 both ways and becomes
    // /24; 0xff00ff00 has 16 ones but just 8 leading, so the address is dropped.
    if (ones != std::countl_one(*mask)) return;
    auto cidr = core::Ipv4Cidr::create(*addr, static_cast<std::uint8_t>(ones));
    if (cidr) ifaces.back().inet.push_back(*cidr);
    return;
  }
}

}  // namespace

UnderlayError UnderlayError::spawn(std::string_view argv, const std::exception& source) {
  // The cause is a new Error carrying the source's text, so the source's own type is not
  // preserved.
  return UnderlayError(Kind::Spawn,
                       fmt::format("underlay: cannot run '{}': {}", argv, source.what()),
                       std::make_exception_ptr(Error(source.what())));
}

UnderlayError UnderlayError::failed(std::string_view argv, std::optional<int> exit_code,
                                    std::string_view stderr_text) {
  return UnderlayError(
      Kind::Failed,
      fmt::format("underlay: '{}' failed (exit {}); stderr: {}. Without it the overlay MTU and "
                  "the blackhole default remote cannot be derived, so no overlay network can be "
                  "programmed on this node",
                  argv, optional_exit_text(exit_code), stderr_text));
}

UnderlayError UnderlayError::address_not_held(core::Ipv4Addr addr, std::string_view seen) {
  return UnderlayError(
      Kind::AddressNotHeld,
      fmt::format("underlay: no interface on this host carries {}, which is the address this "
                  "node advertises as its VXLAN endpoint. Interfaces with an IPv4 address: {}. "
                  "Set advertise_addr in vornd.toml to an address this host actually holds",
                  addr.to_string(), seen));
}

UnderlayError UnderlayError::prefix_too_small(const core::Ipv4Cidr& prefix,
                                              std::string_view iface) {
  return UnderlayError(
      Kind::PrefixTooSmall,
      fmt::format("underlay: {} (on {}) is too small to derive a blackhole default remote from: "
                  "if_vxlan requires one, and it must be an address that is not a real peer, "
                  "because a real one makes a missing forwarding entry work anyway and hides the "
                  "bug. Set overlay_blackhole in vornd.toml to an "
                  "address on this underlay that nothing answers on",
                  prefix.to_string(), iface));
}

UnderlayError UnderlayError::blackhole_is_self(core::Ipv4Addr blackhole,
                                               const core::Ipv4Cidr& prefix) {
  return UnderlayError(
      Kind::BlackholeIsSelf,
      fmt::format("underlay: the blackhole default remote {} is this node's own underlay "
                  "address. Every broadcast and unknown-unicast frame would be sent back to this "
                  "node. Set overlay_blackhole in vornd.toml to an address on {} that nothing "
                  "answers on",
                  blackhole.to_string(), prefix.to_string()));
}

UnderlayError UnderlayError::blackhole_rejected(core::Ipv4Addr blackhole, std::string_view reason) {
  return UnderlayError(Kind::BlackholeRejected,
                       fmt::format("underlay: the configured overlay_blackhole {} is unusable: {}",
                                   blackhole.to_string(), reason));
}

std::string optional_exit_text(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::vector<std::string> args_show_inet() { return {"-a", "inet"}; }

std::vector<ParsedIface> parse_inet(std::string_view text) {
  std::vector<ParsedIface> ifaces;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a final newline, end is npos: substr then takes the whole rest and the next line
    // empties text, which ends the loop.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A carriage return is not a separator for underlay_words, so it would stick to the last word
    // and make a netmask or MTU there unreadable.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // Indentation alone tells an address line from an interface line.
    if (line[0] == ' ' || line[0] == '\t') {
      underlay_address_line(line, ifaces);
      continue;
    }
    const auto at = line.find(": flags=");
    if (at == std::string_view::npos || at == 0) continue;
    const auto name = line.substr(0, at);
    if (name.find_first_of(" \t") != std::string_view::npos) continue;
    ParsedIface iface{std::string(name), {}, 0};
    // Skips the eight characters of ": flags=", so the flag value is the first word and the MTU
    // search starts behind it.
    const auto words = underlay_words(line.substr(at + 8));
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] != "mtu") continue;
      // The first "mtu" word decides. A missing or unreadable number gives 0 and the interface is
      // still kept, since its addresses matter more.
      if (i + 1 < words.size()) iface.mtu = underlay_decimal(words[i + 1]).value_or(0);
      break;
    }
    ifaces.push_back(std::move(iface));
  }
  return ifaces;
}

tl::expected<UnderlayFacts, UnderlayError> facts_for(core::Ipv4Addr address,
                                                     const std::vector<ParsedIface>& ifaces) {
  for (const auto& iface : ifaces) {
    for (const auto& cidr : iface.inet) {
      if (cidr.addr() == address) return UnderlayFacts{iface.name, address, iface.mtu, cidr};
    }
  }
  std::string seen;
  for (const auto& iface : ifaces) {
    if (iface.inet.empty()) continue;
    if (!seen.empty()) seen += ' ';
    seen += iface.name + "=";
    for (std::size_t i = 0; i < iface.inet.size(); ++i) {
      if (i > 0) seen += ',';
      seen += iface.inet[i].to_string();
    }
  }
  if (seen.empty()) seen = "(none)";
  return tl::unexpected(UnderlayError::address_not_held(address, seen));
}

std::optional<UnderlayError> check_blackhole(const UnderlayFacts& facts, core::Ipv4Addr blackhole) {
  // Tested first, so the node's own address gets its specific error even where a later check would
  // refuse it too.
  if (blackhole == facts.address) return UnderlayError::blackhole_is_self(blackhole, facts.prefix);
  const std::uint32_t value = blackhole.to_u32();
  // First octets 224 to 239 are the IPv4 multicast range.
  if (value == 0 || value == 0xFFFFFFFFu ||
      (blackhole.octets[0] >= 224 && blackhole.octets[0] <= 239)) {
    return UnderlayError::blackhole_rejected(
        blackhole,
        "if_vxlan rejects INADDR_ANY and multicast as a default remote, and a broadcast address "
        "would flood the underlay");
  }
  // A /0 prefix contains every address, and its network and broadcast addresses were refused
  // above, so nothing is left to check.
  if (facts.prefix.prefix_len() == 0) return std::nullopt;
  const std::uint32_t mask = facts.prefix.netmask();
  if ((value & mask) != (facts.prefix.addr().to_u32() & mask)) {
    return UnderlayError::blackhole_rejected(
        blackhole,
        fmt::format("it is outside this node's underlay prefix {}, so reaching it depends on a "
                    "route that may not exist; an off-prefix remote turns every broadcast frame "
                    "into a routing failure rather than a discard",
                    facts.prefix.to_string()));
  }
  if (blackhole == facts.prefix.network() || blackhole == facts.prefix.broadcast()) {
    return UnderlayError::blackhole_rejected(
        blackhole,
        fmt::format("it is the network or broadcast address of {}", facts.prefix.to_string()));
  }
  return std::nullopt;
}

Underlay Underlay::system() {
  return Underlay(platform::tool_path("/sbin/ifconfig"), counted_system_runner());
}

// The coroutine reads program_ and runner_ through this object, which must therefore outlive the
// await.
boost::asio::awaitable<UnderlayFacts> Underlay::facts(core::Ipv4Addr address) const {
  const logging::Span span("facts", {{"addr", address.to_string()}});
  auto args = args_show_inet();
  // Rendered before args is moved into the run below; the log line and both command errors use
  // this text.
  const std::string command = render_argv(program_, args);
  VORN_DEBUG(kUnderlayTarget).in(span).field("command", command).message("running");
  CommandOutput output;
  try {
    output = co_await runner_->run(tool_spec(program_, std::move(args)));
  } catch (const RunError& e) {
    throw UnderlayError::spawn(command, e);
  }
  // Checked before parsing, so partial output of a failed command is never taken as a measurement.
  if (!output.success()) throw UnderlayError::failed(command, output.exit_code, output.err);
  auto facts = facts_for(address, parse_inet(output.out));
  if (!facts) throw facts.error();
  co_return std::move(*facts);
}

}  // namespace vorn::daemon::overlay_manager
