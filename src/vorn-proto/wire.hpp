// The protobuf codec of vorn's messages, with the strict wire check the system needs.
//
// protobuf's own parser treats a known field that arrives with the wrong wire type as an
// unknown field and skips it; vorn refuses such a message. Every decode first walks the bytes
// against the message's descriptor and fails with a description that names the message and
// the field where decoding stopped, then lets protobuf parse the checked bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-proto/status.hpp"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vorn::proto {

// Checks `bytes` as an encoding of `descriptor`'s message: keys (field number not 0, wire type
// 0 to 5, at most 32 bits), lengths within the message, complete varints and fixed values, the
// wire type of every known field (a packed or unpacked form for repeated scalars), valid UTF-8
// in string fields and, recursively, nested messages. Unknown fields are skipped whatever their
// wire type. Returns the description of the first fault, for example
// "failed to decode Protobuf message: LeaveRaftRequest.raft_id: invalid wire type:
// length-delimited (expected varint)".
std::optional<std::string> check_wire(const google::protobuf::Descriptor& descriptor,
                                      std::string_view bytes);

// Decodes `bytes` into `message` (cleared first): the wire check, then protobuf's parser. The
// failure is INTERNAL with the description above.
Result<void> decode_message(google::protobuf::Message& message, std::string_view bytes);

// Decodes a message of type M.
template <typename M>
Result<M> decode(std::string_view bytes) {
  M message;
  if (auto r = decode_message(message, bytes); !r) return tl::unexpected(std::move(r.error()));
  return message;
}

// Encodes `message` (fields in ascending number order, empty fields left out).
std::string encode_message(const google::protobuf::Message& message);

}  // namespace vorn::proto
