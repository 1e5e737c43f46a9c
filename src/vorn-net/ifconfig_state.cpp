#include "vorn-net/ifconfig_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "vorn-base/text/text.hpp"
#include "vorn-net/tool_text.hpp"

namespace vorn::net {
namespace {

std::string_view ifconfig_trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_whitespace(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

// The rest of `line` after `prefix` once leading white space is gone, when it starts so.
std::optional<std::string_view> after_prefix(std::string_view line, std::string_view prefix) {
  line = ifconfig_trim_start(line);
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

// An unsigned 32-bit number in `base` with an optional leading "+", with the complaints of the
// usual integer reader.
tl::expected<std::uint32_t, std::string> read_u32(std::string_view text, unsigned base) {
  if (text.empty()) return tl::unexpected<std::string>("cannot parse integer from empty string");
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      digit = base;
    }
    if (digit >= base) return tl::unexpected<std::string>("invalid digit found in string");
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) {
      return tl::unexpected<std::string>("number too large to fit in target type");
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool IfaceState::is_up() const { return std::ranges::find(flags, "UP") != flags.end(); }

bool IfaceState::is_running() const { return std::ranges::find(flags, "RUNNING") != flags.end(); }

bool IfaceState::in_group(std::string_view group) const {
  return std::ranges::find(groups, group) != groups.end();
}

std::string IfaceState::rendered_flags() const {
  return fmt::format("{:x}<{}>", flag_bits, fmt::join(flags, ","));
}

tl::expected<IfaceState, std::string> parse_iface_state(std::string_view out) {
  const auto lines = tool_lines(out);
  if (lines.empty()) {
    return tl::unexpected<std::string>("expected at least one line of `ifconfig` output");
  }
  const std::string_view first = lines.front();
  const auto sep = first.find(": ");
  if (sep == std::string_view::npos) {
    return tl::unexpected(fmt::format("expected '<iface>: flags=...', got {}", quoted(first)));
  }
  IfaceState state;
  state.name = std::string(first.substr(0, sep));

  std::optional<std::string_view> flags_token;
  for (auto token : tool_tokens(first.substr(sep + 2))) {
    if (token.starts_with("flags=")) {
      flags_token = token;
      break;
    }
  }
  if (!flags_token) return tl::unexpected(fmt::format("no flags= field in {}", quoted(first)));
  std::string_view flag_text = flags_token->substr(6);
  while (!flag_text.empty() && flag_text.back() == '>') flag_text.remove_suffix(1);
  const auto open = flag_text.find('<');
  if (open == std::string_view::npos) {
    return tl::unexpected(fmt::format("expected 'flags=<hex><NAMES>' in {}", quoted(first)));
  }
  const std::string_view word = flag_text.substr(0, open);
  auto bits = read_u32(word, 16);
  if (!bits) {
    return tl::unexpected(
        fmt::format("flag word {} is not hexadecimal: {}", quoted(word), bits.error()));
  }
  state.flag_bits = *bits;

  const auto tokens = tool_tokens(first);
  const auto mtu_at = std::ranges::find(tokens, "mtu");
  std::optional<std::uint32_t> mtu;
  if (mtu_at != tokens.end() && mtu_at + 1 != tokens.end()) {
    if (auto n = read_u32(*(mtu_at + 1), 10)) mtu = *n;
  }
  if (!mtu) return tl::unexpected(fmt::format("no mtu field in {}", quoted(first)));
  state.mtu = *mtu;

  std::string_view names = flag_text.substr(open + 1);
  while (!names.empty()) {
    const auto comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    if (!name.empty()) state.flags.emplace_back(name);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }

  state.description = parse_description(out);
  for (auto line : lines) {
    if (state.ether) break;
    if (auto rest = after_prefix(line, "ether ")) {
      const auto tokens_after = tool_tokens(*rest);
      if (tokens_after.empty()) continue;
      if (auto mac = core::MacAddr::parse(tokens_after.front())) state.ether = *mac;
    }
  }
  state.inet = parse_inet_addresses(out);
  for (auto line : lines) {
    if (auto rest = after_prefix(line, "member: ")) {
      const auto tokens_after = tool_tokens(*rest);
      if (!tokens_after.empty()) state.members.emplace_back(tokens_after.front());
    } else if (auto groups = after_prefix(line, "groups: ")) {
      for (auto group : tool_tokens(*groups)) state.groups.emplace_back(group);
    }
  }
  return state;
}

std::optional<std::string> parse_description(std::string_view out) {
  for (auto line : tool_lines(out)) {
    if (auto rest = after_prefix(line, "description: ")) return std::string(*rest);
  }
  return std::nullopt;
}

std::vector<std::string> parse_group_list(std::string_view out) {
  std::vector<std::string> names;
  for (auto line : tool_lines(out)) {
    const auto name = trim_whitespace(line);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<core::Ipv4Addr> parse_inet_addresses(std::string_view out) {
  std::vector<core::Ipv4Addr> addresses;
  for (auto line : tool_lines(out)) {
    auto rest = after_prefix(line, "inet ");
    if (!rest) continue;
    const auto tokens = tool_tokens(*rest);
    if (tokens.empty()) continue;
    if (auto addr = core::Ipv4Addr::parse(tokens.front())) addresses.push_back(*addr);
  }
  return addresses;
}

tl::expected<EpairPair, std::string> parse_epair_create(std::string_view out) {
  const auto lines = tool_lines(out);
  if (lines.empty()) {
    return tl::unexpected<std::string>("expected the new epair name on stdout, got nothing");
  }
  if (lines.size() > 1) {
    return tl::unexpected<std::string>("expected exactly one line of output, got more");
  }
  const std::string_view line = lines.front();
  if (line.empty() || line.back() != 'a') {
    return tl::unexpected(fmt::format("expected a name ending in 'a', got {}", quoted(line)));
  }
  if (line.size() < 6 || !line.starts_with("epair")) {
    return tl::unexpected(fmt::format("expected an 'epairNa' name, got {}", quoted(line)));
  }
  std::string b(line);
  b.back() = 'b';
  return EpairPair{std::string(line), std::move(b)};
}

}  // namespace vorn::net
