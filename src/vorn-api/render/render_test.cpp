// Container-side documents: golden files for the inspect document and list rows at a fixed
// `now`, and the state, port, status-text and fixed-value rules.
#include "vorn-api/render/render.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorn-api/render/golden_test_util.hpp"
#include "vorn-base/codec/json_record.hpp"

namespace vorn::api::render {
namespace {

using std::chrono::seconds;
using testing::expect_golden;

// Passed as `now` to the summary calls, so ages in the status texts do not depend on the clock.
// The fixtures' absolute creation second, 1714566645, lies exactly 3600 seconds earlier.
const Time kNow = Time(seconds(1714570245));  // 2024-05-01T13:30:45Z

// The host port comes before the container port: `map(std::nullopt, 8080, 80)` puts container port
// 80 on host port 8080. No address together with host port 0 stands for a port without a binding.
PortMapping map(std::optional<std::string> ip, std::uint16_t host, std::uint16_t port,
                core::PortProtocol p = core::PortProtocol::Tcp) {
  return PortMapping{std::move(ip), host, port, p};
}

// Feeds the `container-inspect` golden file and the host defaults test, so a changed value here
// also changes the golden document.
ContainerInspect inspect_fixture() {
  ContainerInspect c;
  c.id = std::string(64, 'a');
  c.name = "web";
  c.image = "127.0.0.1:5000/nginx:1.27";
  c.image_id = "sha256:" + std::string(64, 'b');
  c.path = "nginx";
  c.args = {"-g", "daemon off;"};
  c.created = Time(seconds(1714566645) + std::chrono::milliseconds(120));
  c.restart_count = 1;
  c.platform = core::Platform{"freebsd", "amd64"};
  c.jail_id = "7";
  c.state.state = core::TaskState::Running;
  c.state.pid = 4242;
  c.state.started_at = Time(seconds(1714566650));
  c.state.health = ContainerHealth{
      "healthy",
      {HealthLogEntry{"ok\n", Time(seconds(1714566700)), Time(seconds(1714566701)), 0}},
      0};
  c.config.env = {"PATH=/bin"};
  c.config.cmd = {"nginx", "-g", "daemon off;"};
  c.config.image = "127.0.0.1:5000/nginx:1.27";
  c.config.exposed_ports = {{80, core::PortProtocol::Tcp}, {53, core::PortProtocol::Udp}};
  c.config.hostname = "web";
  c.config.labels = {{"a", "b"}};
  c.host_config.binds = {"/data:/data:ro"};
  // Two bindings share 80/tcp and must end up under one key, while the UDP mapping has neither
  // address nor host port. PortBindingsMap below spells out both rules.
  c.host_config.port_bindings = {map(std::nullopt, 8080, 80),
                                 map(std::string("127.0.0.1"), 8081, 80),
                                 map(std::nullopt, 0, 53, core::PortProtocol::Udp)};
  c.host_config.network_mode = "vorn";
  c.host_config.restart_policy.condition = core::RestartCondition::OnFailure;
  c.host_config.restart_policy.max_attempts = 3;
  c.host_config.tmpfs = {{"/run", ""}};
  c.host_config.group_add = {"1000"};
  c.config.stop_timeout = Duration::from_seconds(20);
  c.host_config.memory = 268435456;
  c.network_settings.network = "vorn";
  // Copied from the list filled above; placed before that assignment it would copy an empty list.
  c.network_settings.ports = c.host_config.port_bindings;
  c.network_settings.network_id = std::string(25, 'k');
  c.network_settings.ip_address = "10.88.0.5";
  c.network_settings.gateway = "10.88.0.1";
  c.network_settings.prefix_len = 16;
  // One mount of each type used in this file; the tmpfs one has no source.
  c.mounts = {core::Mount{core::MountType::Bind, "/data", "/data", true},
              core::Mount{core::MountType::Volume, "cache", "/cache", false},
              core::Mount{core::MountType::Tmpfs, std::nullopt, "/run", false}};
  return c;
}

// A running container that the golden and row tests copy and then alter, so a change here reaches
// their rows too.
ContainerSummary summary_fixture() {
  ContainerSummary s;
  s.id = std::string(64, 'a');
  s.name = "web";
  s.image = "127.0.0.1:5000/nginx:1.27";
  s.image_id = "sha256:" + std::string(64, 'b');
  s.command = {"nginx", "-g", "daemon off;"};
  s.ports = {map(std::nullopt, 8080, 80), map(std::nullopt, 0, 53, core::PortProtocol::Udp)};
  s.mounts = {core::Mount{core::MountType::Volume, "cache", "/cache", false}};
  s.network = "vorn";
  s.ip_address = "10.88.0.5";
  // 900 ms is close to the next second, so rounding to whole seconds would give a different number
  // than cutting the fraction off.
  s.created = Time(seconds(1714566645) + std::chrono::milliseconds(900));
  s.labels = {{"a", "b"}};
  s.state.state = core::TaskState::Running;
  s.state.started_at = kNow - std::chrono::minutes(5);
  s.state.health = ContainerHealth{"starting", {}, 0};
  return s;
}

TEST(RenderGolden, ContainerDocuments) {
  expect_golden("container-inspect", json::to_json(container_inspect(inspect_fixture())));
  ContainerInspect bare;
  bare.id = "c";
  bare.name = "n";
  bare.state.state = core::TaskState::Assigned;
  expect_golden("container-inspect-created", json::to_json(container_inspect(bare)));
  expect_golden("container-summary", json::to_json(container_summary(summary_fixture(), kNow)));
  auto exited = summary_fixture();
  // Replacing the whole state drops the start time and health of the running fixture. It has to
  // come before the assignments below, which it would otherwise wipe out.
  exited.state = ContainerRuntimeState{};
  exited.state.state = core::TaskState::Failed;
  exited.state.exit_code = 137;
  // With exit code 137 this gives "Exited (137) 3 hours ago", by the rules SummaryStatusTexts
  // checks.
  exited.state.finished_at = kNow - std::chrono::hours(3);
  exited.platform = core::Platform{"freebsd", "arm64"};
  expect_golden("container-summary-exited", json::to_json(container_summary(exited, kNow)));
}

// The list route writes its rows straight into the answer: byte for byte what the generic writer
// makes of the rendered row, for every state and for texts that need escapes.
TEST(Render, ListRowsWrittenDirectlyMatchTheRenderedRows) {
  std::vector<ContainerSummary> rows;
  rows.push_back(summary_fixture());
  // A default row covers the empty and absent values that the fixture fills in.
  rows.push_back(ContainerSummary{});
  for (const auto state :
       {core::TaskState::New, core::TaskState::Ready, core::TaskState::Starting,
        core::TaskState::Complete, core::TaskState::Shutdown, core::TaskState::Failed,
        core::TaskState::Rejected, core::TaskState::Orphaned, core::TaskState::Remove}) {
    ContainerSummary s = summary_fixture();
    // Starts each row from an empty state, so neither the fixture's start time nor its health
    // carries over.
    s.state = ContainerRuntimeState{};
    s.state.state = state;
    s.state.exit_code = 2;
    s.state.finished_at = kNow - std::chrono::minutes(90);
    rows.push_back(std::move(s));
  }
  ContainerSummary odd = summary_fixture();
  odd.name = "we\"b\n\x01";
  // A valid two-byte UTF-8 character, then two bytes that can never occur in UTF-8: both writers
  // have to treat broken text alike.
  odd.image = "caf\xc3\xa9 \xff\xfe";
  // Empty words at both ends show whether the two writers join the command the same way, including
  // the outer separators.
  odd.command = {"", "sh", "-c", "echo \"hi\"\t", ""};
  odd.labels = {{"k\"1", "v\\1"}, {"k2", ""}, {"", "\x7f"}};
  // Covers a mapping with an address and host port, one with neither, and one with a host port but
  // no address.
  odd.ports = {map(std::string("127.0.0.1"), 8081, 80), map(std::nullopt, 0, 81),
               map(std::nullopt, 9000, 90, core::PortProtocol::Udp)};
  odd.mounts = {core::Mount{core::MountType::Bind, "/data", "/data", true},
                core::Mount{core::MountType::Volume, std::nullopt, "/v", false},
                core::Mount{core::MountType::Tmpfs, std::nullopt, "/run", false}};
  odd.ip_address.reset();
  odd.network = "net\"work";
  odd.platform = core::Platform{"freebsd", "amd64"};
  odd.state.health = ContainerHealth{"unhealthy", {}, 3};
  // Five seconds before the epoch, so the creation time is negative.
  odd.created = Time(seconds(-5));
  rows.push_back(std::move(odd));

  std::vector<types::ContainerSummaryResponse> rendered;
  std::string list = "[";
  for (const auto& row : rows) {
    std::string direct;
    append_container_summary(direct, row, kNow);
    // Compared row by row first, so that a mismatch shows the single row that differs rather than
    // only the long list.
    EXPECT_EQ(direct, json::to_json(container_summary(row, kNow)));
    // Before the first row the text holds just the opening bracket, size 1, so no comma is
    // written.
    if (list.size() > 1) list += ',';
    list += direct;
    rendered.push_back(container_summary(row, kNow));
  }
  list += ']';
  // Checks the hand-written brackets and commas against the generic writer's array of the same
  // rows.
  EXPECT_EQ(list, json::to_json(rendered));
}

// Takes one state for each of the five words. Only "running" sets the running flag and only "dead"
// sets the dead flag.
TEST(Render, StateWordsAndFlags) {
  struct Case {
    core::TaskState state;
    std::string word;
    bool running, dead;
  };
  using S = core::TaskState;
  for (const auto& c : std::vector<Case>{{S::Assigned, "created", false, false},
                                         {S::Starting, "running", true, false},
                                         {S::Shutdown, "exited", false, false},
                                         {S::Rejected, "dead", false, true},
                                         {S::Remove, "removing", false, false}}) {
    ContainerInspect in;
    in.state.state = c.state;
    const auto doc = container_inspect(in);
    EXPECT_EQ(doc.state.status, c.word);
    EXPECT_EQ(doc.state.running, c.running) << c.word;
    EXPECT_EQ(doc.state.dead, c.dead) << c.word;
    EXPECT_FALSE(doc.state.paused || doc.state.restarting || doc.state.oom_killed);
  }
}

// Settings a container keeps none of read as an engine shows them for a container created
// without them, in every inspect document (a client reads each key and expects its value).
TEST(Render, InspectShowsTheEngineDefaultsOfTheHostSettingsAContainerKeepsNone) {
  for (const ContainerInspect& in : {inspect_fixture(), ContainerInspect{}}) {
    // The written JSON is parsed rather than the struct inspected, because a key that holds null
    // must be told apart from a key that is left out.
    const auto doc = nlohmann::json::parse(json::to_json(container_inspect(in)));
    const auto& hc = doc.at("HostConfig");
    struct Case {
      const char* key;
      nlohmann::json shown;
    };
    for (const Case& c :
         {Case{"Init", nullptr}, Case{"CgroupnsMode", "private"}, Case{"Isolation", ""},
          Case{"VolumeDriver", ""}, Case{"MemorySwappiness", nullptr}}) {
      // Stops the test with the whole HostConfig in the message; without it, `at` would throw on a
      // missing key.
      ASSERT_TRUE(hc.contains(c.key)) << c.key << " is missing from " << hc.dump();
      EXPECT_EQ(hc.at(c.key), c.shown) << c.key;
    }
  }
}

// The mappings go in as 81, 82, 80, 80 and come out ordered by key. Both mappings of port 80 share
// one array in input order, and their missing address reads 0.0.0.0. Port 81 has neither address
// nor host port and becomes null, whereas port 82 has an address, so it stays a binding with
// HostPort "0".
TEST(Render, PortBindingsMap) {
  const auto doc =
      json::to_json(port_bindings_map({map(std::nullopt, 0, 81), map(std::string("0.0.0.0"), 0, 82),
                                       map(std::nullopt, 1, 80), map(std::nullopt, 2, 80)}));
  EXPECT_EQ(
      doc, R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"1"},{"HostIp":"0.0.0.0","HostPort":"2"}],)"
           R"("81/tcp":null,"82/tcp":[{"HostIp":"0.0.0.0","HostPort":"0"}]})");
  // With no mappings at all the two places differ: the host settings show an empty object, the
  // network settings null.
  ContainerInspect in;
  const auto bare = json::to_json(container_inspect(in));
  EXPECT_NE(bare.find(R"("PortBindings":{})"), std::string::npos) << bare;
  EXPECT_NE(bare.find(R"("Ports":null)"), std::string::npos) << bare;
}

TEST(Render, SummaryStatusTexts) {
  struct Case {
    core::TaskState state;
    std::optional<Time> started, finished;
    std::optional<std::string> health;
    std::optional<std::int64_t> exit;
    std::string status;
  };
  using S = core::TaskState;
  // A start 60 seconds ahead of `now` reads as less than a second, not as a negative age. A
  // missing start or finish time drops the age from the text, and a missing exit code reads as 0,
  // as in "Exited (0) 2 hours ago".
  const std::vector<Case> cases = {
      {S::Pending, {}, {}, {}, {}, "Created"},
      {S::Running, kNow - seconds(1), {}, std::string("healthy"), {}, "Up 1 second (healthy)"},
      {S::Running, {}, {}, {}, {}, "Up"},
      {S::Running, kNow + seconds(60), {}, {}, {}, "Up Less than a second"},
      {S::Failed, {}, {}, {}, 137, "Exited (137)"},
      {S::Complete, {}, kNow - std::chrono::hours(2), {}, {}, "Exited (0) 2 hours ago"},
      {S::Orphaned, {}, {}, {}, {}, "Dead"},
      {S::Remove, {}, {}, {}, {}, "Removal In Progress"},
  };
  for (const auto& c : cases) {
    ContainerSummary s;
    s.state.state = c.state;
    s.state.started_at = c.started;
    s.state.finished_at = c.finished;
    s.state.exit_code = c.exit;
    // Health stays unset unless the case names one, since a set health adds the bracketed suffix
    // to the status.
    if (c.health) s.state.health = ContainerHealth{*c.health, {}, 0};
    EXPECT_EQ(container_summary(s, kNow).status, c.status);
  }
}

TEST(Render, ExecImagePullEventVolume) {
  ExecInspect e;
  const auto exec = json::to_json(exec_inspect(e));
  EXPECT_NE(exec.find(R"("ProcessConfig":{"tty":false,"entrypoint":"","arguments":[])"),
            std::string::npos)
      << exec;
  EXPECT_NE(exec.find(R"("CanRemove":true)"), std::string::npos);
  ImageSummary img;
  // The one size set here must also appear as VirtualSize, and absent labels are written as null
  // rather than as an empty object.
  img.size = 10;
  const auto image = json::to_json(image_summary(img));
  EXPECT_NE(image.find(R"("VirtualSize":10,"Labels":null)"), std::string::npos) << image;
  // Each pruned image becomes an object with a single key, chosen by its kind, and the order of
  // the input is kept.
  EXPECT_EQ(
      json::to_json(pruned_images(PrunedImages{
          {{PrunedImageKind::Untagged, "a:1"}, {PrunedImageKind::Deleted, "sha256:x"}}, {}, 5})),
      R"({"ImagesDeleted":[{"Untagged":"a:1"},{"Deleted":"sha256:x"}],"SpaceReclaimed":5})");
  // Unset fields are left out altogether, so an empty line renders as an empty object.
  EXPECT_EQ(json::to_json(pull_progress(PullProgressLine{})), "{}");
  PullProgressLine failed;
  failed.error = "boom";
  // A detail that is present but empty is written as {}, unlike an absent one. The error text
  // appears twice, plain and inside errorDetail.
  failed.progress_detail = ProgressDetail{};
  EXPECT_EQ(json::to_json(pull_progress(failed)),
            R"({"progressDetail":{},"error":"boom","errorDetail":{"message":"boom"}})");
  EventMessage ev;
  // Minus 1.5 seconds must round down to -2; plain integer division would give -1. The nanosecond
  // field keeps the exact value.
  ev.time = Time(std::chrono::nanoseconds(-1'500'000'000));
  const auto evdoc = event(ev);
  EXPECT_EQ(evdoc.time, -2);
  EXPECT_EQ(evdoc.time_nano, -1'500'000'000);
  // An unknown creation time is written as an empty string and the status as an empty object, so
  // both keys stay in the document.
  const auto vol = json::to_json(volume(VolumeInfo{}));
  EXPECT_NE(vol.find(R"("CreatedAt":"","Status":{})"), std::string::npos) << vol;
  EXPECT_NE(vol.find(R"("Scope":"local")"), std::string::npos) << vol;
}

}  // namespace
}  // namespace vorn::api::render
