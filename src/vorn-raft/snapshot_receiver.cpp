#include "vorn-raft/snapshot_receiver.hpp"

#include <utility>

namespace vorn::raft::engine {

SnapshotReceiver::Outcome SnapshotReceiver::take(const InstallSnapshotRequest& req,
                                                 std::shared_ptr<SnapshotData> fresh) {
  if (req.offset == 0) {
    receiving_ =
        Receiving{req.meta, 0, fresh ? std::move(fresh) : std::make_shared<SnapshotData>()};
  } else if (!receiving_ || receiving_->meta.snapshot_id != req.meta.snapshot_id ||
             receiving_->next != req.offset) {
    SnapshotMismatch m;
    if (receiving_) m.expect = SnapshotSegmentId{receiving_->meta.snapshot_id, receiving_->next};
    m.got = SnapshotSegmentId{req.meta.snapshot_id, req.offset};
    return m;
  }
  auto& buf = receiving_->data->bytes;
  buf.insert(buf.end(), req.data.begin(), req.data.end());
  receiving_->next += req.data.size();
  if (!req.done) return Continue{};
  Complete done{std::move(receiving_->meta), std::move(receiving_->data)};
  receiving_.reset();
  return done;
}

}  // namespace vorn::raft::engine
