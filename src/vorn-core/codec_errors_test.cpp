// Malformed record inputs and the exact failure each gives, one table for all record kinds;
// then the limits of points in time on both sides and the task-template writer.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/objects.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/testing/builder.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace vorn::core {
namespace {

using cbor::ErrorKind;
using cbor::testing::decode_error;
using testing::B;
using testing::id_of;

using Entries = testing::MapEntries;
using testing::entries_of;
using testing::map_from;

// Takes the entries by value, so the caller's record stays whole and can serve several rows. A key
// that is not in the record is skipped without complaint, so a misspelt name here would leave the
// bytes valid and the row would fail for lack of an error.
std::vector<std::uint8_t> without(Entries e, std::initializer_list<std::string_view> keys) {
  std::erase_if(e, [&](const auto& kv) {
    return std::find(keys.begin(), keys.end(), kv.first) != keys.end();
  });
  return map_from(e);
}

// The entries with `key` given `value` (added at the end when the record has no such key).
Entries set(Entries e, std::string_view key, std::vector<std::uint8_t> value) {
  // Tells replacement from addition. Replacing in place keeps the key at its old position in the
  // map, which matters to rows whose outcome depends on which of two faults is met first.
  bool found = false;
  for (auto& kv : e) {
    if (kv.first == key) {
      // Copied, not moved: the loop does not stop at the first match, so a later entry with the
      // same key must still find the value intact.
      kv.second = value;
      found = true;
    }
  }
  // Moving is fine here because this runs only when no entry in the loop took the value.
  if (!found) e.emplace_back(std::string(key), std::move(value));
  return e;
}

// Gives the encoded form of `set`, for rows that change a single field. Rows that need a further
// change call `set` itself and pass the entries on, as the two rows with a null first value do
// with `again`.
std::vector<std::uint8_t> with(Entries e, std::string_view key, std::vector<std::uint8_t> value) {
  return map_from(set(std::move(e), key, std::move(value)));
}

// The same key once more, at the end of the map.
std::vector<std::uint8_t> again(Entries e, std::string_view key, std::vector<std::uint8_t> value) {
  // Appends without looking for the key, unlike `set`, so the map really holds the key twice and
  // the decoder meets the repeat last, after the record's own fields.
  e.emplace_back(std::string(key), std::move(value));
  return map_from(e);
}

// Writes the two numbers as given, with no carrying or range check, so it can express values a
// normal Timestamp would not hold, such as 1,500,000,000 nanoseconds or 2^63 seconds.
std::vector<std::uint8_t> time_map(std::uint64_t secs, std::uint64_t nanos) {
  return B().map(2).text("secs_since_epoch").u(secs).text("nanos_since_epoch").u(nanos);
}

// The rejected text is echoed between the quotes, so a row must pass the same string it put in the
// input. Lengths 24 and 26 probe both sides of the required 25, and "gw" reaches the same message
// through a map key.
std::string invalid_id(std::string_view text) {
  return fmt::format("invalid object id \"{}\": must be exactly 25 base36 characters [0-9a-z]",
                     text);
}

// Rows fill this by position, so the order of the members matters. The kind comes last with a
// default, and only the rows for nesting, bad UTF-8 and truncated input have to name another one.
struct Case {
  std::string what;
  // Type-erased so that decoders of unrelated record types fit into one table. Nothing is decoded
  // until the test calls it.
  std::function<void()> read;
  std::string detail;
  ErrorKind kind = ErrorKind::Semantic;
};

// Binds the record type and the input into a call without arguments. The decoded value is dropped,
// as only the exception is of interest.
template <class T>
std::function<void()> reads(std::vector<std::uint8_t> bytes) {
  // The closure owns its bytes. This is needed because the sample records and builders they came
  // from are gone once the table has been returned.
  return [bytes = std::move(bytes)] { cbor::decode<T>(bytes); };
}

// Builds arrays that each hold just the next one, with an empty array innermost: 3 levels give 81
// 81 80. `levels` must be at least 1, because `levels - 1` is unsigned and would wrap around at 0.
std::vector<std::uint8_t> nested_arrays(std::size_t levels) {
  std::vector<std::uint8_t> out(levels - 1, 0x81);
  out.push_back(0x80);
  return out;
}

// Inputs are encoded while the table is built and decoded later by the test. Most rows start from
// a valid sample and damage one thing, so the expected text can be put down to that damage alone.
std::vector<Case> malformed_inputs() {
  // The rows dereference optional parts of these samples (manager status, root rotation, update
  // policy, health check) and index the first mount and secret. The fixtures must keep those
  // filled, or building the table is undefined behaviour.
  const Node node = testing::sample_node();
  const Cluster cluster = testing::sample_cluster();
  const Service service = testing::sample_service();
  const Task task = testing::sample_task();
  const Network network = testing::sample_network();
  // A reference into `task`, valid for the whole function. The rows copy what they need from it
  // into their own bytes.
  const ContainerSpec& container = task.spec.container;
  const Mount mount = container.mounts[0];
  // The lists of choices follow a pattern: a single name stands bare, two are joined by "or", and
  // three or more follow "one of". With seven record kinds this is the long form, in the order the
  // decoder lists them.
  const std::string kinds =
      "one of `cluster`, `node`, `service`, `task`, `network`, `secret`, `config`";

  // With several fields missing, the message names one by the decoder's order, not by the order of
  // removal: {"order", "delay"} reports `delay`. Integer rows sit one past the range, such as
  // 65536 for u16 and 256 for u8. A null first value still counts as seen, so a second `vni` is a
  // duplicate. UINT64_MAX seconds with 1,000,000,000 nanoseconds fails because the carried second
  // no longer fits. In the nesting row the outer map adds a level to the 256 arrays. The 17-byte
  // big number is refused for its length, although its value is only 2.
  return {
      // Node records
      {"Node without meta and status", reads<Node>(without(entries_of(node), {"meta", "status"})),
       "missing field `meta`"},
      {"Node without certificate_status",
       reads<Node>(without(entries_of(node), {"certificate_status"})),
       "missing field `certificate_status`"},
      {"ManagerStatus empty", reads<ManagerStatus>(B().map(0)), "missing field `raft_id`"},
      {"ManagerStatus leader 1",
       reads<ManagerStatus>(with(entries_of(*node.manager_status), "leader", B().u(1))),
       "expected bool"},
      {"Resources memory_bytes 2^63",
       reads<Resources>(B().map(2).text("nano_cpus").u(1).text("memory_bytes").u(1ULL << 63)),
       "integer too large"},
      {"NodeStatus message null",
       reads<NodeStatus>(with(entries_of(node.status), "message", B().null())),
       "invalid type: null, expected string"},
      // Cluster records
      {"Cluster with only id and meta",
       reads<Cluster>(
           without(entries_of(cluster), {"spec", "join_tokens", "blacklisted_certs", "root_ca_cert",
                                         "encrypted_root_ca_key", "root_rotation"})),
       "missing field `spec`"},
      {"Cluster without blacklisted_certs",
       reads<Cluster>(without(entries_of(cluster), {"blacklisted_certs"})),
       "missing field `blacklisted_certs`"},
      {"RaftConfig with only the ticks",
       reads<RaftConfig>(without(entries_of(cluster.spec.raft),
                                 {"snapshot_interval", "log_entries_for_slow_followers"})),
       "missing field `snapshot_interval`"},
      {"RaftConfig heartbeat_tick 2^32",
       reads<RaftConfig>(with(entries_of(cluster.spec.raft), "heartbeat_tick", B().u(1ULL << 32))),
       "invalid value: integer `4294967296`, expected u32"},
      {"DispatcherConfig heartbeat_period a bare integer",
       reads<DispatcherConfig>(B().map(1).text("heartbeat_period").u(5)),
       "invalid type: integer `5`, expected map"},
      {"RootRotation started_at with a third key",
       reads<RootRotation>(with(entries_of(*cluster.root_rotation), "started_at",
                                B().map(3)
                                    .text("secs_since_epoch")
                                    .u(1)
                                    .text("nanos_since_epoch")
                                    .u(0)
                                    .text("variant")
                                    .u(0))),
       "unknown field `variant`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {"Cluster root_ca_cert element 256",
       reads<Cluster>(with(entries_of(cluster), "root_ca_cert", B().arr(2).u(1).u(256))),
       "invalid value: integer `256`, expected u8"},
      {"ClusterSpec without subnet_size",
       reads<ClusterSpec>(without(entries_of(cluster.spec), {"subnet_size"})),
       "missing field `subnet_size`"},
      // Service specifications
      {"ServiceSpec without annotations and mode",
       reads<ServiceSpec>(without(entries_of(service.spec), {"annotations", "mode"})),
       "missing field `annotations`"},
      {"ServiceSpec with mode twice",
       reads<ServiceSpec>(again(entries_of(service.spec), "mode", cbor::encode(service.spec.mode))),
       "duplicate field `mode`"},
      {"EndpointSpec mode vip",
       reads<EndpointSpec>(B().map(2).text("mode").text("vip").text("ports").arr(0)),
       "unknown variant `vip`, expected `dnsrr`"},
      {"PortConfig protocol sctp",
       reads<PortConfig>(with(entries_of(testing::port(80, 80)), "protocol", B().text("sctp"))),
       "unknown variant `sctp`, expected `tcp` or `udp`"},
      {"PortConfig published_port 65536",
       reads<PortConfig>(with(entries_of(testing::port(80, 80)), "published_port", B().u(65536))),
       "invalid value: integer `65536`, expected u16"},
      {"EndpointSpec without ports", reads<EndpointSpec>(B().map(1).text("mode").text("dnsrr")),
       "missing field `ports`"},
      // Update, restart and health policies
      {"UpdateConfig max_failure_ratio the integer 0",
       reads<UpdateConfig>(with(entries_of(*service.spec.update), "max_failure_ratio", B().u(0))),
       "invalid type: integer `0`, expected float"},
      {"UpdateConfig without delay and order",
       reads<UpdateConfig>(without(entries_of(*service.spec.update), {"order", "delay"})),
       "missing field `delay`"},
      {"RestartCondition on_failure", reads<RestartCondition>(B().text("on_failure")),
       "unknown variant `on_failure`, expected one of `none`, `on-failure`, `any`"},
      {"UpdateOrder stop-first", reads<UpdateOrder>(B().text("stop-first")),
       "unknown variant `stop-first`, expected `stop_first` or `start_first`"},
      {"HealthConfig retries 2^32",
       reads<HealthConfig>(with(entries_of(*container.healthcheck), "retries", B().u(1ULL << 32))),
       "invalid value: integer `4294967296`, expected u32"},
      {"RestartPolicy delay with a third key",
       reads<RestartPolicy>(
           with(entries_of(task.spec.restart), "delay",
                B().map(3).text("secs").u(1).text("nanos").u(0).text("extra").u(0))),
       "unknown field `extra`, expected `secs` or `nanos`"},
      {"RestartPolicy window whose carried second overflows",
       reads<RestartPolicy>(
           with(entries_of(task.spec.restart), "window",
                B().map(2).text("secs").u(UINT64_MAX).text("nanos").u(1'000'000'000))),
       "overflow in duration: the seconds exceed 64 bits"},
      // Task attachments
      {"Mount with source twice, the first null",
       reads<Mount>(again(set(entries_of(mount), "source", B().null()), "source", B().text("x"))),
       "duplicate field `source`"},
      {"Mount without type and target",
       reads<Mount>(without(entries_of(mount), {"target", "type"})), "missing field `type`"},
      {"SecretReference secret_id of 24 characters",
       reads<SecretReference>(
           with(entries_of(container.secrets[0]), "secret_id", B().text(std::string(24, 'a')))),
       invalid_id(std::string(24, 'a'))},
      {"FileTarget uid an integer",
       reads<FileTarget>(with(entries_of(container.secrets[0].file), "uid", B().u(0))),
       "invalid type: integer `0`, expected string"},
      {"PullOptions empty", reads<PullOptions>(B().map(0)), "missing field `registry_auth`"},
      // Network records
      {"Network id of 26 characters",
       reads<Network>(with(entries_of(network), "id", B().text(std::string(26, 'a')))),
       invalid_id(std::string(26, 'a'))},
      {"Network vni twice, the first null",
       reads<Network>(again(set(entries_of(network), "vni", B().null()), "vni", B().u(1))),
       "duplicate field `vni`"},
      {"Network keys null", reads<Network>(with(entries_of(network), "keys", B().null())),
       "invalid type: null, expected array"},
      {"Network node_gateways keyed by a non-id",
       reads<Network>(with(entries_of(network), "node_gateways", B().map(1).text("gw").text("x"))),
       invalid_id("gw")},
      {"Network vxlan_port 65536",
       reads<Network>(with(entries_of(network), "vxlan_port", B().u(65536))),
       "invalid value: integer `65536`, expected u16"},
      // Metadata
      {"Meta version -1", reads<Meta>(with(entries_of(task.meta), "version", B().i(-1))),
       "unexpected negative integer"},
      {"Meta created_at 2^63 seconds after the epoch",
       reads<Meta>(with(entries_of(task.meta), "created_at", time_map(1ULL << 63, 0))),
       "overflow in time stamp: it cannot be represented"},
      {"Meta created_at whose carried second exceeds 64 bits",
       reads<Meta>(with(entries_of(task.meta), "created_at", time_map(UINT64_MAX, 1'000'000'000))),
       "overflow in time stamp: it cannot be represented"},
      {"Meta created_at as an array",
       reads<Meta>(with(entries_of(task.meta), "created_at", B().arr(2).u(1).u(0))),
       "invalid type: sequence, expected map"},
      {"Meta updated_at null", reads<Meta>(with(entries_of(task.meta), "updated_at", B().null())),
       "invalid type: null, expected map"},
      {"TaskDefaults null", reads<TaskDefaults>(B().null()), "invalid type: null, expected map"},
      // Enumerations and variants
      {"DesiredState Running", reads<DesiredState>(B().text("Running")),
       "unknown variant `Running`, expected one of `ready`, `running`, `complete`, `shutdown`, "
       "`remove`"},
      {"TaskState the code 512", reads<TaskState>(B().u(512)),
       "invalid type: integer `512`, expected enum"},
      {"Availability as a bare byte string", reads<Availability>(B().hex("45 647261696e")),
       "invalid type: bytes, expected enum"},
      {"ServiceMode replicated_job as a one-element array",
       reads<ServiceMode>(B().map(1).text("replicated_job").arr(1).u(1)),
       "invalid length 1, expected struct variant ServiceMode::ReplicatedJob with 2 elements"},
      {"ServiceMode replicated without replicas",
       reads<ServiceMode>(B().map(1).text("replicated").map(0)), "missing field `replicas`"},
      {"StoreAction remove with kind twice",
       reads<StoreAction>(B().map(1)
                              .text("remove")
                              .map(3)
                              .text("kind")
                              .text("task")
                              .text("kind")
                              .text("node")
                              .text("id")),
       "duplicate field `kind`"},
      {"StoreAction create of a volume",
       reads<StoreAction>(B().map(1).text("create").map(1).text("volume").map(0)),
       "unknown variant `volume`, expected " + kinds},
      {"StoreAction delete", reads<StoreAction>(B().map(1).text("delete").map(0)),
       "unknown variant `delete`, expected one of `create`, `update`, `remove`"},
      {"a variant name of 5000 octets", reads<NodeRole>(B().text(std::string(5000, 'w'))),
       "invalid type: string, expected str or bytes"},
      // Rules every record shares
      {"Task given as an array", reads<Task>(B().arr(1).text(task.id.str())),
       "invalid type: sequence, expected map"},
      {"Platform keyed by an integer", reads<Platform>(B().map(1).u(1).text("x")),
       "invalid type: integer `1`, expected str or bytes"},
      {"Platform with an unknown key of 4097 bytes",
       reads<Platform>(B().map(1).text(std::string(4097, 'k')).u(1)),
       "invalid type: string, expected str or bytes"},
      {"Service previous_spec a tagged null",
       reads<Service>(with(entries_of(service), "previous_spec", B().hex("c0 f6"))),
       "invalid type: null, expected map"},
      {"Task slot a big number of 17 bytes",
       reads<Task>(
           with(entries_of(task), "slot", B().hex("c2 51 0000000000000000000000000000000002"))),
       "bigint too large"},
      {"EngineDescription label keyed by a byte string",
       reads<EngineDescription>(
           B().map(2).text("version").text("1").text("labels").map(1).hex("41 61").text("b")),
       "invalid type: bytes, expected string"},
      {"Platform with 256 arrays nested under an unknown key",
       reads<Platform>(B().map(1).text("x").raw(nested_arrays(256))),
       "nesting limit of 256 levels exceeded", ErrorKind::RecursionLimit},
      {"Platform with invalid UTF-8 under an unknown key",
       reads<Platform>(B().map(1).text("x").hex("62 c328")), "invalid UTF-8 in a text string",
       ErrorKind::Syntax},
      {"Task cut short", reads<Task>([&] {
         // The lambda is called on the spot, so capturing the local `task` by reference is fine;
         // only the returned bytes go into the closure.
         auto b = cbor::encode(task);
         // Cutting at half leaves a valid beginning whose headers promise more than follows. The
         // reader therefore runs out of input, which is an Io failure and not a Syntax one.
         b.resize(b.size() / 2);
         return b;
       }()),
       "failed to fill whole buffer", ErrorKind::Io},
      {"one damaged task among a thousand", reads<std::vector<Task>>([&] {
         B b;
         // The header's count must equal the number of loop passes. With fewer elements the input
         // would end early, and a different error could appear if the damaged task were accepted.
         b.arr(1000);
         for (int i = 0; i < 1000; ++i) {
           // Only element 637 is damaged, with a slot of -1, so 637 valid tasks are read before
           // it. The expected text is the same as for a lone negative integer: it carries no
           // position in the array.
           b.raw(i == 637 ? with(entries_of(task), "slot", B().i(-1)) : cbor::encode(task));
         }
         return b.bytes();
       }()),
       "unexpected negative integer"},
  };
}

// Runs the whole table through one check. The expectations are non-fatal, so one wrong message
// does not hide the rows after it.
TEST(CodecErrorsTest, EveryMalformedInputFailsWithItsText) {
  const auto cases = malformed_inputs();
  // A floor, not the exact size: it catches a table that was emptied or cut down by accident,
  // while rows can be added without touching this number.
  EXPECT_GE(cases.size(), 40u);
  for (const Case& c : cases) {
    // Calls the row's decoder and hands back the error it threw. Text and kind are then compared
    // separately, since a right message with a wrong kind is also a failure.
    const cbor::DecodeError e = decode_error(c.read);
    EXPECT_EQ(e.detail(), c.detail) << c.what;
    EXPECT_EQ(e.kind(), c.kind) << c.what;
  }
}

// The accepting side of the limit whose rejecting side is in the table: 2^63 seconds is refused
// there, and 2^63 - 1 with the largest nanosecond part is read here. One more nanosecond would
// carry into the refused range.
TEST(CodecErrorsTest, PointsInTimeReachTwoToTheSixtyThirdSecondsAndNoFurther) {
  Meta meta = testing::sample_task().meta;
  // Shared by both decodes below; `with` works on its own copy, so the first change of
  // `created_at` does not leak into the second.
  auto entries = entries_of(meta);
  const auto latest =
      cbor::decode<Meta>(with(entries, "created_at", time_map(INT64_MAX, 999'999'999)));
  EXPECT_EQ(latest.created_at, (Timestamp{INT64_MAX, 999'999'999}));
  // The largest value must also survive writing and reading back, so the encoder may not lose or
  // refuse anything at the upper end.
  EXPECT_EQ(cbor::decode<Meta>(cbor::encode(latest)), latest);
  // 1.5 billion nanoseconds carry one second.
  EXPECT_EQ(cbor::decode<Meta>(with(entries, "created_at", time_map(10, 1'500'000'000))).created_at,
            (Timestamp{11, 500'000'000}));
}

// Puts the same bad time into a plain record field, a network field, a map value and a network
// wrapped in a StoreObject, to show that the refusal comes through from each of these depths.
TEST(CodecErrorsTest, APointInTimeBeforeTheEpochCannotBeWritten) {
  // Nanoseconds count forward from the second, so -1 s plus 999,999,999 ns lies one nanosecond
  // before the epoch. It is the closest value that must be refused.
  const Timestamp before{-1, 999'999'999};  // 1969-12-31T23:59:59.999999999Z
  Meta meta = Meta::at(Timestamp{});
  // Only the second time is changed; `created_at` stays at the epoch, which can be written, so the
  // error has to come from `updated_at`.
  meta.updated_at = before;
  Network network = testing::sample_network();
  network.keys_updated_at = before;
  Cluster cluster = testing::sample_cluster();
  cluster.blacklisted_certs["x"] = before;
  // The lambdas refer to the locals above, which outlive the loop, and the temporary vector is
  // kept alive by the range-based for until the last pass.
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { cbor::encode(meta); }, [&] { cbor::encode(network); },
           [&] { cbor::encode(cluster); }, [&] { cbor::encode(StoreObject{network}); }}) {
    try {
      write();
      // Reached only if nothing was thrown. It records the failure without leaving the test, so
      // the remaining writers are still tried.
      ADD_FAILURE() << "a time before the epoch was written";
    } catch (const cbor::EncodeError& e) {
      EXPECT_EQ(e.message(), "time stamp must be later than the Unix epoch");
    }
  }
  // The epoch itself is written.
  EXPECT_EQ(cbor::encode(Meta::at(Timestamp{})), B().map(3)
                                                     .text("version")
                                                     .u(0)
                                                     .text("created_at")
                                                     .ts(0, 0)
                                                     .text("updated_at")
                                                     .ts(0, 0)
                                                     .bytes());
}

// Pins the exact bytes of a nearly empty template, then checks that the full task and service
// encodings contain what the shared writer produces.
TEST(TaskTemplateWriterTest, WritesTheKeyAndAllTwentyTwoContainerEntries) {
  TaskSpec
      spec;  // no hostname, dir, user, stop signal, grace period, probes, resolver, pull, platform
  // The one field set by hand; the other expected values below are the defaults of TaskSpec, so
  // changing a default changes this test's result.
  spec.container.image = "img";
  std::vector<std::uint8_t> out;
  // The writer puts its output into `out`, which must therefore outlive it.
  cbor::Writer w(out);
  // `write_task_template` writes a key and its value but no enclosing map, so the caller has to
  // announce the entry count first.
  w.write_map(1);
  write_task_template(w, "spec", spec);

  B expected;
  // Both counts are fixed: 6 entries in the template and 22 in the container, whatever is set. A
  // new field needs its count raised here as well as its entry added at the right place.
  expected.map(1).text("spec").map(6).text("container").map(22);
  // Unset fields are still written: optional ones as null, collections as an empty map or array,
  // flags as false. Leaving one out would make the announced 22 wrong.
  expected.text("image").text("img").text("labels").map(0).text("command").arr(0);
  expected.text("args").arr(0).text("hostname").null().text("env").arr(0);
  expected.text("dir").null().text("user").null().text("groups").arr(0);
  expected.text("tty").boolean(false).text("open_stdin").boolean(false);
  expected.text("read_only").boolean(false).text("stop_signal").null();
  expected.text("stop_grace_period").null().text("healthcheck").null().text("hosts").arr(0);
  expected.text("dns_config").null().text("mounts").arr(0).text("secrets").arr(0);
  expected.text("configs").arr(0).text("pull_options").null().text("platform").null();
  // Resources is a map of two nulls and not a null itself, so a reader finds both keys even when
  // no limits are set.
  expected.text("resources").map(2).text("limits").null().text("reservations").null();
  // The restart policy has real defaults, not nulls: condition `any`, no attempts counted, and
  // zero durations for both delay and window.
  expected.text("restart")
      .map(4)
      .text("condition")
      .text("any")
      .text("delay")
      .duration(0, 0)
      .text("max_attempts")
      .u(0)
      .text("window")
      .duration(0, 0);
  expected.text("placement").map(4).text("constraints").arr(0).text("max_replicas").u(0);
  expected.text("platforms").arr(0).text("preferences").arr(0);
  expected.text("networks").arr(0).text("force_update").u(0);
  // Compared as hex text so that a mismatch prints as readable strings.
  EXPECT_EQ(cbor::testing::to_hex(out), cbor::testing::to_hex(expected.bytes()));

  // The task and service writers put the same template under "spec" and "task".
  Task task = testing::sample_task();
  // No map header is written this time. The fragment starts directly with the key, because a
  // one-entry header would not match the header of the full record.
  std::vector<std::uint8_t> under_spec;
  cbor::Writer ws(under_spec);
  write_task_template(ws, "spec", task.spec);
  const auto task_bytes = cbor::encode(task);
  // Finding the fragment as one unbroken run shows that the task encoder emits the same key, field
  // order and defaults as the shared writer, without fixing what surrounds it.
  EXPECT_NE(std::search(task_bytes.begin(), task_bytes.end(), under_spec.begin(), under_spec.end()),
            task_bytes.end());
  ServiceSpec service_spec = testing::sample_service().spec;
  // The same check with the key "task", since a service carries its template under that name; the
  // fragment must come from the same `service_spec` that is encoded next.
  std::vector<std::uint8_t> under_task;
  cbor::Writer wt(under_task);
  write_task_template(wt, "task", service_spec.task);
  const auto spec_bytes = cbor::encode(service_spec);
  EXPECT_NE(std::search(spec_bytes.begin(), spec_bytes.end(), under_task.begin(), under_task.end()),
            spec_bytes.end());
}

}  // namespace
}  // namespace vorn::core
