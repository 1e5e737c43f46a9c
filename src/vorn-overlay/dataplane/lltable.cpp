#include "vorn-overlay/dataplane/lltable.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/jail_calls.hpp"

namespace vorn::overlay::lltable {

namespace rt = platform::route;

namespace {

constexpr std::string_view kLlTarget = "vorn_overlay::lltable";
// Replies that are not ours (every routing change of the stack reaches the socket) are skipped,
// but only so many: a stack that keeps changing must not hold the helper forever.
constexpr int kForeignLimit = 256;
constexpr int kDumpAttempts = 8;

void put_destination(Buffer& buffer, Ipv4Addr addr) {
  std::span<std::uint8_t> b(buffer);
  b[rt::kHeaderSize] = rt::kSockaddrInSize;
  b[rt::kHeaderSize + 1] = rt::kAfInet;
  std::memcpy(b.data() + rt::kHeaderSize + 4, addr.octets.data(), 4);
}

void put_gateway(Buffer& buffer, std::uint16_t index, std::uint8_t type, const MacAddr* mac) {
  std::span<std::uint8_t> b(buffer);
  const std::size_t at = rt::kHeaderSize + rt::padded(rt::kSockaddrInSize);
  b[at] = rt::kSockaddrDlSize;
  b[at + 1] = rt::kAfLink;
  rt::store<std::uint16_t>(b, at + rt::kDlOffIndex, index);
  b[at + rt::kDlOffType] = type;
  if (mac) {
    b[at + rt::kDlOffAlen] = 6;
    std::memcpy(b.data() + at + rt::kDlOffData, mac->bytes.data(), 6);
  }
}

constexpr std::int32_t kEntryFlags = rt::kRtfHost | rt::kRtfLlinfo | rt::kRtfStatic;

std::string hex_lower(std::uint64_t v) { return fmt::format("0x{:x}", v); }

}  // namespace

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

LlError LlError::jail_attach(std::int32_t jid, int os_errno) {
  return LlError(
      Kind::jail_attach,
      fmt::format("jail_attach({}) failed: {}. An unknown jid reports EINVAL, so this is "
                  "what a task that exited before its ARP entries could be programmed "
                  "looks like",
                  jid, os_error_text(os_errno)),
      os_errno);
}

LlError LlError::no_such_jail(std::string_view name, int os_errno) {
  return LlError(
      Kind::no_such_jail,
      fmt::format("there is no jail named '{}' on this host: {}", name, os_error_text(os_errno)),
      os_errno);
}

LlError LlError::socket(int os_errno) {
  return LlError(Kind::socket,
                 fmt::format("could not open a PF_ROUTE socket: {}", os_error_text(os_errno)),
                 os_errno);
}

LlError LlError::kernel(std::string_view what, std::string_view label, int os_errno,
                        Ipv4Addr /*addr: named by every what-text*/) {
  return LlError(Kind::kernel,
                 // Every what-text names the address already.
                 fmt::format("{} failed ({} on a PF_ROUTE socket): {}{}", what, label,
                             os_error_text(os_errno), kernel_hint(os_errno, label)),
                 os_errno);
}

LlError LlError::not_on_link(std::string_view reason, Ipv4Addr addr) {
  return LlError(
      Kind::not_on_link,
      fmt::format("{} is not on-link in this network stack ({}); a static ARP entry needs the "
                  "address to be covered by a directly attached prefix on an Ethernet-like "
                  "interface. Check that the task's epair holds an address in the same subnet and "
                  "is up",
                  addr.to_string(), reason),
      std::nullopt);
}

LlError LlError::dump(int os_errno) {
  return LlError(Kind::dump,
                 fmt::format("could not read the link-layer table (sysctl "
                             "net.route.0.inet.flags.llinfo): {}",
                             os_error_text(os_errno)),
                 os_errno);
}

LlError LlError::malformed(std::string_view reason, std::size_t offset, std::size_t total) {
  return LlError(Kind::malformed,
                 fmt::format("the link-layer table dump is malformed at byte {} of {}: {}", offset,
                             total, reason),
                 std::nullopt);
}

std::string kernel_hint(int os_errno, std::string_view label) {
  std::string_view text;
  if (os_errno == EPERM && label == "RTM_DELETE") {
    text =
        "the kernel refuses to delete an interface's own address (LLE_IFADDR is immutable); this "
        "entry was never VorN's";
  } else if (os_errno == EPERM) {
    text = "writing to a routing socket needs root";
  } else if (os_errno == ESRCH) {
    text =
        "no route in this stack covers that address; from inside a task jail that means the "
        "address is on no configured subnet";
  } else if (os_errno == EINVAL) {
    text =
        "the kernel rejected the message: a link-layer entry needs RTA_GATEWAY to be an AF_LINK "
        "sockaddr with a non-zero sdl_index";
  } else if (os_errno == EHOSTUNREACH) {
    text = "the address resolved through a gateway, so it is not on-link here";
  }
  return text.empty() ? std::string() : fmt::format("; {}", text);
}

void build_get(Buffer& buffer, Ipv4Addr addr) {
  buffer.fill(0);
  put_destination(buffer, addr);
}

void build_add(Buffer& buffer, Ipv4Addr addr, std::uint16_t index, std::uint8_t type,
               const MacAddr& mac) {
  buffer.fill(0);
  std::span<std::uint8_t> b(buffer);
  rt::store<std::int32_t>(b, rt::kOffFlags, kEntryFlags);
  rt::store<std::uint64_t>(b, rt::kOffInits, rt::kRtvExpire);
  rt::store<std::uint64_t>(b, rt::kOffExpire, 0);
  put_destination(buffer, addr);
  put_gateway(buffer, index, type, &mac);
}

void build_delete(Buffer& buffer, Ipv4Addr addr, std::uint16_t index, std::uint8_t type) {
  buffer.fill(0);
  rt::store<std::int32_t>(std::span<std::uint8_t>(buffer), rt::kOffFlags, kEntryFlags);
  put_destination(buffer, addr);
  put_gateway(buffer, index, type, nullptr);
}

void RouteSocket::exchange(std::string_view label, std::size_t length, std::int32_t addrs,
                           std::uint8_t type, std::string_view what, Ipv4Addr addr,
                           Buffer& buffer) {
  auto fail = [&](int code) { return LlError::kernel(what, label, code, addr); };
  ++seq_;
  if (length > buffer.size()) throw fail(EINVAL);
  std::span<std::uint8_t> b(buffer);
  rt::store<std::uint16_t>(b, rt::kOffMsglen,
                           static_cast<std::uint16_t>(std::min<std::size_t>(length, 65535)));
  b[rt::kOffVersion] = rt::kVersion;
  b[rt::kOffType] = type;
  rt::store<std::int32_t>(b, rt::kOffAddrs, addrs);
  rt::store<std::int32_t>(b, rt::kOffSeq, seq_);
  if (auto w = channel_->write(b.first(length)); !w) throw fail(w.error().value());
  for (int foreign = 0;;) {
    auto r = channel_->read(b);
    if (!r) throw fail(r.error().value());
    if (*r == 0) throw fail(EIO);
    // A reply shorter than the header cannot be ours; its missing bytes read as zeros.
    if (*r < rt::kHeaderSize) std::fill(b.begin() + static_cast<std::ptrdiff_t>(*r), b.end(), 0);
    const bool ours = b[rt::kOffType] == type && rt::load<std::int32_t>(b, rt::kOffSeq) == seq_ &&
                      rt::load<std::int32_t>(b, rt::kOffPid) == pid_;
    if (ours) break;
    if (++foreign >= kForeignLimit) throw fail(ETIMEDOUT);
  }
  if (const auto code = rt::load<std::int32_t>(b, rt::kOffErrno); code != 0) throw fail(code);
}

std::pair<std::uint16_t, std::uint8_t> RouteSocket::resolve_link(Ipv4Addr addr) {
  Buffer buffer;
  build_get(buffer, addr);
  exchange("RTM_GET", rt::kGetLength, rt::kRtaDst, rt::kGet,
           fmt::format("look up the on-link interface for {}", addr.to_string()), addr, buffer);
  std::span<const std::uint8_t> b(buffer);
  const auto addrs = rt::load<std::int32_t>(b, rt::kOffAddrs);
  if ((addrs & rt::kRtaGateway) == 0) {
    throw LlError::not_on_link(
        fmt::format("the RTM_GET reply carried no RTA_GATEWAY sockaddr (rtm_addrs = {})",
                    hex_lower(static_cast<std::uint32_t>(addrs))),
        addr);
  }
  const std::size_t dst_len = rt::padded(b[rt::kHeaderSize]);
  if (dst_len >= 512) {
    throw LlError::not_on_link("the RTM_GET reply's RTA_GATEWAY sockaddr is truncated", addr);
  }
  const std::size_t gw = rt::kHeaderSize + dst_len;
  const std::uint8_t family = b[gw + 1];
  if (family != rt::kAfLink) {
    throw LlError::not_on_link(
        fmt::format("the route to it has an address-family-{} gateway rather than an AF_LINK one, "
                    "i.e. it resolves through a router (often the task's default route)",
                    family),
        addr);
  }
  if ((rt::load<std::int32_t>(b, rt::kOffFlags) & rt::kRtfGateway) != 0) {
    throw LlError::not_on_link("the matching route is indirect (RTF_GATEWAY)", addr);
  }
  const auto index = rt::load<std::uint16_t>(b, gw + rt::kDlOffIndex);
  if (index == 0) {
    throw LlError::not_on_link(
        "the gateway sockaddr has no interface index, which lla_rt_output() requires", addr);
  }
  const std::uint8_t type = b[gw + rt::kDlOffType];
  if (type != rt::kIftEther && type != rt::kIftL2vlan && type != rt::kIftBridge) {
    throw LlError::not_on_link(
        fmt::format("it is on interface type {} (IFT_*), which has no ARP", type), addr);
  }
  return {index, type};
}

void RouteSocket::add(Ipv4Addr addr, const MacAddr& mac) {
  const logging::Span span("add", {{"ip", addr.to_string()}, {"mac", mac.to_string()}});
  const auto [index, type] = resolve_link(addr);
  Buffer buffer;
  build_add(buffer, addr, index, type, mac);
  exchange("RTM_ADD", rt::kWithGatewayLength, rt::kRtaDst | rt::kRtaGateway, rt::kAdd,
           fmt::format("install permanent ARP entry {} -> {}", addr.to_string(), mac.to_string()),
           addr, buffer);
  VORN_DEBUG(kLlTarget).in(span).message("installed permanent link-layer entry");
}

bool RouteSocket::delete_on(Ipv4Addr addr, std::uint16_t index, std::uint8_t type) {
  const logging::Span span("delete_on",
                           {{"target", std::to_string(index)}, {"ip", addr.to_string()}});
  Buffer buffer;
  build_delete(buffer, addr, index, type);
  try {
    exchange("RTM_DELETE", rt::kWithGatewayLength, rt::kRtaDst | rt::kRtaGateway, rt::kDelete,
             fmt::format("withdraw ARP entry {}", addr.to_string()), addr, buffer);
  } catch (const LlError& e) {
    if (e.os_errno() != ENOENT) throw;
    VORN_DEBUG(kLlTarget).in(span).message("link-layer entry was already absent");
    return false;
  }
  VORN_DEBUG(kLlTarget).in(span).message("withdrew link-layer entry");
  return true;
}

namespace sys {

tl::expected<std::vector<std::uint8_t>, int> lltable_dump(const MibReader& read) {
  const std::span<const int> mib(rt::kLlinfoMib);
  std::size_t estimate = 0;
  if (const int code = read(mib, nullptr, &estimate); code != 0) return tl::unexpected(code);
  if (estimate == 0) return std::vector<std::uint8_t>{};
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    std::vector<std::uint8_t> buffer(estimate, 0);
    std::size_t length = buffer.size();
    const int code = read(mib, buffer.data(), &length);
    if (code == 0) {
      buffer.resize(std::min(length, buffer.size()));
      return buffer;
    }
    if (code != ENOMEM) return tl::unexpected(code);
    // The table grew since the probe: ask again with room for about an eighth more.
    estimate = estimate + estimate / 8 + 1;
  }
  return tl::unexpected(ENOMEM);
}

tl::expected<std::int32_t, std::error_code> jail_id_by_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return tl::unexpected(std::error_code(EINVAL, std::generic_category()));
  }
  return platform::jail_id_by_name(name);
}

std::optional<std::string> if_name(std::uint32_t index) {
  std::array<char, 16> name{};
  if (!platform::if_indextoname(index, name)) return std::nullopt;
  const auto nul = std::find(name.begin(), name.end(), '\0');
  if (nul == name.end()) return std::nullopt;
  std::string text(name.begin(), nul);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace sys

std::vector<LlEntry> parse_table(std::span<const std::uint8_t> dump, const NameOf& name_of) {
  std::vector<LlEntry> rows;
  const std::size_t total = dump.size();
  for (std::size_t offset = 0; offset < total;) {
    const std::size_t left = total - offset;
    auto bad = [&](std::string_view reason) { return LlError::malformed(reason, offset, total); };
    if (left < rt::kHeaderSize) {
      throw bad(
          "fewer bytes left than one rt_msghdr; the header layout must have drifted from the "
          "kernel's");
    }
    const auto record = dump.subspan(offset);
    const std::size_t msglen = rt::load<std::uint16_t>(record, rt::kOffMsglen);
    if (msglen < rt::kHeaderSize || msglen > left) {
      throw bad(fmt::format("rtm_msglen is {}, which is not a whole record", msglen));
    }
    if (msglen == rt::kHeaderSize) throw bad("record has no RTA_DST sockaddr");
    if (msglen < rt::kHeaderSize + 8) throw bad("RTA_DST sockaddr is truncated");
    const std::size_t dst_len = rt::padded(record[rt::kHeaderSize]);
    if (dst_len + 8 > msglen - rt::kHeaderSize) throw bad("record has no RTA_GATEWAY sockaddr");
    const auto within = record.first(msglen);
    // Gateway bytes past the record's end read as zeros.
    std::array<std::uint8_t, rt::kSockaddrDlSize> gw{};
    const std::size_t gw_at = rt::kHeaderSize + dst_len;
    std::copy_n(within.begin() + static_cast<std::ptrdiff_t>(gw_at),
                std::min(gw.size(), msglen - gw_at), gw.begin());
    LlEntry row;
    row.flags = rt::load<std::int32_t>(within, rt::kOffFlags);
    row.expire = rt::load<std::uint64_t>(within, rt::kOffExpire);
    std::copy_n(within.begin() + rt::kHeaderSize + 4, 4, row.addr.octets.begin());
    row.ifindex = rt::load<std::uint16_t>(std::span<const std::uint8_t>(gw), rt::kDlOffIndex);
    const std::uint8_t nlen = gw[rt::kDlOffNlen];
    const std::uint8_t alen = gw[rt::kDlOffAlen];
    if (nlen <= 40 && alen == 6) {
      MacAddr mac;
      std::copy_n(gw.begin() + rt::kDlOffData + nlen, 6, mac.bytes.begin());
      row.mac = mac;
    }
    row.iface = name_of(row.ifindex);
    rows.push_back(std::move(row));
    offset += msglen;
  }
  return rows;
}

std::vector<LlEntry> table() {
  auto dump = sys::lltable_dump(platform::sysctl_mib);
  if (!dump) throw LlError::dump(dump.error());
  return parse_table(*dump, sys::if_name);
}

std::int32_t resolve_jid(std::string_view jail) {
  std::string_view digits = jail;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int32_t jid = 0;
    const char* begin = jail.data() + (jail.front() == '+' ? 1 : 0);
    if (auto [p, ec] = std::from_chars(begin, jail.data() + jail.size(), jid);
        ec == std::errc() && p == jail.data() + jail.size()) {
      return jid;
    }
  }
  auto jid = sys::jail_id_by_name(jail);
  if (!jid) throw LlError::no_such_jail(jail, jid.error().value());
  return *jid;
}

}  // namespace vorn::overlay::lltable
