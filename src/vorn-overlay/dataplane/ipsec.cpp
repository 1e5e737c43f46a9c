/*
 * Turns a list of peers and their keys into setkey statements and reads setkey's dumps back into
 * the same types. Control runs in a loop: sas() and sps() dump and parse what is present,
 * plan_security() compares it by identity with what the peers call for, and apply() renders the
 * difference as a script that batch() pipes to setkey. SecurityPlan::script() carries key bytes in
 * clear, so text bound for a log or an error goes through one of the two redact functions first.
 * The parsers and the planner do no I/O and hold no state, while Ipsec adds the processes and
 * turns their failures into IpsecError.
 */
#include "vorn-overlay/dataplane/ipsec.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <set>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-overlay/dataplane/words.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::overlay::ipsec {

namespace {

constexpr std::string_view kIpsecTarget = "vorn_overlay::ipsec";
// It starts with "0x" and holds no space, so masking text that is already masked leaves it
// unchanged.
constexpr std::string_view kMask = "0x<redacted>";
// Handed to run_piped as the limit for one whole script, however many statements it holds.
constexpr std::chrono::seconds kBatchLimit{10};

// Lines of a dump: split at line feeds, a carriage return before the line feed dropped.
std::vector<std::string_view> dump_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The test is <= so that text ending in a line feed yields a final empty line: "a\n" gives "a"
  // and "", and empty text gives one empty line. The parsers skip those as blank. On the last line
  // nl becomes text.size(), so start moves one past it and the loop ends.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// True for an empty line as well, which is why the parsers may call line.front() once this has
// returned false.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), is_word_separator);
}

// Accepts the whole string or nothing: "12x" and "" give none, and so does a value too large for
// T, such as 65536 for a 16-bit port. A "0x" prefix is not understood in base 16, so the caller
// strips it.
template <typename T>
std::optional<T> unsigned_of(std::string_view s, int base) {
  // from_chars takes no plus sign, so a single one is dropped here. A second sign is then refused:
  // "+5" is 5, but "++5" and "+-5" are none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  T value{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return value;
}

// One setkey statement without its line feed. For AddSa the result holds the key in clear, so it
// must be masked before it is shown.
std::string statement(const SecurityOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, AddSa>) {
          // The SPI is written here without leading zeros, while aead_key_hex pads the same number
          // to eight digits inside the key argument.
          return fmt::format("add {} {} esp 0x{:x} -m transport -E aes-gcm-16 {} ;",
                             o.id.src.to_string(), o.id.dst.to_string(), o.id.spi,
                             aead_key_hex(o.key, o.id.spi));
        } else if constexpr (std::is_same_v<T, DeleteSa>) {
          return fmt::format("delete {} {} esp 0x{:x} ;", o.id.src.to_string(),
                             o.id.dst.to_string(), o.id.spi);
        } else {
          // Adding and deleting share one selector text, because a policy is deleted by the same
          // addresses, ports, protocol and direction it was added with. The branch relies on AddSp
          // and DeleteSp being the remaining alternatives and both having a policy member.
          const auto& p = o.policy;
          const std::string selectors =
              fmt::format("{}[{}] {}[{}] {} -P {}", p.src.to_string(), p.src_port.text(),
                          p.dst.to_string(), p.dst_port.text(), p.proto, direction_text(p.dir));
          if constexpr (std::is_same_v<T, AddSp>) {
            return fmt::format("spdadd {} ipsec esp/transport/{}-{}/require ;", selectors,
                               p.src.to_string(), p.dst.to_string());
          } else {
            return fmt::format("spddelete {} ;", selectors);
          }
        }
      },
      op);
}

}  // namespace

std::string_view direction_text(Direction d) { return d == Direction::In ? "in" : "out"; }

// Both nodes compute this on their own and nothing is negotiated, so the byte order, the field
// order and the constants are part of the protocol between them: a node with a changed version
// would look for SAs its peers never use. Swapping source and destination gives another value, so
// the two directions have different SPIs.
std::uint32_t spi(Ipv4Addr src, std::uint32_t tag, Ipv4Addr dst) {
  std::array<std::uint8_t, 12> bytes{};
  std::copy(src.octets.begin(), src.octets.end(), bytes.begin());
  // Shifts of 24, 16, 8 and 0 put the high byte first whatever the host's byte order: tag 1
  // becomes 00 00 00 01 in bytes 4 to 7.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(tag >> (24 - 8 * i));
  std::copy(dst.octets.begin(), dst.octets.end(), bytes.begin() + 8);
  std::uint32_t hash = 2166136261u;
  for (const auto b : bytes) {
    hash ^= b;
    hash *= 16777619u;
  }
  return hash;
}

// Builds the desired set from the peers, then emits the two differences against present.
// Everything in present that the peers do not call for gets deleted, so an empty peer list is a
// full teardown. Operations within a group follow the sort order of the sets, not the order of the
// peers, so equal input gives an equal plan.
SecurityPlan plan_security(Ipv4Addr local, const std::vector<PeerSecurity>& peers,
                           const PresentSecurity& present) {
  std::map<SaId, Key> desired_sas;
  std::set<SecurityPolicy> desired_sps;
  for (const auto& peer : peers) {
    // Inbound with every key first, so a node can receive with a key before anyone sends.
    for (const auto& k : peer.keys) {
      // emplace keeps the entry already there, so when two keys lead to the same SPI the first one
      // in the list wins.
      desired_sas.emplace(SaId{peer.peer, local, spi(peer.peer, k.tag, local)}, k.key);
    }
    // Sending uses one key only: the first one marked primary, even if several are. With none
    // marked there is no outbound SA for this peer.
    const auto primary = std::find_if(peer.keys.begin(), peer.keys.end(),
                                      [](const core::NetworkKey& k) { return k.primary; });
    if (primary != peer.keys.end()) {
      desired_sas.emplace(SaId{local, peer.peer, spi(local, primary->tag, peer.peer)},
                          primary->key);
    }
    // Wanted whether or not a primary key exists. Its "require" level means matching traffic needs
    // an SA, so a peer without a primary key is not sent to instead of being sent to unencrypted.
    desired_sps.insert(SecurityPolicy{local, PortSelector{}, peer.peer, PortSelector{peer.port},
                                      "udp", Direction::Out});
  }
  // Sets make the lookups below cheap and fold duplicates in the dumps, so nothing is deleted
  // twice.
  const std::set<SaId> present_sas(present.sas.begin(), present.sas.end());
  const std::set<SecurityPolicy> present_sps(present.sps.begin(), present.sps.end());
  SecurityPlan plan;
  // SAs before the policies that need them; obsolete policies before the SAs they used.
  for (const auto& [id, key] : desired_sas) {
    // The comparison is by source, destination and SPI; a dump yields no key. An SA that is
    // present therefore stays as it is even if the key under its tag has changed, and a new key
    // needs a new tag to take effect.
    if (!present_sas.contains(id)) plan.ops.push_back(AddSa{id, key});
  }
  for (const auto& p : desired_sps) {
    if (!present_sps.contains(p)) plan.ops.push_back(AddSp{p});
  }
  for (const auto& p : present_sps) {
    if (!desired_sps.contains(p)) plan.ops.push_back(DeleteSp{p});
  }
  for (const auto& id : present_sas) {
    // Comes after the additions, so when the primary key moves the new outbound SA is in place
    // before the old one goes.
    if (!desired_sas.contains(id)) plan.ops.push_back(DeleteSa{id});
  }
  return plan;
}

std::string SecurityPlan::script() const {
  std::string out;
  for (const auto& op : ops) out += statement(op) + "\n";
  return out;
}

// The 16 key bytes and the 4 salt bytes make up the 20 bytes that aes-gcm-16 takes here. Taking
// the salt from the SPI lets both ends arrive at the same one without exchanging it.
std::string aead_key_hex(const Key& key, std::uint32_t spi_value) {
  std::string out = "0x";
  for (const auto b : key) out += fmt::format("{:02x}", b);
  // The padding keeps the length at 42 characters: SPI 0x3ac7abb has only seven digits and must
  // appear as 03ac7abb.
  out += fmt::format("{:08x}", spi_value);
  return out;
}

// Works on words, so runs of spaces and tabs shrink to one space and indentation is lost, while
// the line structure stays. The result is for display, not for feeding back to setkey.
std::string redact_script_keys(std::string_view text) {
  std::string out;
  // Declared outside the line loop on purpose: an algorithm name at the end of one line still
  // marks the first word of the next.
  bool after_algorithm = false;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    // With no further line feed, npos as the length takes the rest of the text. A trailing line
    // feed leaves an empty last piece, which puts that line feed back when the lines are joined.
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    bool first = true;
    for (const auto word : words_of(lines[i])) {
      if (!first) out += ' ';
      first = false;
      if (after_algorithm && word.size() >= 2 && word.starts_with("0x")) {
        out += kMask;
      } else {
        out += word;
      }
      // Recomputed after each word, so just the one word directly behind the algorithm name is a
      // candidate. An SPI such as "esp 0x3ac7abb" stays readable.
      after_algorithm = word == "aes-gcm-16";
    }
  }
  return out;
}

// Unlike the script variant it copies other lines byte for byte, so the dump in an error still
// shows the layout that the parser stumbled over.
std::string redact_dump_keys(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    const auto line = text.substr(start, nl - start);
    const auto words = words_of(line);
    if (!words.empty() && (words[0] == "E:" || words[0] == "A:")) {
      // The words are views into line, so the distance between the two pointers is the length of
      // the indentation. This would break if words_of returned copies.
      const auto indent = line.substr(0, static_cast<std::size_t>(words[0].data() - line.data()));
      // Whatever follows the algorithm is dropped, however many groups the key is printed in: "E:
      // aes-gcm-16  00010203 04050607" becomes "E: aes-gcm-16 0x<redacted>". A label standing
      // alone gets the mask too.
      out += fmt::format("{}{}{}{} {}", indent, words[0], words.size() > 1 ? " " : "",
                         words.size() > 1 ? words[1] : "", kMask);
    } else {
      out += line;
    }
    if (!last) out += '\n';
    start = nl + 1;
  }
  return out;
}

tl::expected<std::pair<Ipv4Addr, PortSelector>, std::string> parse_addr_selector(
    std::string_view word) {
  PortSelector port;
  std::string_view address = word;
  if (const auto open = word.find('['); open != std::string_view::npos) {
    address = word.substr(0, open);
    if (!word.ends_with(']')) {
      return tl::unexpected(fmt::format("unterminated port selector in {}", quoted(word)));
    }
    const auto inside = word.substr(open + 1, word.size() - open - 2);
    if (inside != "any") {
      const auto number = unsigned_of<std::uint16_t>(inside, 10);
      if (!number) {
        return tl::unexpected(
            fmt::format("port selector in {} is not a port number", quoted(word)));
      }
      port.port = *number;
    }
  }
  const auto addr = Ipv4Addr::parse(address);
  if (!addr) {
    return tl::unexpected(fmt::format("SP address in {} is not an IPv4 address", quoted(word)));
  }
  return std::pair{*addr, port};
}

// An unindented line opens an entry and the indented lines after it belong to it. A malformed
// header fails the whole dump, while an indented line that does not fit is passed over.
tl::expected<std::vector<SaId>, std::string> parse_sad(std::string_view out) {
  std::vector<SaId> sas;
  if (trim_whitespace(out).empty() || trim_whitespace(out) == "No SAD entries.") return sas;
  // The header's addresses wait here for their SPI. A new header replaces them, so an entry
  // without a readable SPI is left out.
  std::optional<std::pair<Ipv4Addr, Ipv4Addr>> pending;
  for (const auto line : dump_lines(out)) {
    if (blank(line)) continue;
    const auto words = words_of(line);
    if (!is_word_separator(line.front())) {
      if (words.size() != 2) {
        return tl::unexpected(
            fmt::format("expected a '<src> <dst>' SA header, got {}", quoted(line)));
      }
      const auto src = Ipv4Addr::parse(words[0]);
      if (!src) {
        return tl::unexpected(fmt::format("SA source {} is not an IPv4 address", quoted(words[0])));
      }
      const auto dst = Ipv4Addr::parse(words[1]);
      if (!dst) {
        return tl::unexpected(
            fmt::format("SA destination {} is not an IPv4 address", quoted(words[1])));
      }
      pending = std::pair{*src, *dst};
      continue;
    }
    const auto word = std::find_if(words.begin(), words.end(),
                                   [](std::string_view w) { return w.starts_with("spi="); });
    if (word == words.end() || !pending) continue;
    const auto open = word->find("(0x");
    if (open == std::string_view::npos) continue;
    // The hexadecimal form in parentheses is read, not the decimal one: from
    // "spi=660394399(0x275cd19f)" this leaves "275cd19f)", cut at the closing parenthesis next.
    const auto rest = word->substr(open + 3);
    const auto close = rest.find(')');
    if (close == std::string_view::npos) continue;
    const auto value = unsigned_of<std::uint32_t>(rest.substr(0, close), 16);
    if (!value) continue;
    sas.push_back(SaId{pending->first, pending->second, *value});
    // One SA per header: further "spi=" words in the same entry find nothing pending and are
    // ignored.
    pending.reset();
  }
  return sas;
}

// Same layout as the SAD dump, but the entry is complete only at the indented line that starts
// with its direction. Words after the protocol in the header are ignored.
tl::expected<std::vector<SecurityPolicy>, std::string> parse_spd(std::string_view out) {
  std::vector<SecurityPolicy> sps;
  if (trim_whitespace(out).empty() || trim_whitespace(out) == "No SPD entries.") return sps;
  std::optional<SecurityPolicy> pending;
  for (const auto line : dump_lines(out)) {
    if (blank(line)) continue;
    const auto words = words_of(line);
    if (!is_word_separator(line.front())) {
      if (words.size() < 3) {
        return tl::unexpected(fmt::format(
            "expected a '<src>[port] <dst>[port] <protocol>' SP header, got {}", quoted(line)));
      }
      const auto src = parse_addr_selector(words[0]);
      if (!src) return tl::unexpected(src.error());
      const auto dst = parse_addr_selector(words[1]);
      if (!dst) return tl::unexpected(dst.error());
      // Out is only a filler until the direction line sets the real value; a policy is not
      // returned before that.
      pending = SecurityPolicy{src->first,  src->second,           dst->first,
                               dst->second, std::string(words[2]), Direction::Out};
      continue;
    }
    // Other directions, such as "fwd", match neither word, so their policies stay pending and are
    // dropped at the next header or the end. The planner thus never sees or deletes them.
    if (pending && (words[0] == "in" || words[0] == "out")) {
      pending->dir = words[0] == "in" ? Direction::In : Direction::Out;
      sps.push_back(std::move(*pending));
      // Moving out of the optional leaves it engaged, so without the reset a second direction line
      // would push a moved-from policy.
      pending.reset();
    }
  }
  return sps;
}

IpsecError IpsecError::spawn(std::string_view op, std::string_view command,
                             std::string_view error) {
  return IpsecError(Kind::Spawn,
                    fmt::format("ipsec ({}): failed to spawn `{}`: {}", op, command, error));
}

IpsecError IpsecError::failed(std::string_view op, const CommandFailure& failure) {
  return IpsecError(Kind::Failed, fmt::format("ipsec ({}): {}", op, failure.message()));
}

// Quotes both streams as given. The caller masks them first if they can hold a key.
IpsecError IpsecError::unexpected_output(std::string_view op, std::string_view command,
                                         std::string_view detail, std::string_view out,
                                         std::string_view err) {
  return IpsecError(Kind::UnexpectedOutput,
                    fmt::format("ipsec ({}): unexpected output from `{}`: {}; raw stdout: {}; raw "
                                "stderr: {}",
                                op, command, detail, quoted(out), quoted(err)));
}

Ipsec Ipsec::system() {
  return Ipsec(counted_system_runner(), platform::tool_path("/sbin/setkey"));
}

// Throws only if the command could not be run; a non-zero exit comes back as ordinary output for
// the caller to check. The parameters are taken by value because the coroutine starts later than
// the call and must own them.
boost::asio::awaitable<CommandOutput> Ipsec::exec(std::string op,
                                                  std::vector<std::string> args) const {
  // Rendered before args is moved into the runner, since the error below still needs the text.
  const std::string command = render_argv(program_, args);
  VORN_DEBUG(kIpsecTarget).field("command", command).message("running");
  std::optional<std::string> error;
  try {
    // Awaiting inside the try block is what lets the handler see a RunError raised while the
    // command runs.
    co_return co_await runner_->run(tool_spec(program_, std::move(args)));
  } catch (const RunError& e) {
    error = e.what();
  }
  throw IpsecError::spawn(op, command, *error);
}

boost::asio::awaitable<std::vector<SaId>> Ipsec::sas() const {
  const std::string op = "dump the SAD";
  std::vector<std::string> args{"-D"};
  const std::string command = render_argv(program_, args);
  const auto output = co_await exec(op, std::move(args));
  // The exit status must be checked before parsing: a failed dump with empty output would
  // otherwise read as "no SAs" and lead to a plan that adds them all again.
  if (!output.success()) throw IpsecError::failed(op, failure_of(command, output));
  auto parsed = parse_sad(output.out);
  // A SAD dump holds every SA's key: it reaches an error only masked.
  if (!parsed) {
    throw IpsecError::unexpected_output(op, command, parsed.error(), redact_dump_keys(output.out),
                                        output.err);
  }
  co_return std::move(*parsed);
}

boost::asio::awaitable<std::vector<SecurityPolicy>> Ipsec::sps() const {
  const std::string op = "dump the SPD";
  std::vector<std::string> args{"-DP"};
  const std::string command = render_argv(program_, args);
  const auto output = co_await exec(op, std::move(args));
  if (!output.success()) throw IpsecError::failed(op, failure_of(command, output));
  auto parsed = parse_spd(output.out);
  if (!parsed) {
    throw IpsecError::unexpected_output(op, command, parsed.error(), output.out, output.err);
  }
  co_return std::move(*parsed);
}

// The plan is read when the awaitable first runs, not at the call, so it has to stay alive until
// then.
boost::asio::awaitable<void> Ipsec::apply(const SecurityPlan& plan) const {
  if (plan.empty()) co_return;
  std::string op = fmt::format("apply a security plan of {} operation(s)", plan.ops.size());
  std::string script = plan.script();
  co_await batch(std::move(op), std::move(script));
}

// Feeds the script to "setkey -c" on standard input. This keeps keys out of the argument list,
// which other processes can often read, and out of the command text used in logs and errors.
boost::asio::awaitable<void> Ipsec::batch(std::string op, std::string script) const {
  std::vector<std::string> args{"-c"};
  const std::string command = render_argv(program_, args);
  // Logged before the run because the script is moved away there.
  VORN_DEBUG(kIpsecTarget)
      .field("command", command)
      .field("script", redact_script_keys(script))
      .message("running");
  std::optional<CommandOutput> output;
  std::optional<std::string> error;
  try {
    output =
        co_await run_piped(*runner_, program_, std::move(args), std::move(script), kBatchLimit);
  } catch (const RunError& e) {
    error = e.what();
  }
  // At this point either error or output is set, so output may be dereferenced once error is ruled
  // out.
  if (error) throw IpsecError::spawn(op, command, *error);
  if (!output->success()) {
    // setkey may repeat the offending statement, key included, in what it prints, so both streams
    // are masked in a copy before the failure text is built.
    CommandOutput masked = *output;
    masked.out = redact_script_keys(output->out);
    masked.err = redact_script_keys(output->err);
    throw IpsecError::failed(op, failure_of(command, masked));
  }
}

}  // namespace vorn::overlay::ipsec
