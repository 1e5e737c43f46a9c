/*
 * Turns addresses, networks and MACs into text and back, and does the network arithmetic. A CIDR
 * text is split at the slash, its address goes through the strict address parser, and the result
 * passes through create, which holds the limit of 32 that the shifts elsewhere rely on. Arithmetic
 * works on the address as one 32-bit number with the first octet highest, and starts from
 * netmask(). Parsers return a failure for bad text and never a partly filled value.
 */
#include "vorn-core/net.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vorn::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit, which callers must test before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text) {
  Ipv4Addr out;
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Three digits at most, so value stays below 1000. A fourth digit is left unread and then
    // fails the test for a dot or for the end of the text.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    // "0" passes, while "00" and "010" fail, so an octet has just one spelling.
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    out.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string Ipv4Addr::to_string() const {
  // At most "255.255.255.255".
  char text[16];
  char* at = text;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) *at++ = '.';
    // to_chars writes no terminating zero; the returned pointer marks the end, and the string's
    // length is taken from it.
    at = std::to_chars(at, text + sizeof text, octets[i]).ptr;
  }
  return std::string(text, static_cast<std::size_t>(at - text));
}

tl::expected<Ipv4Cidr, InvalidCidr> Ipv4Cidr::create(Ipv4Addr addr, std::uint8_t prefix_len) {
  if (prefix_len > 32) {
    return tl::unexpected(InvalidCidr(fmt::format("{}/{}", addr.to_string(), prefix_len),
                                      "prefix length exceeds 32"));
  }
  return Ipv4Cidr(addr, prefix_len);
}

tl::expected<Ipv4Cidr, InvalidCidr> Ipv4Cidr::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return tl::unexpected(InvalidCidr(std::string(text), "expected CIDR form a.b.c.d/len"));
  }
  const auto addr = Ipv4Addr::parse(text.substr(0, slash));
  if (!addr) return tl::unexpected(InvalidCidr(std::string(text), "invalid IPv4 address"));
  std::string_view len = text.substr(slash + 1);
  // One leading '+' is accepted; "+" alone leaves nothing and fails as empty.
  if (!len.empty() && len[0] == '+') len.remove_prefix(1);
  unsigned value = 0;
  bool ok = !len.empty();
  for (char c : len) {
    if (!is_digit(c)) {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping above 255 prevents overflow on long input and keeps the later cast exact: 256 would
    // turn into 0. Values from 33 to 255 go on to create, which refuses them with its own reason.
    if (value > 255) {
      ok = false;
      break;
    }
  }
  if (!ok) return tl::unexpected(InvalidCidr(std::string(text), "invalid prefix length"));
  return create(*addr, static_cast<std::uint8_t>(value));
}

std::uint32_t Ipv4Cidr::netmask() const {
  // /0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the shift is
  // 8, giving 0xffffff00.
  return prefix_len_ == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len_);
}

Ipv4Addr Ipv4Cidr::network() const { return Ipv4Addr::from_u32(addr_.to_u32() & netmask()); }

Ipv4Addr Ipv4Cidr::broadcast() const {
  return Ipv4Addr::from_u32((addr_.to_u32() & netmask()) | ~netmask());
}

std::optional<Ipv4Addr> Ipv4Cidr::host(std::uint32_t n) const {
  // Compared in 64 bits because a /0 has 2^32 addresses, more than 32 bits can hold. In a /24, 255
  // is the last valid n.
  if (std::uint64_t{n} >= size()) return std::nullopt;
  const std::uint64_t sum = std::uint64_t{network().to_u32()} + n;
  if (sum > 0xffffffffULL) return std::nullopt;
  return Ipv4Addr::from_u32(static_cast<std::uint32_t>(sum));
}

std::optional<Ipv4Addr> Ipv4Cidr::gateway() const {
  if (prefix_len_ > 30) return std::nullopt;
  return Ipv4Addr::from_u32(network().to_u32() + 1);
}

bool Ipv4Cidr::contains(Ipv4Addr address) const {
  return (address.to_u32() & netmask()) == network().to_u32();
}

bool Ipv4Cidr::contains_subnet(const Ipv4Cidr& other) const {
  if (other.prefix_len_ < prefix_len_) return false;
  if (prefix_len_ == 0) return true;
  return (other.addr_.to_u32() & netmask()) == (addr_.to_u32() & netmask());
}

std::string Ipv4Cidr::to_string() const {
  return fmt::format("{}/{}", addr_.to_string(), prefix_len_);
}

std::string Ipv4Cidr::debug_string() const {
  return fmt::format("Ipv4Cidr {{ addr: {}, prefix_len: {} }}", addr_.to_string(), prefix_len_);
}

tl::expected<MacAddr, InvalidMac> MacAddr::parse(std::string_view text) {
  MacAddr out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ':')
        return tl::unexpected(InvalidMac(std::string(text)));
      ++pos;
    }
    // The last piece has no colon after it, so find gives npos and min turns that into the end of
    // the text.
    const std::size_t end = std::min(text.find(':', pos), text.size());
    const std::string_view piece = text.substr(pos, end - pos);
    if (piece.size() != 2) return tl::unexpected(InvalidMac(std::string(text)));
    int value;
    // A '+' may stand in for the first digit: "+2" reads as 2.
    if (piece[0] == '+') {
      value = hex_value(piece[1]);
    } else {
      const int hi = hex_value(piece[0]);
      const int lo = hex_value(piece[1]);
      value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    }
    if (value < 0) return tl::unexpected(InvalidMac(std::string(text)));
    out.bytes[i] = static_cast<std::uint8_t>(value);
    // Leaves pos on the colon or at the end, which the next round or the final test checks.
    pos = end;
  }
  // A seventh piece, even an empty one after a trailing ':', fails.
  if (pos != text.size()) return tl::unexpected(InvalidMac(std::string(text)));
  return out;
}

std::string MacAddr::to_string() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2],
                     bytes[3], bytes[4], bytes[5]);
}

std::string MacAddr::debug_string() const {
  return fmt::format("MacAddr([{}, {}, {}, {}, {}, {}])", bytes[0], bytes[1], bytes[2], bytes[3],
                     bytes[4], bytes[5]);
}

}  // namespace vorn::core
