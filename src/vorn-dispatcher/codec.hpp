// The dispatcher envelopes: every object of a dispatcher session travels as its CBOR record in
// the `payload` of a small protobuf message, beside mirror fields (id, meta, state codes) that a
// reader can see without decoding it. The payload is the truth: mirrors are written on every
// encode and on decode ignored or compared (a disagreement is a WARN and the payload wins). Only
// the status update, which an agent sends, has its state mirror checked strictly.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-core/node.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/task.hpp"
#include "vorn-core/task_state.hpp"
#include "vorn-dispatcher/assignment.hpp"
#include "vorn-dispatcher/error.hpp"
#include "vorn-proto/proto/dispatcher.pb.h"

namespace vorn::dispatcher {

namespace pb = ::vorn::internal::v1;

inline constexpr std::string_view kCodecTarget = "vorn_dispatcher::codec";

template <class T>
using CodecResult = tl::expected<T, CodecError>;

CodecResult<pb::Node> encode_node(const core::Node& node);
CodecResult<core::Node> decode_node(const pb::Node& envelope);
CodecResult<pb::Task> encode_task(const core::Task& task);
CodecResult<core::Task> decode_task(const pb::Task& envelope);
CodecResult<pb::Secret> encode_secret(const core::Secret& secret);
CodecResult<core::Secret> decode_secret(const pb::Secret& envelope);
CodecResult<pb::Config> encode_config(const core::Config& config);
CodecResult<core::Config> decode_config(const pb::Config& envelope);
CodecResult<pb::NetworkAssignment> encode_network(const NetworkAssignment& assignment);
CodecResult<NetworkAssignment> decode_network(const pb::NetworkAssignment& envelope);

struct DecodedStatus {
  core::Id task_id;
  core::TaskStatus status;
};
CodecResult<pb::TaskStatusUpdate> encode_status(const core::Id& task_id,
                                                const core::TaskStatus& status);
CodecResult<DecodedStatus> decode_status(const pb::TaskStatusUpdate& update);

// The `description` bytes of a SessionRequest.
CodecResult<std::string> encode_description(const core::NodeDescription& description);
// Empty bytes: no description (not an error).
CodecResult<std::optional<core::NodeDescription>> decode_description(std::string_view bytes);

// The heartbeat period of a reply. A period beyond what the clock's nanoseconds hold (a manager
// sends i64::MAX seconds for one it cannot represent) saturates at the largest value.
CodecResult<std::chrono::nanoseconds> duration_from_proto(const google::protobuf::Duration* period);

CodecResult<core::Id> parse_id(std::string_view kind, std::string_view field,
                               std::string_view text);

}  // namespace vorn::dispatcher
