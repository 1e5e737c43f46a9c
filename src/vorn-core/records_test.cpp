// Golden bytes and reading rules of the task, service, cluster, network and secret records.
#include <gtest/gtest.h>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/objects.hpp"
#include "vorn-core/testing/builder.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace vorn::core {
namespace {

using cbor::testing::decode_error;
using testing::B;
using testing::id_of;
using testing::map_from;

// Appends one port map and returns the builder. The arguments come as published, then target, but
// the bytes hold target_port first, as the record's key order has it: port_bytes(b, 8080, 80)
// writes 80 before 8080.
B& port_bytes(B& b, std::uint16_t published, std::uint16_t target) {
  return b.map(5)
      .text("name")
      .text("http")
      .text("protocol")
      .text("tcp")
      .text("target_port")
      .u(target)
      .text("published_port")
      .u(published)
      .text("publish_mode")
      .text("ingress");
}

// uid and gid are texts although they look numeric, while mode is an integer. Octal 0400 goes out
// as 256 and 0444 as 292.
B& file_target(B& b, const char* name, std::uint32_t mode) {
  return b.map(4)
      .text("name")
      .text(name)
      .text("uid")
      .text("0")
      .text("gid")
      .text("0")
      .text("mode")
      .u(mode);
}

// Writes the container part of the sample task by hand, in the key order of the record. The 22 in
// the header must equal the keys that follow: 13 required and 9 optional ones, the latter written
// even when absent. A CBOR map of stated length has no end mark, so a key added without raising
// the count would be taken as part of the enclosing map.
B& container_bytes(B& b) {
  b.map(22).text("image").text("registry.example.com/shop/web:1.4.2");
  // Labels go out sorted by key, so `com.example.tier` stands ahead of
  // `vorn.jail.allow.raw_sockets`.
  b.text("labels")
      .map(2)
      .text("com.example.tier")
      .text("frontend")
      .text("vorn.jail.allow.raw_sockets")
      .text("1");
  b.text("command").arr(1).text("/usr/local/bin/web");
  b.text("args").arr(4).text("--listen").text(":8080").text("--log-level").text("info");
  b.text("hostname").text("web");
  b.text("env")
      .arr(3)
      .text("PATH=/usr/local/bin:/usr/bin:/bin")
      .text("MODE=production")
      .text("WORKERS=4");
  b.text("dir").text("/srv/web").text("user").text("1001:1001");
  b.text("groups").arr(1).text("www");
  b.text("tty").boolean(false).text("open_stdin").boolean(false).text("read_only").boolean(false);
  b.text("stop_signal").text("SIGTERM").text("stop_grace_period").duration(10, 0);
  // Durations are given as seconds and nanoseconds: the start_period of 1 and 500000000 is 1.5 s.
  b.text("healthcheck")
      .map(5)
      .text("test")
      .arr(3)
      .text("CMD")
      .text("/usr/local/bin/web")
      .text("--health")
      .text("interval")
      .duration(5, 0)
      .text("timeout")
      .duration(3, 0)
      .text("retries")
      .u(2)
      .text("start_period")
      .duration(1, 500'000'000);
  b.text("hosts").arr(1).text("10.0.0.10 db.internal");
  b.text("dns_config")
      .map(3)
      .text("nameservers")
      .arr(1)
      .text("10.0.0.2")
      .text("search")
      .arr(1)
      .text("example.internal")
      .text("options")
      .arr(1)
      .text("ndots:2");
  // The tmpfs mount has no source, so that key carries null and both mounts still count four
  // entries.
  b.text("mounts")
      .arr(2)
      .map(4)
      .text("type")
      .text("volume")
      .text("source")
      .text("web-data")
      .text("target")
      .text("/srv/web/data")
      .text("read_only")
      .boolean(false)
      .map(4)
      .text("type")
      .text("tmpfs")
      .text("source")
      .null()
      .text("target")
      .text("/tmp")
      .text("read_only")
      .boolean(false);
  // The chain stops after the key `file` because file_target then supplies its value as a nested
  // map, which completes the three entries announced here. The configs below are built the same
  // way.
  b.text("secrets")
      .arr(1)
      .map(3)
      .text("secret_id")
      .text(id_of('s').str())
      .text("secret_name")
      .text("tls-key")
      .text("file");
  file_target(b, "tls.key", 0400);
  b.text("configs")
      .arr(1)
      .map(3)
      .text("config_id")
      .text(id_of('c').str())
      .text("config_name")
      .text("web-conf")
      .text("file");
  file_target(b, "web.conf", 0444);
  // An absent optional value keeps its key. Leaving the key out would break both the count of 22
  // and the comparison with the encoder's output.
  b.text("pull_options").null();
  b.text("platform").map(2).text("os").text("freebsd").text("arch").text("amd64");
  return b;
}

// Shared by the golden bytes of tasks and services, so a change here has to suit both fixtures.
// The header's six entries are container, resources, restart, placement, networks and
// force_update; container_bytes writes the first value directly behind its key.
B& task_spec_bytes(B& b) {
  b.map(6).text("container");
  container_bytes(b);
  // The limits are 2 CPUs and 512 MiB (536870912 bytes), the reservations half a CPU and 128 MiB.
  b.text("resources")
      .map(2)
      .text("limits")
      .map(2)
      .text("nano_cpus")
      .u(2'000'000'000)
      .text("memory_bytes")
      .u(536'870'912)
      .text("reservations")
      .map(2)
      .text("nano_cpus")
      .u(500'000'000)
      .text("memory_bytes")
      .u(134'217'728);
  b.text("restart")
      .map(4)
      .text("condition")
      .text("on-failure")
      .text("delay")
      .duration(5, 0)
      .text("max_attempts")
      .u(3)
      .text("window")
      .duration(120, 0);
  // A max_replicas of 0 sets no limit. All four keys are written, although a reader would accept a
  // placement without preferences.
  b.text("placement")
      .map(4)
      .text("constraints")
      .arr(2)
      .text("node.role==worker")
      .text("node.labels.zone==eu-1")
      .text("max_replicas")
      .u(0)
      .text("platforms")
      .arr(1)
      .map(2)
      .text("os")
      .text("freebsd")
      .text("arch")
      .text("amd64")
      .text("preferences")
      .arr(1)
      .map(1)
      .text("spread")
      .map(1)
      .text("spread_descriptor")
      .text("node.labels.rack");
  b.text("networks")
      .arr(1)
      .map(2)
      .text("target")
      .text("backend")
      .text("aliases")
      .arr(2)
      .text("web")
      .text("www");
  b.text("force_update").u(1);
  return b;
}

// The port list appears twice, once inside spec and once beside it. After port_bytes has filled
// the single element, both entries of the spec map are complete, so the next `ports` key falls to
// the outer map without any closing call.
B& endpoint_bytes(B& b) {
  b.map(2).text("spec").map(2).text("mode").text("dnsrr").text("ports").arr(1);
  port_bytes(b, 8080, 80).text("ports").arr(1);
  return port_bytes(b, 8080, 80);
}

// Has to describe the value of testing::sample_task down to the last member, since the tests
// compare the two. The annotation name joins service name, slot and id: `web.2.` followed by tid.
std::vector<std::uint8_t> golden_task() {
  const Id tid = id_of('t');
  B b;
  b.map(14).text("id").text(tid.str());
  b.text("meta")
      .map(3)
      .text("version")
      .u(42)
      .text("created_at")
      .ts(1'765'000'000, 123'456'789)
      .text("updated_at")
      .ts(1'765'000'100, 0);
  b.text("spec");
  task_spec_bytes(b);
  b.text("spec_version")
      .u(3)
      .text("service_id")
      .text(id_of('v').str())
      .text("slot")
      .u(2)
      .text("node_id")
      .text(id_of('n').str());
  b.text("annotations").map(2).text("name").text("web.2." + tid.str()).text("labels").map(0);
  b.text("service_annotations")
      .map(2)
      .text("name")
      .text("web")
      .text("labels")
      .map(1)
      .text("com.example.team")
      .text("shop");
  // Of the eight entries the last two come after the nested port: port_bytes completes the one
  // element of port_status, so applied_by and applied_at belong to the status map again. The
  // absent err, exit_code and started_at are written as null.
  b.text("status")
      .map(8)
      .text("timestamp")
      .ts(1'765'000'050, 5)
      .text("state")
      .text("running")
      .text("message")
      .text("started")
      .text("err")
      .null()
      .text("container")
      .map(4)
      .text("jail_id")
      .text("vorn-" + tid.str())
      .text("pid")
      .u(4242)
      .text("exit_code")
      .null()
      .text("started_at")
      .null()
      .text("port_status")
      .arr(1);
  port_bytes(b, 8080, 80)
      .text("applied_by")
      .text(id_of('d').str())
      .text("applied_at")
      .ts(1'765'000'051, 0);
  b.text("desired_state").text("running");
  b.text("networks")
      .arr(1)
      .map(3)
      .text("network_id")
      .text(id_of('k').str())
      .text("addresses")
      .arr(1)
      .text("10.0.1.5/24")
      .text("aliases")
      .arr(1)
      .text("web");
  b.text("endpoint");
  endpoint_bytes(b);
  b.text("job_iteration").null();
  return b.bytes();
}

TEST(TaskRecordTest, GoldenBytesRoundTrip) {
  const Task t = testing::sample_task();
  const auto golden = golden_task();
  // The comparison with hand-written bytes catches what a round trip cannot: a key misspelt the
  // same way in reader and writer would still decode to an equal task.
  EXPECT_EQ(cbor::encode(t), golden);
  const Task back = cbor::decode<Task>(golden);
  EXPECT_EQ(back, t);
  EXPECT_EQ(cbor::encode(back), golden);
  // A self-described CBOR tag in front of the record is skipped.
  auto tagged = cbor::testing::from_hex("d9 d9f7");
  // The prefix is three bytes: d9 announces a tag with a two-byte number, and d9f7 is 55799, which
  // marks data as CBOR without changing its meaning.
  tagged.insert(tagged.end(), golden.begin(), golden.end());
  EXPECT_EQ(cbor::decode<Task>(tagged), t);
}

TEST(TaskRecordTest, MissingOptionalKeysAndRequiredOnes) {
  Task t = testing::sample_task();
  // The members are cleared before entries_of splits the task, so that its entries hold null for
  // them. job_iteration needs no reset, as the sample leaves it unset.
  t.spec_version.reset();
  t.service_id.reset();
  t.node_id.reset();
  t.endpoint.reset();
  auto entries = testing::entries_of(t);
  // Takes the entries by value and returns the reduced copy, so `entries` stays complete for the
  // cases that follow.
  auto drop = [](auto e, std::initializer_list<std::string_view> keys) {
    std::erase_if(e, [&](const auto& kv) {
      return std::find(keys.begin(), keys.end(), kv.first) != keys.end();
    });
    return e;
  };
  const auto without_optional =
      drop(entries, {"spec_version", "service_id", "node_id", "endpoint", "job_iteration"});
  EXPECT_EQ(cbor::decode<Task>(map_from(without_optional)), t);
  const auto written = cbor::encode(t);
  EXPECT_EQ(written, map_from(entries));  // all 14 keys, null for the absent values
  EXPECT_EQ(decode_error([&] { cbor::decode<Task>(map_from(drop(entries, {"slot"}))); }).detail(),
            "missing field `slot`");
  // With two keys gone the error names slot, which comes before networks in the record's table;
  // the order in the drop list plays no part.
  EXPECT_EQ(decode_error([&] {
              cbor::decode<Task>(map_from(drop(entries, {"networks", "slot"})));
            }).detail(),
            "missing field `slot`");
  // null for a non-optional field is an invalid type, undefined for an optional one is absent.
  auto with = [&](std::string_view key, std::vector<std::uint8_t> value) {
    auto e = entries;
    for (auto& kv : e) {
      if (kv.first == key) kv.second = value;
    }
    return map_from(e);
  };
  EXPECT_EQ(decode_error([&] { cbor::decode<Task>(with("slot", B().null())); }).detail(),
            "invalid type: null, expected integer");
  EXPECT_EQ(cbor::decode<Task>(with("job_iteration", B().hex("f7"))).job_iteration, std::nullopt);
  // A negative slot is refused as such, not wrapped round to a large number.
  EXPECT_EQ(decode_error([&] { cbor::decode<Task>(with("slot", B().i(-1))); }).detail(),
            "unexpected negative integer");
  // Reordered keys, unknown keys with nested values, a byte-string key.
  auto reordered = entries;
  std::reverse(reordered.begin(), reordered.end());
  // The unknown key sits third, with known keys behind it. Its value is a map holding an array
  // holding a map, and the reader has to step over all of it: stopping a byte early or late would
  // garble the keys that follow.
  reordered.insert(reordered.begin() + 2, {"later_field", B().map(1).text("x").arr(1).map(0)});
  EXPECT_EQ(cbor::decode<Task>(map_from(reordered)), t);
  B dup;
  // 44 736c6f74 is the byte string `slot`, so both keys name the same field. That the values are
  // equal does not help: the second occurrence is refused, and this happens before the missing
  // keys are noticed.
  dup.map(2).text("slot").u(1).hex("44 736c6f74").u(1);
  EXPECT_EQ(decode_error([&] { cbor::decode<Task>(dup.bytes()); }).detail(),
            "duplicate field `slot`");
  // The list reader takes the one-byte string 41 05 as the list [5]; the error then comes from
  // reading its element as a Task.
  EXPECT_EQ(decode_error([] { cbor::decode<std::vector<Task>>(B().hex("41 05")); }).detail(),
            "invalid type: integer `5`, expected struct Task");
}

TEST(TaskRecordTest, SpecRules) {
  TaskSpec a = testing::sample_task_spec();
  TaskSpec b = a;
  // force_update takes part in equality, so changing it alone makes two otherwise equal specs
  // differ.
  b.force_update = 2;
  EXPECT_NE(a, b);
  // Both members are optional, so an empty map reads as the default value. Writing that value
  // gives two keys with null, so the bytes do not return to the empty map.
  EXPECT_EQ(cbor::decode<ResourceRequirements>(B().map(0)), ResourceRequirements{});
  EXPECT_EQ(cbor::encode(ResourceRequirements{}),
            B().map(2).text("limits").null().text("reservations").null().bytes());
  // Zero is an ordinary value for delay and max_attempts, but leaving window out is an error and
  // does not mean zero.
  EXPECT_EQ(decode_error([] {
              cbor::decode<RestartPolicy>(B().map(3)
                                              .text("condition")
                                              .text("any")
                                              .text("delay")
                                              .duration(0, 0)
                                              .text("max_attempts")
                                              .u(0));
            }).detail(),
            "missing field `window`");
  // Names must match in case and in punctuation: the accepted form is `on-failure`, with a hyphen.
  for (const char* bad : {"ANY", "on_failure"}) {
    EXPECT_EQ(
        decode_error([&] { cbor::decode<RestartCondition>(B().text(bad)); }).detail(),
        fmt::format("unknown variant `{}`, expected one of `none`, `on-failure`, `any`", bad));
  }
  // A bare byte string is no condition name; as the key of a one-entry map it is.
  EXPECT_EQ(decode_error([] { cbor::decode<RestartCondition>(B().hex("43 616e79")); }).detail(),
            "invalid type: bytes, expected enum");
  // 43 616e79 is the byte string `any`. In the map form the key names the variant, and the value
  // is null because a condition carries no data.
  EXPECT_EQ(cbor::decode<RestartCondition>(B().map(1).hex("43 616e79").null()),
            RestartCondition::Any);
  // An empty target is accepted: the reader asks for the key and a text, not for a name with
  // content.
  EXPECT_EQ(cbor::decode<NetworkAttachmentConfig>(
                B().map(2).text("target").text("").text("aliases").arr(0)),
            (NetworkAttachmentConfig{"", {}}));
  // Object ids are checked while reading. `x` has the right type, text, but is 1 character long
  // instead of 25.
  EXPECT_EQ(decode_error([] {
              cbor::decode<NetworkAttachment>(B().map(3)
                                                  .text("network_id")
                                                  .text("x")
                                                  .text("addresses")
                                                  .arr(0)
                                                  .text("aliases")
                                                  .arr(0));
            }).detail(),
            "invalid object id \"x\": must be exactly 25 base36 characters [0-9a-z]");
  EXPECT_EQ(decode_error([] {
              cbor::decode<std::vector<NetworkAttachmentConfig>>(B().hex("41 00"));
            }).detail(),
            "invalid type: integer `0`, expected struct NetworkAttachmentConfig");
}

TEST(ContainerRecordTest, RequiredListsOptionalPartsAndTypes) {
  ContainerSpec c;
  // Only image is set and the other members keep their defaults, which makes c the expected result
  // of the 13-key map below as well.
  c.image = "x";
  const auto bytes = cbor::encode(c);
  EXPECT_EQ(cbor::decode<ContainerSpec>(bytes), c);
  EXPECT_EQ(decode_error([] { cbor::decode<ContainerSpec>(B().map(0)); }).detail(),
            "missing field `image`");
  // Only the thirteen required keys.
  B req;
  req.map(13)
      .text("image")
      .text("x")
      .text("labels")
      .map(0)
      .text("command")
      .arr(0)
      .text("args")
      .arr(0)
      .text("env")
      .arr(0)
      .text("groups")
      .arr(0)
      .text("tty")
      .boolean(false)
      .text("open_stdin")
      .boolean(false)
      .text("read_only")
      .boolean(false)
      .text("hosts")
      .arr(0)
      .text("mounts")
      .arr(0)
      .text("secrets")
      .arr(0)
      .text("configs")
      .arr(0);
  // The nine keys not given, among them hostname, healthcheck and platform, come back unset, as
  // they are in c.
  EXPECT_EQ(cbor::decode<ContainerSpec>(req.bytes()), c);
  std::vector<std::uint8_t> no_configs = req.bytes();
  no_configs[0] = 0xac;  // 12 entries: the last one, "configs", is cut off
  // The cut is 9 bytes: 67 for a 7-byte text, the letters of `configs`, and 80 for an empty array.
  // The literal is split after the escape because a hex escape takes in as many hex digits as
  // follow, and the `c` of `configs` is one. Header and tail have to change together: with 13
  // still announced, the reader would run into the end of the input instead of finding a key
  // missing.
  no_configs.resize(no_configs.size() - std::string_view("\x67"
                                                         "configs\x80")
                                            .size());
  EXPECT_EQ(decode_error([&] { cbor::decode<ContainerSpec>(no_configs); }).detail(),
            "missing field `configs`");
  EXPECT_EQ(decode_error([] {
              cbor::decode<Mount>(B().map(3)
                                      .text("type")
                                      .text("nullfs")
                                      .text("target")
                                      .text("/")
                                      .text("read_only")
                                      .boolean(false));
            }).detail(),
            "unknown variant `nullfs`, expected one of `bind`, `volume`, `tmpfs`");
  // A mount type is read like every enumeration: a bare byte string is no name, the byte-string
  // key of a one-entry map is.
  EXPECT_EQ(decode_error([] { cbor::decode<MountType>(B().hex("46 6e756c6c6673")); }).detail(),
            "invalid type: bytes, expected enum");
  // Even the bytes of the valid name `bind` are refused here, so the failure is about the CBOR
  // type and not about the name.
  EXPECT_EQ(decode_error([] { cbor::decode<MountType>(B().hex("44 62696e64")); }).detail(),
            "invalid type: bytes, expected enum");
  // As a map key the byte string is accepted as a name; only then is that name looked up and found
  // unknown.
  EXPECT_EQ(decode_error([] {
              cbor::decode<MountType>(B().map(1).hex("46 6e756c6c6673").null());
            }).detail(),
            "unknown variant `nullfs`, expected one of `bind`, `volume`, `tmpfs`");
  EXPECT_EQ(
      decode_error([] {
        // uid is a text member, so the integer 0 is refused and not converted to `0`. The mode 292
        // is octal 0444.
        cbor::decode<FileTarget>(
            B().map(4).text("name").text("a").text("uid").u(0).text("gid").text("0").text("mode").u(
                292));
      }).detail(),
      "invalid type: integer `0`, expected string");
  EXPECT_EQ(decode_error([] {
              // 4294967296 is 2 to the power of 32, one above the largest u32.
              cbor::decode<FileTarget>(B().map(4)
                                           .text("name")
                                           .text("a")
                                           .text("uid")
                                           .text("0")
                                           .text("gid")
                                           .text("0")
                                           .text("mode")
                                           .u(4294967296));
            }).detail(),
            "invalid value: integer `4294967296`, expected u32");
  // A container may go without pull options, but once they are present registry_auth is required.
  EXPECT_EQ(decode_error([] { cbor::decode<PullOptions>(B().map(0)); }).detail(),
            "missing field `registry_auth`");
  EXPECT_EQ(decode_error([] {
              cbor::decode<DnsConfig>(B().map(2).text("nameservers").arr(0).text("options").arr(0));
            }).detail(),
            "missing field `search`");
  EXPECT_EQ(decode_error([] { cbor::decode<std::vector<Mount>>(B().hex("41 07")); }).detail(),
            "invalid type: integer `7`, expected struct Mount");
  EXPECT_EQ(
      decode_error([] { cbor::decode<std::vector<SecretReference>>(B().hex("41 07")); }).detail(),
      "invalid type: integer `7`, expected struct SecretReference");
  // The missing image goes unmentioned, because tty is checked when its value is read and missing
  // keys are looked for afterwards.
  EXPECT_EQ(decode_error([] { cbor::decode<ContainerSpec>(B().map(1).text("tty").u(1)); }).detail(),
            "expected bool");
}

TEST(PlacementRecordTest, DefaultsAndRequiredKeys) {
  // preferences is the one key left out and reads as an empty list. The three given hold default
  // values, so the result equals Placement{}.
  EXPECT_EQ(
      cbor::decode<Placement>(
          B().map(3).text("constraints").arr(0).text("max_replicas").u(0).text("platforms").arr(0)),
      Placement{});
  // Both constraints and max_replicas are missing; the error names the first of them in table
  // order.
  EXPECT_EQ(
      decode_error([] { cbor::decode<Placement>(B().map(1).text("platforms").arr(0)); }).detail(),
      "missing field `constraints`");
  EXPECT_EQ(cbor::decode<PlacementPreference>(B().map(0)), PlacementPreference{});
  // Leaving spread out is allowed, as the case above shows, but an empty map counts as present and
  // so needs its descriptor.
  EXPECT_EQ(decode_error([] {
              cbor::decode<PlacementPreference>(B().map(1).text("spread").map(0));
            }).detail(),
            "missing field `spread_descriptor`");
  EXPECT_EQ(decode_error([] {
              cbor::decode<std::vector<PlacementPreference>>(B().hex("41 03"));
            }).detail(),
            "invalid type: integer `3`, expected struct PlacementPreference");
}

// ------------------------------------------------------------------------------------------
// Services

std::vector<std::uint8_t> golden_service(const std::vector<std::uint8_t>& mode_bytes) {
  B b;
  // The encoded mode is a parameter, so each variant can be set into otherwise unchanged bytes.
  // The seven outer keys are id, meta, spec, endpoint, spec_version, previous_spec and
  // update_status.
  b.map(7).text("id").text(id_of('v').str());
  b.text("meta")
      .map(3)
      .text("version")
      .u(40)
      .text("created_at")
      .ts(1'764'999'000, 0)
      .text("updated_at")
      .ts(1'765'000'000, 1);
  b.text("spec")
      .map(6)
      .text("annotations")
      .map(2)
      .text("name")
      .text("web")
      .text("labels")
      .map(1)
      .text("com.example.team")
      .text("shop")
      .text("task");
  task_spec_bytes(b);
  b.text("mode").raw(mode_bytes);
  // fa introduces a single-precision float, and 3dcccccd is the nearest such value to 0.1. It has
  // no exact half-precision form, so it takes four bytes, where the 0.5 in DefaultsFloatsAndNulls
  // takes two.
  b.text("update")
      .map(6)
      .text("parallelism")
      .u(1)
      .text("delay")
      .duration(10, 0)
      .text("failure_action")
      .text("rollback")
      .text("monitor")
      .duration(5, 0)
      .text("max_failure_ratio")
      .hex("fa 3dcccccd")
      .text("order")
      .text("start_first");
  b.text("rollback").null();
  // This endpoint is the sixth and last entry of the spec. Once its port is written the spec map
  // is full, so the next `endpoint` key belongs to the service itself.
  b.text("endpoint").map(2).text("mode").text("dnsrr").text("ports").arr(1);
  port_bytes(b, 8080, 80);
  b.text("endpoint");
  endpoint_bytes(b);
  b.text("spec_version").u(3).text("previous_spec").null();
  b.text("update_status")
      .map(4)
      .text("state")
      .text("completed")
      .text("started_at")
      .ts(1'765'000'000, 0)
      .text("completed_at")
      .ts(1'765'000'060, 0)
      .text("message")
      .text("update completed");
  return b.bytes();
}

TEST(ServiceRecordTest, GoldenBytesForEveryMode) {
  // Pairs a mode with its expected encoding. Variants without data, global and global_job, are
  // bare text; those with data are a one-entry map from the variant name to its fields. A replica
  // count of 0 is written like any other number, and absent job limits as null.
  struct Case {
    ServiceMode mode;
    std::vector<std::uint8_t> bytes;
  };
  for (const Case& c : std::vector<Case>{
           {ServiceMode::replicated(3), B().map(1).text("replicated").map(1).text("replicas").u(3)},
           {ServiceMode::replicated(0), B().map(1).text("replicated").map(1).text("replicas").u(0)},
           {ServiceMode::global(), B().text("global")},
           {ServiceMode::replicated_job(std::nullopt, std::nullopt), B().map(1)
                                                                         .text("replicated_job")
                                                                         .map(2)
                                                                         .text("max_concurrent")
                                                                         .null()
                                                                         .text("total_completions")
                                                                         .null()},
           {ServiceMode::replicated_job(2, 10), B().map(1)
                                                    .text("replicated_job")
                                                    .map(2)
                                                    .text("max_concurrent")
                                                    .u(2)
                                                    .text("total_completions")
                                                    .u(10)},
           {ServiceMode::global_job(), B().text("global_job")},
       }) {
    // Starts from a fresh sample for each case and changes the mode alone, matching the one
    // argument of golden_service.
    Service s = testing::sample_service();
    s.spec.mode = c.mode;
    const auto golden = golden_service(c.bytes);
    EXPECT_EQ(cbor::encode(s), golden) << rec::debug_string(c.mode);
    const Service back = cbor::decode<Service>(golden);
    EXPECT_EQ(back, s);
    EXPECT_EQ(cbor::encode(back), golden);
  }
}

TEST(ServiceRecordTest, ModeReaderForms) {
  auto mode = [](std::vector<std::uint8_t> bytes) { return cbor::decode<ServiceMode>(bytes); };
  auto mode_error = [](std::vector<std::uint8_t> bytes) {
    return decode_error([&] { cbor::decode<ServiceMode>(bytes); }).detail();
  };
  EXPECT_EQ(mode(B().text("global")), ServiceMode::global());
  // d8 20 is tag 32, its number held in a byte of its own. The tag is skipped and the text behind
  // it read as the variant name.
  EXPECT_EQ(mode(B().hex("d8 20").text("global_job")), ServiceMode::global_job());
  // The fields of a variant may also come as an array, by position; the single element here is
  // replicas.
  EXPECT_EQ(mode(B().map(1).text("replicated").arr(1).u(3)), ServiceMode::replicated(3));
  // An unknown key among the variant's fields is skipped, as it is in a record.
  EXPECT_EQ(
      mode(B().map(1).text("replicated").map(2).text("replicas").u(3).text("extra").boolean(true)),
      ServiceMode::replicated(3));
  // Both job limits are optional, so an empty map is complete. The same map under `replicated`
  // fails further down, because replicas is required.
  EXPECT_EQ(mode(B().map(1).text("replicated_job").map(0)),
            ServiceMode::replicated_job(std::nullopt, std::nullopt));
  // Positions follow the field order: the null is max_concurrent and the 5 is total_completions.
  EXPECT_EQ(mode(B().map(1).text("replicated_job").arr(2).null().u(5)),
            ServiceMode::replicated_job(std::nullopt, 5));
  EXPECT_EQ(mode_error(B().text("Global")),
            "unknown variant `Global`, expected one of `replicated`, `global`, `replicated_job`, "
            "`global_job`");
  EXPECT_EQ(mode_error(B().map(1).text("replicated").map(0)), "missing field `replicas`");
  EXPECT_EQ(mode_error(B().map(1).text("replicated").arr(0)),
            "invalid length 0, expected struct variant ServiceMode::Replicated with 1 element");
  EXPECT_EQ(mode_error(B().map(1).text("replicated").u(3)),
            "invalid type: integer `3`, expected struct variant ServiceMode::Replicated");
  // Unlike a list of records, the fields of a variant are not read from a byte string: 41 03 is
  // refused as a whole, and its byte 3 is not taken for replicas.
  EXPECT_EQ(mode_error(B().map(1).text("replicated").hex("41 03")),
            "invalid type: byte array, expected struct variant ServiceMode::Replicated");
  // Tags in front of the variant's content are skipped.
  EXPECT_EQ(mode_error(B().map(1).text("replicated").hex("c0").map(0)), "missing field `replicas`");
  // Two tags in a row, d9d9f7 and c0, are skipped before the map is read.
  EXPECT_EQ(mode(B().map(1).text("replicated").hex("d9d9f7 c0").map(1).text("replicas").u(4)),
            ServiceMode::replicated(4));
  // The array form needs both elements. A limit can be null there but not left off, whereas the
  // map form allows either.
  EXPECT_EQ(mode_error(B().map(1).text("replicated_job").arr(1).u(1)),
            "invalid length 1, expected struct variant ServiceMode::ReplicatedJob with 2 elements");
  // A mode in map form has one entry, whose key selects the variant; two entries would select two,
  // so the map is refused as a whole.
  EXPECT_EQ(
      mode_error(B().map(2).text("replicated").map(1).text("replicas").u(1).text("global").null()),
      "invalid type: map, expected enum");
  EXPECT_EQ(mode_error(B().u(5)), "invalid type: integer `5`, expected enum");
  // bf opens a map of unstated length and ff ends it. It holds just one entry, `replicated` with
  // an empty map, but the error is about the map itself and not about the missing replicas, so the
  // form alone rules it out.
  EXPECT_EQ(mode_error(B().hex("bf 6a7265706c696361746564 a0 ff")),
            "invalid type: map, expected enum");
  // Forms no writer produces: the value of a data-less variant in map form must be null and is
  // consumed; a data variant given as bare text is refused.
  EXPECT_EQ(mode(B().map(1).text("global").null()), ServiceMode::global());
  EXPECT_EQ(mode_error(B().map(1).text("global").u(1)),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(mode_error(B().text("replicated")),
            "invalid type: unit variant, expected struct variant ServiceMode::Replicated");
  EXPECT_EQ(mode_error(B().map(1).text("replicated").arr(2).u(1).u(2)),
            "invalid length 2, expected struct variant ServiceMode::Replicated with 1 element");
}

TEST(ServiceRecordTest, DefaultsFloatsAndNulls) {
  const Service full = testing::sample_service();
  B b;
  // Three keys are enough for a service: spec_version then reads as 0, and endpoint, previous_spec
  // and update_status as unset.
  b.map(3)
      .text("id")
      .text(full.id.str())
      .text("meta")
      .raw(cbor::encode(full.meta))
      .text("spec")
      .raw(cbor::encode(full.spec));
  const Service s = cbor::decode<Service>(b.bytes());
  EXPECT_EQ(s.spec_version, 0u);
  EXPECT_EQ(s.endpoint, std::nullopt);
  EXPECT_EQ(s.previous_spec, std::nullopt);
  EXPECT_EQ(s.update_status, std::nullopt);
  B null_version;
  null_version.map(4)
      .text("id")
      .text(full.id.str())
      .text("meta")
      .raw(cbor::encode(full.meta))
      .text("spec")
      .raw(cbor::encode(full.spec))
      .text("spec_version")
      .null();
  // The default for a missing key does not extend to null: spec_version is not an optional, so an
  // explicit null has an invalid type.
  EXPECT_EQ(decode_error([&] { cbor::decode<Service>(null_version.bytes()); }).detail(),
            "invalid type: null, expected integer");

  UpdateConfig u = *full.spec.update;
  // 0.5 is exact in half precision, so the writer uses the two-byte form: f9 followed by 3800.
  u.max_failure_ratio = 0.5f;
  const auto half = cbor::encode(u);
  EXPECT_NE(cbor::testing::to_hex(half).find("f93800"), std::string::npos);
  // Puts a given encoded value under max_failure_ratio, with valid values for the other five keys,
  // so that an error can only come from the ratio.
  auto ratio_bytes = [&](std::vector<std::uint8_t> ratio) {
    B r;
    r.map(6)
        .text("parallelism")
        .u(1)
        .text("delay")
        .duration(0, 0)
        .text("failure_action")
        .text("pause")
        .text("monitor")
        .duration(0, 0)
        .text("max_failure_ratio")
        .raw(ratio)
        .text("order")
        .text("stop_first");
    return r.bytes();
  };
  // An integer is not converted to a float, not even 0.
  EXPECT_EQ(decode_error([&] { cbor::decode<UpdateConfig>(ratio_bytes(B().u(0))); }).detail(),
            "invalid type: integer `0`, expected float");
  // Zero in half, single and double precision: the reader takes all three widths, whichever one
  // the writer would choose.
  for (const char* zero : {"f90000", "fa00000000", "fb0000000000000000"}) {
    EXPECT_EQ(cbor::decode<UpdateConfig>(ratio_bytes(B().hex(zero))).max_failure_ratio, 0.0f);
  }
  EXPECT_EQ(decode_error([] { cbor::decode<UpdateOrder>(B().text("x")); }).detail(),
            "unknown variant `x`, expected `stop_first` or `start_first`");
  // started_at and completed_at come earlier in the table and are missing too, but they are
  // optional, so message is the first gap reported.
  EXPECT_EQ(decode_error([] {
              cbor::decode<UpdateStatus>(B().map(1).text("state").text("paused"));
            }).detail(),
            "missing field `message`");
  EXPECT_EQ(rec::enum_debug(UpdateStateKind::RollbackStarted), "RollbackStarted");
  EXPECT_EQ(decode_error([] { cbor::decode<std::vector<Service>>(B().hex("41 02")); }).detail(),
            "invalid type: integer `2`, expected struct Service");
}

TEST(EndpointRecordTest, ModeNamesAndEquality) {
  EXPECT_EQ(cbor::encode(EndpointSpec{}),
            B().map(2).text("mode").text("dnsrr").text("ports").arr(0).bytes());
  // With a single accepted name the message has neither `or` nor `one of`.
  EXPECT_EQ(decode_error([] { cbor::decode<EndpointMode>(B().text("vip")); }).detail(),
            "unknown variant `vip`, expected `dnsrr`");
  EXPECT_EQ(decode_error([] { cbor::decode<PortProtocol>(B().text("sctp")); }).detail(),
            "unknown variant `sctp`, expected `tcp` or `udp`");
  EXPECT_EQ(
      decode_error([] { cbor::decode<EndpointSpec>(B().map(1).text("ports").arr(0)); }).detail(),
      "missing field `mode`");
  B big;
  // A published port of 0 is within range and comes back as 0, with no error and no substitute.
  port_bytes(big, 0, 80);
  auto bytes = big.bytes();
  EXPECT_EQ(cbor::decode<PortConfig>(bytes).published_port, 0);
  B over;
  over.map(5)
      .text("name")
      .text("")
      .text("protocol")
      .text("udp")
      .text("target_port")
      .u(65536)
      .text("published_port")
      .u(0)
      .text("publish_mode")
      .text("host");
  // 65536 is one above the largest u16. The empty name before it is accepted, so the reader gets
  // as far as the port number.
  EXPECT_EQ(decode_error([&] { cbor::decode<PortConfig>(over.bytes()); }).detail(),
            "invalid value: integer `65536`, expected u16");
  const PortConfig a = testing::port(1, 1);
  const PortConfig b = testing::port(2, 2);
  // Ports compare as a sequence: the same two in another order make a different endpoint, in
  // contrast to labels.
  EXPECT_NE((Endpoint{{}, {a, b}}), (Endpoint{{}, {b, a}}));
}

// ------------------------------------------------------------------------------------------
// Clusters, networks, secrets

TEST(ClusterRecordTest, GoldenBytesAndDefaults) {
  Cluster c = default_cluster(id_of('x'), Timestamp{1'765'000'000, 0});
  c.join_tokens = JoinTokens{"SWMTKN-1-aaa-bbb", "SWMTKN-1-aaa-ccc"};
  // Entered with z first but expected with b first in the bytes below: the map is written in key
  // order, so its encoding does not depend on how it was filled.
  c.blacklisted_certs = {{id_of('z').str(), Timestamp{9, 0}}, {id_of('b').str(), Timestamp{8, 0}}};
  c.root_ca_cert = std::vector<std::uint8_t>{'P', 'E', 'M'};
  c.encrypted_root_ca_key = std::vector<std::uint8_t>{'K'};
  B b;
  b.map(8).text("id").text(id_of('x').str());
  b.text("meta")
      .map(3)
      .text("version")
      .u(0)
      .text("created_at")
      .ts(1'765'000'000, 0)
      .text("updated_at")
      .ts(1'765'000'000, 0);
  // Spells out the values default_cluster fills in, so changing a default means changing these
  // bytes. The node_cert_expiry of 7776000 s is 90 days. The empty task_defaults still takes up
  // one of the nine entries.
  b.text("spec")
      .map(9)
      .text("annotations")
      .annotations("default")
      .text("raft")
      .map(4)
      .text("snapshot_interval")
      .u(10000)
      .text("log_entries_for_slow_followers")
      .u(500)
      .text("heartbeat_tick")
      .u(1)
      .text("election_tick")
      .u(10)
      .text("dispatcher")
      .map(1)
      .text("heartbeat_period")
      .duration(5, 0)
      .text("ca")
      .map(2)
      .text("node_cert_expiry")
      .duration(7'776'000, 0)
      .text("force_rotate")
      .u(0)
      .text("task_defaults")
      .map(0)
      .text("default_address_pool")
      .arr(1)
      .text("10.100.0.0/14")
      .text("subnet_size")
      .u(24)
      .text("autolock")
      .boolean(false)
      .text("unlock_key")
      .null();
  b.text("join_tokens")
      .map(2)
      .text("worker")
      .text("SWMTKN-1-aaa-bbb")
      .text("manager")
      .text("SWMTKN-1-aaa-ccc");
  b.text("blacklisted_certs")
      .map(2)
      .text(id_of('b').str())
      .ts(8, 0)
      .text(id_of('z').str())
      .ts(9, 0);
  // Uses the form in which the encoder writes byte vectors, an array of integers. The reader also
  // takes a byte string, as ReadingRules checks.
  b.text("root_ca_cert")
      .byte_data({'P', 'E', 'M'})
      .text("encrypted_root_ca_key")
      .byte_data({'K'})
      .text("root_rotation")
      .null();
  EXPECT_EQ(cbor::encode(c), b.bytes());
  const Cluster back = cbor::decode<Cluster>(b.bytes());
  EXPECT_EQ(back, c);
  EXPECT_EQ(cbor::encode(back), b.bytes());
}

TEST(ClusterRecordTest, ReadingRules) {
  const Cluster c = default_cluster(id_of('x'), Timestamp{1, 0});
  // Builds a cluster with or without blacklisted_certs, and the header count follows the flag: 5
  // or 4. The two root CA members and root_rotation are in neither form, since a reader accepts
  // their absence.
  auto entries = [&](bool with_blacklist) {
    B b;
    b.map(with_blacklist ? 5 : 4)
        .text("id")
        .text(c.id.str())
        .text("meta")
        .raw(cbor::encode(c.meta))
        .text("spec")
        .raw(cbor::encode(c.spec))
        .text("join_tokens")
        .raw(cbor::encode(c.join_tokens));
    if (with_blacklist) b.text("blacklisted_certs").map(0);
    return b.bytes();
  };
  EXPECT_EQ(cbor::decode<Cluster>(entries(true)), c);
  // An empty map would do, as the case above shows, but the key itself has to be there.
  EXPECT_EQ(decode_error([&] { cbor::decode<Cluster>(entries(false)); }).detail(),
            "missing field `blacklisted_certs`");
  // autolock and unlock_key may be missing; subnet_size may not; 256 does not fit.
  B spec;
  // Seven known keys and the unknown `later`, which is skipped. The ca map leaves out
  // force_rotate, which then reads as 0.
  spec.map(8)
      .text("annotations")
      .annotations("default")
      .text("raft")
      .raw(cbor::encode(c.spec.raft))
      .text("dispatcher")
      .raw(cbor::encode(c.spec.dispatcher))
      .text("ca")
      .map(1)
      .text("node_cert_expiry")
      .duration(1, 0)
      .text("task_defaults")
      .map(2)
      .text("a")
      .u(1)
      .text("b")
      .arr(1)
      .map(0)
      .text("default_address_pool")
      .arr(0)
      .text("subnet_size")
      .u(255)
      .text("later")
      .null();
  const ClusterSpec read = cbor::decode<ClusterSpec>(spec.bytes());
  EXPECT_FALSE(read.autolock);
  EXPECT_EQ(read.unlock_key, std::nullopt);
  EXPECT_EQ(read.ca.force_rotate, 0u);
  EXPECT_EQ(read.subnet_size, 255);
  // The two entries given for task_defaults were read past and not kept, so writing it back gives
  // an empty map.
  EXPECT_EQ(cbor::encode(read.task_defaults), B().map(0).bytes());
  auto spec256 = spec.bytes();
  // Finds 255 in the finished bytes in order to turn it into 256. The pattern is 6b, the 11
  // letters of subnet_size, then 18 ff. `at` counts hex digits, two to a byte, so at / 2 is the
  // byte offset of 6b, and 12 more bytes lead to the 18.
  const auto at = cbor::testing::to_hex(spec256).find("6b7375626e65745f73697a6518ff");
  ASSERT_NE(at, std::string::npos);
  // 18 announces a one-byte number and 19 a two-byte one. With 01 00 inserted behind it the value
  // reads as 256, and the reader fails there, before it gets to the ff that follows.
  spec256[at / 2 + 12] = 0x19;
  spec256.insert(spec256.begin() + static_cast<std::ptrdiff_t>(at / 2 + 13), {0x01, 0x00});
  EXPECT_EQ(decode_error([&] { cbor::decode<ClusterSpec>(spec256); }).detail(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(
      decode_error([] { cbor::decode<CaConfig>(B().map(1).text("force_rotate").u(1)); }).detail(),
      "missing field `node_cert_expiry`");
  // Certificates as byte strings read as the same bytes.
  B rot;
  // 43 504550 is a three-byte string and 40 an empty one, while encrypted_new_root_key uses the
  // array form, so one record mixes both.
  rot.map(4)
      .text("new_root_cert")
      .hex("43 504550")
      .text("encrypted_new_root_key")
      .byte_data({1})
      .text("cross_signed_cert")
      .hex("40")
      .text("started_at")
      .ts(1, 0);
  EXPECT_EQ(cbor::decode<RootRotation>(rot.bytes()).new_root_cert,
            (std::vector<std::uint8_t>{'P', 'E', 'P'}));
  EXPECT_EQ(decode_error([] { cbor::decode<std::vector<Cluster>>(B().hex("41 01")); }).detail(),
            "invalid type: integer `1`, expected struct Cluster");
}

TEST(ClusterRecordTest, DiagnosticFormRedactsSecrets) {
  Cluster c = default_cluster(id_of('x'), Timestamp{1, 0});
  c.join_tokens = JoinTokens{"SWMTKN-1-worker-secret", "SWMTKN-1-manager-secret"};
  c.spec.unlock_key = "c2VjcmV0LXVubG9jay1rZXk=";
  c.root_ca_cert = std::vector<std::uint8_t>{'C'};
  c.encrypted_root_ca_key = std::vector<std::uint8_t>{'-', '-', 'K', 'E', 'Y'};
  c.root_rotation = RootRotation{{'N'}, {'S', 'E', 'C'}, {'X'}, Timestamp{2, 0}};
  const std::string text = rec::debug_string(c);
  // Byte vectors print as lists of decimal numbers, so key bytes have to be searched for in that
  // form: the five characters `--KEY` would appear as [45, 45, 75, 69, 89].
  for (const char* secret : {"worker-secret", "manager-secret",
                             "c2VjcmV0LXVubG9jay1rZXk=", "[45, 45, 75, 69, 89]", "[83, 69, 67]"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // A redacted optional still shows that it is set. root_ca_cert is not redacted and prints its
  // one byte, `C`, as 67.
  EXPECT_NE(text.find("unlock_key: Some(<redacted>)"), std::string::npos) << text;
  EXPECT_NE(text.find("encrypted_root_ca_key: Some(<redacted>)"), std::string::npos) << text;
  EXPECT_NE(text.find("root_ca_cert: Some([67])"), std::string::npos) << text;
  // The CBOR form is unchanged: the secrets travel (sealed by the store at rest).
  EXPECT_EQ(cbor::decode<Cluster>(cbor::encode(c)), c);

  Secret s{id_of('s'), Meta{}, SecretSpec{Annotations{"db", {}}, {'p', 'w'}}};
  EXPECT_NE(rec::debug_string(s).find("data: <redacted>"), std::string::npos);
  // Two checks are needed: one that the marker is there, and one that the value is not printed
  // beside it.
  EXPECT_NE(rec::debug_string(PullOptions{"user:pass"}).find("<redacted>"), std::string::npos);
  EXPECT_EQ(rec::debug_string(PullOptions{"user:pass"}).find("user:pass"), std::string::npos);
  NetworkKey k{1, {}, true};
  // ab is 171 in decimal, the form in which the bytes of a printed key would show. The fill has to
  // come before debug_string, or the search would find nothing whatever was printed.
  k.key.fill(0xab);
  EXPECT_EQ(rec::debug_string(k).find("171"), std::string::npos);
}

TEST(NetworkRecordTest, GoldenBytesAndReadingRules) {
  Network n;
  n.id = id_of('k');
  n.meta = Meta{Version{7}, Timestamp{3, 0}, Timestamp{4, 0}};
  n.spec.annotations = Annotations{"backend", {}};
  n.spec.driver = NetworkDriver::Overlay;
  n.spec.ipam = IpamConfig{"10.0.1.0/24", std::nullopt, std::nullopt};
  n.spec.encrypted = true;
  n.vni = 4097;
  n.vxlan_port = 4790;
  n.subnet = "10.0.1.0/24";
  // Entered as z, then a, and expected as a, then z: gateways are written in the order of their
  // node ids.
  n.node_gateways = {{id_of('z'), "10.0.1.3"}, {id_of('a'), "10.0.1.2"}};
  NetworkKey key{5, {}, true};
  // Gives 00, 11, 22 and so on up to ff, since 15 * 17 is 255, the largest byte value. bytes_key
  // further down spells out the same 16 bytes and is compared with this key.
  for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<std::uint8_t>(i * 17);
  n.keys = {key};
  n.keys_updated_at = Timestamp{5, 6};
  B b;
  b.map(9)
      .text("id")
      .text(n.id.str())
      .text("meta")
      .map(3)
      .text("version")
      .u(7)
      .text("created_at")
      .ts(3, 0)
      .text("updated_at")
      .ts(4, 0);
  b.text("spec")
      .map(7)
      .text("annotations")
      .annotations("backend")
      .text("driver")
      .text("overlay")
      .text("ipam")
      .map(3)
      .text("subnet")
      .text("10.0.1.0/24")
      .text("gateway")
      .null()
      .text("ip_range")
      .null()
      .text("internal")
      .boolean(false)
      .text("attachable")
      .boolean(false)
      .text("ingress")
      .boolean(false)
      .text("encrypted")
      .boolean(true);
  b.text("vni").u(4097).text("vxlan_port").u(4790).text("subnet").text("10.0.1.0/24");
  b.text("node_gateways")
      .map(2)
      .text(id_of('a').str())
      .text("10.0.1.2")
      .text(id_of('z').str())
      .text("10.0.1.3");
  // The key map has three entries: tag, key and primary. Once primary is written, both that map
  // and the one-element list are full, so keys_updated_at is an entry of the network again.
  b.text("keys").arr(1).map(3).text("tag").u(5).text("key");
  b.byte_data(std::vector<std::uint8_t>(key.key.begin(), key.key.end()));
  b.text("primary").boolean(true).text("keys_updated_at").ts(5, 6);
  EXPECT_EQ(cbor::encode(n), b.bytes());
  const Network back = cbor::decode<Network>(b.bytes());
  EXPECT_EQ(back, n);
  EXPECT_EQ(cbor::encode(back), b.bytes());

  // Only id, meta and spec: everything else absent or empty, written back with all nine keys.
  B min;
  min.map(3)
      .text("id")
      .text(n.id.str())
      .text("meta")
      .raw(cbor::encode(n.meta))
      .text("spec")
      .raw(cbor::encode(n.spec));
  const Network bare = cbor::decode<Network>(min.bytes());
  EXPECT_TRUE(bare.node_gateways.empty());
  EXPECT_TRUE(bare.keys.empty());
  EXPECT_EQ(bare.vni, std::nullopt);
  // a9 is the header of a nine-entry map, so the six keys missing from the input are all written
  // back.
  EXPECT_EQ(cbor::encode(bare).at(0), 0xa9);

  EXPECT_EQ(decode_error([] { cbor::decode<NetworkDriver>(B().text("Overlay")); }).detail(),
            "unknown variant `Overlay`, expected `bridge` or `overlay`");
  // ipam comes before ingress in key order and is missing as well, but it is optional, so the
  // error passes over it.
  EXPECT_EQ(decode_error([] {
              cbor::decode<NetworkSpec>(B().map(4)
                                            .text("annotations")
                                            .annotations("n")
                                            .text("driver")
                                            .text("bridge")
                                            .text("internal")
                                            .boolean(false)
                                            .text("attachable")
                                            .boolean(false));
            }).detail(),
            "missing field `ingress`");
  // Ids used as map keys go through the same check as id members: `node-1` is too short and holds
  // a hyphen.
  EXPECT_EQ(decode_error([] {
              cbor::decode<std::map<Id, std::string>>(B().map(1).text("node-1").text("x"));
            }).detail(),
            "invalid object id \"node-1\": must be exactly 25 base36 characters [0-9a-z]");
  B vni;
  // The range is checked as the value is read, so the error is about 65536 and not about the
  // missing id.
  vni.map(1).text("vxlan_port").u(65536);
  EXPECT_EQ(decode_error([&] { cbor::decode<Network>(vni.bytes()); }).detail(),
            "invalid value: integer `65536`, expected u16");
  B short_key;
  // A network key has a fixed length of 16, so 15 bytes are refused and not padded.
  short_key.map(3)
      .text("tag")
      .u(1)
      .text("key")
      .byte_data(std::vector<std::uint8_t>(15, 1))
      .text("primary")
      .boolean(false);
  EXPECT_EQ(decode_error([&] { cbor::decode<NetworkKey>(short_key.bytes()); }).detail(),
            "invalid length 15, expected an array of length 16");
  B bytes_key;
  // 50 introduces a 16-byte string, the compact form of the integer array that the encoder writes.
  bytes_key.map(3)
      .text("tag")
      .u(5)
      .text("key")
      .hex("50 00112233445566778899aabbccddeeff")
      .text("primary")
      .boolean(true);
  EXPECT_EQ(cbor::decode<NetworkKey>(bytes_key.bytes()), key);
  EXPECT_EQ(decode_error([] { cbor::decode<std::vector<NetworkKey>>(B().hex("41 01")); }).detail(),
            "invalid type: integer `1`, expected struct NetworkKey");

  // Two calls give networks with different ids, so a caller that needs the same network again has
  // to keep the returned value.
  const Network i1 = Network::default_ingress();
  const Network i2 = Network::default_ingress();
  EXPECT_NE(i1.id, i2.id);
  EXPECT_EQ(i1.spec.annotations.name, "ingress");
  EXPECT_TRUE(i1.spec.ingress);
  EXPECT_EQ(i1.spec.driver, NetworkDriver::Overlay);
  EXPECT_EQ(rec::enum_debug(NetworkDriver::Bridge), "Bridge");
}

TEST(SecretRecordTest, SecretsAndConfigsShareOneForm) {
  Secret s{id_of('s'), Meta{Version{1}, Timestamp{1, 0}, Timestamp{1, 0}},
           SecretSpec{Annotations{"db", {}}, {0x00, 0x18, 0xff}}};
  const auto bytes = cbor::encode(s);
  B b;
  // In the data, 83 opens an array of three integers. Numbers up to 23 fit into one byte, so 0 is
  // just 00, while 24 and 255 need a leading 18 and become 1818 and 18ff.
  b.map(3)
      .text("id")
      .text(s.id.str())
      .text("meta")
      .raw(cbor::encode(s.meta))
      .text("spec")
      .map(2)
      .text("annotations")
      .annotations("db")
      .text("data")
      .hex("83 00 1818 18ff");
  EXPECT_EQ(bytes, b.bytes());
  // Bytes written from a Secret read as a Config and encode to the same bytes again. Nothing in
  // the form tells the two apart, so the caller has to know which one it is reading.
  const Config c = cbor::decode<Config>(bytes);
  EXPECT_EQ(c.id, s.id);
  EXPECT_EQ(c.spec.data, s.spec.data);
  EXPECT_EQ(cbor::encode(c), bytes);
  B as_bytes;
  // 43 0018ff is a three-byte string with the same content as the array above, and it decodes to
  // an equal spec.
  as_bytes.map(2).text("annotations").annotations("db").text("data").hex("43 0018ff");
  EXPECT_EQ(cbor::decode<SecretSpec>(as_bytes.bytes()), s.spec);
  EXPECT_EQ(decode_error([] {
              cbor::decode<SecretSpec>(B().map(1).text("annotations").annotations("x"));
            }).detail(),
            "missing field `data`");
  EXPECT_EQ(decode_error([] { cbor::decode<Secret>(B().map(0)); }).detail(), "missing field `id`");
  B empty;
  // data may be empty but, as the case above shows, not missing.
  empty.map(2).text("annotations").annotations("x").text("data").arr(0);
  EXPECT_TRUE(cbor::decode<ConfigSpec>(empty.bytes()).data.empty());
  EXPECT_EQ(decode_error([] { cbor::decode<std::vector<Config>>(B().hex("41 01")); }).detail(),
            "invalid type: integer `1`, expected struct Config");
  // 40 is an empty byte string and so an empty list. It has no element that could fail, unlike 41
  // 01.
  EXPECT_TRUE(cbor::decode<std::vector<Config>>(B().hex("40")).empty());
}

}  // namespace
}  // namespace vorn::core
