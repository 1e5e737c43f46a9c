/*
 * Carries out the service commands by turning parsed arguments into daemon requests and writing
 * the replies to the output streams. Changes to an existing service share one read-modify-write
 * routine, which takes the edit as a callback and posts the result with the version that was read.
 * Creating a service first resolves the secrets and configs it refers to into IDs. Commands over
 * several services record a failure in their status and go on with the next item, whereas create,
 * ls and update let the exception out. Listing tasks also runs a second coroutine for the node
 * names, which shares local state with its caller and has to finish before that caller returns.
 */
#include "vorn-cli/cmd/service.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/api/node.hpp"
#include "vorn-cli/api/secret.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/api/value.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/cmd/each.hpp"
#include "vorn-cli/cmd/inspect.hpp"
#include "vorn-cli/cmd/service_render.hpp"
#include "vorn-cli/format.hpp"

namespace vorn::cli::cmd::service {

namespace asio = boost::asio;
using api::cluster::Service;
using api::cluster::ServiceSpec;

namespace {

std::string service_path(const std::string& name) { return each::object_path("/services", name); }

void write_warnings(Streams& streams, const std::vector<std::string>& warnings) {
  for (const auto& warning : warnings) streams.warn(warning);
}

// The names and IDs of a secret or config list, in reply order.
template <class Object>
asio::awaitable<std::vector<std::pair<std::string, std::string>>> named_ids(const Host& host,
                                                                            std::string path) {
  // `objects` stays in the coroutine frame while its names and IDs are copied out, so the rest of
  // each record is dropped on return.
  const auto objects = co_await get_json<std::vector<Object>>(host, std::move(path));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(objects.size());
  // Name first, ID second: resolve_ids searches on `first` and stores `second`, so the order
  // matters even though both are strings.
  for (const auto& o : objects) out.emplace_back(o.spec.name, o.id);
  co_return out;
}

}  // namespace

// Splits at the first '=', so `web=3` gives {"web", 3}. Text without '=', an empty name as in
// `=3`, and a count that does not parse each throw their own message, which quotes the whole
// argument.
std::pair<std::string, std::uint64_t> parse_scale(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    throw Error::format("invalid scale specifier {}: expected SERVICE=REPLICAS",
                        vorn::quoted(text));
  }
  const std::string_view name = text.substr(0, eq);
  const std::string_view count = text.substr(eq + 1);
  if (name.empty())
    throw Error::format("invalid scale specifier {}: empty service name", vorn::quoted(text));
  // The parse result is tested for presence, not for its value, so a count of 0 is valid and
  // scales the service down to nothing.
  const auto replicas = parse_decimal<std::uint64_t>(count);
  if (!replicas) {
    throw Error::format("invalid scale specifier {}: {} is not a replica count", vorn::quoted(text),
                        vorn::quoted(count));
  }
  // The name is copied into a string because the view points into the caller's text.
  return {std::string(name), *replicas};
}

// Fetches the service, lets `change` edit a copy of its spec and posts the complete spec back, so
// fields that `change` leaves alone are sent as they were read. Returns the daemon's warnings for
// the caller to print.
asio::awaitable<std::vector<std::string>> update(const Host& host, const std::string& name,
                                                 const std::function<void(ServiceSpec&)>& change) {
  const Service service = co_await get_json<Service>(host, service_path(name));
  ServiceSpec spec = service.spec;
  // Runs between the read and the post: an exception thrown by `change` leaves the service
  // untouched, and scale relies on this to reject unsuitable modes.
  change(spec);
  // The index has to come from the same reply as the spec. The daemon compares it with the current
  // version, so an update based on an outdated read is refused instead of overwriting a newer
  // change.
  const std::pair<std::string, std::string> version[] = {
      {"version", std::to_string(service.version.index)}};
  // Addresses the service by the ID from the reply, so the post goes to the object that was read,
  // whatever form of name the user typed.
  const auto answer = co_await post_json<api::cluster::ServiceUpdateResponse>(
      host, service_path(service.id) + "/update" + query(version), &spec);
  co_return answer.warnings;
}

// Maps the source of each reference to an ID by exact name. The first object with that name wins,
// a source referenced twice yields one entry, and the first source without a match throws; `kind`
// just words that error.
IdMap resolve_ids(const std::vector<std::pair<std::string, std::string>>& objects,
                  const std::vector<FileRef>& references, std::string_view kind) {
  IdMap ids;
  for (const auto& ref : references) {
    const auto found = std::ranges::find_if(
        objects, [&](const auto& object) { return object.first == ref.source; });
    if (found == objects.end()) throw Error::format("{} not found: {}", kind, ref.source);
    ids.insert_or_assign(ref.source, found->second);
  }
  return ids;
}

// Parses every secret and config reference before the first request, so a malformed one fails
// without contacting the daemon.
asio::awaitable<std::uint8_t> create(const Host& host, Streams& streams, const CreateArgs& args) {
  std::vector<FileRef> secret_refs;
  for (const auto& value : args.secret) secret_refs.push_back(parse_secret_ref(value));
  std::vector<FileRef> config_refs;
  for (const auto& value : args.config) config_refs.push_back(parse_config_ref(value));
  IdMap secrets;
  // The list is requested only when something refers to it; a service without secrets saves a
  // round trip and passes an empty map on.
  if (!secret_refs.empty()) {
    secrets = resolve_ids(co_await named_ids<api::cluster::Secret>(host, "/secrets"), secret_refs,
                          "secret");
  }
  IdMap configs;
  if (!config_refs.empty()) {
    configs = resolve_ids(co_await named_ids<api::cluster::Config>(host, "/configs"), config_refs,
                          "config");
  }
  // Needs both maps complete, which is why the two lookups are awaited first.
  const ServiceSpec spec = create_spec(args, secrets, configs);
  const auto answer =
      co_await post_json<api::cluster::ServiceCreateResponse>(host, "/services/create", &spec);
  // Warnings go through the stream's warning channel, which keeps the ID as the one thing written
  // with `out`.
  write_warnings(streams, answer.warnings);
  streams.out(answer.id + "\n");
  co_return 0;
}

namespace {

// Hands the tasks of a listing to the table, one at a time or, while a long listing is read in
// parts side by side, their rows built in the parts.
struct TaskRows {
  using Part = TaskTable;
  // A reference, not an owned table: copies of this object feed the same table, and the const
  // members can still change it. The table has to outlive the read that uses these rows.
  TaskTable& table;
  void operator()(const api::cluster::TaskLine& task) const { table.add(task); }
  // Gives a parallel reader a table of its own to fill, so the parts can build rows without
  // touching the shared table; take() later merges them into it.
  TaskTable part() const { return table.part(); }
  static void add(TaskTable& part, const api::cluster::TaskLine& task) { part.add(task); }
  void take(TaskTable&& part, std::size_t from) const { table.append(std::move(part), from); }
};

// One service's tasks added to the table; a service whose answer fails shows none of its tasks,
// its error on standard error. `answered`, when given, is called once the answer's head has come
// and its tasks are about to arrive.
asio::awaitable<void> add_service_tasks(const Host& host, Streams& streams, TaskTable& table,
                                        const std::string& name, std::uint8_t& status,
                                        const std::function<void()>& answered = nullptr) {
  // Remembered so that a failure can roll back to this point. Rows may already have been added
  // when an answer breaks off halfway.
  const std::size_t before = table.size();
  try {
    nlohmann::json filter;
    // Builds the nested form the daemon's filter expects: for `web` the JSON is
    // {"service":{"web":true}}, which then goes into the query string.
    filter["service"][name] = true;
    const std::pair<std::string, std::string> filters[] = {{"filters", filter.dump()}};
    // Does two jobs once the size of the answer is known: it makes room in the table and tells the
    // caller that this request has been answered.
    const auto reserve = [&](std::size_t bytes) {
      table.reserve_for_answer(bytes);
      if (answered) answered();
    };
    const TaskRows rows{table};
    co_await get_json_each<api::cluster::TaskLine>(host, "/tasks" + query(filters), rows, reserve);
  } catch (...) {
    // Drops just this service's rows; those of earlier services lie before `before` and stay.
    table.truncate(before);
    streams.error(one_line(std::current_exception()));
    // Set on failure and not cleared on success, so one failed service decides the exit status
    // even if later ones work.
    status = 1;
  }
}

// Swallows its own failures, so the caller waits for completion and does not look for an error.
asio::awaitable<void> add_node_names(const Host& host, NodeNames& nodes) {
  try {
    for (const auto& node : co_await get_json<std::vector<api::cluster::Node>>(host, "/nodes"))
      nodes.insert_or_assign(node.id, node.description.hostname);
  } catch (...) {
    // Without the node list the NODE cells show the node IDs.
  }
}

}  // namespace

// Queries the services one after another, so rows keep the order of the arguments, and renders the
// table after both the tasks and the node names have come in.
asio::awaitable<std::uint8_t> ps(const Host& host, Streams& streams, const PsArgs& args) {
  TaskTable table(args.no_trunc, args.quiet, now_unix());
  std::uint8_t status = 0;
  // The quiet table shows no NODE cells and needs no node list. The node list is asked for
  // while the last service's tasks arrive, once the daemon has answered their request (so the
  // requests still reach it in order): a long task list then hides its wait.
  NodeNames nodes;
  const auto executor = co_await asio::this_coro::executor;
  bool nodes_asked = false;
  bool nodes_read = false;
  // Used as a signal rather than a clock: its expiry is the furthest possible time, so in practice
  // cancel() is what wakes the waiter.
  asio::steady_timer nodes_ready(executor, asio::steady_timer::time_point::max());
  const std::function<void()> ask_nodes = [&] {
    // May be called twice, from the last service's answer and again after the loop; the flag makes
    // the second call do nothing.
    if (args.quiet || nodes_asked) return;
    nodes_asked = true;
    // The new coroutine and its completion handler refer to locals of this function, so this
    // function must not finish before `nodes_read` is set. The exception argument is ignored
    // because add_node_names catches its own.
    asio::co_spawn(executor, add_node_names(host, nodes), [&](std::exception_ptr) {
      nodes_read = true;
      nodes_ready.cancel();
    });
  };
  // An empty function tests as false, so add_service_tasks skips the call for services before the
  // last.
  const std::function<void()> nothing;
  for (std::size_t i = 0; i < args.services.size(); ++i) {
    const bool last = i + 1 == args.services.size();
    co_await add_service_tasks(host, streams, table, args.services[i], status,
                               last ? ask_nodes : nothing);
  }
  // Covers the cases in which the callback did not run: no services were given, or the last
  // request failed before its answer began.
  ask_nodes();
  // The flag is tested before waiting because the node list may already be in: cancelling a timer
  // that nobody waits on leaves no trace, and a later wait would then not be woken. The loop also
  // guards against a wake-up without the flag.
  while (nodes_asked && !nodes_read) {
    boost::system::error_code ec;
    // Cancellation is the expected way for this wait to end, so its error goes into `ec` and is
    // not thrown.
    co_await nodes_ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  table.render(nodes, [&](std::string_view piece) { streams.out(piece); });
  co_return status;
}

// The plain form leaves the work to the shared helper. The pretty form collects the views and
// writes them together at the end, so errors for failing services are reported before any view is
// printed.
asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams, const InspectArgs& args) {
  if (!args.pretty) co_return co_await each::inspect(host, streams, "/services", args.services);
  std::string views;
  std::uint8_t status = 0;
  for (const auto& name : args.services) {
    try {
      auto document = co_await get_json<nlohmann::json>(host, service_path(name));
      views += pretty(api::from_value<Service>(std::move(document)));
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      status = 1;
    }
  }
  streams.out(views);
  co_return status;
}

// Handles the arguments independently: a malformed one or a failing update is reported and sets
// the status to 1, and the next is still tried. Services already scaled stay scaled.
asio::awaitable<std::uint8_t> scale(const Host& host, Streams& streams, const ScaleArgs& args) {
  std::uint8_t status = 0;
  for (const auto& arg : args.scales) {
    try {
      const auto [name, replicas] = parse_scale(arg);
      // Refers to `name` and `replicas` from this iteration, which stay alive because the update
      // is awaited inside the same block. The throw for other modes happens before the post.
      const std::function<void(ServiceSpec&)> rescale = [&](ServiceSpec& spec) {
        if (!spec.mode.replicated)
          throw Error::format("{}: scale can only be used with replicated mode", name);
        // Clears the mode before setting the new count, so nothing else of the old mode is carried
        // into the posted spec.
        spec.mode = {};
        spec.mode.replicated = api::cluster::ReplicatedMode{replicas};
      };
      const auto warnings = co_await update(host, name, rescale);
      write_warnings(streams, warnings);
      streams.out(fmt::format("{} scaled to {}\n", name, replicas));
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      status = 1;
    }
  }
  co_return status;
}

// Dispatches on the variant's alternative. The update case has no test of its own and is what
// remains at the end, so a newly added command needs its branch above that point.
asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                      const ServiceCommand& command) {
  if (const auto* a = std::get_if<CreateArgs>(&command))
    co_return co_await create(host, streams, *a);
  if (const auto* a = std::get_if<LsArgs>(&command)) {
    ServiceTable table(*a);
    // Services are fed to the table as they are parsed, without building a list of them first. The
    // output is written after the read completes, so a failed listing prints no partial table.
    const auto add = [&](const api::cluster::ServiceLine& service) { table.add(service); };
    co_await get_json_each<api::cluster::ServiceLine>(host, "/services?status=true", add);
    streams.out(table.render());
    co_return 0;
  }
  if (const auto* a = std::get_if<PsArgs>(&command)) co_return co_await ps(host, streams, *a);
  if (const auto* a = std::get_if<InspectArgs>(&command))
    co_return co_await inspect(host, streams, *a);
  if (const auto* a = std::get_if<ScaleArgs>(&command)) co_return co_await scale(host, streams, *a);
  if (const auto* a = std::get_if<RmArgs>(&command))
    co_return co_await each::remove(host, streams, "/services", a->services);
  const auto& a = std::get<UpdateArgs>(command);
  // Adapts `apply` to the callback that update() expects; the edit is made on the spec just
  // fetched, not on one built from the arguments alone.
  const std::function<void(ServiceSpec&)> change = [&](ServiceSpec& spec) { apply(spec, a); };
  const auto warnings = co_await update(host, a.service, change);
  write_warnings(streams, warnings);
  // Prints the service as the user named it, after the warnings; a failed update throws before
  // reaching this line.
  streams.out(a.service + "\n");
  co_return 0;
}

}  // namespace vorn::cli::cmd::service
