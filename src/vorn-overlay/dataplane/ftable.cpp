#include "vorn-overlay/dataplane/ftable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-overlay/dataplane/tool_output.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::overlay {

namespace {

constexpr std::string_view kUnicastOnly =
    "the remote VTEP must be a concrete unicast address; the kernel rejects INADDR_ANY and "
    "multicast";

template <typename T>
void put_native(std::span<std::byte> bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
T get_native(std::span<const std::byte> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t offset) {
  return std::to_integer<std::uint8_t>(bytes[offset]);
}

// An IPv4 socket address inside a record, or none when its family is not AF_INET.
std::optional<std::pair<core::Ipv4Addr, std::uint16_t>> read_sockaddr(
    std::span<const std::byte> bytes, std::size_t offset) {
  using namespace vxlan_cmd;
  if (bytes[offset + kSaFamily] != kAfInet) return std::nullopt;
  const std::uint16_t port = static_cast<std::uint16_t>((byte_at(bytes, offset + kSaPort) << 8) |
                                                        byte_at(bytes, offset + kSaPort + 1));
  core::Ipv4Addr addr;
  for (std::size_t i = 0; i < 4; ++i) addr.octets[i] = byte_at(bytes, offset + kSaAddr + i);
  return std::pair{addr, port};
}

std::string os_error_text(std::error_code error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

bool is_multicast_or_wildcard(core::Ipv4Addr addr) {
  const std::uint32_t v = addr.to_u32();
  return (v >> 28) == 0xe || v == 0 || v == 0xffffffffu;
}

}  // namespace

std::string FtableEntry::to_string() const {
  return fmt::format("{} -> {}", mac.to_string(), remote.to_string());
}

std::string_view scope_name(FlushScope scope) {
  return scope == FlushScope::All ? "All" : "Dynamic";
}

// ---- request records

namespace vxlan_cmd {

CmdBytes entry_payload(const FtableEntry& entry) {
  CmdBytes cmd{};
  for (std::size_t i = 0; i < 6; ++i) cmd[kCmdMac + i] = std::byte{entry.mac.bytes[i]};
  cmd[kCmdSa + kSaLen] = std::byte{16};
  cmd[kCmdSa + kSaFamily] = kAfInet;
  for (std::size_t i = 0; i < 4; ++i) cmd[kCmdSa + kSaAddr + i] = std::byte{entry.remote.octets[i]};
  return cmd;
}

CmdBytes remove_payload(core::MacAddr mac) {
  CmdBytes cmd{};
  for (std::size_t i = 0; i < 6; ++i) cmd[kCmdMac + i] = std::byte{mac.bytes[i]};
  return cmd;
}

CmdBytes flush_payload(FlushScope scope) {
  CmdBytes cmd{};
  put_native<std::uint32_t>(cmd, kCmdFlags, scope == FlushScope::All ? kFlagFlushAll : 0);
  return cmd;
}

platform::IfdrvBytes ifdrv_for(std::string_view name, std::uint64_t command, void* payload,
                               std::size_t length) {
  platform::IfdrvBytes ifdrv{};
  std::memcpy(ifdrv.data() + kIfdName, name.data(), std::min<std::size_t>(name.size(), 15));
  put_native<std::uint64_t>(ifdrv, kIfdCmd, command);
  put_native<std::uint64_t>(ifdrv, kIfdLen, length);
  put_native<std::uint64_t>(ifdrv, kIfdData, reinterpret_cast<std::uintptr_t>(payload));
  return ifdrv;
}

VtepInfo decode_config(const CfgBytes& cfg) {
  VtepInfo info;
  info.vni = get_native<std::uint32_t>(cfg, kCfgVni);
  info.local = read_sockaddr(cfg, kCfgLocalSa);
  info.remote = read_sockaddr(cfg, kCfgRemoteSa);
  info.mc_ifindex = get_native<std::uint32_t>(cfg, kCfgMcIfindex);
  info.ftable_cnt = get_native<std::uint32_t>(cfg, kCfgFtableCnt);
  info.ftable_max = get_native<std::uint32_t>(cfg, kCfgFtableMax);
  info.ftable_timeout = get_native<std::uint32_t>(cfg, kCfgFtableTimeout);
  info.port_min = get_native<std::uint16_t>(cfg, kCfgPortMin);
  info.port_max = get_native<std::uint16_t>(cfg, kCfgPortMax);
  info.learn = byte_at(cfg, kCfgLearn) != 0;
  info.ttl = byte_at(cfg, kCfgTtl);
  return info;
}

}  // namespace vxlan_cmd

// ---- errors

FtableError FtableError::refused(const FtableEntry& entry, std::string_view reason) {
  return FtableError(Kind::Refused,
                     fmt::format("vxlan FDB: refusing to program {} -> {}: {}",
                                 entry.mac.to_string(), entry.remote.to_string(), reason));
}

std::string ioctl_hint(std::error_code error, std::string_view command) {
  std::string_view text;
  if (error == std::errc::operation_not_permitted) {
    text = "the driver gates every setter behind PRIV_NET_VXLAN, so vornd must run as root";
  } else if (error == std::errc::no_such_file_or_directory) {
    text = "there is no such entry in the forwarding table";
  } else if (error == std::errc::no_such_device_or_address) {
    text = "no such interface";
  } else if (error == std::errc::file_exists) {
    text = "the entry already exists";
  } else if (error == std::errc::invalid_argument) {
    text = command == "GET_CONFIG"
               ? "the interface is not a vxlan(4) interface"
               : "the kernel rejected the payload: the remote must be a concrete unicast address "
                 "(not INADDR_ANY, not multicast) and ifd_len must be exactly sizeof(struct "
                 "ifvxlancmd)";
  } else if (error == std::errc::no_space_on_device) {
    text =
        "the driver reported the forwarding table full, which it should never do for a static "
        "entry with learning off -- vxlanmaxaddr is not consulted on this path. Check that the "
        "interface really has -vxlanlearn (ifconfig <if>, and VtepInfo::learn), because a "
        "learning interface has an FDB Vorn cannot reconcile";
  } else if (error == std::errc::address_family_not_supported) {
    text =
        "the entry's address family must equal the interface's vxlanremote family; an interface "
        "with no remote has none, which means the driver never initialized it";
  }
  return text.empty() ? std::string() : fmt::format("; {}", text);
}

FtableError FtableError::ioctl(std::string_view op, std::string_view iface,
                               std::string_view request, std::string_view command,
                               std::uint64_t number, std::error_code error) {
  FtableError e(Kind::Ioctl, fmt::format("vxlan FDB: {} on interface '{}' failed ({}, "
                                         "VXLAN_CMD_{} = {}): {}{}",
                                         op, iface, request, command, number, os_error_text(error),
                                         ioctl_hint(error, command)));
  e.code_ = error;
  return e;
}

FtableError FtableError::spawn(std::string_view context, std::string_view command,
                               const std::exception& error) {
  return FtableError(Kind::Spawn, fmt::format("vxlan FDB ({}): failed to spawn `{}`: {}", context,
                                              command, error.what()));
}

FtableError FtableError::failed(std::string_view context, CommandFailure failure) {
  return FtableError(Kind::Failed, fmt::format("vxlan FDB ({}): {}", context, failure.message()));
}

FtableError FtableError::parse_row(std::string_view source, std::string_view row,
                                   std::string_view detail, std::string_view raw) {
  return FtableError(
      Kind::ParseRow,
      fmt::format("vxlan FDB (read {}): cannot parse forwarding-table row {}: {}; raw output: {}",
                  source, quoted(row), detail, quoted(raw)));
}

FtableError FtableError::truncated(std::string_view iface, std::string_view source,
                                   std::size_t listed, std::size_t reported) {
  return FtableError(
      Kind::Truncated,
      fmt::format("vxlan FDB: the read-back of interface '{}' is truncated: {} listed {} entries "
                  "but VXLAN_CMD_GET_CONFIG reports {}. The dump sysctl is a fixed one-page "
                  "buffer (about 81 IPv4 entries) and silently stops, so this table cannot be "
                  "diffed against; flush it and re-push the full desired set instead",
                  iface, source, listed, reported));
}

FtableError FtableError::unknown_unit(std::string_view iface, std::string_view detail) {
  return FtableError(
      Kind::UnknownUnit,
      fmt::format("vxlan FDB: cannot determine the clone unit of interface '{}' ({}). The "
                  "per-interface sysctl tree is keyed by clone unit and nothing maps a unit back "
                  "to a name, so the forwarding table cannot be read "
                  "back; flush it and re-push instead",
                  iface, detail));
}

bool FtableError::is_already_exists() const noexcept {
  return kind_ == Kind::Ioctl && code_ == std::errc::file_exists;
}

// ---- the writer

Ftable::Ftable() : request_(platform::drvspec_ioctl) {}

std::error_code Ftable::issue(unsigned long request, std::string_view iface, std::uint64_t command,
                              void* payload, std::size_t length) const {
  if (iface.find('\0') != std::string_view::npos) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  if (iface.size() > 15) return std::make_error_code(std::errc::filename_too_long);
  platform::IfdrvBytes ifdrv = vxlan_cmd::ifdrv_for(iface, command, payload, length);
  return request_(request, ifdrv);
}

void Ftable::add(std::string_view iface, const FtableEntry& entry) const {
  const logging::Span span("add", {{"iface", iface}, {"entry", entry.to_string()}});
  if (is_multicast_or_wildcard(entry.remote)) throw FtableError::refused(entry, kUnicastOnly);
  auto cmd = vxlan_cmd::entry_payload(entry);
  if (const auto error = issue(platform::kSiocSDrvSpec, iface, vxlan_cmd::kFtableEntryAdd,
                               cmd.data(), cmd.size())) {
    throw FtableError::ioctl(fmt::format("add static entry {}", entry.to_string()), iface,
                             "SIOCSDRVSPEC", "FTABLE_ENTRY_ADD", vxlan_cmd::kFtableEntryAdd, error);
  }
  VORN_INFO(kFtableTarget)
      .field("iface", iface)
      .in(span)
      .message("programmed static VXLAN FDB entry");
}

void Ftable::remove(std::string_view iface, core::MacAddr mac) const {
  const logging::Span span("remove", {{"iface", iface}, {"mac", mac.to_string()}});
  auto cmd = vxlan_cmd::remove_payload(mac);
  const auto error =
      issue(platform::kSiocSDrvSpec, iface, vxlan_cmd::kFtableEntryRem, cmd.data(), cmd.size());
  if (!error) {
    VORN_INFO(kFtableTarget)
        .field("iface", iface)
        .in(span)
        .message("removed static VXLAN FDB entry");
    return;
  }
  if (error == std::errc::no_such_file_or_directory) {
    VORN_DEBUG(kFtableTarget)
        .field("iface", iface)
        .in(span)
        .message("FDB entry was already absent");
    return;
  }
  throw FtableError::ioctl(fmt::format("remove entry {}", mac.to_string()), iface, "SIOCSDRVSPEC",
                           "FTABLE_ENTRY_REM", vxlan_cmd::kFtableEntryRem, error);
}

void Ftable::flush(std::string_view iface, FlushScope scope) const {
  const logging::Span span("flush", {{"iface", iface}, {"scope", scope_name(scope)}});
  auto cmd = vxlan_cmd::flush_payload(scope);
  if (const auto error =
          issue(platform::kSiocSDrvSpec, iface, vxlan_cmd::kFlush, cmd.data(), cmd.size())) {
    throw FtableError::ioctl(fmt::format("flush {} entries", scope_name(scope)), iface,
                             "SIOCSDRVSPEC", "FLUSH", vxlan_cmd::kFlush, error);
  }
  VORN_INFO(kFtableTarget)
      .field("iface", iface)
      .field("scope", scope_name(scope))
      .in(span)
      .message("flushed VXLAN FDB");
}

VtepInfo Ftable::config(std::string_view iface) const {
  vxlan_cmd::CfgBytes cfg{};
  if (const auto error =
          issue(platform::kSiocGDrvSpec, iface, vxlan_cmd::kGetConfig, cfg.data(), cfg.size())) {
    throw FtableError::ioctl("read configuration", iface, "SIOCGDRVSPEC", "GET_CONFIG",
                             vxlan_cmd::kGetConfig, error);
  }
  return vxlan_cmd::decode_config(cfg);
}

// ---- the reader

tl::expected<FtableDump, FtableError> parse_dump(std::string_view source, std::string_view out) {
  FtableDump rows;
  for (const auto raw_line : split_lines(out)) {
    const std::string_view row = trim_whitespace(raw_line);
    if (row.empty()) continue;
    const auto bad = [&](std::string_view detail) {
      return tl::unexpected(FtableError::parse_row(source, row, detail, out));
    };
    const auto columns = output_tokens(row);
    if (columns.size() < 5) return bad("expected 5 whitespace-separated columns");
    if (columns[0] != "S" && columns[0] != "D") {
      return bad("first column must be 'S' (static) or 'D' (dynamic)");
    }
    std::optional<std::uint8_t> flags;
    if (columns[1].substr(0, 2) == "0x")
      flags = output_number<std::uint8_t>(columns[1].substr(2), 16);
    if (!flags) return bad("second column must be hex entry flags like 0x02");
    const auto mac = core::MacAddr::parse(columns[2]);
    if (!mac) return bad("third column must be a MAC address");
    const auto remote = core::Ipv4Addr::parse(columns[3]);
    if (!remote) return bad("fourth column must be an IPv4 VTEP address");
    rows[*mac] = FtableRow{FtableEntry{*remote, *mac}, *flags};
  }
  return rows;
}

std::vector<std::uint32_t> parse_units(std::string_view out) {
  constexpr std::string_view head = "net.link.vxlan.", tail = ".ftable.count";
  std::set<std::uint32_t> units;
  for (const auto raw_line : split_lines(out)) {
    const std::string_view line = trim_whitespace(raw_line);
    if (line.size() <= head.size() + tail.size() || line.substr(0, head.size()) != head ||
        line.substr(line.size() - tail.size()) != tail)
      continue;
    const auto unit = output_number<std::uint32_t>(
        line.substr(head.size(), line.size() - head.size() - tail.size()), 10);
    if (unit) units.insert(*unit);
  }
  return {units.begin(), units.end()};
}

FtableReader FtableReader::system() {
  return FtableReader(counted_system_runner(), platform::tool_path("/sbin/sysctl"));
}

boost::asio::awaitable<FtableReader::SysctlRun> FtableReader::sysctl(
    std::string_view context, std::vector<std::string> args) const {
  std::string command = render_argv(sysctl_, args);
  VORN_DEBUG(kFtableTarget).field("command", command).message("running sysctl");
  try {
    CommandOutput output = co_await runner_->run(tool_spec(sysctl_, std::move(args)));
    co_return SysctlRun{std::move(command), std::move(output)};
  } catch (const RunError& e) {
    throw FtableError::spawn(context, command, e);
  }
}

boost::asio::awaitable<std::vector<std::uint32_t>> FtableReader::units() const {
  const std::string context = fmt::format("enumerate {} clone units", kVxlanSysctl);
  std::vector<std::string> args{"-N", std::string(kVxlanSysctl)};
  const SysctlRun run = co_await sysctl(context, std::move(args));
  if (!run.output.success())
    throw FtableError::failed(context, failure_of(run.command, run.output));
  co_return parse_units(run.output.out);
}

boost::asio::awaitable<std::optional<FtableDump>> FtableReader::dump(std::uint32_t unit) const {
  const std::string source = fmt::format("{}.{}.ftable.dump", kVxlanSysctl, unit);
  const std::string context = fmt::format("read {}", source);
  std::vector<std::string> args{"-n", source};
  const SysctlRun run = co_await sysctl(context, std::move(args));
  if (run.output.success()) {
    auto rows = parse_dump(source, run.output.out);
    if (!rows) throw std::move(rows.error());
    co_return std::move(*rows);
  }
  if (run.output.err.find("unknown oid") != std::string::npos) co_return std::nullopt;
  throw FtableError::failed(context, failure_of(run.command, run.output));
}

boost::asio::awaitable<std::optional<std::uint32_t>> FtableReader::find_unit_with(
    core::MacAddr mac) const {
  for (const std::uint32_t unit : co_await units()) {
    const auto rows = co_await dump(unit);
    if (rows && rows->contains(mac)) co_return unit;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::uint32_t> FtableReader::resolve_unit(const FtableOps& ops,
                                                                 std::string_view iface) const {
  const VtepInfo info = ops.config(iface);
  if (!info.remote) {
    throw FtableError::unknown_unit(
        iface, "the interface has no remote address, so no probe entry can be installed on it");
  }
  ops.add(iface, FtableEntry{info.remote->first, kUnitProbeMac});
  std::optional<std::uint32_t> found;
  std::exception_ptr search_error;
  try {
    found = co_await find_unit_with(kUnitProbeMac);
  } catch (...) {
    search_error = std::current_exception();
  }
  try {
    ops.remove(iface, kUnitProbeMac);
  } catch (const FtableError& e) {
    VORN_ERROR(kFtableTarget)
        .field("iface", iface)
        .field("error", e.message())
        .message("could not withdraw the FDB unit probe; it will be flushed with the interface");
  }
  if (search_error) std::rethrow_exception(search_error);
  if (!found) {
    throw FtableError::unknown_unit(
        iface, fmt::format("the probe entry {} was not visible in any of the {}.<unit>.ftable.dump "
                           "nodes",
                           kUnitProbeMac.to_string(), kVxlanSysctl));
  }
  VORN_DEBUG(kFtableTarget)
      .field("iface", iface)
      .field("unit", *found)
      .message("resolved vxlan clone unit by probe");
  co_return *found;
}

}  // namespace vorn::overlay
