// The route table through `router`, in process: every route's operations, arguments, status,
// content type and INFO event; the matching rules; the shared readers; the refusal texts.
#include "vorn-api/routes/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "vorn-api/server/framing.hpp"
#include "vorn-api/server/middleware.hpp"
#include "vorn-api/testing/recording_backend.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::api::routes {
namespace {

using testing::RecordingBackend;
using Call = RecordingBackend::Call;
using logging::Level;
namespace fixture = testing::fixture;

// The `backend` argument is copied into the state, so the caller keeps its own handle to the same
// recorder and can script it or read its calls after the state has moved into the router. Two of
// the texts given here return in answers checked further down: 1.43 as the `Api-Version` header
// and 0.1.0 inside the `Server` header.
ApiState test_state(std::shared_ptr<RecordingBackend> backend) {
  VersionInfo version{"0.1.0", "1.43", "1.24", "abc123", "freebsd", "amd64", "14.1", "2024-05-01"};
  SystemInfo system{std::string(fixture::kSelfNode), "mgr-1", "FreeBSD", "14.1", "0.1.0", 4, 8};
  return ApiState(std::move(version), std::move(system), SwarmInfo{}).with_backend(backend);
}

// A request as a test spells it. `headers` has a default so that a braced list of method, target
// and body is enough, as in the volume prune test.
struct Sent {
  std::string method;
  std::string target;
  std::string body;
  HeaderList headers = {};
};

// Runs one request to its end on an `io_context` that lives only for this call, so nothing is
// carried between requests except what the service and its backend hold. The service is a
// parameter, not the fixture's member, so that a wrapped one such as `version_prefix(service)` can
// be asked the same way.
Answer ask(const HttpService& service, Sent sent) {
  boost::asio::io_context io;
  Request r;
  r.method = std::move(sent.method);
  r.target = std::move(sent.target);
  r.body = std::move(sent.body);
  r.headers = std::move(sent.headers);
  // Calling the service only yields the work; `run_until_done` drives it on `io` and hands back
  // the `Answer`. The answer has therefore been produced before `io` is destroyed at the end of
  // this function.
  return vorn::testing::run_until_done(io, service(std::move(r)));
}

// Folds a missing header into the empty text, which is how a `Row` can state "no content type" as
// a plain string. A header present with an empty value would look the same here.
std::string content_type(const Answer& a) {
  const auto v = a.header("Content-Type");
  return v ? std::string(*v) : "";
}

// GoogleTest builds a new `Fixture` for each TEST_F, so scripts, failures and recorded calls do
// not leak from one test to the next. Inside one test they do pile up: a test that sends several
// requests has to call `clear_calls` or look at the last call.
struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingBackend> backend =
      std::make_shared<RecordingBackend>(testing::fixture_script());
  // Must stay below `backend`: members are initialized in the order of declaration, and this
  // initializer reads `backend`. Declared the other way round, the router would be given a pointer
  // that does not exist yet.
  HttpService service = router(test_state(backend));

  // Sends through the fixture's own service. Body and headers default to empty, so most reads need
  // just a method and a target.
  Answer send(std::string method, std::string target, std::string body = "",
              HeaderList headers = {}) {
    return ask(service,
               {std::move(method), std::move(target), std::move(body), std::move(headers)});
  }
};

// The INFO events of the route modules.
std::vector<logging::CapturedEvent> route_events(const logging::ScopedCapture& capture) {
  // Collects copies, so the result can be inspected on its own after further events arrive in the
  // capture.
  std::vector<logging::CapturedEvent> out;
  for (auto& e : capture.events()) {
    // The target is compared by prefix, so events of submodules such as `vorn_api::routes::exec`
    // count as well. Debug, warning and error events are dropped even from these modules, because
    // the tests built on this helper check what is reported at INFO as a change.
    if (e.level == Level::info && e.target.starts_with("vorn_api::routes")) out.push_back(e);
  }
  return out;
}

const std::string kWeb(fixture::kWebService);
// The same id that `test_state` puts into `SystemInfo`, so the `/nodes/` row that uses it asks for
// the node the state describes as itself.
const std::string kSelf(fixture::kSelfNode);
constexpr std::string_view kJson = "application/json";

// One request and everything it should cause. Two tests read the same rows: one expects the
// outcome written here, the other makes the first operation in `calls` fail and expects an error
// instead. A new row therefore has to make sense for both.
struct Row {
  std::string method;
  std::string target;
  std::string body;
  // The status when every operation succeeds. The failure test ignores it and expects 409 for each
  // row that it runs.
  unsigned status;
  std::string type;  // content type; "" for none
  // Compared whole: operations, their order and their arguments as text. An empty list claims that
  // the request never reaches the backend, and it also takes the row out of the failure test,
  // since there is nothing to make fail.
  std::vector<Call> calls;
  std::string event;  // the INFO message; "" for none
  // Set for the network connect and disconnect rows, whose event is written before the operation
  // runs. When that operation fails the event is already out, so the failure test expects one
  // event for them and none for the others.
  bool logs_before_call = false;
};

// The arguments are what the backend receives after parsing, so the rows also pin conversions.
// `since=10` arrives as 10000000000, seconds turned into nanoseconds; `t=5` arrives as "5s";
// `version=%2B7` decodes to "+7" and arrives as "7"; the role " manager " arrives trimmed. A
// container attach is recorded as a log call with `follow=true` and `tail=0`, so earlier output is
// not replayed.
const std::vector<Row>& rows() {
  // Built on the first call, which comes from a running test. By then the namespace-level `kSelf`
  // used in one row is initialized, and both tests share the one table.
  static const std::vector<Row> table = {
      {"GET", "/_ping", "", 200, "text/plain; charset=utf-8", {}, ""},
      {"HEAD", "/_ping", "", 200, "text/plain; charset=utf-8", {}, ""},
      {"GET", "/version", "", 200, "application/json", {}, ""},
      {"GET", "/info", "", 200, "application/json", {{"system_summary", {}}}, ""},
      {"GET", "/events?since=10", "", 200, "application/json", {{"events", {"10000000000"}}}, ""},
      {"POST",
       "/containers/create?name=web-9",
       R"({"Image":"nginx:1.25"})",
       201,
       "application/json",
       {{"create_container", {"web-9", "nginx:1.25"}}},
       "container created"},
      {"GET",
       "/containers/json?all=1",
       "",
       200,
       "application/json",
       {{"list_containers", {"true"}}},
       ""},
      {"POST",
       "/containers/prune",
       "",
       200,
       "application/json",
       {{"prune_containers", {}}},
       "stopped containers pruned"},
      {"DELETE",
       "/containers/web-1?force=1",
       "",
       204,
       "",
       {{"remove_container", {"web-1", "true", "false"}}},
       "container removed"},
      {"GET",
       "/containers/web-1/json",
       "",
       200,
       "application/json",
       {{"inspect_container", {"web-1"}}},
       ""},
      {"POST", "/containers/web-1/start", "", 204, "", {{"start_container", {"web-1"}}}, ""},
      {"POST",
       "/containers/web-1/stop?t=5",
       "",
       204,
       "",
       {{"stop_container", {"web-1", "5s"}}},
       ""},
      {"POST",
       "/containers/web-1/kill",
       "",
       204,
       "",
       {{"kill_container", {"web-1", "SIGKILL"}}},
       ""},
      {"POST",
       "/containers/web-1/wait",
       "",
       200,
       "application/json",
       {{"inspect_container", {"web-1"}}},
       ""},
      {"GET",
       "/containers/web-1/logs?stdout=1&tail=5",
       "",
       200,
       "application/vnd.docker.multiplexed-stream",
       {{"container_logs",
         {"web-1", "follow=false stdout=true stderr=false timestamps=false tail=5 since=none"}}},
       ""},
      {"POST",
       "/containers/web-1/attach?stream=1&stdout=1&stderr=1",
       "",
       200,
       "application/vnd.docker.multiplexed-stream",
       {{"container_logs",
         {"web-1", "follow=true stdout=true stderr=true timestamps=false tail=0 since=none"}}},
       "container attached"},
      {"POST",
       "/containers/web-1/exec",
       R"({"Cmd":["ls","-l"]})",
       201,
       "application/json",
       {{"create_exec", {"web-1", "ls -l"}}},
       "exec instance created"},
      {"POST",
       "/exec/e1/start",
       "{}",
       200,
       "application/vnd.docker.raw-stream",
       {{"start_exec", {"e1"}}},
       "exec instance started"},
      {"GET", "/exec/e1/json", "", 200, "application/json", {{"inspect_exec", {"e1"}}}, ""},
      {"POST",
       "/images/create?fromImage=alpine&tag=3.20&platform=freebsd/amd64",
       "",
       200,
       "application/json",
       {{"pull_image", {"alpine:3.20", "no auth", "freebsd/amd64"}}},
       "image pull started"},
      {"GET",
       "/images/json?all=1&filters=%7B%7D",
       "",
       200,
       "application/json",
       {{"list_images", {}}},
       ""},
      {"POST",
       "/images/prune",
       "",
       200,
       "application/json",
       {{"prune_images", {"false"}}},
       "images and layers pruned on this node"},
      {"POST",
       "/images/library/alpine/tag?repo=myrepo&tag=1.0",
       "",
       201,
       "",
       {{"tag_image", {"library/alpine", "myrepo:1.0"}}},
       "image tagged"},
      {"GET", "/volumes", "", 200, "application/json", {{"list_volumes", {}}}, ""},
      {"POST",
       "/volumes/create",
       R"({"Name":"cache"})",
       201,
       "application/json",
       {{"create_volume", {"cache", "local"}}},
       "volume created"},
      {"POST",
       "/volumes/prune",
       "",
       200,
       "application/json",
       {{"prune_volumes", {"false"}}},
       "unused volumes pruned on this node"},
      {"GET", "/volumes/data", "", 200, "application/json", {{"list_volumes", {}}}, ""},
      {"DELETE",
       "/volumes/data?force=1",
       "",
       204,
       "",
       {{"remove_volume", {"data", "true"}}},
       "volume removed"},
      {"GET", "/networks", "", 200, "application/json", {{"list_networks", {}}}, ""},
      {"POST",
       "/networks/create",
       R"({"Name":"front","Driver":"overlay"})",
       201,
       "application/json",
       {{"create_network", {"front", "false"}}},
       "network created"},
      {"POST",
       "/networks/prune",
       "",
       200,
       "application/json",
       {{"prune_networks", {}}},
       "unused networks pruned"},
      {"GET",
       "/networks/backend",
       "",
       200,
       "application/json",
       {{"inspect_network", {"backend"}}},
       ""},
      {"DELETE",
       "/networks/backend",
       "",
       204,
       "",
       {{"remove_network", {"backend"}}},
       "network removed"},
      {"POST",
       "/networks/backend/connect",
       R"({"Container":"web-1","EndpointConfig":{"Aliases":["a","b"]}})",
       200,
       "",
       {{"connect_network", {"backend", "web-1", "a,b"}}},
       "attaching a container to a network",
       true},
      {"POST",
       "/networks/backend/disconnect",
       R"({"Container":"web-1","Force":true})",
       200,
       "",
       {{"disconnect_network", {"backend", "web-1", "true"}}},
       "detaching a container from a network",
       true},
      {"GET", "/swarm", "", 200, "application/json", {{"swarm_inspect", {}}}, ""},
      {"POST",
       "/swarm/init",
       R"({"ListenAddr":"0.0.0.0:2377"})",
       200,
       "application/json",
       {{"swarm_init", {"0.0.0.0:2377", "none", "false"}}},
       "swarm initialized"},
      {"POST",
       "/swarm/join",
       R"({"RemoteAddrs":["10.0.0.1:2377","10.0.0.2:2377"],"JoinToken":"SWMTKN-1-x"})",
       200,
       "",
       {{"swarm_join", {"10.0.0.1:2377,10.0.0.2:2377"}}},
       "joined the swarm"},
      {"POST", "/swarm/leave?force=1", "", 200, "", {{"swarm_leave", {"true"}}}, "left the swarm"},
      {"POST",
       "/swarm/update?rotateWorkerToken=1&version=abc",
       "",
       200,
       "application/json",
       {{"swarm_rotate_token", {"worker"}}},
       "join token rotated"},
      {"POST", "/swarm/unlock", R"({"UnlockKey":"SWMKEY-1-x"})", 503, "application/json", {}, ""},
      {"GET", "/swarm/unlockkey", "", 200, "application/json", {{"swarm_unlock_key", {}}}, ""},
      {"GET", "/nodes?filters=%7B%7D", "", 200, "application/json", {{"list_nodes", {}}}, ""},
      {"GET", "/nodes/" + kSelf, "", 200, "application/json", {{"inspect_node", {kSelf}}}, ""},
      {"DELETE",
       "/nodes/wrk1?force=1",
       "",
       200,
       "",
       {{"remove_node", {"wrk1", "true"}}},
       "node removed from the cluster"},
      {"POST",
       "/nodes/wrk1/update?version=%2B7",
       R"({"Role":" manager ","Availability":"drain"})",
       200,
       "",
       {{"update_node", {"wrk1", "7", "manager", "2", ""}}},
       "node spec updated"},
      {"GET", "/services?status=1", "", 200, "application/json", {{"list_services", {}}}, ""},
      {"POST",
       "/services/create",
       R"({"Name":"new","TaskTemplate":{"ContainerSpec":{"Image":"nginx"}}})",
       201,
       "application/json",
       {{"create_service", {"new", "no auth"}}},
       "service created"},
      {"GET", "/services/web", "", 200, "application/json", {{"inspect_service", {"web"}}}, ""},
      {"DELETE", "/services/web", "", 200, "", {{"remove_service", {"web"}}}, "service removed"},
      {"POST",
       "/services/web/update?version=7&rollback=previous",
       R"({"Name":"web","TaskTemplate":{"ContainerSpec":{"Image":"nginx:1.26"}}})",
       200,
       "application/json",
       {{"update_service", {"web", "7", "web", "true"}}},
       "service updated"},
      {"GET",
       "/tasks?filters=%7B%22service%22%3A%5B%22web%22%5D%7D",
       "",
       200,
       "application/json",
       {{"list_tasks", {"service=web", "node="}}},
       ""},
      {"GET", "/tasks/tsk1", "", 200, "application/json", {{"inspect_task", {"tsk1"}}}, ""},
      {"GET", "/secrets", "", 200, "application/json", {{"list_secrets", {}}}, ""},
      {"POST",
       "/secrets/create",
       R"({"Name":"s","Data":"aGVsbG8="})",
       201,
       "application/json",
       {{"create_secret", {"s"}}},
       "secret created"},
      {"GET",
       "/secrets/db-password",
       "",
       200,
       "application/json",
       {{"inspect_secret", {"db-password"}}},
       ""},
      {"DELETE",
       "/secrets/db-password",
       "",
       204,
       "",
       {{"remove_secret", {"db-password"}}},
       "secret removed"},
      {"POST", "/secrets/x/update", "{not json", 501, "application/json", {}, ""},
      {"GET", "/configs", "", 200, "application/json", {{"list_configs", {}}}, ""},
      {"POST",
       "/configs/create",
       R"({"Name":"c","Data":"aGVsbG8="})",
       201,
       "application/json",
       {{"create_config", {"c"}}},
       "config created"},
      {"GET",
       "/configs/app-conf",
       "",
       200,
       "application/json",
       {{"inspect_config", {"app-conf"}}},
       ""},
      {"DELETE",
       "/configs/app-conf",
       "",
       204,
       "",
       {{"remove_config", {"app-conf"}}},
       "config removed"},
      {"POST", "/configs/x/update", "", 501, "application/json", {}, ""},
      {"GET", "/v1.43/nope", "", 404, "application/json", {}, ""},
  };
  return table;
}

TEST_F(Fixture, EveryRouteCallsItsOperationsAndAnswersItsStatusTypeAndEvent) {
  // The rows are the 63 routes plus one path that has no route, `/v1.43/nope`. Adding a route
  // breaks these two counts until it gets a row and both numbers are raised. The counts say
  // nothing about which routes the rows cover, so a replaced row needs the same care by hand.
  ASSERT_EQ(rows().size(), 64u);
  ASSERT_EQ(route_table().size(), 63u);
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.method + " " + row.target);
    // All rows share the fixture's backend. Without this, the comparison with `row.calls` would
    // also see the calls of the rows before.
    backend->clear_calls();
    // Created inside the loop and before the request, so it holds the events of this row alone.
    logging::ScopedCapture capture("debug");
    const Answer answer = send(row.method, row.target, row.body);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_EQ(content_type(answer), row.type);
    // An exact match: an extra read, a missing call or a changed order fails the row just as a
    // wrong argument does.
    EXPECT_EQ(backend->calls(), row.calls);
    const auto events = route_events(capture);
    if (row.event.empty()) {
      // The message after `<<` is evaluated only when the expectation fails, that is when there is
      // at least one event. This is why `front()` can be called here although the list is normally
      // empty.
      EXPECT_TRUE(events.empty()) << events.front().message;
    } else {
      // An assertion and not an expectation, because the next line indexes the list. It ends the
      // whole test, so later rows are not run once this fails.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, row.event);
    }
    // Three kinds of answer must have no body: the HEAD row, a 204, and a 201 without a content
    // type, which is the image tag row. Rows with status 200 and no content type are not checked
    // for an empty body here.
    if (row.method == "HEAD" || row.status == 204 || (row.status == 201 && row.type.empty())) {
      EXPECT_EQ(answer.body, "");
    }
  }
}

// Goes through the same requests, but with the first backend operation of each refused. It shows
// that the error reaches the client as a status and a JSON message, and that no success event is
// logged for a change that did not happen.
TEST_F(Fixture, AFailingOperationAnswersItsErrorAndLogsNoChange) {
  for (const auto& row : rows()) {
    // Rows answered without the backend, such as `/_ping`, `/version` or the refused secret
    // update, have no operation that could fail.
    if (row.calls.empty()) continue;
    SCOPED_TRACE(row.method + " " + row.target);
    // A failure stays registered until it is cleared, so the one set for the row before has to go
    // first. Otherwise more than this row's operation would be failing.
    backend->clear_failures();
    // Only the first expected operation is made to fail. For a row with one call that is the whole
    // work of the request.
    backend->fail(row.calls.front().operation, BackendError::conflict("it moved"));
    logging::ScopedCapture capture("debug");
    const Answer answer = send(row.method, row.target, row.body);
    EXPECT_EQ(answer.status, 409u);
    // The same JSON body is expected for every row, including logs, attach, exec start and image
    // pull, whose successful answers are streams. A failure of the operation must therefore be
    // known before the stream's own status and content type are sent.
    EXPECT_EQ(answer.body, R"({"message":"it moved"})");
    EXPECT_EQ(route_events(capture).size(), row.logs_before_call ? 1u : 0u);
  }
}

// The path decides which entry is meant, and only then is the method looked at. `DELETE
// /containers/json` shows it: the literal path wins over reading "json" as a container name, so
// the answer is 405 and no container called "json" is removed.
TEST_F(Fixture, MatchingTakesThePathFirstThenTheMethod) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // A 405 has an empty body while a 404 carries the JSON message. An empty name does not match, so
  // `/containers/` is 404. Below `/images/` a path that fits no image route is 404 whatever the
  // method: `GET /images/alpine/tag` is not 405, though POST on that path exists. The POST without
  // `repo` does reach its handler, which refuses it with 400.
  const Case cases[] = {
      {"DELETE", "/containers/json", 405, ""},
      {"GET", "/volumes/create", 405, ""},
      {"GET", "/services/create", 405, ""},
      {"POST", "/images/json", 405, ""},
      {"GET", "/v1.43/nope", 404, R"({"message":"page not found"})"},
      {"GET", "/containers/", 404, R"({"message":"page not found"})"},
      {"GET", "/images/", 404, R"({"message":"page not found"})"},
      {"PUT", "/images/a/b/c", 404, R"({"message":"page not found"})"},
      {"GET", "/images/alpine/json", 404, R"({"message":"page not found"})"},
      {"DELETE", "/images/alpine", 404, R"({"message":"page not found"})"},
      {"GET", "/images/alpine/tag?repo=x", 404, R"({"message":"page not found"})"},
      {"POST", "/images/alpine/tag", 400,
       R"({"message":"no repository specified: set the repo query parameter"})"},
      {"GET", "/v1.43/_ping", 200, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer answer = send(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // Checked for every case, so the header has to be added outside the individual handlers: a 404
    // and a 405 carry it too.
    EXPECT_EQ(answer.header("Server"), std::optional<std::string_view>("Vorn/0.1.0"));
  }
  // Covers all the cases above at once, since the calls are not cleared in between. It has to stay
  // ahead of the two requests below, which do reach the backend.
  EXPECT_TRUE(backend->calls().empty());

  // A path value is decoded; a slash inside it stays in the one segment.
  send("GET", "/containers/a%2Fb/json");
  // An image name may span several path segments, unlike a container name. Everything between
  // `/images/` and `/tag` is the name, decoded, so the backend gets "my repo/a:1". Without a `tag`
  // parameter the new reference is the bare repository "r".
  send("POST", "/images/my%20repo/a:1/tag?repo=r");
  EXPECT_EQ(backend->calls(), (std::vector<Call>{{"inspect_container", {"a/b"}},
                                                 {"tag_image", {"my repo/a:1", "r"}}}));
  // `%zz` is not a percent escape, and the request is refused with 400 instead of looking for a
  // container with that literal name.
  EXPECT_EQ(send("GET", "/containers/%zz/json").status, 400u);
}

// HEAD is answered by the handler registered for GET, so for `/version` headers and body are both
// equal at this level. `/_ping` differs: its HEAD answer has no body already here, whereas GET
// answers "OK".
TEST_F(Fixture, HeadRunsTheGetHandler) {
  const Answer get = send("GET", "/version");
  const Answer head = send("HEAD", "/version");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_EQ(head.body, get.body);  // the server sends the head only
  const Answer ping = send("HEAD", "/_ping");
  EXPECT_EQ(ping.body, "");
  EXPECT_EQ(ping.header("Api-Version"), std::optional<std::string_view>("1.43"));
  // Only the number of headers is compared for the ping, not their values, because the two answers
  // have different bodies.
  EXPECT_EQ(send("GET", "/_ping").headers.size(), ping.headers.size());
}

// `param` trims both ends and treats a blank value like a missing one, but leaves inner spaces
// alone: "  x y \t" becomes "x y" and "   " becomes nothing. Handlers that use it need no separate
// check for blank values.
TEST(Readers, ParamAndFlag) {
  const Query q{{"a", "  x y \t"}, {"blank", "   "}, {"empty", ""}};
  EXPECT_EQ(param(q, "a"), std::optional<std::string>("x y"));
  EXPECT_EQ(param(q, "blank"), std::nullopt);
  EXPECT_EQ(param(q, "missing"), std::nullopt);
  // `flag` knows a few words for false, compared after trimming and without regard to case; any
  // other text in this list is true. That makes "00" and "2" true, since only the exact text "0"
  // is the false number. A missing parameter is false, like an empty one.
  const std::pair<std::string, bool> flags[] = {
      {"FALSE", false}, {"No", false}, {"NONE", false}, {" 0 ", false}, {"", false},
      {"2", true},      {"on", true},  {"00", true},    {"yes", true},  {"true", true}};
  for (const auto& [value, expected] : flags) {
    EXPECT_EQ(flag(Query{{"f", value}}, "f"), expected) << value;
  }
  EXPECT_FALSE(flag(Query{}, "f"));
}

// A missing or blank header means no credentials and is no error, while a header that is present
// but cannot be read is refused. The names are looked up without regard to case, as HTTP requires,
// which is why one lookup here uses lower case.
TEST(Readers, RegistryAuthHeader) {
  EXPECT_EQ(registry_auth({}), std::nullopt);
  EXPECT_EQ(registry_auth({{"X-Registry-Auth", "  "}}), std::nullopt);
  // {"username":"u","password":"p"}
  const auto auth =
      registry_auth({{"x-registry-auth", "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6InAifQ=="}});
  // Guards the dereference on the next line; without a value the test has to stop here.
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->username, std::optional<std::string>("u"));
  // Written as try and catch because both the status and the text of the exception are checked.
  // `ADD_FAILURE` is needed for the case that nothing is thrown, which would otherwise pass
  // unnoticed.
  try {
    // The last two bytes lie outside ASCII. They are caught before any decoding and get a message
    // of their own.
    registry_auth({{"X-Registry-Auth", "abc\xC3\xA9"}});
    ADD_FAILURE() << "accepted";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.status(), 400u);
    EXPECT_EQ(e.message(), "invalid X-Registry-Auth header: not valid ASCII");
  }
  // Plain ASCII this time, but not base64, so it passes the check above and fails at the decoding.
  // Only the kind of exception is fixed, not its text.
  EXPECT_THROW(registry_auth({{"X-Registry-Auth", "!!!"}}), BackendError);
}

// A record whose writing fails.
struct Unwritable {};

}  // namespace
}  // namespace vorn::api::routes

namespace vorn::json {
// A specialization has to be declared in the namespace of its primary template, which is why the
// test namespaces are closed above and reopened below. It must also come before the first use of
// `json_line` with `Unwritable`.
template <>
struct Codec<api::routes::Unwritable> {
  static constexpr bool custom = true;
  // Throws in place of writing. The text is looked up again in the log event below, which shows
  // that the cause reaches the log.
  static void write(JsonWriter&, const api::routes::Unwritable&) {
    throw std::runtime_error("no encoding for this");
  }
  static api::routes::Unwritable read(JsonReader&, bool) { return {}; }
};
}  // namespace vorn::json

namespace vorn::api::routes {
namespace {

// Each record goes out with exactly the line end the caller passes, "\n" or "\r\n". A record that
// cannot be written does not throw out of `json_line`: a stream already under way has no status
// left to change, so a fixed error line with the same line end takes its place.
TEST(Readers, JsonLineWritesOneRecordAndItsLineEnd) {
  EXPECT_EQ(json_line(types::IdResponse{"x"}, "\n"), "{\"ID\":\"x\"}\n");
  EXPECT_EQ(json_line(types::IdResponse{"x"}, "\r\n"), "{\"ID\":\"x\"}\r\n");
  // Has to exist before the failing call, because the event is logged during it.
  logging::ScopedCapture capture;
  const std::string line = json_line(Unwritable{}, "\r\n");
  EXPECT_EQ(line, "{\"error\":\"vornd failed to encode this message\"}\r\n");
  // Counts the bytes: 47 for the JSON object and 2 for "\r\n".
  EXPECT_EQ(line.size(), 47u + 2u);
  // The reason is given only here, in the `error` field. The line for the client says that
  // encoding failed but not why.
  EXPECT_EQ(capture.count({.level = Level::error,
                           .target = "vorn_api::routes",
                           .message = "failed to encode a streamed JSON line",
                           .fields = {{"error", "no encoding for this"}}}),
            1u);
}

// Covers the two shared readers for prune filters: one that refuses every filter outside a given
// list, and one that reads the `dangling` filter of the image prune.
TEST(Readers, PruneFilters) {
  // The value goes straight into a `Query`, past URL decoding, so these cases can be written as
  // plain JSON.
  const auto filters = [](std::string value) { return Query{{"filters", std::move(value)}}; };
  // Turns either outcome into a text, so that one comparison serves both. `images` picks the
  // reader: `dangling_only` for true, `reject_filters` with an empty list of supported names for
  // false. With that empty list the message ends in "none".
  const auto refusal = [&](std::string value, bool images) -> std::string {
    try {
      if (images) {
        prune::dangling_only(filters(std::move(value)));
      } else {
        prune::reject_filters(filters(std::move(value)), {});
      }
    } catch (const BackendError& e) {
      EXPECT_EQ(e.status(), 400u);
      return e.message();
    }
    return "accepted";
  };
  EXPECT_EQ(refusal(R"({"until":["24h"]})", false),
            R"(prune filter "until" is not supported by Vorn; supported here: none)");
  EXPECT_EQ(refusal(R"({"label":["a"],"dangling":["false"]})", true),
            R"(prune filter "label" is not supported by Vorn; supported here: dangling)");
  EXPECT_EQ(refusal("[]", false), "invalid filters: expected a JSON object");
  // Only the beginning is compared, because what follows is the JSON parser's own description of
  // the error.
  EXPECT_TRUE(refusal(R"({"dangling")", true).starts_with("invalid filters JSON: "));
  // Filter values are matched exactly, unlike query flags: "False" and, below, " true" are
  // refused, though `flag` would trim and ignore case.
  EXPECT_EQ(refusal(R"({"dangling":["False"]})", true),
            "invalid filter 'dangling=False': expected true or false");
  EXPECT_EQ(refusal(R"({"dangling":[" true"]})", true),
            "invalid filter 'dangling= true': expected true or false");
  // An empty object and a blank text both mean that no filter was given, so even the reader that
  // supports none accepts them.
  EXPECT_EQ(refusal("{}", false), "accepted");
  EXPECT_EQ(refusal("  ", false), "accepted");

  // Without a usable value the result is true, so only dangling images are taken; "false" has to
  // be asked for. A value/flag map counts a value only when its flag is true: `{"false":true}`
  // gives false, while `{"false":false}` leaves nothing and falls back to true. A bare text
  // "false" is accepted, a bare JSON false is not counted. "1" counts as true, and "junk" after
  // "false" changes nothing.
  const std::pair<std::string, bool> dangling[] = {
      {R"({"dangling":["false"]})", false}, {R"({"dangling":{"false":true}})", false},
      {R"({"dangling":"false"})", false},   {R"({"dangling":{"false":false}})", true},
      {R"({"dangling":false})", true},      {R"({"dangling":["false","junk"]})", false},
      {R"({"dangling":["1"]})", true},      {"", true}};
  for (const auto& [value, expected] : dangling) {
    EXPECT_EQ(prune::dangling_only(filters(value)), expected) << value;
  }
}

// An exec start is upgraded only if `Connection` names the token "upgrade" and an `Upgrade` header
// exists. The value of the latter does not matter; even an empty one will do.
TEST(Readers, ExecUpgradeTest) {
  // `Connection` is split at commas, its parts trimmed of spaces and tabs and compared without
  // regard to case. Only the first header of that name is read: "keep-alive" followed by a second
  // `Connection: Upgrade` gives false. A control character in the value makes the whole test false
  // as well.
  const std::pair<HeaderList, bool> cases[] = {
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "tcp"}}, true},
      {{{"Connection", "UPGRADE"}, {"Upgrade", "anything"}}, true},
      {{{"Connection", "Upgrade"}}, false},
      {{}, false},
      {{{"Connection", "keep-alive"}, {"Connection", "Upgrade"}, {"Upgrade", "tcp"}}, false},
      {{{"Connection", "upgrade\x01"}, {"Upgrade", "tcp"}}, false},
      {{{"connection", " close ,\tupgrade "}, {"upgrade", ""}}, true},
  };
  for (const auto& [headers, expected] : cases) {
    EXPECT_EQ(exec::wants_upgrade(headers), expected)
        << (headers.empty() ? "none" : headers.front().second);
  }
}

// Clients and scripts see these texts, so they are fixed word for word. Several cases are wrong in
// two ways at once, and their expected answer fixes which check comes first.
TEST_F(Fixture, RefusalTexts) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    // Written as it appears inside the JSON body, so a quote in the message is already spelled
    // `\"`. Left empty where only the status is fixed, for example where the text comes from a
    // parser.
    std::string message;
  };
  // Order matters in some cases. `since=nope` gives 400 although `until` alone would give 501, so
  // `since` is read first. A node update without a version is refused for that before its broken
  // body is looked at, and a secret update answers 501 without reading "[[[". Limits are tested
  // one step beyond: 9223372036854775808 is one more than a signed 64-bit number holds, the volume
  // name has 256 bytes where 255 are allowed, and the exec body has 1048577 bytes where 1048576
  // are. A NanoCpus of 5000000000 means 5 CPUs, against 4 available.
  const Case cases[] = {
      {"POST", "/containers/x/stop?t=abc", "", 400,
       R"(invalid stop timeout \"abc\": expected a number of seconds)"},
      {"POST", "/containers/x/stop?t=%2B", "", 400,
       R"(invalid stop timeout \"+\": expected a number of seconds)"},
      {"POST", "/containers/x/stop?t=9223372036854775808", "", 400,
       R"(invalid stop timeout \"9223372036854775808\": expected a number of seconds)"},
      {"GET", "/events?until=0&since=5", "", 501,
       "the until parameter of /events is not supported yet"},
      {"GET", "/events?until=0&since=nope", "", 400, ""},
      {"GET", "/events?filters=%7B%22plugin%22%3A%5B%22x%22%5D%7D", "", 501,
       R"(filtering events by \"plugin\" is not supported (supported: container, daemon, event, )"
       R"(image, label, network, node, scope, service, type, volume))"},
      {"GET", "/secrets?filters=%7B%22label%22%3A%5B%22x%22%5D%7D", "", 501,
       R"(filtering secrets by \"label\" is not supported (supported: name))"},
      {"GET", "/configs?filters=%7B%22id%22%3A%5B%22x%22%5D%7D", "", 501,
       R"(filtering configs by \"id\" is not supported (supported: name))"},
      {"POST",
       "/images/prune?filters=" +
           std::string("%7B%22label%22%3A%5B%22a%22%5D%2C%22dangling%22%3A%5B%22false%22%5D%7D"),
       "", 400, R"(prune filter \"label\" is not supported by Vorn; supported here: dangling)"},
      {"POST", "/volumes/prune?filters=%7B%22all%22%3A%5B%22yes%22%5D%7D", "", 400,
       "invalid filter 'all=yes': expected true or false"},
      {"POST", "/volumes/prune?filters=%7B%22until%22%3A%5B%221h%22%5D%7D", "", 400,
       R"(prune filter \"until\" is not supported by Vorn; supported here: all)"},
      {"GET", "/services?filters=%7B%22label%22%3A%5B%22x%22%5D%7D", "", 501,
       R"(filtering services is not supported yet (got \"{\\\"label\\\":[\\\"x\\\"]}\"))"},
      {"GET", "/services?filters=x", "", 501,
       R"(filtering services is not supported yet (got \"x\"))"},
      {"GET", "/services?filters=%7B%22name%22%3A%5B1%5D%7D", "", 400,
       R"(invalid filter \"name\": expected a list of values or a value/flag map)"},
      {"GET", "/networks?filters=x", "", 501,
       R"(filtering networks is not supported yet (got \"x\"))"},
      {"POST", "/nodes/n/update", "{not json", 400,
       "invalid parameter: version is required for this update"},
      {"POST", "/nodes/n/update?version=7a", "", 400,
       R"(invalid version \"7a\": expected the object's version index)"},
      {"POST", "/nodes/n/update?version=1", "", 400,
       R"(invalid role \"\": must be one of worker, manager)"},
      {"POST", "/services/s/update?version=1&rollback=PREVIOUS", "", 400,
       R"(invalid rollback \"PREVIOUS\": the only supported value is \"previous\")"},
      {"POST", "/services/s/update?rollback=previous", "", 400,
       "invalid parameter: version is required for this update"},
      {"POST", "/secrets/x/update?a=b", "[[[", 501,
       "secrets are immutable; rotate by creating a new secret, updating the services that use "
       "it, and removing the old one"},
      {"POST", "/configs/x/update", "", 501,
       "configs are immutable; rotate by creating a new config, updating the services that use "
       "it, and removing the old one"},
      {"POST", "/swarm/unlock", R"({"UnlockKey":"k"})", 503,
       "this swarm is not locked: the store is already open"},
      {"POST", "/swarm/unlock", "nope", 400, ""},
      {"POST", "/swarm/update", "", 501, ""},
      {"POST", "/containers/x/wait?condition=stopped", "", 400,
       R"(invalid condition \"stopped\": must be one of not-running, next-exit, removed)"},
      {"GET", "/containers/x/logs", "", 400, "Bad parameters: you must choose at least one stream"},
      {"POST", "/containers/x/attach?stdin=1&stdout=1", "", 400, "stdin not supported yet"},
      {"DELETE", "/containers/x?link=1", "", 400, "container links are not supported by Vorn"},
      {"POST", "/images/create?fromSrc=-&fromImage=alpine", "", 501,
       "importing images from a source (fromSrc) is not supported yet"},
      {"POST", "/images/create?fromImage=%20%20", "", 400,
       "no image name specified: set the fromImage query parameter"},
      {"POST", "/images/create?fromImage=alpine&platform=freebsd", "", 400,
       R"(invalid platform \"freebsd\": expected \"os/arch\", e.g. freebsd/amd64)"},
      {"GET", "/volumes/Data", "", 404, "get Data: no such volume"},
      {"POST", "/volumes/create", R"({"Driver":"zfs"})", 400,
       R"(volume driver \"zfs\" is not supported: Vorn volumes are ZFS datasets served by the local driver)"},
      {"POST", "/volumes/create", R"({"Name":")" + std::string(256, 'v') + R"("})", 400,
       "invalid volume Name: 256 bytes, at most 255"},
      {"POST", "/services/create",
       R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x"},)"
       R"("Resources":{"Limits":{"NanoCPUs":-1}}}})",
       400, "invalid Resources.Limits.NanoCPUs -1: must not be negative"},
      {"POST", "/services/create",
       R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x"},)"
       R"("Resources":{"Limits":{"MemoryBytes":-1048576}}}})",
       400, "invalid Resources.Limits.MemoryBytes -1048576: must not be negative"},
      {"POST", "/services/create",
       R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x"},)"
       R"("Resources":{"Limits":{"Pids":-1}}}})",
       400, "invalid Resources.Limits.Pids -1: must not be negative"},
      {"POST", "/services/create",
       R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x"},)"
       R"("Resources":{"Reservations":{"NanoCPUs":-5}}}})",
       400, "invalid Resources.Reservations.NanoCPUs -5: must not be negative"},
      {"POST", "/services/create",
       R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x"},)"
       R"("Resources":{"Reservations":{"MemoryBytes":-2}}}})",
       400, "invalid Resources.Reservations.MemoryBytes -2: must not be negative"},
      {"POST", "/containers/create", R"({"Image":"x","HostConfig":{"Memory":-1}})", 400,
       "invalid HostConfig.Memory -1: must not be negative"},
      {"POST", "/containers/create", R"({"Image":"x","HostConfig":{"NanoCpus":-500000000}})", 400,
       "invalid HostConfig.NanoCpus -500000000: must not be negative"},
      {"POST", "/containers/create", R"({"Image":"x","HostConfig":{"NanoCpus":5000000000}})", 400,
       "Range of CPUs is from 0.01 to 4.00, as there are only 4 CPUs available"},
      {"POST", "/containers/create", R"({"Image":"x","HostConfig":{"PidsLimit":10}})", 400,
       "HostConfig.PidsLimit is not supported by Vorn: process caps are not mapped to rctl(8)"},
      // A bind source relative to nothing the client knows (the daemon's own folders) is no bind.
      {"POST", "/containers/create", R"({"Image":"x","HostConfig":{"Binds":["../../:/host"]}})",
       400,
       R"(invalid bind mount \"../../:/host\": the source must be an absolute path or a volume )"
       R"(name, and \"../../\" is no volume name: it must start with an ASCII letter or digit)"},
      {"POST", "/containers/create", R"({"Image":"x","HostConfig":{"Binds":["./rel:/r"]}})", 400,
       R"(invalid bind mount \"./rel:/r\": the source must be an absolute path or a volume )"
       R"(name, and \"./rel\" is no volume name: it must start with an ASCII letter or digit)"},
      {"POST", "/services/create",
       R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x",)"
       R"("Mounts":[{"Type":"bind","Source":"../../","Target":"/host"}]}}})",
       400, R"(invalid bind mount source \"../../\": must be an absolute path)"},
      {"POST", "/exec/e/start", R"({"Detach":true,"Tty":true})", 400, "tty not supported yet"},
      {"POST", "/exec/e/start", R"({"Detach":true})", 501,
       "detached exec (Detach=true) is not supported yet"},
      {"POST", "/exec/e/start", std::string(1048577, ' '), 400,
       "could not read the request body: the body is longer than 1048576 bytes"},
      {"POST", "/networks/create", R"({"Name":"in2","Driver":"overlay","Ingress":true})", 400,
       R"(network \"ingress\" is already the cluster's ingress network: there can be only one)"},
      {"POST", "/networks/n/connect", R"({"Container":" "})", 400,
       "invalid parameter: Container is required to attach to a network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The check on recorded calls at the end of the loop speaks about this case alone, so the
    // calls of the case before have to go.
    backend->clear_calls();
    logging::ScopedCapture capture("debug");
    const Answer answer = send(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.message.empty()) {
      // The message is joined in as text, not parsed, so the comparison also covers how the answer
      // escapes quotes and that the object has no other member.
      EXPECT_EQ(answer.body, "{\"message\":\"" + c.message + "\"}");
    }
    // INFO events of the routes stand for changes, so a refused request must leave none, not even
    // for the network connect, which logs before it calls the backend.
    EXPECT_TRUE(route_events(capture).empty());
    // Refused before any change: at most a list was read (the ingress check, a volume lookup).
    for (const auto& call : backend->calls()) {
      EXPECT_TRUE(call.operation == "list_networks" || call.operation == "list_volumes")
          << call.operation;
    }
  }
}

TEST_F(Fixture, StopTimeoutsAndStateChanges) {
  // Seconds beyond what the timeout can hold are held at the largest one.
  for (const char* t : {"5", "%2B5", "0", "-1", "", "-0", "9223372036854775807"}) {
    // The texts end up as follows: "5" and "+5" give 5s, "0" and "-0" give 0s, and "-1" gives
    // none, meaning no timeout is passed on. An empty value counts as no parameter and gives none
    // as well. The number 9223372036854775807 still fits a signed 64-bit integer, so it is
    // accepted here, while one more is refused in `RefusalTexts`.
    send("POST", std::string("/containers/x/stop?t=") + t);
  }
  const auto calls = backend->calls();
  // The loop below indexes seven entries. A refused request would have recorded no call, so the
  // count is settled first.
  ASSERT_EQ(calls.size(), 7u);
  // The last value is 2^63-1 nanoseconds, about 9223372036.85 seconds, cut to whole seconds: the
  // longest time a signed 64-bit count of nanoseconds can hold.
  const char* expected[] = {"5s", "5s", "0s", "none", "none", "0s", "9223372036s"};
  // Argument 0 is the container, argument 1 the timeout.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(calls[i].arguments[1], expected[i]) << i;

  // Changes the recorder in place. The router built with the fixture sees it at once, because both
  // hold the same object.
  backend->script([](auto& s) {
    s.start_change = StateChange::Unchanged;
    s.stop_change = StateChange::Unchanged;
  });
  // When the container is already in the wanted state the answer is 304, with neither body nor
  // content type, instead of the usual 204.
  for (const char* action : {"start", "stop"}) {
    const Answer a = send("POST", std::string("/containers/x/") + action);
    EXPECT_EQ(a.status, 304u) << action;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(content_type(a), "");
  }
}

// Up to API 1.41 a volume prune takes every unused volume; from 1.42 only the anonymous ones
// unless the client asks for all.
TEST_F(Fixture, VolumePruneFollowsTheVersionAskedFor) {
  // Wraps the fixture's service, so calls still land in the same backend. The wrapper takes the
  // version off the path and makes it known to the handler behind it.
  const HttpService versioned = version_prefix(service);
  // Decodes to `{"all":{"true":true}}`, the value/flag form; the one below is the list form,
  // `{"all":["false"]}`. Both forms have to be understood.
  const std::string all = "filters=%7B%22all%22%3A%7B%22true%22%3Atrue%7D%7D";
  const std::string not_all = "filters=%7B%22all%22%3A%5B%22false%22%5D%7D";
  // The expected text is the argument of `prune_volumes`: "true" takes every unused volume,
  // "false" only the anonymous ones. A path without a version behaves like 1.42 and later. An
  // explicit filter beats the default of the version in both directions: 1.43 with "true" takes
  // all, 1.41 with "false" does not.
  const std::pair<std::string, std::string> cases[] = {
      {"/v1.41/volumes/prune", "true"},        {"/v1.42/volumes/prune", "false"},
      {"/v1.43/volumes/prune", "false"},       {"/volumes/prune", "false"},
      {"/v1.43/volumes/prune?" + all, "true"}, {"/v1.41/volumes/prune?" + not_all, "false"},
  };
  for (const auto& [target, expected] : cases) {
    const Answer a = ask(versioned, {"POST", target, ""});
    EXPECT_EQ(a.status, 200u) << target;
    // Calls are not cleared between the cases, so the last entry belongs to the current one. The
    // assertion after this keeps `back()` from being called on an empty list.
    const auto calls = backend->calls();
    ASSERT_FALSE(calls.empty()) << target;
    EXPECT_EQ(calls.back().operation, "prune_volumes") << target;
    EXPECT_EQ(calls.back().arguments, std::vector<std::string>{expected}) << target;
  }
}

TEST_F(Fixture, SwarmUpdateRunsItsStepsInOrder) {
  // Sets the state the requests below are compared with: autolock on and a rotation counter of 3.
  // A setting equal to this is no change and must not lead to a call.
  backend->script([](auto& s) {
    s.swarm.spec.autolock = true;
    s.swarm.spec.ca.force_rotate = 3;
  });
  {
    // The block around it ends this capture before the later requests, so the two events counted
    // here can only come from the first one.
    logging::ScopedCapture capture;
    // Worker before manager, with one event each. There is no body, hence no setting to compare,
    // and `swarm_inspect` is not called.
    const Answer a = send("POST", "/swarm/update?rotateWorkerToken=1&rotateManagerToken=1");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(backend->calls(), (std::vector<Call>{{"swarm_rotate_token", {"worker"}},
                                                   {"swarm_rotate_token", {"manager"}}}));
    const auto events = route_events(capture);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].field_text("role"), "worker");
    EXPECT_EQ(events[1].field_text("role"), "manager");
  }
  backend->clear_calls();
  // An `EncryptionConfig` without `AutoLockManagers` reads as false, which differs from the
  // scripted true and turns autolock off. `ForceRotate` 4 differs from 3 and rotates the CA. The
  // unlock key is rotated before either setting, and the swarm is read afresh ahead of each
  // comparison.
  send("POST", "/swarm/update?rotateManagerUnlockKey=1",
       R"({"EncryptionConfig":{},"CAConfig":{"ForceRotate":4}})");
  EXPECT_EQ(backend->calls(), (std::vector<Call>{{"swarm_rotate_unlock_key", {}},
                                                 {"swarm_inspect", {}},
                                                 {"swarm_set_autolock", {"false"}},
                                                 {"swarm_inspect", {}},
                                                 {"swarm_rotate_ca", {"4"}}}));
  // Only the record of calls is cleared. The scripted swarm is still at autolock on and counter 3,
  // because the recorder notes a change without applying it; the next request depends on that.
  backend->clear_calls();
  // Both settings equal the current ones, so the swarm is read twice and nothing is changed. A
  // request that asks for nothing to be done is answered with 501 and not with a silent success.
  const Answer same =
      send("POST", "/swarm/update",
           R"({"EncryptionConfig":{"AutoLockManagers":true},"CAConfig":{"ForceRotate":3}})");
  EXPECT_EQ(same.status, 501u);
  EXPECT_EQ(backend->calls(), (std::vector<Call>{{"swarm_inspect", {}}, {"swarm_inspect", {}}}));

  backend->clear_calls();
  backend->fail("swarm_set_autolock", BackendError::internal("disk full"));
  // Three steps are asked for and the second fails. The unlock key has been rotated by then and is
  // not rotated back; the worker token, whose turn comes later, is not touched. The client gets
  // 500, although part of its request took effect.
  const Answer failed = send("POST", "/swarm/update?rotateManagerUnlockKey=1&rotateWorkerToken=1",
                             R"({"EncryptionConfig":{}})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(backend->calls(), (std::vector<Call>{{"swarm_rotate_unlock_key", {}},
                                                 {"swarm_inspect", {}},
                                                 {"swarm_set_autolock", {"false"}}}));

  // A setting the swarm cannot take is refused before anything the request asks is done.
  backend->clear_calls();
  // The only call is a read. Neither the token nor the unlock key is rotated, although both come
  // with the request and could be carried out. The failure set for `swarm_set_autolock` is still
  // in place but is not reached.
  const Answer refused = send("POST", "/swarm/update?rotateWorkerToken=1&rotateManagerUnlockKey=1",
                              R"({"Raft":{"SnapshotInterval":5000},"EncryptionConfig":{}})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("Raft.SnapshotInterval is not supported by Vorn"), std::string::npos)
      << refused.body;
  EXPECT_EQ(backend->calls(), (std::vector<Call>{{"swarm_inspect", {}}}));
}

TEST_F(Fixture, ContainerListsApplyTheirFiltersAndLimit) {
  // Index 2 is the container "/db", as the label cases below expect. It gets two labels so that a
  // filter with two conditions can be met by one container.
  backend->script([](auto& s) { s.containers[2].labels = {{"tier", "db"}, {"zone", "a"}}; });
  // Reduces an answer to the first name of each row. Any status other than 200 becomes a single
  // entry of status and body, so refusals fit into the same table as lists.
  const auto names = [&](const std::string& query) {
    const Answer answer = send("GET", "/containers/json" + query);
    std::vector<std::string> out;
    if (answer.status != 200u) {
      out.push_back(std::to_string(answer.status) + " " + answer.body);
      return out;
    }
    for (const auto& row : nlohmann::json::parse(answer.body)) {
      out.push_back(row["Names"][0].get<std::string>());
    }
    return out;
  };
  // A name is searched anywhere and may be a regular expression over the name with its slash:
  // "web" finds two, `^/web-2$` one. Several statuses are alternatives, but several labels must
  // all hold: `tier=db` together with `zone` finds "/db". Different filters must hold together
  // too, so the id of "/db" with the name "web" finds nothing. An id matches by its beginning,
  // here six digits. A bare text as the value is refused, unlike in the prune filters.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"?filters=%7B%22name%22%3A%7B%22web%22%3Atrue%7D%7D", {"/web-1", "/web-2"}},
      {"?filters=%7B%22name%22%3A%5B%22%5E%2Fweb-2%24%22%5D%7D", {"/web-2"}},
      {"?filters=%7B%22status%22%3A%5B%22exited%22%5D%7D", {"/migrate", "/crashed"}},
      {"?filters=%7B%22status%22%3A%5B%22exited%22%2C%22running%22%5D%7D",
       {"/web-1", "/web-2", "/db", "/migrate", "/crashed"}},
      {"?filters=%7B%22label%22%3A%5B%22tier%3Ddb%22%2C%22zone%22%5D%7D", {"/db"}},
      {"?filters=%7B%22label%22%3A%5B%22tier%3Dweb%22%5D%7D", {}},
      {"?filters=%7B%22id%22%3A%5B%22" + std::string(6, '3') + "%22%5D%7D", {"/db"}},
      {"?filters=%7B%22id%22%3A%5B%22" + std::string(6, '3') +
           "%22%5D%2C%22name%22%3A%5B%22web%22%5D%7D",
       {}},
      {"?limit=2", {"/web-1", "/web-2"}},
      {"?limit=4&filters=%7B%22name%22%3A%5B%22i%22%5D%7D", {"/migrate"}},
      {"?filters=%7B%22ancestor%22%3A%5B%22x%22%5D%7D",
       {R"x(501 {"message":"filtering containers is not supported yet (got \"{\\\"ancestor\\\":[\\\"x\\\"]}\")"})x"}},
      {"?filters=%7B%22status%22%3A%5B%22up%22%5D%7D",
       {R"(400 {"message":"invalid filter 'status=up': expected one of created, restarting, running, removing, paused, exited, dead"})"}},
      {"?filters=%7B%22name%22%3A%22web%22%7D",
       {R"(400 {"message":"invalid filters: the values of \"name\" must be a list of texts"})"}},
      {"?filters=%5B%5D", {R"(400 {"message":"invalid filters: expected a JSON object"})"}},
      {"?limit=two", {R"(400 {"message":"invalid limit \"two\": expected a whole number"})"}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(names(query), want) << query;
  // A limit or a status filter looks at containers of every state; no limit is -1.
  for (const auto& [query, all] : {std::pair{"?limit=-1", "false"},
                                   {"?limit=3", "true"},
                                   {"?filters=%7B%22status%22%3A%5B%22exited%22%5D%7D", "true"},
                                   {"?filters=%7B%22name%22%3A%5B%22db%22%5D%7D", "false"}}) {
    // The comparison below expects exactly one call, so the one of the query before has to be
    // dropped.
    backend->clear_calls();
    names(query);
    EXPECT_EQ(backend->calls(), (std::vector<Call>{{"list_containers", {all}}})) << query;
  }
  // The JSON is cut off, and what the parser says about it is not fixed. The first 28 characters
  // cover the status and the start of the message; `[0]` exists because a refusal yields one
  // entry.
  EXPECT_EQ(names("?filters=%7B")[0].substr(0, 28), R"(400 {"message":"invalid filt)");
}

// A filter of the volume or image list is applied or refused, never ignored: an ignored one
// answers every volume to a script that removes what it lists.
TEST_F(Fixture, VolumeAndImageListsApplyTheirFiltersAndRefuseTheRest) {
  // Replaces the default volumes and images with a small set in which each filter has something to
  // find and something to leave out.
  backend->script([](auto& s) {
    const auto volume = [](std::string name, Labels labels) {
      VolumeInfo v;
      v.name = std::move(name);
      v.driver = "local";
      v.labels = std::move(labels);
      return v;
    };
    // Two volumes share the label key `tmp` with different values, so a filter by key and one by
    // key and value give different results. The third has no labels.
    s.volumes = {volume("data", {{"tmp", "1"}}), volume("cache", {{"tmp", "2"}}),
                 volume("keep", {})};
    const auto image = [](std::string id, std::vector<std::string> tags, Labels labels) {
      ImageSummary i;
      i.id = std::move(id);
      i.repo_tags = std::move(tags);
      i.labels = std::move(labels);
      return i;
    };
    s.images = {
        image("sha256:a", {"127.0.0.1:5000/app:1", "127.0.0.1:5000/app:latest"}, {}),
        image("sha256:b", {"127.0.0.1:5000/t/busybox:latest"}, {{"tier", "base"}}),
        image("sha256:c", {"<none>:<none>"}, {}),
        image("sha256:d", {"127.0.0.1:5000/alpine:3.10", "127.0.0.1:5000/me/alpine:1"}, {})};
    // One digest for each of the two repositories, needed at the end of the test to show that
    // digests are narrowed like tags.
    s.images.back().repo_digests = {"127.0.0.1:5000/alpine@sha256:d",
                                    "127.0.0.1:5000/me/alpine@sha256:d"};
  });
  // Reads both kinds of list. Volumes come inside an object under `Volumes` and are told by name;
  // images come as a plain array and are told by id. A refusal becomes one entry of status and
  // body.
  const auto listed = [&](const std::string& path) {
    const Answer answer = send("GET", path);
    std::vector<std::string> out;
    if (answer.status != 200u) {
      out.push_back(std::to_string(answer.status) + " " + answer.body);
      return out;
    }
    const auto body = nlohmann::json::parse(answer.body);
    if (body.is_object()) {
      for (const auto& v : body["Volumes"]) out.push_back(v["Name"].get<std::string>());
    } else {
      for (const auto& i : body) out.push_back(i["Id"].get<std::string>());
    }
    return out;
  };
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/volumes", {"data", "cache", "keep"}},
      {"/volumes?filters=%7B%7D", {"data", "cache", "keep"}},
      {"/volumes?filters=%7B%22label%22%3A%5B%22tmp%22%5D%7D", {"data", "cache"}},
      {"/volumes?filters=%7B%22label%22%3A%5B%22tmp%3D2%22%5D%7D", {"cache"}},
      {"/volumes?filters=%7B%22label%22%3A%7B%22x%22%3Atrue%7D%7D", {}},
      {"/volumes?filters=%7B%22name%22%3A%5B%22a%22%5D%7D", {"data", "cache"}},
      {"/volumes?filters=%7B%22driver%22%3A%5B%22zfs%22%5D%7D", {}},
      {"/volumes?filters=%7B%22dangling%22%3A%5B%22true%22%5D%7D",
       {R"x(501 {"message":"filtering volumes by \"dangling\" is not supported (supported: driver, label, name)"})x"}},
      {"/volumes?filters=%5B%5B%5B%5B", {"400"}},
      {"/volumes?filters=%ff", {"400"}},
      {"/volumes?filters=null", {R"(400 {"message":"invalid filters: expected a JSON object"})"}},
      {"/images/json", {"sha256:a", "sha256:b", "sha256:c", "sha256:d"}},
      {"/images/json?all=1&filters=%7B%7D", {"sha256:a", "sha256:b", "sha256:c", "sha256:d"}},
      // A repository finds the image without its tag; "*" does not pass a "/".
      {"/images/json?filters=%7B%22reference%22%3A%5B%22127.0.0.1%3A5000%2Falpine%22%5D%7D",
       {"sha256:d"}},
      {"/images/"
       "json?filters=%7B%22reference%22%3A%5B%22127.0.0.1%3A5000%2Fme%2Falpine%3A1%22%5D%7D",
       {"sha256:d"}},
      {"/images/json?filters=%7B%22reference%22%3A%5B%22*%3A1%22%5D%7D", {}},
      {"/images/json?filters=%7B%22reference%22%3A%5B%22*%2F*%3A1%22%5D%7D", {"sha256:a"}},
      {"/images/json?filters=%7B%22reference%22%3A%5B%22*%2F*%2F*%3A1%22%5D%7D", {"sha256:d"}},
      {"/images/json?filters=%7B%22reference%22%3A%5B%22127.0.0.1%3A5000%2Ft%2Fbusybox%22%5D%7D",
       {"sha256:b"}},  // a repository without its tag
      {"/images/json?filters=%7B%22reference%22%3A%5B%22*%2Fapp%3A1%22%5D%7D", {"sha256:a"}},
      {"/images/json?filters=%7B%22label%22%3A%5B%22tier%3Dbase%22%5D%7D", {"sha256:b"}},
      {"/images/json?filters=%7B%22dangling%22%3A%5B%22true%22%5D%7D", {"sha256:c"}},
      {"/images/json?filters=%7B%22dangling%22%3A%5B%22false%22%5D%7D",
       {"sha256:a", "sha256:b", "sha256:d"}},
      {"/images/json?filters=%7B%22dangling%22%3A%5B%22maybe%22%5D%7D",
       {R"(400 {"message":"invalid filter 'dangling=maybe': expected true or false"})"}},
      {"/images/json?filters=%7B%22before%22%3A%5B%22127.0.0.1%3A5000%2Ft%2Fapp%3A1%22%5D%7D",
       {R"x(501 {"message":"filtering images by \"before\" is not supported (supported: dangling, label, reference)"})x"}},
  };
  for (const auto& [path, want] : cases) {
    auto got = listed(path);
    // Handles that shorthand: one entry that begins with the status is enough. Such a case must
    // skip the exact comparison below, which it could not meet.
    if (want.size() == 1 && want[0] == "400") {
      ASSERT_EQ(got.size(), 1U) << path;
      EXPECT_TRUE(got[0].starts_with("400 ")) << path << ": " << got[0];
      continue;
    }
    EXPECT_EQ(got, want) << path;
  }
  // The names a reference filter lists are the ones it matched.
  const Answer narrowed = send(
      "GET", "/images/json?filters=%7B%22reference%22%3A%5B%22127.0.0.1%3A5000%2Falpine%22%5D%7D");
  ASSERT_EQ(narrowed.status, 200u) << narrowed.body;
  const auto rows = nlohmann::json::parse(narrowed.body);
  // Keeps the two lookups in `rows[0]` from running on an empty array.
  ASSERT_EQ(rows.size(), 1U) << narrowed.body;
  // The image has a tag and a digest in `me/alpine` as well. Both are left out, because the filter
  // named the other repository only.
  EXPECT_EQ(rows[0]["RepoTags"], nlohmann::json({"127.0.0.1:5000/alpine:3.10"})) << narrowed.body;
  EXPECT_EQ(rows[0]["RepoDigests"], nlohmann::json({"127.0.0.1:5000/alpine@sha256:d"}))
      << narrowed.body;
}

TEST_F(Fixture, AnswersCarryTheBackendsRecords) {
  // The answer is the node id as a bare JSON text, quotes included, and not an object.
  const Answer init = send("POST", "/swarm/init");
  EXPECT_EQ(init.body, "\"n0n0n0n0n0n0n0n0n0n0n0n0n\"");
  // Each script changes only what it names. The id set here is still in force in the next step,
  // which adds a warning and expects "svc" again.
  backend->script([](auto& s) { s.created_service.id = "svc"; });
  EXPECT_EQ(send("POST", "/services/create",
                 R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x"}}})")
                .body,
            R"({"ID":"svc","Warnings":null})");
  backend->script([](auto& s) { s.created_service.warnings = {"w"}; });
  EXPECT_EQ(send("POST", "/services/create",
                 R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x"}}})")
                .body,
            R"({"ID":"svc","Warnings":["w"]})");
  // An empty list of warnings is written as `[]` for a container but as `null` for a service, as
  // the check above shows. A change that unifies the two would break one of them.
  backend->script([](auto& s) { s.created_container = {"cid", {}}; });
  EXPECT_EQ(send("POST", "/containers/create", R"({"Image":"x"})").body,
            R"({"Id":"cid","Warnings":[]})");
  EXPECT_EQ(send("POST", "/networks/create", R"({"Name":"n2"})").body, R"({"Id":"","Warning":""})");
  EXPECT_EQ(send("POST", "/secrets/create", R"({"Name":"s","Data":"aGk="})").body,
            R"({"ID":"o0o0o0o0o0o0o0o0o0o0o0o0o"})");
  EXPECT_EQ(send("GET", "/swarm/unlockkey").body, R"({"UnlockKey":"SWMKEY-1-test"})");

  const Answer listed = send("GET", "/containers/json?all=1");
  // Compared as text and not parsed, so that the brackets and separators of the list are checked
  // as they are sent.
  EXPECT_EQ(listed.body.substr(0, 8), R"([{"Id":")");
  EXPECT_NE(listed.body.find(R"("Names":["/web-1"])"), std::string::npos);
  std::size_t separators = 0;
  // Counts how often one row ends and the next begins. Starting the next search at `at + 1` moves
  // past the match just found; searching from `at` again would never end. Four separators mean
  // five rows.
  for (auto at = listed.body.find(R"(},{"Id":")"); at != std::string::npos;
       at = listed.body.find(R"(},{"Id":")", at + 1)) {
    ++separators;
  }
  EXPECT_EQ(separators, 4u);  // five rows
  EXPECT_EQ(listed.body.back(), ']');
  // An empty list must still be a valid JSON array, with neither a stray comma nor `null`.
  backend->script([](auto& s) { s.containers.clear(); });
  EXPECT_EQ(send("GET", "/containers/json").body, "[]");

  // The task counts are added only on request. "TRUE" is enough, since the parameter is read as a
  // flag without regard to case.
  const Answer services = send("GET", "/services");
  EXPECT_EQ(services.body.find("ServiceStatus"), std::string::npos);
  const Answer with_status = send("GET", "/services?status=TRUE");
  EXPECT_NE(with_status.body.find(R"("ServiceStatus":{"RunningTasks":2,"DesiredTasks":3)"),
            std::string::npos);
  // The name and id filters keep the services whose name or id starts with one of their values
  // (the stock client finds a service by both before it lists its tasks).
  const auto listed_names = [&](const std::string& filters) {
    // The status is not looked at: an error answer would be an object without these members and
    // make the test fail while reading it.
    const Answer answer = send("GET", "/services?filters=" + filters);
    std::vector<std::string> names;
    for (const auto& service : nlohmann::json::parse(answer.body)) {
      names.push_back(service["Spec"]["Name"].get<std::string>());
    }
    return names;
  };
  // Several values of one filter are alternatives: "a" and "m" find "api" and "monitor". A name
  // and an id together must both hold. A value whose flag is false is dropped, and a filter
  // without values lets every service through, so `{"name":{"web":false}}` lists all four.
  const std::pair<std::string, std::vector<std::string>> filtered[] = {
      {"%7B%22name%22%3A%7B%22web%22%3Atrue%7D%7D", {"web"}},
      {"%7B%22name%22%3A%5B%22a%22%2C%22m%22%5D%7D", {"api", "monitor"}},
      {"%7B%22name%22%3A%7B%22web%22%3Afalse%7D%7D", {"api", "backup", "monitor", "web"}},
      {"%7B%22id%22%3A%5B%22bkp0%22%5D%7D", {"backup"}},
      {"%7B%22id%22%3A%5B%22bkp0%22%5D%2C%22name%22%3A%5B%22web%22%5D%7D", {}},
      {"%7B%22name%22%3A%5B%22nope%22%5D%7D", {}},
      {"%7B%7D", {"api", "backup", "monitor", "web"}},
  };
  for (const auto& [filters, names] : filtered) {
    EXPECT_EQ(listed_names(filters), names) << filters;
  }
  const Answer secrets = send("GET", "/secrets");
  // The list describes secrets without their content. A config is different: its `Data` is in the
  // answer to an inspect, as checked further down.
  EXPECT_EQ(secrets.body.find("Data"), std::string::npos);
  // Secrets and configs by whole name: the stock client resolves a service's secrets so.
  const auto named = [&](const std::string& path, const std::string& filters) {
    // Collects the names from `Spec`, for secrets and configs alike, since both lists have the
    // same shape.
    std::vector<std::string> names;
    for (const auto& object : nlohmann::json::parse(send("GET", path + filters).body)) {
      names.push_back(object["Spec"]["Name"].get<std::string>());
    }
    return names;
  };
  // Here a name has to match in full: "tls" does not find "tls-key" and "app" does not find
  // "app-conf", whereas the service filter above would accept such a beginning.
  const std::tuple<std::string, std::string, std::vector<std::string>> by_name[] = {
      {"/secrets", "", {"db-password", "tls-key"}},
      {"/secrets", "?filters=%7B%22name%22%3A%7B%22tls-key%22%3Atrue%7D%7D", {"tls-key"}},
      {"/secrets",
       "?filters=%7B%22name%22%3A%5B%22db-password%22%2C%22tls-key%22%5D%7D",
       {"db-password", "tls-key"}},
      {"/secrets", "?filters=%7B%22name%22%3A%5B%22tls%22%5D%7D", {}},
      {"/configs", "?filters=%7B%22name%22%3A%5B%22app-conf%22%5D%7D", {"app-conf"}},
      {"/configs", "?filters=%7B%22name%22%3A%5B%22app%22%5D%7D", {}},
  };
  for (const auto& [path, filters, names] : by_name) {
    EXPECT_EQ(named(path, filters), names) << path << filters;
  }
  EXPECT_NE(send("GET", "/configs/app-conf").body.find(R"("Data":"az12")"), std::string::npos);

  backend->clear_calls();
  // Takes the swarm status away. The summary of the system still has to be answered with 200, with
  // an empty list of warnings.
  backend->script([](auto& s) { s.swarm_status.reset(); });
  const Answer info = send("GET", "/info");
  EXPECT_EQ(info.status, 200u);
  // The container list was emptied further up, yet five are reported. The numbers come from the
  // `system_summary` operation and not from counting the list.
  EXPECT_NE(info.body.find(R"("Containers":5,"ContainersRunning":3)"), std::string::npos);
  EXPECT_NE(info.body.find(R"("Warnings":[])"), std::string::npos);
  backend->fail("system_summary", BackendError::internal("no counts"));
  EXPECT_EQ(send("GET", "/info").status, 500u);
  // The failed summary is the last thing asked of the backend; the handler stops there instead of
  // answering with partial data.
  EXPECT_EQ(backend->calls().back().operation, "system_summary");
}

}  // namespace
}  // namespace vorn::api::routes

namespace vorn::api::routes {
namespace {

// An upgraded connection in memory: the client has already half-closed its side; writes land in
// `written` until `fail_after` frames.
class MemoryConnection final : public RawConnection {
 public:
  // `fail_after` is the number of writes that succeed. The default is so large that no write
  // fails.
  explicit MemoryConnection(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  // Zero bytes mean the end of input, so a pump that reads from the client sees it finish sending
  // at once. That must not end the output, which still has to go the other way.
  boost::asio::awaitable<std::size_t> read_some(std::span<char>) override { co_return 0; }
  boost::asio::awaitable<void> write(std::string_view bytes) override {
    // Tested before the write is counted, and a failed write is not counted, so once the limit is
    // reached each further write fails too, as on a broken connection. With a limit of 1 the first
    // write lands and the second throws.
    if (writes_ == fail_after_) {
      throw boost::system::system_error(boost::asio::error::broken_pipe);
    }
    ++writes_;
    written.append(bytes);
    co_return;
  }
  // Only notes that the sending side was closed; the tests check that this happens on every way
  // out.
  void shutdown_send() override { shut = true; }

  std::string written;
  bool shut = false;

 private:
  std::size_t fail_after_;
  std::size_t writes_ = 0;
};

// Builds what the backend would return for a started exec: frames that are all there from the
// start, and a receiver for the exit code.
ExecStream exec_stream(std::vector<LogFrame> frames, std::optional<std::int64_t> code) {
  auto [sender, receiver] = OneShot<std::int64_t>::channel();
  // The code is sent before anybody waits for it. Without one, the sender is destroyed unused when
  // this function returns, and the receiver learns that no code will come; this stands for a
  // process whose end is not reported.
  if (code) sender.send(*code);
  return ExecStream{AsyncStream<LogFrame>::of(std::move(frames)), std::move(receiver)};
}

TEST(ExecPump, ForwardsFramesThenWaitsForTheExitCodeAndEndsTheStream) {
  // `fail_after` decides when the client disappears and `code` whether the process reports its
  // end. The two are independent, so the cases combine them.
  struct Case {
    std::size_t fail_after;
    std::optional<std::int64_t> code;
    std::string written;
    std::size_t went_away;
    std::string last;  // the message of the last exec event
  };
  const LogFrame hello{Time{}, "hello", 1, false};
  const LogFrame oops{Time{}, "oops", 2, false};
  // In the second case the client is lost on the second frame, but the pump still waits for exit
  // code 7 and logs it. In the third the very first write fails and no code comes: the loss is
  // logged once, not once for each of the two frames, and the last event tells of the missing
  // code.
  const Case cases[] = {
      {SIZE_MAX, 7, framing::encode(1, "hello") + framing::encode(2, "oops"), 0,
       "exec instance finished"},
      {1, 7, framing::encode(1, "hello"), 1, "exec instance finished"},
      {0, std::nullopt, "", 1, "exec exit code was never reported"},
      {SIZE_MAX, std::nullopt, framing::encode(1, "hello") + framing::encode(2, "oops"), 0,
       "exec exit code was never reported"},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture capture("debug");
    // Shared, because the pump takes its own reference while the test reads `written` and `shut`
    // after the pump is done.
    auto connection = std::make_shared<MemoryConnection>(c.fail_after);
    boost::asio::io_context io;
    vorn::testing::run_until_done(io, exec::pump(connection, exec_stream({hello, oops}, c.code)));
    EXPECT_EQ(connection->written, c.written);
    // Expected in all four cases, also after a failed write and also without an exit code, so the
    // client's side is told that nothing more will come.
    EXPECT_TRUE(connection->shut);
    EXPECT_EQ(capture.count({.message = "exec client went away mid-stream"}), c.went_away);
    const auto events = capture.matching({.target = "vorn_api::routes::exec"});
    // Protects the calls to `back()` below, which need at least one event.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, c.last);
    if (c.code) {
      EXPECT_EQ(events.back().field_text("exit_code"), std::to_string(*c.code));
    }
  }
}

// Zero is a code like any other and must not be taken for a missing one. With no frames, nothing
// is written, not even an empty frame header, and the stream is still closed.
TEST(ExecPump, AProcessWithoutOutputGivesAnEmptyStreamClosedAfterTheExitCode) {
  auto connection = std::make_shared<MemoryConnection>();
  boost::asio::io_context io;
  vorn::testing::run_until_done(io, exec::pump(connection, exec_stream({}, 0)));
  EXPECT_EQ(connection->written, "");
  EXPECT_TRUE(connection->shut);
}

TEST_F(Fixture, AnUpgradeThatNeverCompletesIsLogged) {
  // Declared outside the block so that it outlives the answer. The warning is logged while the
  // answer is being destroyed, and a capture inside the block would be gone or could not be read
  // after that.
  logging::ScopedCapture capture;
  {
    // Asks for an upgrade and receives 101, but nothing takes the connection over. Destroying the
    // answer at the closing brace is what sets off the warning, so the block must not be removed.
    const Answer answer =
        send("POST", "/exec/e1/start", "", {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}});
    EXPECT_EQ(answer.status, 101u);
    EXPECT_EQ(answer.headers.front(), (std::pair<std::string, std::string>{
                                          "Content-Type", "application/vnd.docker.raw-stream"}));
  }  // dropped without the connection ever being handed over
  EXPECT_EQ(capture.count({.level = Level::warn, .message = "exec connection upgrade failed"}), 1u);
}

}  // namespace
}  // namespace vorn::api::routes

namespace vorn::api::routes {
namespace {

// The recorder shows the user name of the credentials as an argument, where the rows without the
// header show "no auth". That proves the decoded header gets as far as the backend for an image
// pull and for creating and updating a service.
TEST_F(Fixture, RegistryCredentialsReachPullsAndServices) {
  // {"username":"u","password":"p"}
  const HeaderList auth{{"X-Registry-Auth", "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6InAifQ=="}};
  const std::string spec = R"({"Name":"n","TaskTemplate":{"ContainerSpec":{"Image":"x"}}})";
  EXPECT_EQ(send("POST", "/images/create?fromImage=alpine", "", auth).status, 200u);
  EXPECT_EQ(send("POST", "/services/create", spec, auth).status, 201u);
  EXPECT_EQ(send("POST", "/services/n/update?version=1", spec, auth).status, 200u);
  EXPECT_EQ(backend->calls(), (std::vector<Call>{{"pull_image", {"alpine", "u", "no platform"}},
                                                 {"create_service", {"n", "u"}},
                                                 {"update_service", {"n", "1", "n", "false"}}}));
  // The three accepted requests left their calls behind; the check at the end of the test needs an
  // empty record to start from.
  backend->clear_calls();
  const HeaderList bad{{"X-Registry-Auth", "not base64 at all!"}};
  // A header that cannot be decoded refuses the request. Going on without credentials would hide
  // the mistake until the registry turns the pull down.
  EXPECT_EQ(send("POST", "/images/create?fromImage=alpine", "", bad).status, 400u);
  EXPECT_EQ(send("POST", "/services/create", spec, bad).status, 400u);
  // A bad body is reported before a bad header.
  const Answer both = send("POST", "/services/create", "{", bad);
  EXPECT_TRUE(both.body.starts_with(R"({"message":"invalid JSON in request body: )")) << both.body;
  // None of the three refused requests called the backend, so the header is read before the pull
  // or the service creation begins.
  EXPECT_TRUE(backend->calls().empty());
}

}  // namespace
}  // namespace vorn::api::routes
