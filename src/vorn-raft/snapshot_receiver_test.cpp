#include "vorn-raft/snapshot_receiver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::raft::engine {
namespace {

InstallSnapshotRequest chunk(const std::string& id, std::uint64_t offset, std::uint8_t n,
                             bool done) {
  InstallSnapshotRequest r;
  r.meta.snapshot_id = id;
  r.meta.last_log_id = LogId{LeaderId{2, 1}, 9};
  r.offset = offset;
  r.data.assign(n, static_cast<std::uint8_t>(offset));
  r.done = done;
  return r;
}

// Each row feeds chunks in order; the last one's outcome is checked.
TEST(SnapshotReceiverTest, ChunkSequences) {
  struct Row {
    const char* name;
    std::vector<InstallSnapshotRequest> chunks;
    std::variant<SnapshotMismatch, SnapshotReceiver::Continue, std::size_t> want;  // size: done
  };
  const Row rows[] = {
      {"one chunk is the whole snapshot", {chunk("a", 0, 5, true)}, std::size_t{5}},
      {"consecutive chunks complete it",
       {chunk("a", 0, 3, false), chunk("a", 3, 3, false), chunk("a", 6, 1, true)},
       std::size_t{7}},
      {"a chunk that is not the last continues",
       {chunk("a", 0, 3, false)},
       SnapshotReceiver::Continue{}},
      {"a later chunk without a transfer",
       {chunk("a", 3, 3, false)},
       SnapshotMismatch{SnapshotSegmentId{}, SnapshotSegmentId{"a", 3}}},
      {"a gap",
       {chunk("a", 0, 3, false), chunk("a", 4, 3, true)},
       SnapshotMismatch{SnapshotSegmentId{"a", 3}, SnapshotSegmentId{"a", 4}}},
      {"another snapshot's chunk",
       {chunk("a", 0, 3, false), chunk("b", 3, 3, true)},
       SnapshotMismatch{SnapshotSegmentId{"a", 3}, SnapshotSegmentId{"b", 3}}},
      {"offset 0 restarts the transfer",
       {chunk("a", 0, 3, false), chunk("b", 0, 2, false), chunk("b", 2, 2, true)},
       std::size_t{4}},
      {"a repeated chunk",
       {chunk("a", 0, 3, false), chunk("a", 3, 3, false), chunk("a", 3, 3, true)},
       SnapshotMismatch{SnapshotSegmentId{"a", 6}, SnapshotSegmentId{"a", 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SnapshotReceiver r;
    SnapshotReceiver::Outcome last;
    for (const auto& c : row.chunks) last = r.take(c, nullptr);
    if (const auto* m = std::get_if<SnapshotMismatch>(&row.want)) {
      ASSERT_TRUE(std::holds_alternative<SnapshotMismatch>(last));
      EXPECT_EQ(std::get<SnapshotMismatch>(last).expect, m->expect);
      EXPECT_EQ(std::get<SnapshotMismatch>(last).got, m->got);
    } else if (std::holds_alternative<SnapshotReceiver::Continue>(row.want)) {
      EXPECT_TRUE(std::holds_alternative<SnapshotReceiver::Continue>(last));
      EXPECT_TRUE(r.receiving());
    } else {
      ASSERT_TRUE(std::holds_alternative<SnapshotReceiver::Complete>(last));
      EXPECT_EQ(std::get<SnapshotReceiver::Complete>(last).data->bytes.size(),
                std::get<std::size_t>(row.want));
      EXPECT_FALSE(r.receiving());
    }
  }
}

TEST(SnapshotReceiverTest, FillsTheBufferTheStateMachineHandsOut) {
  SnapshotReceiver r;
  auto buf = std::make_shared<SnapshotData>();
  EXPECT_TRUE(
      std::holds_alternative<SnapshotReceiver::Continue>(r.take(chunk("a", 0, 2, false), buf)));
  const auto out = r.take(chunk("a", 2, 1, true), nullptr);
  ASSERT_TRUE(std::holds_alternative<SnapshotReceiver::Complete>(out));
  const auto& done = std::get<SnapshotReceiver::Complete>(out);
  EXPECT_EQ(done.data, buf);
  EXPECT_EQ(buf->bytes, (std::vector<std::uint8_t>{0, 0, 2}));
  EXPECT_EQ(done.meta.snapshot_id, "a");
}

}  // namespace
}  // namespace vorn::raft::engine
