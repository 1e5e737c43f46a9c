/*
 * Runs the ifconfig tool and turns its exit code and output into values or typed errors. A public
 * method writes a context phrase for error texts, gets its arguments from an args_ builder and
 * awaits exec or exec_ok. Through exec_ok a non-zero exit throws; methods with a normal negative
 * answer use exec and sort the failure by its stderr first. Output that is read goes through the
 * parse functions, and text they can't read becomes an UnexpectedOutput error with the raw streams
 * attached. The object holds just the tool's path and the runner, so what one call did is known to
 * the next only through the kernel.
 */
#include "vorn-net/ifconfig.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::net {

// For a process that never started: there is no exit code or stderr, so the system error is kept
// as the nested cause and failure_ is not filled in.
IfconfigError IfconfigError::spawn(std::string_view context, std::string_view argv,
                                   std::error_code error) {
  IfconfigError e(
      Kind::Spawn,
      fmt::format("ifconfig ({}): failed to spawn `{}`: {}", context, argv, error.message()),
      std::make_exception_ptr(std::system_error(error)));
  e.context_ = std::string(context);
  e.argv_ = std::string(argv);
  return e;
}

IfconfigError IfconfigError::failed(std::string_view context, CommandFailure failure) {
  IfconfigError e(Kind::Failed, fmt::format("ifconfig ({}): {}", context, failure.message()));
  e.context_ = std::string(context);
  // argv is copied and the message is built before failure is moved from; moving it first would
  // leave both without their text.
  e.argv_ = failure.argv;
  e.failure_ = std::move(failure);
  return e;
}

// For a command that exited well but whose output could not be read. The message shows both
// streams quoted, and the fields keep them as they came.
IfconfigError IfconfigError::unexpected_output(std::string_view context, std::string_view argv,
                                               std::string_view reason, std::string_view out,
                                               std::string_view err) {
  IfconfigError e(Kind::UnexpectedOutput,
                  fmt::format("ifconfig ({}): unexpected output from `{}`: {}; raw stdout: {}; "
                              "raw stderr: {}",
                              context, argv, reason, quoted(out), quoted(err)));
  e.context_ = std::string(context);
  e.argv_ = std::string(argv);
  e.reason_ = std::string(reason);
  e.out_ = std::string(out);
  e.err_ = std::string(err);
  return e;
}

// Carries what became of the auto-named bridge as well as the failure itself. With an empty leaked
// the message shows '' for the name, and leak_cleaned is false. As above, argv is copied before
// the move.
IfconfigError IfconfigError::bridge_name_in_use(std::string_view bridge, std::string_view leaked,
                                                bool leak_cleaned, CommandFailure failure) {
  IfconfigError e(Kind::BridgeNameInUse,
                  fmt::format("ifconfig (create bridge '{}'): name already in use; kernel leaked "
                              "'{}' (cleaned up: {}); {}",
                              bridge, leaked, leak_cleaned, failure.message()));
  e.bridge_ = std::string(bridge);
  e.leaked_ = std::string(leaked);
  e.leak_cleaned_ = leak_cleaned;
  e.argv_ = failure.argv;
  e.failure_ = std::move(failure);
  return e;
}

// A kind of its own, so that a caller can tell a member's refused MTU from other failures and set
// it on the bridge. The details are in iface_ and mtu_; context_ is not filled in here.
IfconfigError IfconfigError::mtu_locked_by_bridge(std::string_view iface, std::uint32_t mtu,
                                                  CommandFailure failure) {
  IfconfigError e(
      Kind::MtuLockedByBridge,
      fmt::format("ifconfig (set mtu {} on '{}'): the kernel refused with `Operation not "
                  "supported`, which means '{}' is a bridge member; a member's MTU is its "
                  "bridge's and can only be changed by setting the MTU on the bridge (which "
                  "propagates to every member). Set an interface's MTU before `addm`. {}",
                  mtu, iface, iface, failure.message()));
  e.iface_ = std::string(iface);
  e.mtu_ = mtu;
  e.argv_ = failure.argv;
  e.failure_ = std::move(failure);
  return e;
}

namespace {
// Makes an owned string out of the view, so that the arguments don't depend on the caller's buffer
// while the command runs.
std::string ifconfig_text(std::string_view v) { return std::string(v); }
}  // namespace

// The builders run nothing and check nothing; they fix the word order ifconfig expects, with the
// interface first, then the keyword and its value. An empty name would be passed on as an empty
// argument.
Args args_show(std::string_view iface) { return {ifconfig_text(iface)}; }
Args args_up(std::string_view iface) { return {ifconfig_text(iface), "up"}; }
Args args_destroy(std::string_view iface) { return {ifconfig_text(iface), "destroy"}; }
// The kernel first makes a bridge under a name of its own and then renames it, so a taken name
// fails after the bridge exists. create_bridge deals with what that leaves.
Args args_create_bridge(std::string_view bridge) {
  return {"bridge", "create", "name", ifconfig_text(bridge)};
}
// No name is asked for: the kernel picks the number, and the printed name is the only way to learn
// it, which is why create_epair parses the output.
Args args_create_epair() { return {"epair", "create"}; }
Args args_bridge_addm(std::string_view bridge, std::string_view member) {
  return {ifconfig_text(bridge), "addm", ifconfig_text(member)};
}
Args args_bridge_deletem(std::string_view bridge, std::string_view member) {
  return {ifconfig_text(bridge), "deletem", ifconfig_text(member)};
}
Args args_add_inet(std::string_view iface, std::string_view addr) {
  return {ifconfig_text(iface), "inet", ifconfig_text(addr)};
}
Args args_add_inet_alias(std::string_view iface, std::string_view addr) {
  return {ifconfig_text(iface), "inet", ifconfig_text(addr), "alias"};
}
Args args_remove_inet(std::string_view iface, std::string_view addr) {
  return {ifconfig_text(iface), "inet", ifconfig_text(addr), "-alias"};
}
Args args_set_mtu(std::string_view iface, std::uint32_t mtu) {
  return {ifconfig_text(iface), "mtu", std::to_string(mtu)};
}
Args args_set_descr(std::string_view iface, std::string_view descr) {
  return {ifconfig_text(iface), "description", ifconfig_text(descr)};
}
Args args_set_ether(std::string_view iface, std::string_view mac) {
  return {ifconfig_text(iface), "ether", ifconfig_text(mac)};
}
Args args_set_group(std::string_view iface, std::string_view group) {
  return {ifconfig_text(iface), "group", ifconfig_text(group)};
}
Args args_list_group(std::string_view group) { return {"-g", ifconfig_text(group)}; }
// After this command the interface is no longer in the host's network stack, so it has to be
// reached through the -j forms below.
Args args_move_to_jail(std::string_view iface, std::string_view jail) {
  return {ifconfig_text(iface), "vnet", ifconfig_text(jail)};
}
// With -j the host's own ifconfig works inside the jail's network stack, so the jail comes before
// the interface, which is looked up there.
Args args_jail_show(std::string_view jail, std::string_view iface) {
  return {"-j", ifconfig_text(jail), ifconfig_text(iface)};
}
Args args_jail_up(std::string_view jail, std::string_view iface) {
  return {"-j", ifconfig_text(jail), ifconfig_text(iface), "up"};
}
Args args_jail_add_inet(std::string_view jail, std::string_view iface, std::string_view addr) {
  return {"-j", ifconfig_text(jail), ifconfig_text(iface), "inet", ifconfig_text(addr)};
}
Args args_jail_set_mtu(std::string_view jail, std::string_view iface, std::uint32_t mtu) {
  return {"-j", ifconfig_text(jail), ifconfig_text(iface), "mtu", std::to_string(mtu)};
}

namespace {
bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
}  // namespace

// Both the failed request and its reason must appear. "File exists" alone can come from other
// requests, and taking it for a name clash would start the leak cleanup in create_bridge. These
// checks rest on the tool's wording: if it changed, normal answers would turn into thrown errors.
bool stderr_says_name_in_use(std::string_view err) {
  return has(err, "SIOCSIFNAME") && has(err, "File exists");
}
bool stderr_says_iface_missing(std::string_view err) { return has(err, "does not exist"); }
// An interface that is already a member makes addm fail although the wanted state is reached;
// bridge_addm_if_absent turns that into false.
bool stderr_says_already_member(std::string_view err) {
  return has(err, "BRDGADD") && has(err, "already a member");
}
bool stderr_says_not_a_member(std::string_view err) {
  return has(err, "BRDGDEL") && has(err, "not a bridge member");
}
bool stderr_says_address_absent(std::string_view err) { return has(err, "SIOCDIFADDR"); }
// The text of the kernel's refusal to change a member's MTU apart from its bridge; exec_mtu maps
// it to MtuLockedByBridge.
bool stderr_says_mtu_unsupported(std::string_view err) {
  return has(err, "SIOCSIFMTU") && has(err, "Operation not supported");
}

// Builds the error and returns it, so callers have to write throw themselves. That keeps the end
// of the control path visible where it happens.
IfconfigError fail(std::string_view context, std::string_view argv, const CommandOutput& output) {
  return IfconfigError::failed(context,
                               CommandFailure{std::string(argv), output.exit_code, output.err});
}

IfaceState state_from(std::string_view context, std::string_view argv,
                      const CommandOutput& output) {
  // The parse result holds either a state or the reason it was refused; that reason goes into the
  // error next to both raw streams.
  auto state = parse_iface_state(output.out);
  if (!state) {
    throw IfconfigError::unexpected_output(context, argv, state.error(), output.out, output.err);
  }
  return std::move(*state);
}

namespace {

// A missing interface is a normal answer only on exit code 1 with "does not exist".
bool says_missing(const CommandOutput& output) {
  // With another exit code the same text is not taken as an answer, and callers go on to throw it
  // as a failure.
  return output.exit_code == 1 && stderr_says_iface_missing(output.err);
}

// Copies out of the run, so the run can still be used afterwards.
CommandFailure failure_of(const IfconfigRun& run) {
  return CommandFailure{run.argv, run.output.exit_code, run.output.err};
}

}  // namespace

// Binds the path the platform gives for the tool to the counting system runner. Tests use the
// constructor instead, with a path and runner of their own.
Ifconfig Ifconfig::system() {
  return Ifconfig(platform::tool_path("/sbin/ifconfig"), counted_system_runner());
}

// Throws only when the command could not be run. A non-zero exit is returned in the output for the
// caller to judge, so each caller has to look at success() or go through exec_ok. context is a
// view and must stay alive until the await ends.
boost::asio::awaitable<IfconfigRun> Ifconfig::exec(std::string_view context, Args args) const {
  // The command line is rendered before args is moved into the runner below, since the log and the
  // errors need it afterwards.
  IfconfigRun run{render_argv(path_, args), {}};
  VORN_DEBUG(kIfconfigTarget).field("command", run.argv).message("running ifconfig");
  try {
    run.output = co_await runner_->run(tool_spec(path_, std::move(args)));
  } catch (const RunError& e) {
    throw IfconfigError::spawn(context, run.argv, e.code());
  }
  co_return run;
}

// Takes context by value, so the coroutine frame owns the text while the command runs. Callers can
// pass a freshly formatted string, and the view given to exec stays valid.
boost::asio::awaitable<IfconfigRun> Ifconfig::exec_ok(std::string context, Args args) const {
  auto run = co_await exec(context, std::move(args));
  if (!run.output.success()) throw fail(context, run.argv, run.output);
  co_return run;
}

// Ends in one of three ways: the bridge is created, a taken name throws BridgeNameInUse after an
// attempt to remove the leftover, and other failures throw Failed. A bridge that already exists
// under this name is therefore an error here, not a success.
boost::asio::awaitable<void> Ifconfig::create_bridge(std::string_view bridge) const {
  const std::string context = fmt::format("create bridge '{}'", bridge);
  auto run = co_await exec(context, args_create_bridge(bridge));
  if (run.output.success()) {
    VORN_INFO(kIfconfigTarget).field("bridge", bridge).message("created bridge");
    co_return;
  }
  if (!stderr_says_name_in_use(run.output.err)) throw fail(context, run.argv, run.output);
  // The kernel made an auto-named bridge and then could not rename it: that one is left over.
  const std::string leaked(trim_whitespace(run.output.out));
  // Stays false when no name was printed or the destroy failed. It turns true also if the leftover
  // was already gone, since destroy_if_exists returns false for that without throwing.
  bool leak_cleaned = false;
  // stdout holds the auto-given name: "bridge3" with a newline is trimmed to bridge3. If nothing
  // was printed there is nothing to destroy, and an empty interface name must not reach ifconfig.
  if (!leaked.empty()) {
    try {
      co_await destroy_if_exists(leaked);
      leak_cleaned = true;
    } catch (const IfconfigError&) {
      // Reported through leak_cleaned; the creation's own failure is what the caller needs.
    }
    VORN_WARN(kIfconfigTarget)
        .field("bridge", bridge)
        .field("leaked", leaked)
        .field("leak_cleaned", leak_cleaned)
        .message("bridge name collision leaked an auto-named interface");
  }
  // Thrown even after a successful cleanup, because the caller still has no bridge under the name
  // it asked for.
  throw IfconfigError::bridge_name_in_use(bridge, leaked, leak_cleaned, failure_of(run));
}

// The kernel chooses the names, so the caller has to keep the returned pair: later calls find the
// two ends by these names alone.
boost::asio::awaitable<EpairPair> Ifconfig::create_epair() const {
  static constexpr std::string_view kContext = "create epair";
  auto run = co_await exec_ok(std::string(kContext), args_create_epair());
  auto pair = parse_epair_create(run.output.out);
  if (!pair) {
    throw IfconfigError::unexpected_output(kContext, run.argv, pair.error(), run.output.out,
                                           run.output.err);
  }
  VORN_INFO(kIfconfigTarget)
      .field("epair_a", pair->a)
      .field("epair_b", pair->b)
      .message("created epair");
  // Moves the names out of the parse result, which is not used again.
  co_return std::move(*pair);
}

// True means that this call removed the interface, false that it was already gone, so a repeated
// cleanup does no harm. For an epair, destroying one end removes the other as well, and a later
// call for that one returns false.
boost::asio::awaitable<bool> Ifconfig::destroy_if_exists(std::string_view iface) const {
  const std::string context = fmt::format("destroy interface '{}' (if it exists)", iface);
  auto run = co_await exec(context, args_destroy(iface));
  if (run.output.success()) {
    VORN_INFO(kIfconfigTarget).field("iface", iface).message("destroyed interface");
    co_return true;
  }
  // Comes before the throw, so absence is an answer, while something like "Device busy" reaches
  // the caller as an error with the interface still there.
  if (says_missing(run.output)) co_return false;
  throw fail(context, run.argv, run.output);
}

// The strict form: an interface that is already a member is an error. It suits a fresh epair,
// which can't be on a bridge yet.
boost::asio::awaitable<void> Ifconfig::bridge_addm(std::string_view bridge,
                                                   std::string_view member) const {
  co_await exec_ok(fmt::format("add member '{}' to bridge '{}'", member, bridge),
                   args_bridge_addm(bridge, member));
  VORN_DEBUG(kIfconfigTarget)
      .field("bridge", bridge)
      .field("member", member)
      .message("added bridge member");
}

// The form that can be repeated: true if this call added the member, false if it was there before.
// The log line is written only when something changed.
boost::asio::awaitable<bool> Ifconfig::bridge_addm_if_absent(std::string_view bridge,
                                                             std::string_view member) const {
  const std::string context =
      fmt::format("add member '{}' to bridge '{}' (if absent)", member, bridge);
  auto run = co_await exec(context, args_bridge_addm(bridge, member));
  if (run.output.success()) {
    VORN_INFO(kIfconfigTarget)
        .field("bridge", bridge)
        .field("member", member)
        .message("added bridge member");
    co_return true;
  }
  if (stderr_says_already_member(run.output.err)) co_return false;
  throw fail(context, run.argv, run.output);
}

// False covers two cases, a member that was not on the bridge and an interface that doesn't exist.
// Either way nothing is left to remove, so cleanup can go on.
boost::asio::awaitable<bool> Ifconfig::bridge_deletem_if_member(std::string_view bridge,
                                                                std::string_view member) const {
  const std::string context =
      fmt::format("remove member '{}' from bridge '{}' (if a member)", member, bridge);
  auto run = co_await exec(context, args_bridge_deletem(bridge, member));
  if (run.output.success()) {
    VORN_INFO(kIfconfigTarget)
        .field("bridge", bridge)
        .field("member", member)
        .message("removed bridge member");
    co_return true;
  }
  // The exit code needs no check here, as success has already returned above.
  if (stderr_says_not_a_member(run.output.err) || stderr_says_iface_missing(run.output.err)) {
    co_return false;
  }
  throw fail(context, run.argv, run.output);
}

boost::asio::awaitable<void> Ifconfig::up(std::string_view iface) const {
  co_await exec_ok(fmt::format("bring interface '{}' up", iface), args_up(iface));
}

// Needs the interface to be in the jail already, so it comes after move_to_jail; bringing it up on
// the host beforehand is not the same step.
boost::asio::awaitable<void> Ifconfig::jail_up(std::string_view jail,
                                               std::string_view iface) const {
  co_await exec_ok(fmt::format("bring interface '{}' up in jail '{}'", iface, jail),
                   args_jail_up(jail, iface));
}

// For an interface that must be there: a missing one throws. Use state_if_exists where absence is
// to be expected.
boost::asio::awaitable<IfaceState> Ifconfig::state(std::string_view iface) const {
  const std::string context = fmt::format("read state of interface '{}'", iface);
  auto run = co_await exec_ok(context, args_show(iface));
  co_return state_from(context, run.argv, run.output);
}

boost::asio::awaitable<std::optional<IfaceState>> Ifconfig::state_if_exists(
    std::string_view iface) const {
  const std::string context = fmt::format("read state of interface '{}' (if it exists)", iface);
  auto run = co_await exec(context, args_show(iface));
  // Success still has to parse. An interface that exists but prints something unreadable throws
  // and is not reported as missing.
  if (run.output.success()) co_return state_from(context, run.argv, run.output);
  if (says_missing(run.output)) co_return std::nullopt;
  throw fail(context, run.argv, run.output);
}

// There is no gentler form for a jail: a missing jail and a missing interface both end as a Failed
// error.
boost::asio::awaitable<IfaceState> Ifconfig::jail_state(std::string_view jail,
                                                        std::string_view iface) const {
  const std::string context = fmt::format("read state of interface '{}' in jail '{}'", iface, jail);
  auto run = co_await exec_ok(context, args_jail_show(jail, iface));
  co_return state_from(context, run.argv, run.output);
}

// Looks at the exit code and stderr and never parses stdout, so it can answer true for an
// interface whose state could not be read.
boost::asio::awaitable<bool> Ifconfig::exists(std::string_view iface) const {
  const std::string context = fmt::format("probe interface '{}'", iface);
  auto run = co_await exec(context, args_show(iface));
  if (run.output.success()) co_return true;
  if (says_missing(run.output)) co_return false;
  throw fail(context, run.argv, run.output);
}

// cidr is passed on as text without a check here, so a malformed one shows up as ifconfig's own
// failure.
boost::asio::awaitable<void> Ifconfig::add_inet(std::string_view iface,
                                                std::string_view cidr) const {
  co_await exec_ok(fmt::format("assign inet {} to interface '{}'", cidr, iface),
                   args_add_inet(iface, cidr));
  VORN_DEBUG(kIfconfigTarget)
      .field("iface", iface)
      .field("cidr", cidr)
      .message("assigned inet address");
}

// Unlike add_inet, this is for an interface that should keep the addresses it has.
boost::asio::awaitable<void> Ifconfig::add_inet_alias(std::string_view iface,
                                                      std::string_view cidr) const {
  co_await exec_ok(fmt::format("assign inet alias {} to interface '{}'", cidr, iface),
                   args_add_inet_alias(iface, cidr));
  VORN_DEBUG(kIfconfigTarget)
      .field("iface", iface)
      .field("cidr", cidr)
      .message("assigned inet address");
}

// Takes a typed address, not text with a prefix. True means that it was removed, false that the
// tool reported it as not there, so the call can be repeated.
boost::asio::awaitable<bool> Ifconfig::remove_inet(std::string_view iface,
                                                   core::Ipv4Addr addr) const {
  const std::string text = addr.to_string();
  const std::string context = fmt::format("remove inet {} from interface '{}'", text, iface);
  auto run = co_await exec(context, args_remove_inet(iface, text));
  if (run.output.success()) {
    VORN_INFO(kIfconfigTarget)
        .field("iface", iface)
        .field("addr", text)
        .message("removed inet address");
    co_return true;
  }
  if (stderr_says_address_absent(run.output.err)) co_return false;
  throw fail(context, run.argv, run.output);
}

boost::asio::awaitable<void> Ifconfig::jail_add_inet(std::string_view jail, std::string_view iface,
                                                     std::string_view cidr) const {
  co_await exec_ok(fmt::format("assign inet {} to interface '{}' in jail '{}'", cidr, iface, jail),
                   args_jail_add_inet(jail, iface, cidr));
  VORN_DEBUG(kIfconfigTarget)
      .field("iface", iface)
      .field("jail", jail)
      .field("cidr", cidr)
      .message("assigned in-jail inet address");
}

// Works on the host's view of the interface, so a jail end has to get its MAC before move_to_jail.
// The text form is made once and shared by the command, the context and the log.
boost::asio::awaitable<void> Ifconfig::set_ether(std::string_view iface, core::MacAddr mac) const {
  const std::string text = mac.to_string();
  co_await exec_ok(fmt::format("set ether {} on interface '{}'", text, iface),
                   args_set_ether(iface, text));
  VORN_DEBUG(kIfconfigTarget)
      .field("iface", iface)
      .field("mac", text)
      .message("set derived link-layer address");
}

// The common part of the host and jail forms, which differ only in their arguments and context.
// iface is read again after the await to build the error, so the caller's view must live until
// then.
boost::asio::awaitable<void> Ifconfig::exec_mtu(std::string context, Args args,
                                                std::string_view iface, std::uint32_t mtu) const {
  auto run = co_await exec(context, std::move(args));
  if (run.output.success()) co_return;
  // A bridge member's MTU is its bridge's: the kernel refuses to change it on the member alone.
  if (stderr_says_mtu_unsupported(run.output.err)) {
    throw IfconfigError::mtu_locked_by_bridge(iface, mtu, failure_of(run));
  }
  // A refusal for another reason, such as a missing interface or an MTU out of range, keeps the
  // general Failed kind.
  throw fail(context, run.argv, run.output);
}

// Set the MTU before bridge_addm: once the interface is a member this throws MtuLockedByBridge.
boost::asio::awaitable<void> Ifconfig::set_mtu(std::string_view iface, std::uint32_t mtu) const {
  co_await exec_mtu(fmt::format("set mtu {} on interface '{}'", mtu, iface),
                    args_set_mtu(iface, mtu), iface, mtu);
  VORN_DEBUG(kIfconfigTarget).field("iface", iface).field("mtu", mtu).message("set mtu");
}

boost::asio::awaitable<void> Ifconfig::jail_set_mtu(std::string_view jail, std::string_view iface,
                                                    std::uint32_t mtu) const {
  co_await exec_mtu(fmt::format("set mtu {} on interface '{}' in jail '{}'", mtu, iface, jail),
                    args_jail_set_mtu(jail, iface, mtu), iface, mtu);
  VORN_DEBUG(kIfconfigTarget)
      .field("iface", iface)
      .field("jail", jail)
      .field("mtu", mtu)
      .message("set in-jail mtu");
}

// From here on the host-side methods no longer find the interface and the jail_ forms take over.
// If the move fails, as with an unknown jail, the interface stays on the host and the caller still
// has to destroy it.
boost::asio::awaitable<void> Ifconfig::move_to_jail(std::string_view iface,
                                                    std::string_view jail) const {
  co_await exec_ok(fmt::format("move interface '{}' into jail '{}'", iface, jail),
                   args_move_to_jail(iface, jail));
  VORN_INFO(kIfconfigTarget)
      .field("iface", iface)
      .field("jail", jail)
      .message("moved interface into jail");
}

// Reads the full interface listing and picks the description out of it. A missing interface throws
// and does not come back as an empty optional.
boost::asio::awaitable<std::optional<std::string>> Ifconfig::get_descr(
    std::string_view iface) const {
  auto run =
      co_await exec_ok(fmt::format("read description of interface '{}'", iface), args_show(iface));
  co_return parse_description(run.output.out);
}

boost::asio::awaitable<void> Ifconfig::set_descr(std::string_view iface,
                                                 std::string_view descr) const {
  // The description stays out of the context, so no error text repeats it.
  co_await exec_ok(fmt::format("set description on interface '{}'", iface),
                   args_set_descr(iface, descr));
}

// Adds to the groups the interface is already in: epair0a put into vorn and then vorn_iso is
// listed under both, as well as under epair.
boost::asio::awaitable<void> Ifconfig::set_group(std::string_view iface,
                                                 std::string_view group) const {
  co_await exec_ok(fmt::format("add interface '{}' to group '{}'", iface, group),
                   args_set_group(iface, group));
}

// Finds interfaces by the group that set_group put on them, so no list of names has to be kept
// elsewhere.
boost::asio::awaitable<std::vector<std::string>> Ifconfig::list_group(
    std::string_view group) const {
  auto run =
      co_await exec_ok(fmt::format("list interface group '{}'", group), args_list_group(group));
  co_return parse_group_list(run.output.out);
}

// Uses the same listing as state but reads just the IPv4 addresses. An interface that doesn't
// exist throws, so it can't be mistaken for one without addresses.
boost::asio::awaitable<std::vector<core::Ipv4Addr>> Ifconfig::get_inet(
    std::string_view iface) const {
  auto run = co_await exec_ok(fmt::format("read inet addresses of interface '{}'", iface),
                              args_show(iface));
  co_return parse_inet_addresses(run.output.out);
}

}  // namespace vorn::net
