/*
 * Checks the compact service reader against two references: the JSON reader filling the same
 * ServiceLine, and the whole Service record rendered as a table. Helpers turn each reading into
 * text, so one comparison covers all the values and another the visible output. Fixed forms cover
 * what must be taken and what must be left, random services search between them, and the last test
 * reads lists in pieces, where both readers take turns.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/json_stream.hpp"
#include "vorn-cli/api/service.hpp"
#include "vorn-cli/cmd/service_render.hpp"
#include "vorn-cli/testing/decode_failures.hpp"

namespace vorn::cli::api::cluster {
namespace {

// "-" keeps an absent count apart from a count of 0. With the "none" used for an unset mode, the
// text tells three cases apart: Rnone, R- and R0.
std::string optional_count_text(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : "-";
}

// Every value of a service line in one text.
std::string service_fields(const ServiceLine& s) {
  const auto& mode = s.spec.mode;
  std::string out = fmt::format(
      "{}|{}|{}|R{}|G{}|J{}|GJ{}", s.id, s.spec.name, s.spec.task_template.container_spec.image,
      mode.replicated ? optional_count_text(mode.replicated->replicas) : "none",
      mode.global ? 1 : 0,
      mode.replicated_job ? optional_count_text(mode.replicated_job->max_concurrent) + "," +
                                optional_count_text(mode.replicated_job->total_completions)
                          : "none",
      mode.global_job ? 1 : 0);
  // Added only when a status is present, so a service without one differs from a service whose
  // status is S0,0.
  if (s.service_status) {
    out += fmt::format("|S{},{}", s.service_status->running_tasks, s.service_status->desired_tasks);
  }
  // The last number of each port is how many unnamed keys it kept, so a reader that dropped or
  // invented one shows up as a difference.
  for (const auto& p : s.endpoint.ports) {
    out += fmt::format("|{},{},{},{},{}", p.protocol, p.target_port, p.published_port,
                       p.publish_mode, p.extra.size());
  }
  return out;
}

// The service table of one service read as the whole record, or nothing when it fails to read.
std::optional<std::string> service_whole_table(std::string_view text) {
  try {
    const auto service = decode_json<Service>(text, "/x");
    cmd::service::ServiceTable table({});
    table.add(service);
    return table.render();
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The JSON reader's values of the service line, or nothing when it fails it.
std::optional<std::string> service_reader_fields(std::string_view text) {
  std::optional<std::string> fields;
  try {
    // The text is built inside the callback and kept as an owned string, so nothing of the
    // ServiceLine is needed after decoding ends.
    decoding::decode_in_place<ServiceLine>(
        text, "/x", [&](const ServiceLine& s) { fields = service_fields(s); });
  } catch (const Error&) {
    return std::nullopt;
  }
  return fields;
}

// The compact reader's values and table of the service at the start of `text`, or nothing when
// it leaves it.
std::optional<std::pair<std::string, std::string>> service_compact_read(std::string_view text) {
  // A fresh record and offset for each call, so no value can come from an earlier service.
  ServiceLine service;
  std::size_t pos = 0;
  if (!read_compact(text, pos, service)) return std::nullopt;
  // A successful read must stop exactly at the end of the service; one that stopped short would
  // put a list reader out of step. The callers therefore pass a service with nothing after it.
  EXPECT_EQ(pos, text.size()) << text;
  cmd::service::ServiceTable table({});
  table.add(service);
  return std::pair{service_fields(service), table.render()};
}

// Both readers agree on the values, and the table of the compact reading is the table of the
// whole record.
void expect_service_read_alike(std::string_view text) {
  const auto compact = service_compact_read(text);
  // Fatal, because the lines below dereference `compact`.
  ASSERT_TRUE(compact.has_value()) << text;
  // The right side is an optional: if the JSON reader fails on a text the compact reader took, it
  // is empty and the comparison fails.
  EXPECT_EQ(compact->first, service_reader_fields(text)) << text;
  EXPECT_EQ(compact->second, service_whole_table(text)) << text;
}

// The literals join into one text without a space between tokens. Several skipped members reuse
// the shown names: "Mode" and "Ports" also occur in EndpointSpec and in Endpoint's own Spec, so a
// reader that matched keys at the wrong depth would pick up wrong values. The last two ports leave
// keys out, to show the defaults.
constexpr std::string_view kDaemonService =
    R"({"ID":"vvvvvvvvvvvvvvvvvvvvvvvvv","Version":{"Index":7},"CreatedAt":"2024-05-01T12:30:45.12Z",)"
    R"("Spec":{"Name":"web","Labels":{"tier":"front"},"TaskTemplate":{"ContainerSpec":{)"
    R"("Image":"127.0.0.1:5000/nginx:1.27","Args":["-g","daemon off;"],"TTY":false,)"
    R"("Mounts":[{"Type":"bind","Source":"/data"},{"Type":"volume","ReadOnly":false}],)"
    R"("StopGracePeriod":10000000000,"DNSConfig":{}},"Resources":{"Limits":{"NanoCPUs":500000000}},)"
    R"("ForceUpdate":0},"Mode":{"Replicated":{"Replicas":3}},"UpdateConfig":{"Parallelism":2,)"
    R"("MaxFailureRatio":0.25,"Order":"start-first"},"EndpointSpec":{"Mode":"dnsrr","Ports":[)"
    R"({"Protocol":"tcp","TargetPort":80,"PublishedPort":8080,"PublishMode":"host"}]}},)"
    R"("Endpoint":{"Spec":{"Mode":"dnsrr","Ports":[{"Protocol":"tcp","TargetPort":80}]},)"
    R"("Ports":[{"Protocol":"tcp","TargetPort":80,"PublishedPort":8080,"PublishMode":"host"},)"
    R"({"Protocol":"udp","TargetPort":53,"PublishedPort":5353},{"TargetPort":9}]},)"
    R"("UpdateStatus":{"State":"rollback_started","Message":"rolling back"},)"
    R"("ServiceStatus":{"RunningTasks":2,"DesiredTasks":3,"CompletedTasks":0}})";

TEST(CompactServiceReader, ReadsTheDaemonsFormAsTheJsonReaderDoes) {
  const auto compact = service_compact_read(kDaemonService);
  ASSERT_TRUE(compact.has_value());
  // Spelled out by hand, so that two readers sharing one mistake do not pass. The udp port has no
  // PublishMode and ends in ",,0"; the port with only TargetPort 9 reads as ",9,0,,0".
  EXPECT_EQ(compact->first,
            "vvvvvvvvvvvvvvvvvvvvvvvvv|web|127.0.0.1:5000/nginx:1.27|R3|G0|Jnone|GJ0|S2,3|"
            "tcp,80,8080,host,0|udp,53,5353,,0|,9,0,,0");
  expect_service_read_alike(kDaemonService);
}

// Every shown member set in each of its forms and missing: the same values as the JSON reader,
// the same table as the whole record.
TEST(CompactServiceReader, EveryShownMemberSetAndMissingReadsAsTheWholeRecord) {
  // The forms separate null, {} and a missing key at each level, since they differ for modes and
  // status: Replicated null gives Rnone, {} gives R-. The largest counts, 18446744073709551615 for
  // 64 bits and 4294967295 for 32, must still be taken.
  const std::string_view forms[] = {
      "{}",
      R"({"ID":null,"Spec":null,"Endpoint":null,"ServiceStatus":null})",
      R"({"ID":"a1b2c3d4e5f6a7b8c9d0e1f2a"})",
      R"({"Spec":{}})",
      R"({"Spec":{"Name":null,"TaskTemplate":null,"Mode":null}})",
      R"({"Spec":{"Name":"web","TaskTemplate":{"ContainerSpec":null}}})",
      R"({"Spec":{"TaskTemplate":{"ContainerSpec":{"Image":null,"Env":["A=1"]}}}})",
      R"({"Spec":{"TaskTemplate":{"ContainerSpec":{"Image":"127.0.0.1:5000/t/alpine:3"}}}})",
      R"({"Spec":{"Mode":{}}})",
      R"({"Spec":{"Mode":{"Replicated":null}}})",
      R"({"Spec":{"Mode":{"Replicated":{}}}})",
      R"({"Spec":{"Mode":{"Replicated":{"Replicas":null}}}})",
      R"({"Spec":{"Mode":{"Replicated":{"Replicas":0,"Other":[1]}}}})",
      R"({"Spec":{"Mode":{"Replicated":{"Replicas":18446744073709551615}}}})",
      R"({"Spec":{"Mode":{"Global":{}}}})",
      R"({"Spec":{"Mode":{"Global":{"Any":{"thing":[true]}}}}})",
      R"({"Spec":{"Mode":{"Global":[]}}})",
      R"({"Spec":{"Mode":{"Global":null,"Replicated":{"Replicas":2}}}})",
      R"({"Spec":{"Mode":{"ReplicatedJob":{}}}})",
      R"({"Spec":{"Mode":{"ReplicatedJob":{"MaxConcurrent":2,"TotalCompletions":null}}}})",
      R"({"Spec":{"Mode":{"ReplicatedJob":null,"GlobalJob":{}}}})",
      R"({"Spec":{"Mode":{"GlobalJob":[]}}})",
      R"({"Endpoint":{}})",
      R"({"Endpoint":{"Ports":null}})",
      R"({"Endpoint":{"Ports":[]}})",
      R"({"Endpoint":{"Ports":[{}]}})",
      R"({"Endpoint":{"Ports":[{"Protocol":null,"TargetPort":null,"PublishedPort":null}]}})",
      R"({"Endpoint":{"Ports":[{"PublishedPort":4294967295,"TargetPort":1,"Protocol":"sctp"}]}})",
      R"({"ServiceStatus":{}})",
      R"({"ServiceStatus":{"RunningTasks":null,"DesiredTasks":7}})",
      R"({"ServiceStatus":{"RunningTasks":1,"DesiredTasks":2,"CompletedTasks":3}})",
  };
  for (const auto text : forms) expect_service_read_alike(text);
}

// What the compact reader leaves to the JSON reader: anything but the daemon's form, every
// failure among it, and published ports with keys the whole record keeps.
TEST(CompactServiceReader, LeavesEveryOtherFormToTheJsonReader) {
  // Some of these are valid for the JSON reader, such as the space after the brace, the escape and
  // the non-ASCII name; others fail there too. Both count limits are passed by exactly one. The
  // "Version" and "Labels" cases show that a skipped value is still checked: an exponent or a
  // trailing comma inside it ends the compact read.
  const std::string_view left[] = {
      R"({ "ID":"a"})",
      R"({"ID":"a\"b"})",
      "{\"Spec\":{\"Name\":\"caf\xc3\xa9\"}}",
      R"({"ID":"a","ID":"b"})",
      R"({"Spec":{"Name":"a","Name":"b"}})",
      R"({"Spec":{"Mode":{"Replicated":{"Replicas":1,"Replicas":2}}}})",
      R"({"Spec":{"Mode":{"Global":{},"Global":{}}}})",
      R"({"ServiceStatus":{"RunningTasks":1,"RunningTasks":1}})",
      R"({"ID":5})",
      R"({"Spec":[]})",
      R"({"Spec":{"Mode":{"Replicated":[3]}}})",
      R"({"Spec":{"Mode":{"Replicated":{"Replicas":-1}}}})",
      R"({"Spec":{"Mode":{"Replicated":{"Replicas":1.5}}}})",
      R"({"Spec":{"Mode":{"Replicated":{"Replicas":18446744073709551616}}}})",
      R"({"Spec":{"Mode":{"Global":[1]}}})",
      R"({"Spec":{"Mode":{"Global":true}}})",
      R"({"Spec":{"TaskTemplate":{"ContainerSpec":{"Image":7}}}})",
      R"({"Endpoint":{"Ports":{}}})",
      R"({"Endpoint":{"Ports":[null]}})",
      R"({"Endpoint":{"Ports":[{"TargetPort":4294967296}]}})",
      R"({"Endpoint":{"Ports":[{"TargetPort":80,"Name":"http"}]}})",
      R"({"ServiceStatus":[]})",
      R"({"ServiceStatus":{"DesiredTasks":"3"}})",
      R"({"Version":{"Index":1e3}})",
      R"({"Labels":{"a":1,}})",
      R"({"ID":"a",})",
      R"({"ID":"a")",
      R"([])",
      "",
  };
  for (const auto text : left) EXPECT_EQ(service_compact_read(text), std::nullopt) << text;
}

// Random services near the daemon's form: whatever the compact reader takes, the JSON reader
// reads into the same values and the whole record into the same table, and it takes every
// service in the daemon's form.
TEST(CompactServiceReader, RandomServicesReadAlike) {
  // A fixed seed repeats the same sequence of draws, so a failing service can be met again.
  std::mt19937_64 rng(20261227);
  // Gives 0 to n - 1; `n` must not be 0, so callers that index a list check first that it is not
  // empty.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // The order matters: the first three are plain strings the compact reader takes and `value`
  // draws only those with pick(3); the last two, an escape and a non-ASCII letter, are left to the
  // JSON reader.
  const std::vector<std::string> strings = {R"("a")", R"("")", R"("web")", R"("a\"b")",
                                            "\"\xc3\xa9\""};
  // The first three are acceptable as a count and are drawn with pick(3); the rest include wrong
  // types, a sign, a fraction and an exponent.
  const std::vector<std::string> scalars = {"null", "0",    "7",     "-3", "2.5",
                                            "1e5",  "true", "false", "[]", R"({"k":1})"};
  const auto value = [&](bool string_typed, bool daemon_form) -> std::string {
    // Outside the daemon's form nine values in ten are still well typed. With more faults per
    // service, hardly any would be taken and the comparison would have little to work on.
    if (daemon_form || pick(10) != 0)
      return string_typed ? strings[pick(3)] : std::to_string(pick(70000));
    if (pick(2) == 0) return string_typed ? strings[pick(strings.size())] : scalars[pick(3)];
    // Ignores the wanted type, so a string member can get a number or a list here.
    return scalars[pick(scalars.size())];
  };
  const auto members = [&](std::vector<std::string> parts, bool daemon_form) {
    // Repeats a member now and then. It is added before the shuffle, so the two copies can end up
    // apart.
    if (!daemon_form && pick(12) == 0 && !parts.empty()) parts.push_back(parts[pick(parts.size())]);
    // Shuffled for the daemon's form as well: the reader must not depend on the order of keys.
    std::shuffle(parts.begin(), parts.end(), rng);
    // Now and then a member is missing.
    if (!daemon_form && pick(4) == 0 && !parts.empty()) parts.erase(parts.begin());
    std::string out = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "," : "") + parts[i];
    return out + "}";
  };
  int taken = 0;
  int left = 0;
  for (int round = 0; round < 3000; ++round) {
    // Rounds 0, 3, 6 and so on, 1000 of the 3000, are in the daemon's form and must all be taken.
    const bool daemon_form = round % 3 == 0;
    std::string ports = "[";
    for (std::size_t n = pick(3); n > 0; --n) {
      // The text starts as "[", so a size above 1 means a port is already there and a comma is
      // due.
      ports += (ports.size() > 1 ? "," : "") +
               members({R"("Protocol":)" + value(true, daemon_form),
                        R"("TargetPort":)" + value(false, daemon_form),
                        R"("PublishedPort":)" + value(false, daemon_form),
                        R"("PublishMode":)" + value(true, daemon_form)},
                       daemon_form);
    }
    ports += "]";
    // Index 0 holds a real count, the others an empty object and null; the daemon's form uses
    // index 0 only.
    const std::string modes[] = {
        members({R"("Replicas":)" + value(false, daemon_form)}, daemon_form), "{}", "null"};
    std::string mode;
    switch (pick(4)) {
      case 0:
        mode = members({R"("Replicated":)" + modes[daemon_form ? 0 : pick(3)]}, daemon_form);
        break;
      case 1:
        // "Other" is a key no reader names, placed beside Global to see that it is passed over.
        mode = members({R"("Global":{})", R"("Other":)" + value(false, daemon_form)}, daemon_form);
        break;
      case 2:
        mode = members(
            {R"("ReplicatedJob":)" + members({R"("MaxConcurrent":)" + value(false, daemon_form),
                                              R"("TotalCompletions":)" + value(false, daemon_form)},
                                             daemon_form)},
            daemon_form);
        break;
      default:
        mode = members({R"("GlobalJob":{})"}, daemon_form);
        break;
    }
    // Args, ForceUpdate and Labels are not shown in the table; they give the compact reader values
    // to skip between those it stores.
    const std::string spec = members(
        {R"("Name":)" + value(true, daemon_form),
         R"("TaskTemplate":)" +
             members(
                 {R"("ContainerSpec":)" + members({R"("Image":)" + value(true, daemon_form),
                                                   R"("Args":[)" + value(true, daemon_form) + "]"},
                                                  daemon_form),
                  R"("ForceUpdate":)" + value(false, daemon_form)},
                 daemon_form),
         R"("Mode":)" + mode, R"("Labels":{"a":)" + value(true, daemon_form) + "}"},
        daemon_form);
    const std::string status = members({R"("RunningTasks":)" + value(false, daemon_form),
                                        R"("DesiredTasks":)" + value(false, daemon_form)},
                                       daemon_form);
    // Version is skipped by the line readers but read by the whole record, so a wrong type in it
    // can fail the record alone.
    std::string service = members({R"("ID":)" + value(true, daemon_form), R"("Spec":)" + spec,
                                   R"("Endpoint":)" + members({R"("Ports":)" + ports}, daemon_form),
                                   R"("ServiceStatus":)" + status,
                                   R"("Version":{"Index":)" + value(false, daemon_form) + "}"},
                                  daemon_form);
    // The space can land between tokens, inside a number or inside a string. In a string it only
    // changes the value, so such a service may still be taken.
    if (!daemon_form && pick(8) == 0) service.insert(pick(service.size()), " ");
    const auto compact = service_compact_read(service);
    if (daemon_form) {
      EXPECT_TRUE(compact.has_value()) << service;
    }
    // Leaving a service is no failure outside the daemon's form; it is only counted.
    if (!compact) {
      ++left;
      continue;
    }
    ++taken;
    // No guard here, unlike the table below: whatever the compact reader takes, the JSON reader
    // must take too.
    EXPECT_EQ(compact->first, service_reader_fields(service)) << service;
    // The whole record also reads the members the table does not show.
    if (const auto whole = service_whole_table(service)) {
      EXPECT_EQ(compact->second, *whole) << service;
    }
  }
  // These floors keep the test from passing without comparing anything. The daemon's form alone
  // gives 1000, so over 200 more must come from the altered services, and over 300 of those must
  // be left.
  EXPECT_GT(taken, 1200);
  EXPECT_GT(left, 300);
}

// A service list read in pieces of any size takes the compact reader for the daemon's services
// and the JSON reader for the others, in order, and fails as the whole text read at once does.
TEST(CompactServiceReader, ListsMixBothReaders) {
  const auto read = [](std::string_view text, std::size_t step) {
    return decoding::read_in_pieces<ServiceLine>(
        text, step, [](const ServiceLine& value) { return service_fields(value); });
  };
  // Doubled braces are fmt's escape for single ones. The second service holds an escape and the
  // third follows a space, while its neighbours are compact, so the list has to change readers and
  // return.
  const std::string mixed = fmt::format(
      R"([{},{{"ID":"b\u0041","Spec":{{"Mode":{{"Global":[]}}}}}}, {{"ID":"c"}},{{"ID":"d"}},{}])",
      kDaemonService, kDaemonService);
  // The fault lies in the second of three services, so one good service comes before it and the
  // third must not be reported.
  const std::string broken =
      fmt::format(R"([{},{{"ID":"e","Version":tru}},{}])", kDaemonService, kDaemonService);
  for (const auto& text : {mixed, broken}) {
    const auto at_once = read(text, text.size());
    // Pieces of 1 to 69 bytes put the cuts inside keys, numbers, escapes and the broken word, and
    // the result must match the single read each time.
    for (std::size_t step = 1; step < 70; ++step)
      EXPECT_EQ(read(text, step), at_once) << "pieces of " << step;
  }
  const auto services = read(mixed, mixed.size());
  ASSERT_EQ(services.size(), 5u);
  EXPECT_EQ(services[0], services[4]);
  EXPECT_EQ(services[1], "bA|||Rnone|G1|Jnone|GJ0");
  EXPECT_EQ(services[2], "c|||Rnone|G0|Jnone|GJ0");
  const auto failed = read(broken, broken.size());
  // One service read before the fault, then the failure text as the last entry.
  ASSERT_EQ(failed.size(), 2u);
  // find() counts from 0 and columns from 1, so the "t" is at find + 1 and the "}" that breaks the
  // word at find + 4. The text has no line break, so the line stays 1.
  EXPECT_EQ(failed[1],
            fmt::format("failed to decode the daemon's response to /x: expected ident at line 1 "
                        "column {}",
                        broken.find("tru}") + 4));
}

}  // namespace
}  // namespace vorn::cli::api::cluster
