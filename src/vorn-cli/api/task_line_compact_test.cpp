#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/json_stream.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/testing/decode_failures.hpp"

namespace vorn::cli::api::cluster {
namespace {

// Every value of a task line in one text.
std::string compact_fields(const TaskLine& t) {
  std::string out =
      fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", t.id, t.name, t.spec.container_spec.image,
                  t.node_id, t.desired_state, t.status.timestamp, t.status.state, t.status.message,
                  t.status.err, t.status.port_status.ports.size());
  for (const auto& p : t.status.port_status.ports)
    out += fmt::format("|{},{},{},{}", p.protocol, p.target_port, p.published_port, p.publish_mode);
  return out;
}

// The JSON reader's values of the task, or nothing when it fails it.
std::optional<std::string> reader_fields(std::string_view text) {
  std::optional<std::string> fields;
  try {
    decoding::decode_in_place<TaskLine>(text, "/x",
                                        [&](const TaskLine& t) { fields = compact_fields(t); });
  } catch (const Error&) {
    return std::nullopt;
  }
  return fields;
}

// The compact reader's values of the task at the start of `text`, or nothing when it leaves it.
std::optional<std::string> compact_reader_fields(std::string_view text) {
  TaskLine task;
  std::size_t pos = 0;
  if (!read_compact(text, pos, task)) return std::nullopt;
  EXPECT_EQ(pos, text.size()) << text;
  return compact_fields(task);
}

constexpr std::string_view kDaemonTask =
    R"({"ID":"x7k2","Version":{"Index":12},"CreatedAt":"2026-12-19T13:00:00Z","Labels":{},)"
    R"("Spec":{"ContainerSpec":{"Image":"registry.local/app:1","Args":["serve","-v"],)"
    R"("Env":[],"StopGracePeriod":10000000000},"Resources":{"Limits":{"NanoCPUs":0.5}},)"
    R"("ForceUpdate":0},"ServiceID":"s1","Slot":1,"NodeID":"node1","Status":{)"
    R"("Timestamp":"2026-12-19T13:00:00.123456789Z","State":"running","Message":"started",)"
    R"("ContainerStatus":{"ContainerID":"c1","PID":-12,"ExitCode":0},"PortStatus":{"Ports":[)"
    R"({"Protocol":"tcp","TargetPort":80,"PublishedPort":30000,"PublishMode":"ingress"},)"
    R"({"Protocol":"udp","TargetPort":53,"PublishedPort":0,"Name":"dns"}]}},)"
    R"("DesiredState":"running","NetworksAttachments":[{"Addresses":["10.0.0.3/24"]}],)"
    R"("Healthy":true,"Spare":null,"Ratio":-0.25})";

TEST(CompactTaskReader, ReadsTheDaemonsFormAsTheJsonReaderDoes) {
  const auto compact = compact_reader_fields(kDaemonTask);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(compact, reader_fields(kDaemonTask));
  EXPECT_EQ(*compact,
            "x7k2||registry.local/app:1|node1|running|2026-12-19T13:00:00.123456789Z|running|"
            "started||2|tcp,80,30000,ingress|udp,53,0,");
  // Nulls read as defaults, empty objects and lists, a task of no keys.
  for (std::string_view text :
       {R"({"ID":null,"Spec":null,"Status":{"PortStatus":{"Ports":null},"Err":"boom"}})",
        R"({"Spec":{"ContainerSpec":null},"Status":{"PortStatus":null}})",
        R"({"Status":{"PortStatus":{"Ports":[{"TargetPort":null,"PublishedPort":0}]}}})", "{}"}) {
    const auto fields = compact_reader_fields(text);
    ASSERT_TRUE(fields.has_value()) << text;
    EXPECT_EQ(fields, reader_fields(text)) << text;
  }
}

// What the compact reader leaves to the JSON reader: anything but the daemon's form, every
// failure among it.
TEST(CompactTaskReader, LeavesEveryOtherFormToTheJsonReader) {
  const std::string_view left[] = {
      R"({ "ID":"a"})",
      R"({"ID" :"a"})",
      R"({"ID":"a\"b"})",
      R"({"I\u0044":"a"})",
      "{\"Name\":\"caf\xc3\xa9\"}",
      "{\"Name\":\"a\tb\"}",
      // The same past the first sixteen bytes of a string, in an unread key too.
      R"({"ID":"0123456789abcdefghij\"k"})",
      "{\"Image\":\"0123456789abcdefghij\xc3\xa9\"}",
      "{\"Other\":\"0123456789abcdefghij\x01\"}",
      R"({"ID":"a","ID":"b"})",
      R"({"Status":{"State":"a","State":"b"}})",
      R"({"ID":5})",
      R"({"Spec":[]})",
      R"({"Spec":{"ContainerSpec":{"Image":["a"]}}})",
      R"({"Status":{"PortStatus":{"Ports":[null]}}})",
      R"({"Status":{"PortStatus":{"Ports":{}}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"TargetPort":-1}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"TargetPort":1.0}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"TargetPort":1e2}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"TargetPort":08}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"TargetPort":4294967296}]}}})",
      R"({"Status":{"PortStatus":{"Ports":[{"PublishedPort":12345678901}]}}})",
      R"({"Slot":1e3})",
      R"({"Slot":01})",
      R"({"Slot":-})",
      R"({"Slot":1.})",
      R"({"Slot":tru})",
      R"({"Slot":nul})",
      R"({"Labels":{"a":1,}})",
      R"({"Labels":[1,]})",
      R"({"ID":"a",})",
      R"({"ID":"a")",
      R"({"ID")",
      R"([])",
      "",
  };
  for (const auto text : left) EXPECT_EQ(compact_reader_fields(text), std::nullopt) << text;
  // Skipped values nest as deep as the reader skips them, past the compact reader's depth.
  const std::string deep = R"({"X":)" + std::string(40, '[') + std::string(40, ']') + "}";
  EXPECT_EQ(compact_reader_fields(deep), std::nullopt);
  EXPECT_TRUE(reader_fields(deep).has_value());
}

// Random tasks near the daemon's form: whatever the compact reader takes, the JSON reader reads
// into the same values, and it takes every task in the daemon's form.
TEST(CompactTaskReader, RandomTasksReadAlike) {
  std::mt19937_64 rng(20261220);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> strings = {R"("a")",    R"("")",        R"("web.1.x")",
                                            R"("a\"b")", "\"\xc3\xa9\"", R"("tab	x")"};
  const std::vector<std::string> scalars = {"null", "0",     "7",  "-3",         "2.5", "1e5",
                                            "true", "false", "[]", R"({"k":1})", "08",  "\"s\""};
  // A value of the key's own type most of the time, anything now and then.
  const auto value = [&](bool string_typed, bool daemon_form) -> std::string {
    if (daemon_form || pick(10) != 0)
      return string_typed ? strings[pick(3)] : std::to_string(pick(70000));
    if (pick(2) == 0) return string_typed ? strings[pick(strings.size())] : scalars[pick(3)];
    return scalars[pick(scalars.size())];
  };
  const auto members = [&](std::vector<std::string> parts, bool daemon_form) {
    if (!daemon_form && pick(12) == 0 && !parts.empty()) parts.push_back(parts[pick(parts.size())]);
    std::shuffle(parts.begin(), parts.end(), rng);
    std::string out = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "," : "") + parts[i];
    return out + "}";
  };
  int taken = 0;
  int left = 0;
  for (int round = 0; round < 3000; ++round) {
    const bool daemon_form = round % 3 == 0;
    std::vector<std::string> ports;
    for (std::size_t n = pick(3); n > 0; --n) {
      ports.push_back(members({R"("Protocol":)" + value(true, daemon_form),
                               R"("TargetPort":)" + value(false, daemon_form),
                               R"("PublishedPort":)" + value(false, daemon_form),
                               R"("Name":)" + value(true, daemon_form)},
                              daemon_form));
    }
    std::string port_list = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) port_list += (i > 0 ? "," : "") + ports[i];
    port_list += "]";
    const std::string status =
        members({R"("State":)" + value(true, daemon_form), R"("Err":)" + value(true, daemon_form),
                 R"("PortStatus":)" + members({R"("Ports":)" + port_list}, daemon_form),
                 R"("ContainerStatus":{"PID":)" + value(false, daemon_form) + "}"},
                daemon_form);
    const std::string spec =
        members({R"("ContainerSpec":)" + members({R"("Image":)" + value(true, daemon_form),
                                                  R"("Args":[)" + value(true, daemon_form) + "]"},
                                                 daemon_form),
                 R"("ForceUpdate":)" + value(false, daemon_form)},
                daemon_form);
    std::string task =
        members({R"("ID":)" + value(true, daemon_form), R"("Name":)" + value(true, daemon_form),
                 R"("Spec":)" + spec, R"("NodeID":)" + value(true, daemon_form),
                 R"("Status":)" + status, R"("Slot":)" + value(false, daemon_form)},
                daemon_form);
    if (!daemon_form && pick(8) == 0) task.insert(pick(task.size()), " ");
    const auto compact = compact_reader_fields(task);
    if (daemon_form) {
      EXPECT_TRUE(compact.has_value()) << task;
    }
    if (!compact) {
      ++left;
      continue;
    }
    ++taken;
    EXPECT_EQ(compact, reader_fields(task)) << task;
  }
  // Both readers are exercised beyond the daemon's own form.
  EXPECT_GT(taken, 1200);
  EXPECT_GT(left, 500);
}

// A task list answer read in pieces of any size takes the compact reader for the daemon's tasks
// and the JSON reader for the others, in order, and fails as the whole text read at once does.
TEST(CompactTaskReader, ListsMixBothReaders) {
  const auto read = [](std::string_view text, std::size_t step) {
    return decoding::read_in_pieces<TaskLine>(
        text, step, [](const TaskLine& value) { return compact_fields(value); });
  };
  const std::string mixed = fmt::format(
      R"([{},{{"ID":"b\u0041","Slot":true}}, {{"ID":"c","Spare":null}},{{"ID":"d"}},{}])",
      kDaemonTask, kDaemonTask);
  const std::string broken =
      fmt::format(R"([{},{{"ID":"e","Slot":tru}},{}])", kDaemonTask, kDaemonTask);
  for (const auto& text : {mixed, broken}) {
    const auto at_once = read(text, text.size());
    for (std::size_t step = 1; step < 70; ++step)
      EXPECT_EQ(read(text, step), at_once) << "pieces of " << step;
  }
  const auto tasks = read(mixed, mixed.size());
  ASSERT_EQ(tasks.size(), 5u);
  EXPECT_EQ(tasks[0], tasks[4]);
  EXPECT_EQ(tasks[1], "bA|||||||||0");
  EXPECT_EQ(tasks[2], "c|||||||||0");
  const auto failed = read(broken, broken.size());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1],
            fmt::format("failed to decode the daemon's response to /x: expected ident at line 1 "
                        "column {}",
                        broken.find("tru}") + 4));
}

// A long list held in large pieces is read in parts side by side: what it hands over, and how it
// fails, are what reading the tasks one after the other gives. The tasks hold lists of objects
// and texts with "},{" in them, where a part may start inside a task, and some are not in the
// daemon's form.
TEST(CompactTaskReader, LongListsReadSideBySideAsOneAfterTheOther) {
  const auto read = [](std::string_view text, std::size_t step) {
    return decoding::read_in_pieces<TaskLine>(
        text, step, [](const TaskLine& value) { return compact_fields(value); });
  };
  const auto list = [](int broken_at) {
    std::string out = "[";
    for (int i = 0; i < 1500; ++i) {
      if (i > 0) out += ',';
      if (i == broken_at) {
        out += R"({"ID":"broken","Slot":tru})";
      } else if (i % 97 == 5) {
        out += fmt::format(R"({{"ID":"t{}", "Name":"x\u0041"}})", i);
      } else if (i % 13 == 7) {
        out += fmt::format(
            R"({{"ID":"t{}","Status":{{"Message":"a}},{{b","Err":"]"}},"X":[{{}},{{"Y":[]}}]}})",
            i);
      } else {
        std::string task(kDaemonTask);
        task.replace(task.find("x7k2"), 4, fmt::format("t{}", i));
        out += task;
      }
    }
    return out + "]";
  };
  for (const int broken_at : {-1, 1000}) {
    const std::string text = list(broken_at);
    ASSERT_GT(text.size(), 1'000'000u);
    // Pieces this small are read one task after the other.
    const auto one_by_one = read(text, 1000);
    ASSERT_EQ(one_by_one.size(), broken_at < 0 ? 1500u : 1001u);
    for (const std::size_t step : {text.size(), std::size_t{70'000}, std::size_t{300'001}})
      EXPECT_EQ(read(text, step), one_by_one) << "pieces of " << step;
  }
}

// Elements' results built in the parts read side by side, then taken from some element on.
struct FieldsInParts {
  using Part = std::vector<std::string>;
  std::vector<std::string>& out;
  std::size_t& taken;  // results that came through a part
  void operator()(const TaskLine& t) const { out.push_back(compact_fields(t)); }
  Part part() const { return {}; }
  static void add(Part& part, const TaskLine& t) { part.push_back(compact_fields(t)); }
  void take(Part&& part, std::size_t from) const {
    out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(from), part.end());
    taken += part.size() - from;
  }
};

// A consumer that builds its results in the parts gets, from the parts and one by one, what it
// gets one by one alone, also where parts start inside tasks, tasks are not in the daemon's form
// or one fails.
TEST(CompactTaskReader, ResultsBuiltInPartsAreThoseOfOneByOne) {
  for (const int broken_at : {-1, 1000}) {
    std::string text = "[";
    for (int i = 0; i < 1500; ++i) {
      if (i > 0) text += ',';
      if (i == broken_at) {
        text += R"({"ID":"broken","Slot":tru})";
      } else if (i % 97 == 5) {
        text += fmt::format(R"({{"ID":"t{}", "Name":"x\u0041"}})", i);
      } else if (i % 13 == 7) {
        text += fmt::format(
            R"({{"ID":"t{}","Status":{{"Message":"a}},{{b","Err":"]"}},"X":[{{}},{{"Y":[]}}]}})",
            i);
      } else {
        std::string task(kDaemonTask);
        task.replace(task.find("x7k2"), 4, fmt::format("t{}", i));
        // Some tasks longer than a part.
        if (i % 250 == 3) task.insert(1, fmt::format(R"("Pad":"{}",)", std::string(70'000, 'p')));
        text += task;
      }
    }
    text += "]";
    const auto one_by_one = decoding::read_in_pieces<TaskLine>(
        text, 1000, [](const TaskLine& value) { return compact_fields(value); });
    ASSERT_EQ(one_by_one.size(), broken_at < 0 ? 1500u : 1001u);
    for (const std::size_t step : {text.size(), std::size_t{300'001}}) {
      std::vector<std::string> out;
      std::size_t taken = 0;
      FieldsInParts each{out, taken};
      decoding::read_in_pieces_to<TaskLine>(text, step, each, out);
      EXPECT_EQ(out, one_by_one) << "pieces of " << step;
      if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(taken, 0u) << "pieces of " << step;
      }
    }
  }
}

TEST(ReadHelpers, EveryPartRunsOnceForEachJob) {
  ReadHelpers helpers(3);
  ASSERT_EQ(helpers.threads(), 3);
  std::vector<int> runs(4);
  for (int job = 0; job < 2000; ++job) {
    const int parts = 1 + job % 4;
    helpers.run(parts, [&](int part) { ++runs[static_cast<std::size_t>(part)]; });
  }
  EXPECT_EQ(runs, (std::vector<int>{2000, 1500, 1000, 500}));
  // More parts than threads: each is taken once, by whichever thread comes first.
  std::vector<int> many(40);
  std::vector<int> expected(40);
  for (int job = 0; job < 400; ++job) {
    const int parts = 1 + job % 40;
    helpers.run(parts, [&](int part) { ++many[static_cast<std::size_t>(part)]; });
    for (int part = 0; part < parts; ++part) ++expected[static_cast<std::size_t>(part)];
  }
  EXPECT_EQ(many, expected);
}

}  // namespace
}  // namespace vorn::cli::api::cluster
