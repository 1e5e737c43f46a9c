/*
 * Maps a method and path to a handler, and holds the request readers and the system handlers.
 * `router` builds the lookup table once from the constant route list and wraps the dispatch in the
 * middleware layers. For each request the path is matched first and the method second, so an
 * unknown path ends in 404 and a known path without the method in 405. The captured path parts
 * travel to the handler in a Call, still percent-encoded, and are decoded when the handler reads
 * them.
 */
#include "vorn-api/routes/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vorn-api/convert/convert.hpp"
#include "vorn-api/render/cluster.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/server/middleware.hpp"
#include "vorn-api/types/system.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::api::routes {

namespace {

struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view name;
  Handler handler;
};

// The table, in order. Paths with two methods list both under the same pattern.
constexpr std::array kRoutes{
    Route{"GET", "/_ping", "ping", &ping},
    Route{"HEAD", "/_ping", "ping_head", &ping_head},
    Route{"GET", "/version", "version", &version},
    Route{"GET", "/info", "info", &info},
    Route{"GET", "/events", "events::stream", &events::stream},
    Route{"POST", "/containers/create", "containers::create", &containers::create},
    Route{"GET", "/containers/json", "containers::list", &containers::list},
    Route{"POST", "/containers/prune", "prune::containers", &prune::containers},
    Route{"DELETE", "/containers/{id}", "containers::remove", &containers::remove},
    Route{"GET", "/containers/{id}/json", "containers::inspect", &containers::inspect},
    Route{"POST", "/containers/{id}/start", "containers::start", &containers::start},
    Route{"POST", "/containers/{id}/stop", "containers::stop", &containers::stop},
    Route{"POST", "/containers/{id}/kill", "containers::kill", &containers::kill},
    Route{"POST", "/containers/{id}/wait", "containers::wait", &containers::wait},
    Route{"POST", "/containers/{id}/attach", "containers::attach", &containers::attach},
    Route{"GET", "/containers/{id}/logs", "containers::logs", &containers::logs},
    Route{"POST", "/containers/{id}/exec", "exec::create", &exec::create},
    Route{"POST", "/exec/{id}/start", "exec::start", &exec::start},
    Route{"GET", "/exec/{id}/json", "exec::inspect", &exec::inspect},
    Route{"POST", "/images/create", "images::create", &images::create},
    Route{"GET", "/images/json", "images::list", &images::list},
    Route{"POST", "/images/prune", "prune::images", &prune::images},
    Route{"*", "/images/{*rest}", "images::by_name", &images::by_name},
    Route{"GET", "/volumes", "volumes::list", &volumes::list},
    Route{"POST", "/volumes/create", "volumes::create", &volumes::create},
    Route{"POST", "/volumes/prune", "prune::volumes", &prune::volumes},
    Route{"GET", "/volumes/{name}", "volumes::inspect", &volumes::inspect},
    Route{"DELETE", "/volumes/{name}", "volumes::remove", &volumes::remove},
    Route{"GET", "/networks", "networks::list", &networks::list},
    Route{"POST", "/networks/create", "networks::create", &networks::create},
    Route{"POST", "/networks/prune", "prune::networks", &prune::networks},
    Route{"GET", "/networks/{id}", "networks::inspect", &networks::inspect},
    Route{"DELETE", "/networks/{id}", "networks::remove", &networks::remove},
    Route{"POST", "/networks/{id}/connect", "networks::connect", &networks::connect},
    Route{"POST", "/networks/{id}/disconnect", "networks::disconnect", &networks::disconnect},
    Route{"GET", "/swarm", "swarm::inspect", &swarm::inspect},
    Route{"POST", "/swarm/init", "swarm::init", &swarm::init},
    Route{"POST", "/swarm/join", "swarm::join", &swarm::join},
    Route{"POST", "/swarm/leave", "swarm::leave", &swarm::leave},
    Route{"POST", "/swarm/update", "swarm::update", &swarm::update},
    Route{"POST", "/swarm/unlock", "swarm::unlock", &swarm::unlock},
    Route{"GET", "/swarm/unlockkey", "swarm::unlock_key", &swarm::unlock_key},
    Route{"GET", "/nodes", "nodes::list", &nodes::list},
    Route{"GET", "/nodes/{id}", "nodes::inspect", &nodes::inspect},
    Route{"DELETE", "/nodes/{id}", "nodes::remove", &nodes::remove},
    Route{"POST", "/nodes/{id}/update", "nodes::update", &nodes::update},
    Route{"GET", "/services", "services::list", &services::list},
    Route{"POST", "/services/create", "services::create", &services::create},
    Route{"GET", "/services/{id}", "services::inspect", &services::inspect},
    Route{"DELETE", "/services/{id}", "services::remove", &services::remove},
    Route{"POST", "/services/{id}/update", "services::update", &services::update},
    Route{"GET", "/tasks", "tasks::list", &tasks::list},
    Route{"GET", "/tasks/{id}", "tasks::inspect", &tasks::inspect},
    Route{"GET", "/secrets", "secrets::list", &secrets::list},
    Route{"POST", "/secrets/create", "secrets::create", &secrets::create},
    Route{"GET", "/secrets/{id}", "secrets::inspect", &secrets::inspect},
    Route{"DELETE", "/secrets/{id}", "secrets::remove", &secrets::remove},
    Route{"POST", "/secrets/{id}/update", "secrets::update", &secrets::update},
    Route{"GET", "/configs", "configs::list", &configs::list},
    Route{"POST", "/configs/create", "configs::create", &configs::create},
    Route{"GET", "/configs/{id}", "configs::inspect", &configs::inspect},
    Route{"DELETE", "/configs/{id}", "configs::remove", &configs::remove},
    Route{"POST", "/configs/{id}/update", "configs::update", &configs::update},
};

// Segment kinds in the order of preference where two patterns differ.
enum class Kind { Literal = 0, Param = 1, Rest = 2 };

// `text` is the pattern's own part. It is compared with the request only for a literal; for a
// parameter it keeps its braces, as in "{id}", and plays no part in matching.
struct Segment {
  Kind kind;
  std::string_view text;
};

// One path of the table with its method routes.
struct PathEntry {
  std::vector<Segment> segments;
  std::vector<const Route*> routes;
};

// Cuts at every slash after dropping one leading slash, and keeps empty parts: "/a/b" gives "a"
// and "b", "/a/" gives "a" and an empty part, "/" gives one empty part. The result has at least
// one element, and its parts view the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// `entry` points into the Table that made the match, so the table must outlive it. `params` are
// copies and stay valid after the request path is gone.
struct Match {
  const PathEntry* entry = nullptr;
  std::vector<Kind> shape;  // the kinds used, segment by segment
  std::vector<std::string> params;
};

// Groups the rows by path pattern and finds the entry for a request path. It is filled in the
// constructor and only read afterwards, so one instance can serve concurrent requests.
class Table {
 public:
  Table() {
    for (const auto& route : kRoutes) {
      // Rows with the same pattern share an entry, so that a method missing from that path can be
      // told apart from an unknown path.
      auto it = std::find_if(paths_.begin(), paths_.end(),
                             [&](const auto& p) { return p.first == route.path; });
      if (it == paths_.end()) {
        PathEntry entry;
        for (const auto part : split(route.path)) {
          // "{*" has to be tested before "{", since a remainder pattern begins with both.
          if (part.starts_with("{*")) {
            entry.segments.push_back({Kind::Rest, part});
          } else if (part.starts_with('{')) {
            entry.segments.push_back({Kind::Param, part});
          } else {
            entry.segments.push_back({Kind::Literal, part});
          }
        }
        paths_.emplace_back(route.path, std::move(entry));
        it = std::prev(paths_.end());
      }
      it->second.routes.push_back(&route);
    }
  }

  // The path entry that takes `path`: at the first segment where two candidates differ, a literal
  // wins over a parameter, and a parameter over the remainder.
  std::optional<Match> match(std::string_view path) const {
    const auto parts = split(path);
    std::optional<Match> best;
    for (const auto& [pattern, entry] : paths_) {
      auto candidate = try_match(entry, parts, path);
      // Shapes compare element by element from the left. "/containers/json" fits its own pattern
      // with (Literal, Literal) and "/containers/{id}" with (Literal, Param), so the first wins
      // whichever row comes first. The method has no say here: DELETE on that path ends in 405,
      // not in containers::remove.
      if (candidate && (!best || candidate->shape < best->shape)) best = std::move(candidate);
    }
    return best;
  }

 private:
  // Walks the pattern and the request parts side by side, noting the kind of each segment used and
  // copying out the parameters. `path` is the text `parts` was cut from; the remainder needs it to
  // keep its slashes.
  static std::optional<Match> try_match(const PathEntry& entry,
                                        const std::vector<std::string_view>& parts,
                                        std::string_view path) {
    Match m;
    m.entry = &entry;
    std::size_t i = 0;
    for (const auto& segment : entry.segments) {
      if (segment.kind == Kind::Rest) {
        if (i >= parts.size()) return std::nullopt;
        // Everything after the preceding segments, slashes included.
        std::size_t offset = 1;
        // Starts past the leading slash and adds each earlier part with its slash. For
        // "/images/a/b/json" i is 1, so the offset is 1 + 6 + 1 = 8 and the rest is "a/b/json".
        for (std::size_t k = 0; k < i; ++k) offset += parts[k].size() + 1;
        const std::string_view rest = path.substr(std::min(offset, path.size()));
        if (rest.empty()) return std::nullopt;
        m.shape.push_back(Kind::Rest);
        m.params.emplace_back(rest);
        // The remainder takes all that is left, so it returns without the count check below and
        // has to be the last segment of a pattern.
        return m;
      }
      if (i >= parts.size()) return std::nullopt;
      const std::string_view part = parts[i++];
      if (segment.kind == Kind::Literal) {
        if (part != segment.text) return std::nullopt;
      } else {
        // An empty part never fills a parameter: "/volumes/" does not reach volumes::inspect with
        // an empty name.
        if (part.empty()) return std::nullopt;
        m.params.emplace_back(part);
      }
      m.shape.push_back(segment.kind);
    }
    // Parts left over mean that the path is longer than the pattern, as "/volumes/a/b" is for
    // "/volumes/{name}".
    if (i != parts.size()) return std::nullopt;
    return m;
  }

  std::vector<std::pair<std::string_view, PathEntry>> paths_;
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

void add_ping_headers(Answer& answer) {
  answer.headers.emplace_back("Api-Version", "1.43");
  answer.headers.emplace_back("Ostype", "freebsd");
  answer.headers.emplace_back("Docker-Experimental", "false");
  answer.headers.emplace_back("Cache-Control", "no-cache, no-store, must-revalidate");
  answer.headers.emplace_back("Pragma", "no-cache");
}

}  // namespace

std::span<const RouteEntry> route_table() {
  // Built on the first call and kept for the life of the program, so the returned span stays
  // valid.
  static const std::vector<RouteEntry> entries = [] {
    std::vector<RouteEntry> out;
    for (const auto& r : kRoutes) out.push_back({r.method, r.path, r.name});
    return out;
  }();
  return entries;
}

HttpService router(ApiState state) {
  auto table = std::make_shared<const Table>();
  // The coroutine reads `table` and `state` through this closure, so the service object must stay
  // alive until the awaitable it returned has finished. The request is taken by value and lives in
  // the coroutine itself.
  HttpService routes = [table, state](Request request) -> boost::asio::awaitable<Answer> {
    auto found = table->match(request.path());
    if (!found) co_return not_found();
    const Route* chosen = nullptr;
    const Route* get = nullptr;
    // One pass finds the row for the method and remembers the GET row in case a HEAD needs it. The
    // path "/_ping" has its own HEAD row and does not use that.
    for (const Route* r : found->entry->routes) {
      if (r->method == request.method || r->method == "*") chosen = r;
      if (r->method == "GET") get = r;
    }
    // HEAD runs the GET handler; the server leaves the body out.
    if (chosen == nullptr && request.method == "HEAD") chosen = get;
    if (chosen == nullptr) co_return Answer::empty(405);
    // The handler gets `call` by reference and may suspend, so `call` must live here until the
    // handler is done; that is why its result is awaited and not handed on.
    Call call{state, std::move(request), std::move(found->params)};
    co_return co_await chosen->handler(call);
  };
  // `state` may be moved now because the closure above holds its own copy.
  return with_layers(std::move(state), std::move(routes));
}

// Decoding happens after the path was split, so an encoded slash stays within its value: "a%2Fb"
// is one parameter and reads as "a/b". `at` throws when the route has no parameter of that index.
std::string Call::path_value(std::size_t index) const {
  auto decoded = percent_decode(raw_params.at(index));
  if (!decoded) {
    throw Rejection(400, fmt::format("invalid URL: cannot percent-decode the path segment {}",
                                     vorn::quoted(raw_params.at(index))));
  }
  return std::move(*decoded);
}

Query Call::query() const {
  auto map = request.query_map();
  if (!map) throw Rejection(400, "failed to deserialize the query string");
  return std::move(*map);
}

std::optional<std::string> param(const Query& query, std::string_view key) {
  const auto it = query.find(std::string(key));
  if (it == query.end()) return std::nullopt;
  const auto trimmed = trim_whitespace(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool flag(const Query& query, std::string_view key) {
  const auto it = query.find(std::string(key));
  if (it == query.end()) return false;
  const auto value = lower_ascii(trim_whitespace(it->second));
  if (value.empty()) return false;
  // After lowering, "False" and "NO" are caught here as well, while "2" or "yes" counts as set.
  return value != "0" && value != "no" && value != "none" && value != "false";
}

std::optional<RegistryAuth> registry_auth(const HeaderList& headers) {
  std::optional<std::string_view> value;
  for (const auto& [name, v] : headers) {
    if (lower_ascii(name) == "x-registry-auth") {
      value = v;
      break;
    }
  }
  if (!value) return std::nullopt;
  if (!is_header_text(*value)) {
    throw BackendError::invalid("invalid X-Registry-Auth header: not valid ASCII");
  }
  // A blank header means no credentials, not malformed ones, so it must not reach the decoder.
  if (trim_whitespace(*value).empty()) return std::nullopt;
  return converted(convert::decode_registry_auth(*value));
}

Answer not_found() { return Answer::json_error(404, "page not found"); }

std::string unwritable_line(std::string_view error) {
  VORN_ERROR(kTarget)
      .field("error", logging::display(error))
      .message("failed to encode a streamed JSON line");
  return R"({"error":"vornd failed to encode this message"})";
}

// For lists that take no filters. The value is compared as text and not parsed, so only a missing,
// blank or exactly "{}" value passes.
void refuse_filters(const Query& query, std::string_view kind) {
  const auto filters = param(query, "filters");
  if (!filters || *filters == "{}") return;
  throw BackendError::not_implemented(
      fmt::format("filtering {} is not supported yet (got {})", kind, vorn::quoted(*filters)));
}

// ---- System routes ----

boost::asio::awaitable<Answer> ping([[maybe_unused]] Call& call) {
  Answer answer = Answer::text(200, "OK");
  add_ping_headers(answer);
  co_return answer;
}

boost::asio::awaitable<Answer> ping_head([[maybe_unused]] Call& call) {
  Answer answer = Answer::text(200, "");
  add_ping_headers(answer);
  co_return answer;
}

boost::asio::awaitable<Answer> version(Call& call) {
  const VersionInfo& v = call.state.version();
  types::VersionResponse out;
  out.platform.name = "Vorn";
  types::ComponentVersion engine;
  engine.name = "Engine";
  engine.version = v.version;
  // The values are given by position, without names, so their order carries the meaning and must
  // be kept.
  engine.details = {v.api_version,     v.arch, v.build_time, v.git_commit, v.kernel_version,
                    v.min_api_version, v.os};
  out.components.push_back(std::move(engine));
  out.version = v.version;
  out.api_version = v.api_version;
  out.min_api_version = v.min_api_version;
  out.git_commit = v.git_commit;
  out.os = v.os;
  out.arch = v.arch;
  out.kernel_version = v.kernel_version;
  out.build_time = v.build_time;
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> info(Call& call) {
  // Without a backend the counts are zero and the swarm section is the one the daemon started
  // with.
  // The counts and the swarm section come from one reading of the backend's state, so that they
  // agree with each other. A backend that cannot tell the swarm's status: the section the daemon
  // started with.
  Counts counts;
  std::optional<types::SwarmInfoResponse> swarm;
  if (const auto& backend = call.state.backend_handle()) {
    const SystemSummary summary = co_await backend->system_summary();
    counts = summary.counts;
    if (summary.swarm) swarm = render::cluster::swarm_info(*summary.swarm);
  }
  // From here `swarm` holds a value on every path, which the dereference below needs.
  if (!swarm) swarm = render::cluster::swarm_info_static(call.state.swarm());
  const SystemInfo& system = call.state.system();
  types::InfoResponse out;
  out.id = system.id;
  out.name = system.name;
  out.ncpu = system.ncpu;
  out.mem_total = system.mem_total;
  out.operating_system = system.operating_system;
  out.os_version = system.os_version;
  out.os_type = "freebsd";
  // Read from the version data, the same source as /version, so both endpoints report one
  // architecture.
  out.architecture = call.state.version().arch;
  out.server_version = system.server_version;
  out.driver = "zfs";
  out.containers = counts.containers;
  out.containers_running = counts.containers_running;
  out.containers_paused = counts.containers_paused;
  out.containers_stopped = counts.containers_stopped;
  out.images = counts.images;
  out.swarm = std::move(*swarm);
  co_return json_answer(200, out);
}

}  // namespace vorn::api::routes
