/*
 * Pins the encoded form, the numeric codes and the ordering of task states and desired states, and
 * the decoding rules of the status records. Expected bytes are built by hand with B and compared
 * with what the codec writes, then mostly read back. Refusals are checked by their exact message,
 * so rewording an error or reordering an enum table breaks these tests.
 */
#include "vorn-core/task_state.hpp"

#include <gtest/gtest.h>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/testing/builder.hpp"

namespace vorn::core {
namespace {

using cbor::testing::decode_error;
using testing::B;

// Follows the order of the TaskState name table, since the decoder lists the accepted names in
// that order.
constexpr std::string_view kTaskStates =
    "one of `new`, `pending`, `assigned`, `accepted`, `preparing`, `ready`, `starting`, "
    "`running`, `complete`, `shutdown`, `failed`, `rejected`, `remove`, `orphaned`";

TEST(TaskStateTest, CodesTextsAndOrder) {
  struct Case {
    TaskState state;
    std::uint16_t code;
    const char* text;
  };
  // Listed by rising code, which the comparison with the previous case in the loop depends on.
  const std::vector<Case> cases{{TaskState::New, 0, "new"},
                                {TaskState::Pending, 64, "pending"},
                                {TaskState::Assigned, 192, "assigned"},
                                {TaskState::Accepted, 256, "accepted"},
                                {TaskState::Preparing, 320, "preparing"},
                                {TaskState::Ready, 384, "ready"},
                                {TaskState::Starting, 448, "starting"},
                                {TaskState::Running, 512, "running"},
                                {TaskState::Complete, 576, "complete"},
                                {TaskState::Shutdown, 640, "shutdown"},
                                {TaskState::Failed, 704, "failed"},
                                {TaskState::Rejected, 768, "rejected"},
                                {TaskState::Remove, 800, "remove"},
                                {TaskState::Orphaned, 832, "orphaned"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(code(c.state), c.code);
    EXPECT_EQ(to_string(c.state), c.text);
    EXPECT_EQ(task_state_from_code(c.code), c.state);
    // A state is encoded as its bare text, not as its number.
    EXPECT_EQ(cbor::encode(c.state), B().text(c.text).bytes());
    EXPECT_EQ(cbor::decode<TaskState>(B().text(c.text).bytes()), c.state);
    // The first case has no predecessor to compare with.
    if (i > 0) {
      EXPECT_LT(cases[i - 1].state, c.state);
    }
  }
  // 128 falls in the gap between pending (64) and assigned (192), so it must give no state and not
  // the nearest one.
  EXPECT_EQ(task_state_from_code(128), std::nullopt);
  EXPECT_TRUE(is_terminal(TaskState::Orphaned));
  // Remove has a higher code than the terminal states before it, yet does not count as terminal.
  EXPECT_FALSE(is_terminal(TaskState::Remove));
}

TEST(TaskStateTest, ReadingRefusesNumbersAndUnknownNames) {
  // 512 is the code of running, but a number is refused even when it is a valid code.
  EXPECT_EQ(decode_error([] { cbor::decode<TaskState>(B().u(512).bytes()); }).detail(),
            "invalid type: integer `512`, expected enum");
  // "Running" differs from the valid name in its capital alone, which shows that matching is
  // case-sensitive.
  for (const char* name : {"Running", "done"}) {
    EXPECT_EQ(decode_error([&] { cbor::decode<TaskState>(B().text(name).bytes()); }).detail(),
              fmt::format("unknown variant `{}`, expected {}", name, kTaskStates));
  }
}

TEST(DesiredStateTest, CodesAndMapping) {
  EXPECT_EQ(cbor::decode<DesiredState>(B().text("remove").bytes()), DesiredState::Remove);
  EXPECT_EQ(code(DesiredState::Remove), 4);
  // The relative order has to agree in both enums, or comparing a desired state with a task state
  // through as_task_state() would mislead.
  EXPECT_LT(DesiredState::Complete, DesiredState::Shutdown);
  EXPECT_LT(TaskState::Complete, TaskState::Shutdown);
  EXPECT_LT(TaskState::Rejected, TaskState::Remove);
  EXPECT_LT(TaskState::Remove, TaskState::Orphaned);
  EXPECT_EQ(code(as_task_state(DesiredState::Ready)), 384);
  EXPECT_EQ(code(as_task_state(DesiredState::Remove)), 800);
  // "new" is a task state but no desired state, so the two name tables must not be mixed.
  EXPECT_EQ(decode_error([] { cbor::decode<DesiredState>(B().text("new").bytes()); }).detail(),
            "unknown variant `new`, expected one of `ready`, `running`, `complete`, "
            "`shutdown`, `remove`");
}

TEST(TaskStateTest, BackwardsMovesAreRefused) {
  const auto r = check_transition(TaskState::Running, TaskState::Pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid task state transition: running -> pending would move the state backwards");
  // Staying in the same state is allowed, so repeating a status report is no error.
  EXPECT_TRUE(check_transition(TaskState::Running, TaskState::Running));
  EXPECT_TRUE(check_transition(TaskState::Running, TaskState::Complete));
}

// A status map with the given optional parts; `omit` leaves keys out.
std::vector<std::uint8_t> status_map(std::initializer_list<std::string_view> omit,
                                     std::vector<std::uint8_t> container = B().null().bytes()) {
  // True for a key that is to be kept, that is, one not named in `omit`.
  auto has = [&](std::string_view k) {
    return std::find(omit.begin(), omit.end(), k) == omit.end();
  };
  // Same order as the TaskStatus field table; the byte comparison with cbor::encode fails if the
  // two orders differ.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries{
      {"timestamp", B().ts(10, 0).bytes()},
      {"state", B().text("running").bytes()},
      {"message", B().text("ok").bytes()},
      {"err", B().null().bytes()},
      {"container", container},
      {"port_status", B().arr(0).bytes()},
      {"applied_by", B().null().bytes()},
      {"applied_at", B().null().bytes()}};
  // Has to run before the map header is written, because the header carries the number of entries:
  // omitting two of the eight keys must give a map of six.
  std::erase_if(entries, [&](const auto& e) { return !has(e.first); });
  B b;
  b.map(entries.size());
  // Each value is already encoded, so it is appended as raw bytes after its key.
  for (const auto& [k, v] : entries) b.text(k).raw(v);
  return b.bytes();
}

TEST(TaskStatusTest, WrittenWithEveryKeyAndReadWithDefaults) {
  TaskStatus s;
  s.timestamp = Timestamp{10, 0};
  s.state = TaskState::Running;
  s.message = "ok";
  // Absent optionals are written as null and the empty port list as an empty array; no key is left
  // out.
  EXPECT_EQ(cbor::encode(s), status_map({}));
  // The optional fields may be missing altogether and then read as absent.
  EXPECT_EQ(cbor::decode<TaskStatus>(status_map({"err", "container", "applied_by", "applied_at"})),
            s);
  // An empty list must still be present as a key: unlike an optional, a vector has no missing form
  // here.
  EXPECT_EQ(decode_error([] { cbor::decode<TaskStatus>(status_map({"port_status"})); }).detail(),
            "missing field `port_status`");
  // With two keys missing, the error names the one that comes first in the field table.
  EXPECT_EQ(decode_error([] {
              cbor::decode<TaskStatus>(status_map({"timestamp", "state"}));
            }).detail(),
            "missing field `timestamp`");
  // The undefined value reads as no container; an empty map as a container with nothing known.
  EXPECT_EQ(cbor::decode<TaskStatus>(status_map({}, B().hex("f7").bytes())).container,
            std::nullopt);
  EXPECT_EQ(cbor::decode<TaskStatus>(status_map({}, B().map(0).bytes())).container,
            ContainerStatus{});
}

TEST(TaskStatusTest, ContainerIntegersAndPortBytes) {
  // The fourth member, started_at, is left at its default of no value.
  ContainerStatus c{std::nullopt, 7, -1};
  const auto bytes = cbor::encode(c);
  // CBOR stores a negative integer n as -1 - n, so -1 becomes the single byte 0x20.
  EXPECT_EQ(bytes, B().map(4)
                       .text("jail_id")
                       .null()
                       .text("pid")
                       .u(7)
                       .text("exit_code")
                       .hex("20")
                       .text("started_at")
                       .null()
                       .bytes());
  EXPECT_EQ(cbor::decode<ContainerStatus>(bytes), c);
  // A record written before the start time was kept reads without it.
  EXPECT_EQ(
      cbor::decode<ContainerStatus>(
          B().map(3).text("jail_id").null().text("pid").u(7).text("exit_code").hex("20").bytes()),
      c);
  // 2^63 is one more than the largest signed 64-bit number, so it fits CBOR's unsigned integer but
  // not pid.
  EXPECT_EQ(
      decode_error([] {
        cbor::decode<ContainerStatus>(B().map(1).text("pid").u(std::uint64_t{1} << 63).bytes());
      }).detail(),
      "integer too large");
  EXPECT_EQ(decode_error([] {
              cbor::decode<ContainerStatus>(B().map(1).text("pid").text("1").bytes());
            }).detail(),
            "invalid type: string, expected integer");
  // 0x40 is an empty CBOR byte string, accepted as an empty list.
  EXPECT_TRUE(cbor::decode<std::vector<PortConfig>>(B().hex("40").bytes()).empty());
  // A byte string of length one holding 9: its bytes are read as list elements, and the integer 9
  // is no PortConfig.
  EXPECT_EQ(decode_error([] {
              cbor::decode<std::vector<PortConfig>>(B().hex("41 09").bytes());
            }).detail(),
            "invalid type: integer `9`, expected struct PortConfig");
  // The bad id is reported although required keys are missing too, since values are read before
  // absent fields are looked for.
  EXPECT_EQ(decode_error([] {
              cbor::decode<TaskStatus>(B().map(1).text("applied_by").text("nope").bytes());
            }).detail(),
            "invalid object id \"nope\": must be exactly 25 base36 characters [0-9a-z]");
}

}  // namespace
}  // namespace vorn::core
