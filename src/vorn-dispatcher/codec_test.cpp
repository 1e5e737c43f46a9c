/*
 * Pins three things about the codec: the exact text of each refusal in the table, the handling of
 * mirrors that disagree with the payload, and round trips that give back an equal object. Mirror
 * tests encode a fixture, overwrite a field of the finished envelope and decode it, so the payload
 * still holds the original values. Status updates are put together by hand instead, with mirror
 * and payload chosen separately. Warnings are counted through a ScopedCapture, which has to exist
 * before the decode that logs them.
 */
#include "vorn-dispatcher/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-core/testing/fixtures.hpp"
#include "vorn-core/testing/random_records.hpp"

namespace vorn::dispatcher {
namespace {

using core::testing::id_of;
using logging::Level;

// The length is passed explicitly because CBOR is binary: a zero byte inside it would end a string
// built from the pointer alone.
std::string payload_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Sets both states, so the tests can name the mirror values that agree or disagree without
// depending on what the fixture holds.
core::Task task_in(core::TaskState state, core::DesiredState desired) {
  core::Task task = core::testing::sample_task();
  task.status.state = state;
  task.desired_state = desired;
  return task;
}

// Takes the mirror as a raw integer so that it can carry values no TaskState has, such as 33 or
// -1, and can contradict the payload. encode_status derives its update from one status and leaves
// no room for that.
pb::TaskStatusUpdate status_update(std::int32_t mirror, std::string payload) {
  pb::TaskStatusUpdate update;
  update.set_task_id(id_of('t').str());
  update.set_state(mirror);
  update.set_status(std::move(payload));
  return update;
}

// A readable payload in an accepted state, so a refusal of an update that carries it must come
// from the mirror or the task id.
std::string running_status_bytes() {
  core::TaskStatus status;
  status.state = core::TaskState::Running;
  return payload_of(cbor::encode(status));
}

// The decode is stored as a callable, and its envelope is built only when the loop below reaches
// the case.
struct RefusalCase {
  std::string name;
  std::function<std::string()> decode;  // the error text, or "" when it decoded
  std::string text;
};

// An unexpected success becomes an empty string, which equals none of the expected texts, so the
// comparison fails instead of reading an error that isn't there.
template <class T>
std::string error_text(const CodecResult<T>& result) {
  return result ? std::string() : result.error().message();
}

TEST(CodecRefusals, CarryTheirExactTexts) {
  const std::string id = id_of('t').str();
  const std::string short_id(24, 'a');
  // Mirror 800 with an empty payload fixes the order of the checks: the update has two faults, and
  // the marker text wins over "payload is missing", so the mirror is judged before the payload is
  // read. With the legal mirror 512 the same empty payload gives the missing text.
  const std::vector<RefusalCase> cases = {
      {"status mirror 33",
       [] { return error_text(decode_status(status_update(33, running_status_bytes()))); },
       "TaskState: value 33 is not a legal TaskState on this build"},
      {"status mirror -1",
       [] { return error_text(decode_status(status_update(-1, running_status_bytes()))); },
       "TaskState: value -1 is not a legal TaskState on this build"},
      {"status mirror 800 with an empty payload",
       [] { return error_text(decode_status(status_update(800, ""))); },
       "task " + id +
           ": remove is a desired-state marker and can never be an observed state; the agent "
           "must not report it"},
      {"status payload that says remove",
       [] {
         // The mirror says 512, which is legal, so this refusal comes from the state inside the
         // payload. Checking the mirror alone would let a remove through.
         core::TaskStatus status;
         status.state = core::TaskState::Remove;
         return error_text(decode_status(status_update(512, payload_of(cbor::encode(status)))));
       },
       "task " + id +
           ": remove is a desired-state marker and can never be an observed state; the agent "
           "must not report it"},
      {"status with a bad task id",
       [] {
         // Mirror and payload are both good here, which leaves the three-character id as the only
         // fault.
         auto update = status_update(512, running_status_bytes());
         update.set_task_id("abc");
         return error_text(decode_status(update));
       },
       "TaskStatusUpdate: task_id \"abc\" is not a valid object id: invalid object id \"abc\": "
       "must be exactly 25 base36 characters [0-9a-z]"},
      {"status with an empty payload",
       [] { return error_text(decode_status(status_update(512, ""))); },
       "TaskStatus: payload is missing"},
      {"24-character network id",
       [short_id] {
         // One character short of the required 25. The id is only a mirror, yet a malformed one is
         // refused, while a well-formed id that differs merely warns, as a later test shows.
         auto envelope = encode_network(NetworkAssignment{core::testing::sample_network(), {}, {}});
         envelope->set_id(short_id);
         return error_text(decode_network(*envelope));
       },
       "NetworkAssignment: id \"" + short_id + "\" is not a valid object id: invalid object id \"" +
           short_id + "\": must be exactly 25 base36 characters [0-9a-z]"},
      {"task with an empty payload", [] { return error_text(decode_task(pb::Task{})); },
       "Task: payload is missing"},
      {"node with an empty payload", [] { return error_text(decode_node(pb::Node{})); },
       "Node: payload is missing"},
      {"absent heartbeat period", [] { return error_text(duration_from_proto(nullptr)); },
       "HeartbeatResponse: period is missing"},
      {"negative heartbeat period",
       [] {
         // The message has the same "is missing" form as for an absent period, with the reason
         // placed after the field name.
         google::protobuf::Duration d;
         d.set_seconds(-1);
         return error_text(duration_from_proto(&d));
       },
       "HeartbeatResponse: period (negative or out of range) is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(), c.text) << c.name;
}

TEST(CodecRefusals, UnreadablePayloadNamesTheKindIdAndReaderError) {
  pb::Task envelope;
  // Not a valid object id, yet the error is about the payload and quotes this text unchanged, so
  // the id is not parsed before the payload fails.
  envelope.set_id("not-checked");
  envelope.set_payload("\xa0");  // an empty map: every required field missing
  const auto decoded = decode_task(envelope);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind(), CodecError::Kind::PayloadInvalid);
  // Only the start is compared, up to the first missing field, so the reader may add detail after
  // it.
  EXPECT_TRUE(decoded.error().message().starts_with(
      "Task not-checked: cbor payload is not a valid Task: missing field `id`"))
      << decoded.error().message();
}

TEST(CodecMirrors, TaskStateMirrorOverPreparingWarnsOnceAndTheBodyWins) {
  const core::Task task = task_in(core::TaskState::Preparing, core::DesiredState::Running);
  auto envelope = encode_task(task).value();
  // The encoder wrote 320 for preparing; 512 is running, a legal state that contradicts the
  // payload.
  envelope.set_state(512);
  logging::ScopedCapture capture;
  const auto decoded = decode_task(envelope);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, task);
  // The first count admits any warning of the codec's target and the second only the exact one.
  // Both being 1 means that the expected warning is there and no other came with it.
  EXPECT_EQ(capture.count({.level = Level::warn, .target = std::string(kCodecTarget)}), 1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "task envelope state mirror disagrees with its payload; "
                                      "trusting the payload",
                           .fields = {{"task_id", task.id.str()},
                                      {"mirror", "running"},
                                      {"payload", "preparing"}}}),
            1U);
}

TEST(CodecMirrors, IllegalOrZeroMirrorsAreIgnoredSilently) {
  const core::Task task = task_in(core::TaskState::Preparing, core::DesiredState::Running);
  // Each pair spoils one mirror and keeps the other right: 5 is no legal state while 512 matches
  // the desired running, then 320 matches preparing while the desired state is 0.
  for (const auto& [state, desired] : std::vector<std::pair<int, int>>{{5, 512}, {320, 0}}) {
    auto envelope = encode_task(task).value();
    envelope.set_state(state);
    envelope.set_desired_state(desired);
    logging::ScopedCapture capture;
    ASSERT_TRUE(decode_task(envelope));
    EXPECT_EQ(capture.count({.level = Level::warn}), 0U) << state << "/" << desired;
  }
}

TEST(CodecMirrors, DesiredStateMarkerMirrorWarnsWithTheDesiredStates) {
  const core::Task task = task_in(core::TaskState::Running, core::DesiredState::Running);
  auto envelope = encode_task(task).value();
  // 800 is remove, a legal desired state, so here it is compared and warned about. The same number
  // as the state of a status update is an error.
  envelope.set_desired_state(800);
  logging::ScopedCapture capture;
  ASSERT_TRUE(decode_task(envelope));
  EXPECT_EQ(capture.count(
                {.level = Level::warn, .fields = {{"mirror", "remove"}, {"payload", "running"}}}),
            1U);
}

TEST(CodecMirrors, StatusAndNetworkMirrorsWarnAndThePayloadWins) {
  core::TaskStatus failed;
  failed.state = core::TaskState::Failed;
  logging::ScopedCapture capture;
  // 512 passes the strict check because it is a legal observed state; disagreeing with the
  // payload's failed is then only worth a warning.
  const auto status = decode_status(status_update(512, payload_of(cbor::encode(failed))));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status.state, core::TaskState::Failed);

  NetworkAssignment network{core::testing::sample_network(), {}, {}};
  auto envelope = encode_network(network).value();
  // Must be a well-formed id, or decode_network would refuse the envelope before any comparison.
  envelope.set_id(id_of('z').str());
  const auto decoded = decode_network(envelope);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->network.id, network.network.id);
  // One capture spans both decodes, so the counts tell the two warnings apart by message.
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "status update state mirror disagrees with its payload; "
                                      "trusting the payload",
                           .fields = {{"mirror", "running"}, {"payload", "failed"}}}),
            1U);
  EXPECT_EQ(capture.count(
                {.level = Level::warn,
                 .message = "network envelope id disagrees with its payload; trusting "
                            "the payload",
                 .fields = {{"mirror", id_of('z').str()}, {"payload", network.network.id.str()}}}),
            1U);
}

TEST(CodecMirrors, NodeRoleMirrorIsNotRead) {
  core::Node node = core::testing::sample_node();
  node.spec.role = core::NodeRole::Worker;
  auto envelope = encode_node(node).value();
  EXPECT_EQ(envelope.role(), 1);
  EXPECT_EQ(envelope.availability(), 3);
  // The encoder wrote 1 for a worker. After the change to 2 the node still decodes equal and
  // nothing is logged, unlike the task's state mirrors.
  envelope.set_role(2);
  logging::ScopedCapture capture;
  EXPECT_EQ(decode_node(envelope).value(), node);
  EXPECT_EQ(capture.count({.level = Level::warn}), 0U);
}

TEST(CodecDuration, NormalisesAndSaturates) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::chrono::nanoseconds expected;
  };
  // The first row borrows from the seconds: 5 s less 1 ns is 4,999,999,999 ns. The third carries
  // 1,500,000,000 ns past a full second. The largest count, 9,223,372,036,854,775,807 ns, splits
  // into 9,223,372,036 s and 854,775,807 ns, so the last two rows sit on the limit and one below
  // it, where saturating too early would show.
  const std::vector<Case> cases = {
      {5, -1, std::chrono::nanoseconds(4'999'999'999)},
      {5, 0, std::chrono::seconds(5)},
      {0, 1'500'000'000, std::chrono::nanoseconds(1'500'000'000)},
      {std::numeric_limits<std::int64_t>::max(), 0, std::chrono::nanoseconds::max()},
      {std::numeric_limits<std::int64_t>::max(), 999'999'999, std::chrono::nanoseconds::max()},
      {9'223'372'036, 854'775'807, std::chrono::nanoseconds::max()},
      {9'223'372'036, 854'775'806, std::chrono::nanoseconds::max() - std::chrono::nanoseconds(1)},
  };
  for (const auto& c : cases) {
    google::protobuf::Duration d;
    d.set_seconds(c.seconds);
    d.set_nanos(c.nanos);
    EXPECT_EQ(duration_from_proto(&d).value(), c.expected) << c.seconds << "s " << c.nanos;
  }
}

TEST(CodecDescription, EmptyBytesAreNoDescriptionAndGarbageIsRefused) {
  // The result has two layers: the outer one succeeded, and the optional inside it is empty.
  EXPECT_EQ(decode_description("").value(), std::nullopt);
  const auto description = core::testing::sample_node().description.value();
  EXPECT_EQ(decode_description(encode_description(description).value()).value(), description);
  // 0x01 is well-formed CBOR for the integer 1, but not a record. A description has no id, which
  // is why the expected text has a space before its colon.
  const auto bad = decode_description("\x01");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "NodeDescription : cbor payload is not a valid NodeDescription: "))
      << bad.error().message();
}

TEST(CodecRoundTrip, GeneratedObjectsDecodeEqualWithoutWarnings) {
  // Stays alive across all the seeds, so a warning from any encode or decode is still there for
  // the count at the end.
  logging::ScopedCapture capture("warn");
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    core::testing::RandomRecords random(seed);
    const auto task = random.make<core::Task>();
    const auto secret = random.make<core::Secret>();
    const auto config = random.make<core::Config>();
    const auto node = random.make<core::Node>();
    auto status = random.make<core::TaskStatus>();
    // decode_status refuses remove as an observed state, so a generated one is replaced before the
    // round trip.
    if (status.state == core::TaskState::Remove) status.state = core::TaskState::Orphaned;
    ASSERT_EQ(decode_task(encode_task(task).value()).value(), task) << seed;
    ASSERT_EQ(decode_secret(encode_secret(secret).value()).value(), secret) << seed;
    ASSERT_EQ(decode_config(encode_config(config).value()).value(), config) << seed;
    ASSERT_EQ(decode_node(encode_node(node).value()).value(), node) << seed;
    const auto decoded = decode_status(encode_status(task.id, status).value()).value();
    ASSERT_EQ(decoded.task_id, task.id) << seed;
    ASSERT_EQ(decoded.status, status) << seed;
  }
  // The empty filter sets no condition. Encoder and decoder must agree on every mirror, or a
  // disagreement would be counted here.
  EXPECT_EQ(capture.count({}), 0U);
}

}  // namespace
}  // namespace vorn::dispatcher
