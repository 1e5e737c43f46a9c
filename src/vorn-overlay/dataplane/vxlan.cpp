/*
 * Turns VTEP operations into ifconfig and kldload runs and their answers into values or a
 * VxlanError. An operation builds its arguments with a pure function, runs them through exec, and
 * hands standard output to a parser; an exit status is judged by the caller of exec, since a
 * missing interface is an error for some operations and an ordinary answer for others. Creating a
 * VTEP makes a clone and renames it, while MTU, description and the up state are set by separate
 * calls, with verify_running meant to follow up. Ownership is not held in memory: it is read back
 * from interface descriptions.
 */
#include "vorn-overlay/dataplane/vxlan.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-overlay/dataplane/tool_output.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::overlay {

namespace {

// Refuses multicast, whose top four bits are 1110 (0xe), the all-zero address and the all-ones
// broadcast address.
bool concrete_unicast(core::Ipv4Addr addr) {
  const std::uint32_t v = addr.to_u32();
  return (v >> 28) != 0xe && v != 0 && v != 0xffffffffu;
}

// Both the status and the text must match, so a different failure with exit code 1 is still
// reported as a failure.
bool no_such_iface(const CommandOutput& output) {
  return output.exit_code == 1 && stderr_says_iface_missing(output.err);
}

}  // namespace

// ---- errors

VxlanError VxlanError::invalid_spec(std::string message) {
  return VxlanError(Kind::InvalidSpec, fmt::format("vxlan: invalid VTEP spec: {}", message));
}

VxlanError VxlanError::name_too_long(std::string_view name) {
  VxlanError e(Kind::NameTooLong,
               fmt::format("vxlan: interface name '{}' is {} characters; the kernel accepts at "
                           "most {} (SIOCSIFNAME: File name too long)",
                           name, name.size(), kMaxIfaceName));
  e.iface_ = name;
  e.length_ = name.size();
  return e;
}

VxlanError VxlanError::spawn(std::string_view context, std::string_view command,
                             const std::exception& error) {
  VxlanError e(Kind::Spawn,
               fmt::format("vxlan ({}): failed to spawn `{}`: {}", context, command, error.what()));
  e.context_ = context;
  return e;
}

VxlanError VxlanError::failed(std::string_view context, CommandFailure failure) {
  // The text is rendered from the failure before the failure is moved into the error.
  VxlanError e(Kind::Failed, fmt::format("vxlan ({}): {}", context, failure.message()));
  e.context_ = context;
  e.failure_ = std::move(failure);
  return e;
}

VxlanError VxlanError::unexpected_output(std::string_view context, std::string_view command,
                                         std::string_view detail, std::string_view out,
                                         std::string_view err) {
  VxlanError e(Kind::UnexpectedOutput,
               fmt::format("vxlan ({}): unexpected output from `{}`: {}; raw stdout: {}; raw "
                           "stderr: {}",
                           context, command, detail, quoted(out), quoted(err)));
  e.context_ = context;
  return e;
}

VxlanError VxlanError::iface_missing(std::string_view context, std::string_view iface) {
  VxlanError e(Kind::IfaceMissing,
               fmt::format("vxlan ({}): interface '{}' does not exist", context, iface));
  e.context_ = context;
  e.iface_ = iface;
  return e;
}

// Carries the rename's failure, not that of the clean-up; the outcome of the clean-up is just the
// flag.
VxlanError VxlanError::name_in_use(std::string_view name, std::string_view clone, bool cleaned,
                                   CommandFailure failure) {
  VxlanError e(Kind::NameInUse,
               fmt::format("vxlan (create VTEP '{}'): name already in use; the clone '{}' created "
                           "for it was destroyed (cleaned up: {}); {}",
                           name, clone, cleaned, failure.message()));
  e.iface_ = name;
  e.cleaned_ = cleaned;
  e.failure_ = std::move(failure);
  return e;
}

// ifconfig reports success in this case, so there is no CommandFailure to attach and the text
// points to the system log instead. The numbered fields let the name appear three times; fmt does
// not allow mixing them with bare braces.
VxlanError VxlanError::not_running(std::string_view iface, std::string_view flags) {
  VxlanError e(
      Kind::NotRunning,
      fmt::format("vxlan: interface '{0}' is UP but not RUNNING (flags={1}): the driver refused to "
                  "initialize it and `ifconfig` reported success anyway. The reason is only in "
                  "/var/log/messages, and says either `{0}: cannot initialize interface: "
                  "destination address type is not supported` (no vxlanremote) or `{0}: network "
                  "identifier <vni> already exists in this socket` (a VNI already used by another "
                  "interface on this local address and port).",
                  iface, flags));
  e.iface_ = iface;
  return e;
}

VxlanError VxlanError::mismatch(std::string_view iface, std::string_view detail) {
  VxlanError e(Kind::Mismatch,
               fmt::format("vxlan: interface '{}' exists but is configured differently ({}); "
                           "destroy it before re-creating, or reconcile the spec",
                           iface, detail));
  e.iface_ = iface;
  return e;
}

// ---- names, builders, parsers

std::string vtep_iface_name(std::uint32_t vni) { return fmt::format("vorn-vx{}", vni); }

// parse_owned reads this form back, so the two must change together: group "vorn" and network
// "blue" give "vorn:vxlan:blue".
std::string vtep_descr(std::string_view group, std::string_view network) {
  return fmt::format("{}:vxlan:{}", group, network);
}

// The MTU of the spec is not among the arguments; set_mtu applies it in a run of its own.
Args args_create(const VtepSpec& spec) {
  Args args{"vxlan",       "create",
            "vxlanid",     std::to_string(spec.vni),
            "vxlanlocal",  spec.local.to_string(),
            "vxlanremote", spec.default_remote.to_string()};
  // One port serves both ends. Without it neither option is passed and the driver's default holds.
  if (spec.port) {
    const std::string port = std::to_string(*spec.port);
    args.insert(args.end(), {"vxlanlocalport", port, "vxlanremoteport", port});
  }
  // Turns off address learning in the driver, as the forwarding table is programmed explicitly.
  args.emplace_back("-vxlanlearn");
  return args;
}

Args args_rename(std::string_view clone, std::string_view name) {
  return {std::string(clone), "name", std::string(name)};
}
Args args_destroy(std::string_view iface) { return {std::string(iface), "destroy"}; }
// With -n, kldload does not fail when the module is already loaded, so ensure_module can be
// repeated.
Args args_kldload(std::string_view module) { return {"-n", std::string(module)}; }
Args args_set_mtu(std::string_view iface, std::uint32_t mtu) {
  return {std::string(iface), "mtu", std::to_string(mtu)};
}
Args args_set_descr(std::string_view iface, std::string_view descr) {
  return {std::string(iface), "description", std::string(descr)};
}
Args args_list_group(std::string_view group) { return {"-g", std::string(group)}; }
Args args_up(std::string_view iface) { return {std::string(iface), "up"}; }
Args args_show(std::string_view iface) { return {std::string(iface)}; }

// Reads the name ifconfig prints for a new clone: "vxlan3\n" gives {"vxlan3", 3}. The returned
// name is a copy, so the output may go away afterwards.
tl::expected<std::pair<std::string, std::uint32_t>, std::string> parse_clone_name(
    std::string_view out) {
  std::vector<std::string_view> lines;
  // Blank lines are dropped first, so a trailing empty line does not count as a second line of
  // output.
  for (const auto line : split_lines(out)) {
    const auto trimmed = trim_whitespace(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  if (lines.empty())
    return tl::unexpected(std::string("expected the new interface name on stdout, got nothing"));
  // With more than one line it would be unclear which one names the clone, and create_vtep goes on
  // to rename or destroy what is returned here.
  if (lines.size() > 1)
    return tl::unexpected(std::string("expected exactly one line of output, got more"));
  const std::string_view line = lines[0];
  if (line.size() < 5 || line.substr(0, 5) != "vxlan") {
    return tl::unexpected(fmt::format("expected a 'vxlanN' clone name, got {}", quoted(line)));
  }
  // A bare "vxlan" leaves an empty unit, which is refused like any other text that is not a
  // number.
  const auto unit = output_number<std::uint32_t>(line.substr(5), 10);
  if (!unit)
    return tl::unexpected(fmt::format("expected a numeric clone unit, got {}", quoted(line)));
  return std::pair{std::string(line), *unit};
}

// Goes by the printed names, not by the bits of the flag word.
bool IfaceFlags::is_running() const {
  return std::find(names.begin(), names.end(), "RUNNING") != names.end();
}

std::string IfaceFlags::rendered() const {
  return fmt::format("{:x}<{}>", word, fmt::join(names, ","));
}

// Takes "vorn-vx42: flags=8843<UP,RUNNING> metric 0 mtu 1450" apart into the name, the word
// 0x8843, the two flag names and MTU 1450. Only the first line is read, and a missing part gives a
// text that create no value at all.
tl::expected<IfaceFlags, std::string> parse_iface_flags(std::string_view out) {
  const auto lines = split_lines(out);
  if (lines.empty())
    return tl::unexpected(std::string("expected at least one line of `ifconfig` output"));
  const std::string_view line = lines[0];
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) {
    return tl::unexpected(fmt::format("expected '<iface>: flags=...' , got {}", quoted(line)));
  }
  IfaceFlags flags;
  flags.iface = line.substr(0, colon);
  const auto tokens = output_tokens(line.substr(colon + 2));
  // substr clamps its count, so a token shorter than six characters simply compares unequal.
  const auto flag_token = std::find_if(
      tokens.begin(), tokens.end(), [](std::string_view t) { return t.substr(0, 6) == "flags="; });
  if (flag_token == tokens.end()) {
    return tl::unexpected(fmt::format("no flags= field in {}", quoted(line)));
  }
  const std::string_view value = flag_token->substr(6);
  const auto open = value.find('<');
  if (open == std::string_view::npos) {
    return tl::unexpected(fmt::format("expected 'flags=<hex><NAMES>', got {}", quoted(value)));
  }
  if (open + 1 == value.size() || value.back() != '>') {
    return tl::unexpected(fmt::format("unterminated flag name list in {}", quoted(value)));
  }
  const auto word = output_number<std::uint32_t>(value.substr(0, open), 16);
  if (!word) {
    return tl::unexpected(
        fmt::format("flag word {} is not hexadecimal", quoted(value.substr(0, open))));
  }
  flags.word = *word;
  // Drops both angle brackets: in "8843<UP>" the size is 8 and "<" is at 4, so 8 - 4 - 2 = 2
  // characters remain. The check above guarantees that the subtraction cannot wrap.
  std::string_view names = value.substr(open + 1, value.size() - open - 2);
  while (true) {
    const auto comma = names.find(',');
    // Without a further comma, substr takes all that is left, and the loop ends after this piece.
    // An empty list "<>" is valid and yields no names.
    const auto piece = names.substr(0, comma);
    if (!piece.empty()) flags.names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  const auto mtu = std::find(tokens.begin(), tokens.end(), "mtu");
  std::optional<std::uint32_t> value_mtu;
  // The word "mtu" may be the last token, so the one after it is checked before it is read.
  if (mtu != tokens.end() && mtu + 1 != tokens.end())
    value_mtu = output_number<std::uint32_t>(*(mtu + 1), 10);
  if (!value_mtu) return tl::unexpected(fmt::format("no mtu field in {}", quoted(line)));
  flags.mtu = *value_mtu;
  return flags;
}

std::optional<AddrPort> parse_addr_port(std::string_view token) {
  // Splits at the last colon. An unreadable address gives none, whereas an unreadable port falls
  // back to the default.
  const auto colon = token.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = core::Ipv4Addr::parse(token.substr(0, colon));
  if (!addr) return std::nullopt;
  const auto port = output_number<std::uint16_t>(token.substr(colon + 1), 10);
  return AddrPort{*addr, port.value_or(kVxlanDefaultPort)};
}

// Finds the first line that starts with "vxlan vni " after its indent and reads keyword and value
// pairs from it. An address that is absent or unreadable stays empty; the VNI is required.
std::optional<VtepConfig> parse_vtep_config(std::string_view out) {
  for (const auto line : split_lines(out)) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const auto tokens = output_tokens(rest);
    if (rest.substr(0, 10) != "vxlan vni ") continue;
    VtepConfig config;
    std::optional<std::uint32_t> vni;
    // The bound leaves room for a value after the keyword, and an empty token list skips the loop.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == "vni") {
        vni = output_number<std::uint32_t>(tokens[i + 1], 10);
      } else if (tokens[i] == "local") {
        config.local = parse_addr_port(tokens[i + 1]);
      } else if (tokens[i] == "remote" || tokens[i] == "group") {
        config.remote = parse_addr_port(tokens[i + 1]);
      }
    }
    // The first matching line decides: with an unreadable VNI the search does not go on to later
    // lines.
    if (!vni) return std::nullopt;
    config.vni = *vni;
    return config;
  }
  return std::nullopt;
}

std::optional<std::string> parse_description(std::string_view out) {
  for (auto line : split_lines(out)) {
    while (!line.empty() && is_whitespace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    // The prefix is 13 characters long. What follows is kept as it stands, trailing blanks
    // included, so it can be compared with the text that was set.
    if (line.substr(0, 13) == "description: ") return std::string(line.substr(13));
  }
  return std::nullopt;
}

// Expects one interface name per line; empty output gives an empty list, not an error.
std::vector<std::string> parse_group_list(std::string_view out) {
  std::vector<std::string> names;
  for (const auto line : split_lines(out)) {
    const auto trimmed = trim_whitespace(line);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

std::optional<OwnedVtep> parse_owned(std::string_view iface, std::string_view descr,
                                     std::string_view group) {
  // The colon is part of the prefix, so group "vorn" does not claim "vorn2:vxlan:blue".
  const std::string prefix = fmt::format("{}:", group);
  if (descr.substr(0, prefix.size()) != prefix) return std::nullopt;
  OwnedVtep owned{std::string(iface), std::string(descr), std::nullopt};
  const std::string_view rest = descr.substr(prefix.size());
  // "vorn:vxlan:blue" gives network "blue". "vorn:other" still counts as owned but has no network,
  // and "vorn:vxlan:" has an empty one.
  if (rest.size() >= 6 && rest.substr(0, 6) == "vxlan:") owned.network = rest.substr(6);
  return owned;
}

// SIOCSIFNAME marks the rename request and "File exists" the reason; either alone could belong to
// another failure.
bool stderr_says_name_in_use(std::string_view err) {
  return err.find("SIOCSIFNAME") != std::string_view::npos &&
         err.find("File exists") != std::string_view::npos;
}

bool stderr_says_iface_missing(std::string_view err) {
  return err.find("does not exist") != std::string_view::npos;
}

// Needs no tool run, so create_vtep can refuse a spec before anything exists in the kernel.
void VtepSpec::validate() const {
  // 16777215 is 2^24 - 1, the largest VNI that fits in the header field; 0 passes.
  if (vni > kMaxVni) {
    throw VxlanError::invalid_spec(
        fmt::format("vni {} exceeds the 24-bit maximum {}", vni, kMaxVni));
  }
  if (!concrete_unicast(local)) {
    throw VxlanError::invalid_spec(fmt::format(
        "vxlanlocal {} must be a concrete unicast underlay address", local.to_string()));
  }
  if (!concrete_unicast(default_remote)) {
    throw VxlanError::invalid_spec(
        fmt::format("vxlanremote {} must be a concrete unicast address (the kernel rejects "
                    "INADDR_ANY and multicast, and Vorn wants a blackhole on the underlay "
                    "prefix)",
                    default_remote.to_string()));
  }
  if (default_remote == local) {
    throw VxlanError::invalid_spec(
        "vxlanremote equals vxlanlocal: the default remote must be an unroutable address, not "
        "this node");
  }
  // A spec whose MTU was never filled in holds 0 and is stopped here, although the MTU is applied
  // later.
  if (mtu < kEtherMin) {
    throw VxlanError::invalid_spec(fmt::format(
        "mtu {} is below ETHERMIN ({}); did the underlay measurement fail?", mtu, kEtherMin));
  }
}

// ---- the wrapper

Vxlan Vxlan::system(std::string group) {
  // The counted runner also records non-zero exits that are ordinary answers here, such as a probe
  // of a missing interface.
  return Vxlan(counted_system_runner(), platform::tool_path("/sbin/ifconfig"),
               platform::tool_path("/sbin/kldload"), std::move(group));
}

// The context is a view and the coroutine may suspend, so the text behind it must live until the
// run is over. Callers keep it in a local or in a temporary of the same co_await expression.
boost::asio::awaitable<VxlanRun> Vxlan::exec(std::string_view context, const std::string& program,
                                             Args args) const {
  // Rendered before args is moved into the spec, because both the result and the spawn error need
  // the command line.
  std::string command = render_argv(program, args);
  VORN_DEBUG(kVxlanTarget).field("command", command).message("running");
  try {
    CommandOutput output = co_await runner_->run(tool_spec(program, std::move(args)));
    co_return VxlanRun{std::move(command), std::move(output)};
  } catch (const RunError& e) {
    throw VxlanError::spawn(context, command, e);
  }
}

boost::asio::awaitable<VxlanRun> Vxlan::ifconfig(std::string_view context, Args args) const {
  co_return co_await exec(context, ifconfig_, std::move(args));
}

VxlanError Vxlan::fail(std::string_view context, const VxlanRun& run) {
  return VxlanError::failed(context, failure_of(run.command, run.output));
}

// Takes the context by value, so the coroutine owns the text while it waits. For operations where
// any non-zero exit is an error.
boost::asio::awaitable<VxlanRun> Vxlan::ifconfig_ok(std::string context, Args args) const {
  VxlanRun run = co_await ifconfig(context, std::move(args));
  if (!run.output.success()) throw fail(context, run);
  co_return run;
}

boost::asio::awaitable<void> Vxlan::ensure_module() const {
  const std::string context = fmt::format("load kernel module '{}'", kVxlanModule);
  const VxlanRun run = co_await exec(context, kldload_, args_kldload(kVxlanModule));
  if (!run.output.success()) throw fail(context, run);
}

// Three outcomes: the output on success, none for a missing interface, and an exception for any
// other failure. exists and list_owned build on that difference.
boost::asio::awaitable<std::optional<std::string>> Vxlan::show(std::string_view context,
                                                               std::string_view iface) const {
  VxlanRun run = co_await ifconfig(context, args_show(iface));
  if (run.output.success()) co_return std::move(run.output.out);
  if (no_such_iface(run.output)) co_return std::nullopt;
  throw fail(context, run);
}

boost::asio::awaitable<bool> Vxlan::exists(std::string_view iface) const {
  co_return (co_await show(fmt::format("probe interface '{}'", iface), iface)).has_value();
}

boost::asio::awaitable<IfaceFlags> Vxlan::flags(std::string_view iface) const {
  const std::string context = fmt::format("read flags of interface '{}'", iface);
  VxlanRun run = co_await ifconfig(context, args_show(iface));
  // Must come before the general check, or a missing interface would be reported as Failed instead
  // of IfaceMissing.
  if (no_such_iface(run.output)) throw VxlanError::iface_missing(context, iface);
  if (!run.output.success()) throw fail(context, run);
  auto parsed = parse_iface_flags(run.output.out);
  if (!parsed) {
    throw VxlanError::unexpected_output(context, run.command, parsed.error(), run.output.out,
                                        run.output.err);
  }
  co_return std::move(*parsed);
}

// Creates a clone under the kernel's own name, then renames it. The result holds the final name
// and the clone's unit, which is unrelated to the VNI: clone vxlan3 for VNI 42 may give
// {"vorn-vx42", 3}. The new interface has no description yet, so list_owned passes it over until
// set_descr has run.
boost::asio::awaitable<std::pair<std::string, std::uint32_t>> Vxlan::create_vtep(
    const VtepSpec& spec, std::string_view name) const {
  spec.validate();
  // Checked before the create, so that a name the kernel would refuse leaves no clone behind. The
  // longest generated name, "vorn-vx16777215", is 7 + 8 = 15 characters and just fits.
  if (name.size() > kMaxIfaceName) throw VxlanError::name_too_long(name);
  const std::string context = fmt::format("create VTEP '{}' (vni {})", name, spec.vni);
  const VxlanRun created = co_await ifconfig_ok(context, args_create(spec));
  auto clone = parse_clone_name(created.output.out);
  if (!clone) {
    throw VxlanError::unexpected_output(context, created.command, clone.error(), created.output.out,
                                        created.output.err);
  }
  const auto& [clone_name, unit] = *clone;
  VORN_DEBUG(kVxlanTarget)
      .field("clone", clone_name)
      .field("unit", unit)
      .field("vni", spec.vni)
      .message("created vxlan clone");
  VxlanRun renamed;
  try {
    // Uses the unjudged run, because a refused rename must reach the clean-up below instead of
    // throwing here.
    renamed = co_await ifconfig(context, args_rename(clone_name, name));
  } catch (const VxlanError&) {
    // The clone still has its kernel name at this point, so the log line records it before the
    // error goes on to the caller.
    VORN_ERROR(kVxlanTarget)
        .field("clone", clone_name)
        .field("name", std::string(name))
        .message("rename could not be attempted");
    throw;
  }
  if (renamed.output.success()) {
    VORN_INFO(kVxlanTarget)
        .field("iface", std::string(name))
        .field("clone", clone_name)
        .field("unit", unit)
        .field("vni", spec.vni)
        .field("local", spec.local.to_string())
        .field("default_remote", spec.default_remote.to_string())
        .message("created VTEP");
    co_return std::pair{std::string(name), unit};
  }
  // False covers two cases: the clone was already gone, or destroying it failed.
  bool cleaned = false;
  try {
    cleaned = co_await destroy_if_exists(clone_name);
  } catch (const VxlanError&) {
    cleaned = false;
  }
  CommandFailure failure = failure_of(renamed.command, renamed.output);
  // A taken name gets its own kind, so callers can tell it from other rename failures without
  // reading the text.
  if (stderr_says_name_in_use(renamed.output.err)) {
    throw VxlanError::name_in_use(name, clone_name, cleaned, std::move(failure));
  }
  VORN_WARN(kVxlanTarget)
      .field("clone", clone_name)
      .field("name", std::string(name))
      .field("clone_cleaned", cleaned)
      .message("rename failed; discarded the clone");
  throw VxlanError::failed(context, std::move(failure));
}

// create_vtep checks the MTU of the spec but does not set it; this call does.
boost::asio::awaitable<void> Vxlan::set_mtu(std::string_view iface, std::uint32_t mtu) const {
  co_await ifconfig_ok(fmt::format("set mtu {} on interface '{}'", mtu, iface),
                       args_set_mtu(iface, mtu));
  VORN_DEBUG(kVxlanTarget)
      .field("iface", std::string(iface))
      .field("mtu", mtu)
      .message("set overlay MTU");
}

// Writing the vtep_descr text here is what makes list_owned recognise the interface.
boost::asio::awaitable<void> Vxlan::set_descr(std::string_view iface,
                                              std::string_view descr) const {
  co_await ifconfig_ok(fmt::format("set description on interface '{}'", iface),
                       args_set_descr(iface, descr));
}

// Success means that ifconfig accepted the request, not that the driver started the interface;
// verify_running tells the two apart.
boost::asio::awaitable<void> Vxlan::up(std::string_view iface) const {
  co_await ifconfig_ok(fmt::format("bring interface '{}' up", iface), args_up(iface));
}

// Reads the flags once, without waiting or retrying, and looks for RUNNING alone, so it belongs
// after up.
boost::asio::awaitable<IfaceFlags> Vxlan::verify_running(std::string_view iface) const {
  const IfaceFlags state = co_await flags(iface);
  const std::string rendered = state.rendered();
  if (state.is_running()) {
    VORN_DEBUG(kVxlanTarget)
        .field("iface", std::string(iface))
        .field("flags", rendered)
        .message("VTEP is RUNNING");
    co_return state;
  }
  VORN_ERROR(kVxlanTarget)
      .field("iface", std::string(iface))
      .field("flags", rendered)
      .message("VTEP is UP but not RUNNING; the driver refused it, so read /var/log/messages");
  throw VxlanError::not_running(iface, rendered);
}

// Asks by interface group, not by name, so the list can hold renamed VTEPs, leftover clones and
// interfaces of others.
boost::asio::awaitable<std::vector<std::string>> Vxlan::list_vxlan() const {
  const VxlanRun run = co_await ifconfig_ok(fmt::format("list interface group '{}'", "vxlan"),
                                            args_list_group("vxlan"));
  co_return parse_group_list(run.output.out);
}

// Runs ifconfig once for the list and once more per interface, so the result is not a snapshot of
// a single moment.
boost::asio::awaitable<std::vector<OwnedVtep>> Vxlan::list_owned() const {
  std::vector<OwnedVtep> owned;
  for (const auto& iface : co_await list_vxlan()) {
    const auto out = co_await show(fmt::format("read description of interface '{}'", iface), iface);
    // The interface vanished between the listing and this read, which is not an error.
    if (!out) continue;
    const auto descr = parse_description(*out);
    // A create that stopped before set_descr also ends up here; the interface is reported but
    // neither returned nor touched.
    if (!descr) {
      VORN_WARN(kVxlanTarget)
          .field("iface", iface)
          .message(
              "vxlan interface with no description: not Vorn's, or an un-renamed clone from an "
              "interrupted create");
      continue;
    }
    auto mine = parse_owned(iface, *descr, group_);
    if (!mine) {
      VORN_DEBUG(kVxlanTarget)
          .field("iface", iface)
          .field("descr", *descr)
          .message("vxlan interface described by someone else; left alone");
      continue;
    }
    owned.push_back(std::move(*mine));
  }
  co_return owned;
}

// True means that this call removed the interface, false that there was none, so repeating it is
// harmless. Other failures throw, which create_vtep catches during its clean-up.
boost::asio::awaitable<bool> Vxlan::destroy_if_exists(std::string_view iface) const {
  const std::string context = fmt::format("destroy interface '{}' (if it exists)", iface);
  const VxlanRun run = co_await ifconfig(context, args_destroy(iface));
  if (run.output.success()) {
    VORN_INFO(kVxlanTarget).field("iface", std::string(iface)).message("destroyed VTEP");
    co_return true;
  }
  if (no_such_iface(run.output)) co_return false;
  throw fail(context, run);
}

}  // namespace vorn::overlay
