#include "vorn-overlay/dataplane/arphelper.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-overlay/dataplane/words.hpp"
#include "vorn-platform/jail_calls.hpp"
#include "vorn-platform/route_socket.hpp"

namespace vorn::overlay::arphelper {

namespace {

constexpr std::string_view kHelperTarget = "vorn_overlay::arphelper";

// At most `n` pieces cut at single white-space characters; the last holds the rest.
std::vector<std::string_view> cut(std::string_view s, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const auto at = std::find_if(s.begin(), s.end(), is_word_separator);
    if (at == s.end()) break;
    out.push_back(s.substr(0, static_cast<std::size_t>(at - s.begin())));
    s.remove_prefix(static_cast<std::size_t>(at - s.begin()) + 1);
  }
  out.push_back(s);
  return out;
}

template <typename T>
std::optional<T> parse_decimal(std::string_view s, bool allow_sign) {
  if (allow_sign && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (!allow_sign && s.front() == '-')) return std::nullopt;
  if (s.front() == '+') return std::nullopt;
  T value{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::optional<MacAddr>> parse_mac_or_dash(std::string_view s) {
  if (s == "-") return std::optional<MacAddr>{};
  auto mac = MacAddr::parse(s);
  if (!mac) return std::nullopt;
  return std::optional<MacAddr>{*mac};
}

std::string header(std::string_view word) { return fmt::format("{} {}", word, kVersion); }

std::string_view op_word(Op op) { return op == Op::add ? "add" : "del"; }

std::string mac_text(const std::optional<MacAddr>& mac) {
  return mac ? mac->to_string() : std::string("-");
}

// The response line parser, one keyword at a time; each returns the failure reason or nothing.
using Reason = std::optional<std::string>;

Reason parse_fatal_line(std::string_view rest, Response& response) {
  const auto parts = cut(rest, 3);
  if (parts.size() < 3) return "`fatal` needs a stage, an errno and a message";
  const auto errno_value = parse_errno(parts[1]);
  if (!errno_value) return "errno must be a number or `-`";
  response.fatal =
      Fatal{std::string(parts[0]), *errno_value, std::string(trim_whitespace(parts[2]))};
  return std::nullopt;
}

Reason parse_result_line(std::string_view rest, Response& response) {
  const auto parts = cut(rest, 4);
  if (parts.size() < 4) return "`result` needs an operation, an address, a MAC and an outcome";
  EntryResult result;
  if (parts[0] == "add") {
    result.op = Op::add;
  } else if (parts[0] == "del") {
    result.op = Op::del;
  } else {
    return "operation must be `add` or `del`";
  }
  const auto mac = parse_mac_or_dash(parts[2]);
  if (!mac) return "not a MAC address";
  result.mac = *mac;
  const auto outcome = cut(trim_whitespace(parts[3]), 3);
  if (outcome[0] == "installed") {
    result.outcome = Installed{};
  } else if (outcome[0] == "removed") {
    result.outcome = Removed{};
  } else if (outcome[0] == "absent") {
    result.outcome = Absent{};
  } else if (outcome[0] == "failed") {
    if (outcome.size() < 3) return "`failed` needs an errno and a message";
    const auto errno_value = parse_errno(outcome[1]);
    if (!errno_value) return "errno must be a number or `-`";
    result.outcome = Failed{*errno_value, std::string(trim_whitespace(outcome[2]))};
  } else {
    return "unknown outcome";
  }
  const auto addr = Ipv4Addr::parse(parts[1]);
  if (!addr) return "not an IPv4 address";
  result.addr = *addr;
  response.results.push_back(std::move(result));
  return std::nullopt;
}

Reason parse_entry_line(std::string_view rest, Response& response) {
  const auto f = words_of(rest);
  if (f.size() < 6) {
    return "`entry` needs an address, a MAC, an interface, an index, flags and an expiry";
  }
  if (f.size() > 6) return "trailing fields";
  LlEntry row;
  const auto addr = Ipv4Addr::parse(f[0]);
  if (!addr) return "not an IPv4 address";
  row.addr = *addr;
  const auto mac = parse_mac_or_dash(f[1]);
  if (!mac) return "not a MAC address";
  row.mac = *mac;
  if (f[2] != "-") row.iface = std::string(f[2]);
  const auto index = parse_decimal<std::uint32_t>(f[3], false);
  if (!index) return "index must be a number";
  row.ifindex = *index;
  std::uint32_t flags = 0;
  const std::string_view hex = f[4].starts_with("0x") ? f[4].substr(2) : std::string_view{};
  const auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), flags, 16);
  if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) {
    return "flags must be hexadecimal, like 0xc05";
  }
  row.flags = static_cast<std::int32_t>(flags);
  const auto expire = parse_decimal<std::uint64_t>(f[5], false);
  if (!expire) return "expiry must be a number";
  row.expire = *expire;
  response.entries.push_back(std::move(row));
  return std::nullopt;
}

// Which address of `rows` first matches.
const LlEntry* first_row(const std::vector<LlEntry>& rows, Ipv4Addr addr) {
  const auto it =
      std::find_if(rows.begin(), rows.end(), [&](const LlEntry& r) { return r.addr == addr; });
  return it == rows.end() ? nullptr : &*it;
}

std::string row_mac_text(const LlEntry& row) {
  return row.mac ? row.mac->to_string() : std::string("nothing");
}

// The read-back check: what the kernel accepted must be what the table now shows.
void check_read_back(std::vector<EntryResult>& results, const std::vector<LlEntry>& rows) {
  for (auto& result : results) {
    const LlEntry* row = first_row(rows, result.addr);
    std::optional<std::string> reason;
    if (result.op == Op::del && !std::holds_alternative<Failed>(result.outcome) && row) {
      reason = fmt::format(
          "the kernel reported the entry withdrawn but it is still in the link-layer table, "
          "resolving to {}",
          row_mac_text(*row));
    } else if (result.op == Op::add && std::holds_alternative<Installed>(result.outcome)) {
      if (!row) {
        reason = "the kernel accepted RTM_ADD but the entry is absent from the link-layer table";
      } else if (row->mac != result.mac) {
        reason = fmt::format("the entry resolves to {} rather than the {} that was installed",
                             row_mac_text(*row), mac_text(result.mac));
      } else if (row->expire != 0) {
        reason = fmt::format(
            "the entry is not permanent (rmx_expire = {}), so an ARP reply can replace it",
            row->expire);
      }
    }
    if (reason) {
      result.outcome = Failed{
          std::nullopt, one_line(fmt::format("{} {}: read-back disagrees: {}", op_word(result.op),
                                             result.addr.to_string(), *reason))};
    }
  }
}

bool failed_any(const Response& response) {
  return response.fatal ||
         std::any_of(response.results.begin(), response.results.end(), [](const EntryResult& r) {
           return std::holds_alternative<Failed>(r.outcome);
         });
}

std::string request_debug(const Request& r) {
  std::string adds, dels;
  for (const auto& [a, m] : r.adds)
    adds += fmt::format("{}{} {}", adds.empty() ? "" : ", ", a.to_string(), m.to_string());
  for (const auto& a : r.dels) dels += fmt::format("{}{}", dels.empty() ? "" : ", ", a.to_string());
  return fmt::format("Request {{ jail: {}, adds: [{}], dels: [{}] }}", quoted(r.jail), adds, dels);
}

}  // namespace

Request Request::for_batch(std::string jail, const arp::ArpBatch& batch) {
  return Request{std::move(jail), batch.adds, batch.removes};
}

std::vector<std::string> Response::failures() const {
  std::vector<std::string> out;
  if (fatal) out.push_back(fmt::format("{}: {}", fatal->stage, fatal->message));
  for (const auto& r : results) {
    if (const auto* f = std::get_if<Failed>(&r.outcome)) out.push_back(f->message);
  }
  return out;
}

ProtocolError ProtocolError::banner(std::string_view side, std::string_view expected,
                                    std::string_view found) {
  return ProtocolError(Kind::banner,
                       fmt::format("the {} does not start with `{} {}` (first line was {}); the "
                                   "parent and the child are different builds of vornd",
                                   side, expected, kVersion, quoted(found)));
}

ProtocolError ProtocolError::line(std::string_view side, std::size_t number,
                                  std::string_view reason, std::string_view text) {
  return ProtocolError(
      Kind::line, fmt::format("cannot parse the {} at line {}: {}; the line was {}", side, number,
                              reason, quoted(text)));
}

ProtocolError ProtocolError::no_jail() {
  return ProtocolError(Kind::no_jail,
                       "the request carries no `jail` line, so there is nothing to attach to");
}

ProtocolError ProtocolError::truncated(std::size_t lines) {
  return ProtocolError(Kind::truncated,
                       fmt::format("the response has no `end` line, so the child did not run to "
                                   "completion: it was killed, or it crashed. {} line(s) arrived",
                                   lines));
}

std::string one_line(std::string_view text) {
  // Decode as UTF-8 so the C1 controls (U+0080 to U+009F) are found as characters.
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      out += ' ';
      ++i;
    } else {
      out += valid[i];
    }
  }
  const auto trimmed = trim_whitespace(out);
  return trimmed.empty() ? std::string("(no diagnostic)") : std::string(trimmed);
}

std::string render_errno(std::optional<std::int32_t> value) {
  return value ? std::to_string(*value) : std::string("-");
}

std::optional<std::optional<std::int32_t>> parse_errno(std::string_view text) {
  if (text == "-") return std::optional<std::int32_t>{};
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return std::optional<std::int32_t>{static_cast<std::int32_t>(value)};
}

Request parse_request(std::string_view text) {
  constexpr std::string_view side = "request";
  const auto lines = split_lines(text);
  const auto first = trim_whitespace(lines.empty() ? std::string_view{} : lines.front());
  if (first != header(kRequestWord)) {
    throw ProtocolError::banner(side, kRequestWord, one_line(first));
  }
  Request request;
  bool have_jail = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = trim_whitespace(lines[i]);
    if (line.empty()) continue;
    const auto f = words_of(line);
    auto bad = [&](std::string_view reason) {
      return ProtocolError::line(side, i + 1, reason, one_line(line));
    };
    if (f[0] == "jail") {
      if (f.size() < 2) throw bad("`jail` needs a jid or name");
      if (have_jail) throw bad("a request names exactly one jail");
      if (f.size() > 2) throw bad("trailing fields");
      request.jail = std::string(f[1]);
      have_jail = true;
    } else if (f[0] == "add") {
      if (f.size() < 3) throw bad("`add` needs an address and a MAC");
      const auto addr = Ipv4Addr::parse(f[1]);
      if (!addr) throw bad("not an IPv4 address");
      const auto mac = MacAddr::parse(f[2]);
      if (!mac) throw bad("not a MAC address");
      if (f.size() > 3) throw bad("trailing fields");
      request.adds.emplace_back(*addr, *mac);
    } else if (f[0] == "del") {
      if (f.size() < 2) throw bad("`del` needs an address");
      const auto addr = Ipv4Addr::parse(f[1]);
      if (!addr) throw bad("not an IPv4 address");
      if (f.size() > 2) throw bad("trailing fields");
      request.dels.push_back(*addr);
    } else {
      throw bad("unknown directive");
    }
  }
  if (!have_jail) throw ProtocolError::no_jail();
  return request;
}

std::string render_request(const Request& request) {
  std::string out = fmt::format("{}\njail {}\n", header(kRequestWord), request.jail);
  for (const auto& [addr, mac] : request.adds) {
    out += fmt::format("add {} {}\n", addr.to_string(), mac.to_string());
  }
  for (const auto& addr : request.dels) out += fmt::format("del {}\n", addr.to_string());
  return out;
}

Response parse_response(std::string_view text) {
  constexpr std::string_view side = "response";
  const auto lines = split_lines(text);
  const auto first = trim_whitespace(lines.empty() ? std::string_view{} : lines.front());
  if (first != header(kResponseWord)) {
    throw ProtocolError::banner(side, kResponseWord, one_line(first));
  }
  Response response;
  bool ended = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = trim_whitespace(lines[i]);
    if (line.empty()) continue;
    Reason reason;
    if (ended) {
      reason = "content after the `end` line";
    } else {
      const auto at = std::find_if(line.begin(), line.end(), is_word_separator);
      const auto keyword = line.substr(0, static_cast<std::size_t>(at - line.begin()));
      const auto rest = trim_whitespace(line.substr(keyword.size()));
      if (keyword == "jid") {
        const auto jid = parse_decimal<std::int32_t>(rest, true);
        if (jid) {
          response.jid = *jid;
        } else {
          reason = "`jid` needs a number";
        }
      } else if (keyword == "fatal") {
        reason = parse_fatal_line(rest, response);
      } else if (keyword == "result") {
        reason = parse_result_line(rest, response);
      } else if (keyword == "entry") {
        reason = parse_entry_line(rest, response);
      } else if (keyword == "end") {
        ended = true;
      } else {
        reason = "unknown keyword";
      }
    }
    if (reason) throw ProtocolError::line(side, i + 1, *reason, one_line(line));
  }
  // What arrived is counted in pieces between line feeds, the one after the last included.
  if (!ended) {
    throw ProtocolError::truncated(
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  }
  return response;
}

std::string render_response(const Response& response) {
  std::string out = header(kResponseWord) + "\n";
  if (response.jid) out += fmt::format("jid {}\n", *response.jid);
  if (const auto& f = response.fatal) {
    out += fmt::format("fatal {} {} {}\n", f->stage, render_errno(f->errno_value),
                       one_line(f->message));
  }
  for (const auto& r : response.results) {
    out += fmt::format("result {} {} {}", op_word(r.op), r.addr.to_string(), mac_text(r.mac));
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, Installed>) out += " installed\n";
          if constexpr (std::is_same_v<T, Removed>) out += " removed\n";
          if constexpr (std::is_same_v<T, Absent>) out += " absent\n";
          if constexpr (std::is_same_v<T, Failed>) {
            out += fmt::format(" failed {} {}\n", render_errno(o.errno_value), one_line(o.message));
          }
        },
        r.outcome);
  }
  for (const auto& e : response.entries) {
    out += fmt::format("entry {} {} {} {} 0x{:x} {}\n", e.addr.to_string(), mac_text(e.mac),
                       e.iface.value_or("-"), e.ifindex, static_cast<std::uint32_t>(e.flags),
                       e.expire);
  }
  out += "end\n";
  return out;
}

Fatal fatal(std::string_view stage, const LlError& error) {
  return Fatal{std::string(stage), error.os_errno(), one_line(error.what())};
}

Failed failure(const LlError& error) { return Failed{error.os_errno(), one_line(error.what())}; }

ChildOps ChildOps::system() {
  ChildOps ops;
  ops.resolve_jid = lltable::resolve_jid;
  ops.attach = platform::jail_attach;
  ops.open_socket = platform::open_route_socket;
  ops.table = lltable::table;
  ops.pid = static_cast<std::int32_t>(::getpid());
  return ops;
}

Response execute(const Request& request, const ChildOps& ops) {
  Response response;
  std::int32_t jid = 0;
  try {
    jid = ops.resolve_jid(request.jail);
  } catch (const LlError& e) {
    response.fatal = fatal("attach", e);
    return response;
  }
  if (const auto ec = ops.attach(jid)) {
    response.fatal = fatal("attach", LlError::jail_attach(jid, ec.value()));
    return response;
  }
  response.jid = jid;
  auto channel = ops.open_socket();
  if (!channel) {
    response.fatal = fatal("socket", LlError::socket(channel.error().value()));
    return response;
  }
  lltable::RouteSocket socket(std::move(*channel), ops.pid);
  for (const auto& [addr, mac] : request.adds) {
    EntryResult result{Op::add, addr, mac, Installed{}};
    try {
      socket.add(addr, mac);
    } catch (const LlError& e) {
      result.outcome = failure(e);
    }
    response.results.push_back(std::move(result));
  }
  if (!request.dels.empty()) {
    std::vector<LlEntry> rows;
    try {
      rows = ops.table();
    } catch (const LlError& e) {
      response.fatal = fatal("table", e);
      return response;
    }
    for (const auto& addr : request.dels) {
      EntryResult result{Op::del, addr, std::nullopt, Absent{}};
      if (const LlEntry* row = first_row(rows, addr)) {
        const auto index = row->ifindex <= 0xffff ? static_cast<std::uint16_t>(row->ifindex) : 0;
        try {
          if (socket.delete_on(addr, index, platform::route::kIftEther)) result.outcome = Removed{};
        } catch (const LlError& e) {
          result.outcome = failure(e);
        }
      }
      response.results.push_back(std::move(result));
    }
  }
  try {
    auto rows = ops.table();
    check_read_back(response.results, rows);
    response.entries = std::move(rows);
  } catch (const LlError& e) {
    response.fatal = fatal("table", e);
  }
  return response;
}

int child_main_with(std::string_view input, std::string& out, std::string& err,
                    const ChildOps& ops) {
  if (!is_valid_utf8(input)) {
    err += fmt::format(
        "{}: cannot read the request from stdin: stream did not contain valid "
        "UTF-8\n",
        kChildArg);
    return 1;
  }
  Request request;
  try {
    request = parse_request(input);
  } catch (const ProtocolError& e) {
    err += fmt::format("{}: {}\n", kChildArg, e.what());
    return 1;
  }
  const Response response = execute(request, ops);
  out += render_response(response);
  return failed_any(response) ? 1 : 0;
}

int child_main() {
  std::string input;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string msg = fmt::format("{}: cannot read the request from stdin: {}\n", kChildArg,
                                          lltable::os_error_text(errno));
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      return 1;
    }
    input.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out, err;
  const int status = child_main_with(input, out, err, ChildOps::system());
  if (!err.empty()) (void)!::write(STDERR_FILENO, err.data(), err.size());
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string msg = fmt::format("{}: cannot write the response to stdout\n", kChildArg);
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      return 1;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return status;
}

tl::expected<ArpHelper, std::error_code> ArpHelper::from_current_exe() {
  auto exe = platform::current_exe();
  if (!exe) return tl::unexpected(exe.error());
  return ArpHelper(std::move(*exe), {std::string(kChildArg)}, kTimeLimit, counted_system_runner());
}

boost::asio::awaitable<Response> ArpHelper::run(Request request) const {
  const logging::Span span(
      "run", {{"request", request_debug(request)},
              {"jail", request.jail},
              {"entries", static_cast<std::uint64_t>(request.adds.size() + request.dels.size())}});
  const std::string command = render_argv(program_, args_);
  std::optional<CommandOutput> output;
  std::optional<ArpError> spawn_error;
  try {
    output = co_await run_piped(*runner_, program_, args_, render_request(request), timeout_);
  } catch (const RunError& e) {
    spawn_error =
        ArpError::spawn(fmt::format("program {} ARP entries in jail '{}'",
                                    request.adds.size() + request.dels.size(), request.jail),
                        command, e.what(), std::current_exception());
  }
  if (spawn_error) throw *spawn_error;
  const std::string out = to_valid_utf8(output->out);
  const std::string err = to_valid_utf8(output->err);
  Response response;
  try {
    response = parse_response(out);
  } catch (const ProtocolError& e) {
    const bool cut_short =
        trim_whitespace(out).empty() || e.kind() == ProtocolError::Kind::truncated;
    if (output->term_signal && cut_short) {
      throw ArpError::jail_gone(
          fmt::format("program ARP entries in jail '{}' (the helper was killed by a signal before "
                      "it could answer, which is what jail removal does to a process attached to "
                      "the jail)",
                      request.jail),
          request.jail);
    }
    throw ArpError::helper(request.jail, command, render_exit(output->exit_code), e.what(),
                           render_stderr(err));
  }
  if (response.fatal && response.fatal->stage == "attach" &&
      (response.fatal->errno_value == ENOENT || response.fatal->errno_value == EINVAL)) {
    throw ArpError::jail_gone(fmt::format("program ARP entries in jail '{}'", request.jail),
                              request.jail);
  }
  VORN_DEBUG(kHelperTarget)
      .in(span)
      .field("results", static_cast<std::uint64_t>(response.results.size()))
      .message("helper answered");
  co_return response;
}

boost::asio::awaitable<arp::ArpApplied> ArpHelper::apply(std::string jail, arp::ArpBatch batch) {
  const Request request = Request::for_batch(jail, batch);
  const Response response = co_await run(request);
  arp::ArpApplied applied;
  for (const auto& r : response.results) {
    if (std::holds_alternative<Installed>(r.outcome) && r.mac) {
      applied.added.emplace_back(r.addr, *r.mac);
    }
    if (std::holds_alternative<Removed>(r.outcome)) applied.removed.push_back(r.addr);
    if (std::holds_alternative<Absent>(r.outcome)) applied.absent.push_back(r.addr);
  }
  applied.failures = response.failures();
  co_return applied;
}

boost::asio::awaitable<std::vector<arp::ArpEntry>> ArpHelper::list(std::string jail) {
  const Request request{jail, {}, {}};
  const Response response = co_await run(request);
  if (response.fatal) {
    throw arp::ArpError::helper(
        jail, render_argv(program_, args_), "no child was run",
        fmt::format("{}: {}", response.fatal->stage, response.fatal->message), "(empty)");
  }
  std::vector<arp::ArpEntry> rows;
  rows.reserve(response.entries.size());
  for (const auto& e : response.entries) rows.push_back(arp::ArpEntry::from_ll(e));
  co_return rows;
}

boost::asio::awaitable<std::vector<arp::ArpEntry>> ArpHelper::list_owned(
    std::string jail, std::vector<Ipv4Addr> own_addresses) {
  auto rows = co_await list(std::move(jail));
  co_return arp::owned_entries(std::move(rows), own_addresses);
}

}  // namespace vorn::overlay::arphelper
