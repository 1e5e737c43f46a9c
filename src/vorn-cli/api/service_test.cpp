/*
 * Pins how the service and task records are read from JSON and written back, down to the failure
 * texts and their columns. Most tests decode a short body and compare either its re-encoding or
 * the error with a literal. The listing test sets ServiceLine and TaskLine against the whole
 * Service and Task on the same input, and the last test sends random specifications through the
 * text and value paths.
 */
#include "vorn-cli/api/service.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/api/value.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/testing/decode_failures.hpp"

namespace vorn::cli::api::cluster {
namespace {

using decoding::failed;
using decoding::read_failure;

// The result is the record's own writing, not the input: defaults may appear, empty members may
// vanish and keys take the writer's order.
template <class T>
std::string round_trip(std::string_view text) {
  return encode_json(decode_json<T>(text, "/x"));
}

TEST(ServiceSpecRecords, DefaultsAndNulls) {
  // Name, the image and Mode are written even when empty; the other members are left out at their
  // defaults. Null and a missing key read the same, so the next check expects this very text.
  EXPECT_EQ(round_trip<ServiceSpec>("{}"),
            R"({"Name":"","TaskTemplate":{"ContainerSpec":{"Image":""}},"Mode":{}})");
  EXPECT_EQ(
      round_trip<ServiceSpec>(R"({"Name":null,"Labels":null,"TaskTemplate":null,"Mode":null})"),
      R"({"Name":"","TaskTemplate":{"ContainerSpec":{"Image":""}},"Mode":{}})");
  // A record may also come as an array, its members taken by position; the first is Name.
  EXPECT_EQ(round_trip<ServiceSpec>(R"(["web"])"),
            R"({"Name":"web","TaskTemplate":{"ContainerSpec":{"Image":""}},"Mode":{}})");
  // Seven positions are read and the eighth is refused: column 30 is where the 1 stands.
  EXPECT_EQ(read_failure<ServiceSpec>(R"(["a",{},{},{},null,null,null,1])"),
            failed("trailing characters at line 1 column 30"));
  // A repeated key fails even with an equal value. The column, 18, is the closing quote of the
  // second "Name", so the failure comes before its value is read.
  EXPECT_EQ(read_failure<ServiceSpec>(R"({"Name":"a","Name":"a"})"),
            failed("duplicate field `Name` at line 1 column 18"));
  // Delay and failure ratio are zero here and are not written.
  EXPECT_EQ(encode_json(UpdateConfig::docker_defaults()),
            R"({"Parallelism":1,"FailureAction":"pause","Order":"stop-first"})");
  // Unlike the optional members, these two are written at their defaults too.
  EXPECT_EQ(round_trip<TaskRestartPolicy>("{}"), R"({"Condition":"","MaxAttempts":0})");
}

TEST(ServiceSpecRecords, UnknownKeysOfTheSixRecordsGoBackAfterTheNamedKeys) {
  // Holds unknown keys at several depths, two of them repeated, and "image" and "resources" in
  // lower case, which must not be taken for the named keys.
  const std::string fetched =
      R"({"Name":"web","TopLevelUnknown":1,"TaskTemplate":{"ForceUpdate":3,"LogDriver":{"Name":"x","Options":{"b":"1","a":"2"}},)"
      R"("ContainerSpec":{"TTY":true,"StopSignal":"SIGINT","Image":"nginx","image":"lower","Healthcheck":{"Test":["CMD"],"Interval":5},"StopSignal":"SIGTERM"},)"
      R"("RestartPolicy":{"Window":1,"Condition":"any","Window":2},)"
      R"("Placement":{"Platforms":[{"OS":"freebsd"}],"Constraints":["node.role==manager"]},"resources":{}},)"
      R"("EndpointSpec":{"Mode":"vip","Ports":[{"TargetPort":80,"Protocol":"tcp","Zeta":null,"Alpha":[]}]}})";
  // TopLevelUnknown is gone, since the specification itself keeps no unknown keys, while the
  // records below it do. Kept keys come out in byte order, capitals first: Healthcheck,
  // StopSignal, TTY, image. A repeated unknown key keeps its last value, so StopSignal is SIGTERM
  // and Window is 2.
  EXPECT_EQ(
      round_trip<ServiceSpec>(fetched),
      R"({"Name":"web","TaskTemplate":{"ContainerSpec":{"Image":"nginx",)"
      R"("Healthcheck":{"Interval":5,"Test":["CMD"]},"StopSignal":"SIGTERM","TTY":true,"image":"lower"},)"
      R"("RestartPolicy":{"Condition":"any","MaxAttempts":0,"Window":2},)"
      R"("Placement":{"Constraints":["node.role==manager"],"Platforms":[{"OS":"freebsd"}]},)"
      R"("ForceUpdate":3,"LogDriver":{"Name":"x","Options":{"a":"2","b":"1"}},"resources":{}},"Mode":{},)"
      R"("EndpointSpec":{"Ports":[{"Protocol":"tcp","TargetPort":80,"Alpha":[],"Zeta":null}],"Mode":"vip"}})");
  // This record takes no array, not even an empty one, although ServiceSpec does.
  EXPECT_EQ(read_failure<ContainerSpec>("[]"),
            failed("invalid type: sequence, expected struct ContainerSpec at line 1 column 0"));
  // Repeating a named key is an error, in contrast to the repeated StopSignal above.
  EXPECT_EQ(read_failure<ContainerSpec>(R"({"Image":"a","Image":"b"})"),
            failed("duplicate field `Image` at line 1 column 20"));
}

TEST(ServiceSpecRecords, PlacementNetworksAndModes) {
  // A Spread that is present must carry its descriptor: an empty object, an empty array and a null
  // descriptor each fail with a reason of their own.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"Preferences":[{"Spread":{}}]})",
       "missing field `SpreadDescriptor` at line 1 column 28"},
      {R"({"Preferences":[{"Spread":[]}]})",
       "invalid length 0, expected struct SpreadPreference with 1 element at line 1 column 27"},
      {R"({"Preferences":[{"Spread":{"SpreadDescriptor":null}}]})",
       "invalid type: null, expected a string at line 1 column 50"},
  };
  for (const auto& [body, reason] : refused)
    EXPECT_EQ(read_failure<Placement>(body), failed(reason)) << body;
  // A missing Spread and a null one are both unset and written as {}, and the preference keeps its
  // place in the list. The one-element array gives the descriptor by position.
  EXPECT_EQ(round_trip<Placement>(
                R"({"Preferences":[{},{"Spread":null},{"Spread":["node.labels.zone"]}]})"),
            R"({"Preferences":[{},{},{"Spread":{"SpreadDescriptor":"node.labels.zone"}}]})");
  // Null may stand for a whole list, but not for an element of this one.
  EXPECT_EQ(
      read_failure<TaskTemplate>(R"({"Networks":[null]})"),
      failed("invalid type: null, expected struct NetworkAttachmentConfig at line 1 column 17"));
  EXPECT_EQ(round_trip<NetworkAttachmentConfig>(R"(["backend"])"), R"({"Target":"backend"})");
  // The second position must hold a list, so a bare string is refused; column 16 is the end of
  // "web".
  EXPECT_EQ(read_failure<NetworkAttachmentConfig>(R"(["backend","web"])"),
            failed(R"(invalid type: string "web", expected a sequence at line 1 column 16)"));
  // With a proper list in second place the record is full, and the third element at column 20 is
  // one too many.
  EXPECT_EQ(read_failure<NetworkAttachmentConfig>(R"(["backend",["web"],"x"])"),
            failed("trailing characters at line 1 column 20"));
  // A mode without settings drops whatever its object holds, and an empty array sets it as well;
  // both are written as {}.
  EXPECT_EQ(round_trip<ServiceMode>(R"({"Global":{"Anything":1},"GlobalJob":[]})"),
            R"({"Global":{},"GlobalJob":{}})");
  // Unlike the object, an array may not hold anything.
  EXPECT_EQ(read_failure<ServiceMode>(R"({"Global":[1]})"),
            failed("trailing characters at line 1 column 12"));
  EXPECT_EQ(
      read_failure<ServiceMode>(R"({"Global":"yes"})"),
      failed(R"(invalid type: string "yes", expected struct GlobalMode at line 1 column 15)"));
  // An empty Replicated stays set without a count, and the single array element of the job fills
  // MaxConcurrent, leaving TotalCompletions unset.
  EXPECT_EQ(round_trip<ServiceMode>(R"({"Replicated":{},"ReplicatedJob":[2]})"),
            R"({"Replicated":{},"ReplicatedJob":{"MaxConcurrent":2}})");
}

TEST(ServiceSpecRecords, FailureRatioIsNeverWrittenAsNull) {
  // Zero is left out, and 1 is written as 1.0. The ratio is a float, whose largest finite value is
  // about 3.4028235e38, so 1e39 is held to that limit with its sign kept.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "{\"Parallelism\":0}"},
      {"0.0", "{\"Parallelism\":0}"},
      {"1", "{\"Parallelism\":0,\"MaxFailureRatio\":1.0}"},
      {"0.1", "{\"Parallelism\":0,\"MaxFailureRatio\":0.1}"},
      {"0.25", "{\"Parallelism\":0,\"MaxFailureRatio\":0.25}"},
      {"1e39", "{\"Parallelism\":0,\"MaxFailureRatio\":3.4028235e38}"},
      {"-1e39", "{\"Parallelism\":0,\"MaxFailureRatio\":-3.4028235e38}"},
  };
  for (const auto& [ratio, written] : cases)
    EXPECT_EQ(round_trip<UpdateConfig>(std::string(R"({"MaxFailureRatio":)") + ratio + "}"),
              written)
        << ratio;
  UpdateConfig infinite;
  // Set directly in the record, since the cases above show that a too large number in the text is
  // already limited on reading. JSON has no infinity, so the writer has to limit it as well.
  infinite.max_failure_ratio.value = std::numeric_limits<float>::infinity();
  EXPECT_EQ(encode_json(infinite), "{\"Parallelism\":0,\"MaxFailureRatio\":3.4028235e38}");
}

TEST(ServiceRecords, ServiceAnswersAndCopies) {
  const auto services = decode_json<std::vector<Service>>(
      R"([{"ID":"s1","Version":{"Index":4},"Spec":{"Name":"web","Mode":{"Replicated":{"Replicas":2}}},)"
      R"("Endpoint":{"Ports":[{"TargetPort":80,"PublishedPort":30000}]},"ServiceStatus":{"RunningTasks":1,"DesiredTasks":2}}])",
      "/x");
  // Fatal, because services[0] is used right below.
  ASSERT_EQ(services.size(), 1u);
  const Service& s = services[0];
  EXPECT_EQ(s.version.index, 4u);
  EXPECT_EQ(s.spec.mode.replicated->replicas, 2u);
  EXPECT_EQ(s.endpoint.ports.at(0).published_port, 30000u);
  // The first value is the running count and the second the desired one; the input uses 1 and 2 so
  // that a swap would show.
  EXPECT_EQ(s.service_status, (ServiceStatus{1, 2}));
  EXPECT_EQ(read_failure<Service>(R"({"Endpoint":{"Ports":[null]}})"),
            failed("invalid type: null, expected struct PortConfig at line 1 column 26"));

  // A copy must own its nested parts. Changing the extra keys, the count inside the optional mode
  // and the labels of the copy must leave the original as it was read.
  ServiceSpec copy = s.spec;
  copy.task_template.container_spec.extra["StopSignal"] = "SIGKILL";
  copy.mode.replicated->replicas = 5;
  copy.labels["changed"] = "yes";
  EXPECT_TRUE(s.spec.task_template.container_spec.extra.empty());
  EXPECT_EQ(s.spec.mode.replicated->replicas, 2u);
  EXPECT_TRUE(s.spec.labels.empty());
  // Null stands for an empty warning list, but a null inside the list is an error, as the next
  // check shows.
  EXPECT_EQ(decode_json<ServiceCreateResponse>(R"({"ID":"s2","Warnings":null})", "/x").id, "s2");
  EXPECT_EQ(read_failure<ServiceUpdateResponse>(R"({"Warnings":[null]})"),
            failed("invalid type: null, expected a string at line 1 column 17"));
}

TEST(TaskRecords, ListsWithTemplatesAndStatus) {
  const auto tasks = decode_json<std::vector<Task>>(
      R"([{"ID":"t1","Spec":null,"Slot":2,"Status":{"State":"running","PortStatus":{"Ports":[{"TargetPort":80,"X":1}]}},)"
      R"("DesiredState":"running"},{"Spec":{"ContainerSpec":{"Image":"a","Keep":true}}}])",
      "/x");
  ASSERT_EQ(tasks.size(), 2u);
  // A null Spec reads as a default template rather than failing.
  EXPECT_EQ(tasks[0].spec, TaskTemplate{});
  EXPECT_EQ(tasks[0].slot, 2u);
  // The unknown key X is kept on the port itself, four levels below the task.
  EXPECT_EQ(tasks[0].status.port_status.ports.at(0).extra.at("X"), 1);
  EXPECT_EQ(tasks[1].spec.container_spec.extra.at("Keep"), true);
  // A negative number is an invalid value and a quoted one an invalid type; neither is converted.
  EXPECT_EQ(read_failure<Task>(R"({"Slot":-1})"),
            failed("invalid value: integer `-1`, expected u64 at line 1 column 10"));
  EXPECT_EQ(read_failure<Task>(R"({"Slot":"1"})"),
            failed(R"(invalid type: string "1", expected u64 at line 1 column 11)"));
}

// The listing records read the cells the tables show exactly as the whole records do: the same
// values, the same failure for a shown field of the wrong type or a broken document. Keys they
// do not show are skipped, whatever they hold.
TEST(ListingRecords, ShownFieldsReadAndFailAsTheWholeRecords) {
  const std::string service =
      R"({"ID":"s1","Version":{"Index":4},"Spec":{"Name":"web","Labels":{"a":"b"},)"
      R"("TaskTemplate":{"ContainerSpec":{"Image":"alpine","Keep":1}},"Mode":{"Global":{}}},)"
      R"("Endpoint":{"Ports":[{"TargetPort":80,"PublishedPort":8080}]},)"
      R"("ServiceStatus":{"RunningTasks":1,"DesiredTasks":2}})";
  const auto whole = decode_json<Service>(service, "/x");
  // The checks below run inside a callback. If it were never called they would all be passed over
  // in silence, so the flag is tested afterwards.
  bool read = false;
  decoding::decode_in_place<ServiceLine>(service, "/x", [&](const ServiceLine& line) {
    read = true;
    EXPECT_EQ(line.id, whole.id);
    EXPECT_EQ(line.spec.name, whole.spec.name);
    EXPECT_EQ(line.spec.task_template.container_spec.image,
              whole.spec.task_template.container_spec.image);
    EXPECT_EQ(line.spec.mode, whole.spec.mode);
    EXPECT_EQ(line.endpoint, whole.endpoint);
    EXPECT_EQ(line.service_status, whole.service_status);
  });
  EXPECT_TRUE(read);

  const std::string task =
      R"({"ID":"t1","Name":"web.1.x","Slot":3,"NodeID":"n1","DesiredState":"running",)"
      R"("Spec":{"ContainerSpec":{"Image":"alpine"},"Networks":[]},)"
      R"("Status":{"Timestamp":"2026-12-19T13:00:00Z","State":"failed","Err":"boom",)"
      R"("PortStatus":{"Ports":[{"Protocol":"udp","TargetPort":53,"PublishedPort":5353,)"
      R"("PublishMode":"host","X":[1]},{"TargetPort":80}]}}})";
  const auto whole_task = decode_json<Task>(task, "/x");
  // Reset, or the service's callback would already have satisfied the check for the task.
  read = false;
  decoding::decode_in_place<TaskLine>(task, "/x", [&](const TaskLine& task_line) {
    read = true;
    EXPECT_EQ(task_line.id, whole_task.id);
    EXPECT_EQ(task_line.name, whole_task.name);
    EXPECT_EQ(task_line.node_id, whole_task.node_id);
    EXPECT_EQ(task_line.desired_state, whole_task.desired_state);
    EXPECT_EQ(task_line.spec.container_spec.image, whole_task.spec.container_spec.image);
    EXPECT_EQ(task_line.status.timestamp, whole_task.status.timestamp);
    EXPECT_EQ(task_line.status.state, whole_task.status.state);
    EXPECT_EQ(task_line.status.message, whole_task.status.message);
    EXPECT_EQ(task_line.status.err, whole_task.status.err);
    const auto& line_ports = task_line.status.port_status.ports;
    const auto& whole_ports = whole_task.status.port_status.ports;
    // Both sizes are settled before indexing. A fatal check inside the lambda leaves only the
    // lambda, so `read`, set on its first line, is still true and this check itself reports the
    // failure.
    ASSERT_EQ(line_ports.size(), 2u);
    ASSERT_EQ(line_ports.size(), whole_ports.size());
    // Compared member by member, since only the four shown values have to match; the X key of the
    // first port is no part of that.
    for (std::size_t i = 0; i < line_ports.size(); ++i) {
      EXPECT_EQ(line_ports[i].protocol, whole_ports[i].protocol);
      EXPECT_EQ(line_ports[i].target_port, whole_ports[i].target_port);
      EXPECT_EQ(line_ports[i].published_port, whole_ports[i].published_port);
      EXPECT_EQ(line_ports[i].publish_mode, whole_ports[i].publish_mode);
    }
  });
  EXPECT_TRUE(read);
  // A text with escapes is kept by the reader: the view outlives the next strings read.
  decoding::decode_in_place<TaskLine>(
      R"({"ID":"a\"b","Name":"x\u00e9y","Status":{"Err":"line\none","State":"s"}})", "/x",
      [](const TaskLine& t) {
        EXPECT_EQ(t.id, "a\"b");
        EXPECT_EQ(t.name, "x\u00e9y");
        EXPECT_EQ(t.status.err, "line\none");
        EXPECT_EQ(t.status.state, "s");
      });

  // Wrong types at each shown depth, then a repeated key, an unclosed object and an array of the
  // wrong content.
  const struct {
    std::string_view body;
  } shown_faults[] = {
      {R"({"ID":5})"},
      {R"({"Spec":{"Name":7}})"},
      {R"({"Spec":{"TaskTemplate":{"ContainerSpec":{"Image":[]}}}})"},
      {R"({"Spec":{"TaskTemplate":{"ContainerSpec":5}}})"},
      {R"({"Spec":{"Mode":{"Replicated":{"Replicas":"3"}}}})"},
      {R"({"Endpoint":{"Ports":[{"TargetPort":-1}]}})"},
      {R"({"ServiceStatus":{"RunningTasks":"1"}})"},
      {R"({"ID":"s1","ID":"s2"})"},
      {R"({"ID":"s1")"},
      {R"([1])"},
  };
  for (const auto& c : shown_faults) {
    // Whole messages are compared, so the column and the wording must match too, not just the fact
    // of failing.
    EXPECT_EQ(read_failure<ServiceLine>(c.body), read_failure<Service>(c.body)) << c.body;
    // Needed beside the comparison: two readers that both accepted the body would also give equal
    // results.
    EXPECT_NE(read_failure<ServiceLine>(c.body), "<no error>") << c.body;
  }
  // Covers the task's shown members down to the ports, with 4294967296, one above the 32-bit
  // limit, a repeated key and a trailing comma.
  const std::string_view task_faults[] = {
      R"({"Name":5})",
      R"({"NodeID":{}})",
      R"({"Spec":{"ContainerSpec":{"Image":1}}})",
      R"({"Status":{"State":2}})",
      R"({"Status":{"PortStatus":{"Ports":{}}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"Protocol":6}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"TargetPort":-1}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"PublishedPort":4294967296}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"PublishMode":[]}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"TargetPort":1,"TargetPort":2}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[7]}}})",
      R"({"DesiredState":"a",})",
  };
  for (const auto body : task_faults) {
    EXPECT_EQ(read_failure<TaskLine>(body), read_failure<Task>(body)) << body;
    EXPECT_NE(read_failure<TaskLine>(body), "<no error>") << body;
  }

  // A key the tables do not show is skipped unread.
  EXPECT_EQ(read_failure<TaskLine>(R"({"Slot":"1","Spec":{"Resources":7}})"), "<no error>");
  EXPECT_EQ(read_failure<ServiceLine>(R"({"Version":[],"Spec":{"Labels":1}})"), "<no error>");
}

// Random specifications survive a write and a read unchanged, by the text and the value paths.
TEST(ServiceSpecRecords, RandomSpecificationsRoundTrip) {
  // The fixed seed makes the draws repeat from run to run.
  std::mt19937_64 rng(20261217);
  // Gives 0 to n - 1, so `n` must be positive; pick(2) serves as an even choice throughout.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto text = [&] {
    // The quote and the line break need escapes in JSON, the accented word is non-ASCII and the
    // empty string tests members that are left out when empty. The pick(6) below must follow the
    // length of this list.
    static const char* const words[] = {
        "", "web", "a\"b", "\u00e9t\u00e9", "x\ny", "node.labels.zone"};
    return std::string(words[pick(6)]);
  };
  auto texts = [&] {
    std::vector<std::string> out(static_cast<std::size_t>(pick(3)));
    for (auto& t : out) t = text();
    return out;
  };
  // One of each kind an unknown key may hold: null, a boolean, an integer from -500 to 499, a
  // string, or an object with a list inside.
  auto value = [&]() -> nlohmann::json {
    switch (pick(5)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return static_cast<std::int64_t>(rng() % 1000) - 500;
      case 3:
        return text();
      default:
        return nlohmann::json::object({{text(), texts()}});
    }
  };
  auto extra = [&] {
    Extra out;
    // The "X" keeps these keys apart from named ones such as Image; a clash would be read back as
    // the named member and break the comparison. Equal draws overwrite each other, so there may be
    // fewer entries than turns.
    for (int i = pick(3); i > 0; --i) out["X" + text()] = value();
    return out;
  };
  for (int i = 0; i < 10000; ++i) {
    ServiceSpec spec;
    spec.name = text();
    if (pick(2)) spec.labels[text()] = text();
    auto& c = spec.task_template.container_spec;
    c.image = text();
    c.command = texts();
    c.env = texts();
    c.dir = text();
    // A mount may be any JSON value here, null included, and must come back as it was.
    if (pick(2)) c.mounts.push_back(value());
    if (pick(2))
      c.secrets.push_back({{text(), "0", "0", static_cast<std::uint32_t>(rng())}, text(), text()});
    c.extra = extra();
    spec.task_template.extra = extra();
    if (pick(2))
      spec.task_template.resources =
          ResourceRequirements{Resources{static_cast<std::int64_t>(rng()), 0}, std::nullopt};
    // A negative number and a full 64-bit count show that neither sign nor high bits are lost.
    if (pick(2)) spec.task_template.restart_policy = TaskRestartPolicy{text(), -5, rng(), extra()};
    // The second preference has no Spread, so the {} form is written and read back along with the
    // filled one.
    if (pick(2))
      spec.task_template.placement = Placement{
          texts(), rng() % 3, {PlacementPreference{SpreadPreference{text()}}, {}}, extra()};
    if (pick(2)) spec.task_template.networks.push_back({text(), texts()});
    if (pick(2))
      spec.mode.replicated =
          ReplicatedMode{pick(2) ? std::optional<std::uint64_t>(rng()) : std::nullopt};
    // The modes are drawn independently, so several may be set at once; the record does not make
    // them exclude each other.
    if (pick(2)) spec.mode.global = GlobalMode{};
    if (pick(2)) spec.mode.replicated_job = ReplicatedJobMode{rng() % 9, std::nullopt};
    if (pick(2)) {
      UpdateConfig u = UpdateConfig::docker_defaults();
      // Sevenths mostly have no short decimal form, so the written digits must be enough to
      // restore the exact float. A draw of 0 tests the ratio that is left out.
      u.max_failure_ratio.value = static_cast<float>(pick(1000)) / 7.0f;
      u.delay = -static_cast<std::int64_t>(rng() % 100000);
      spec.update_config = u;
    }
    if (pick(2))
      spec.endpoint_spec = EndpointSpec{
          {PortConfig{text(), static_cast<std::uint32_t>(rng()), 0, text(), extra()}}, extra()};
    const std::string written = encode_json(spec);
    const ServiceSpec back = decode_json<ServiceSpec>(written, "/x");
    // Fatal, so the run stops at the first specification that differs and prints its text.
    ASSERT_EQ(back, spec) << written;
    // The same record through a JSON value instead of text, so a member handled in only one of the
    // two paths is noticed.
    ASSERT_EQ(from_value<ServiceSpec>(to_value(spec)), spec) << written;
  }
}

}  // namespace
}  // namespace vorn::cli::api::cluster
