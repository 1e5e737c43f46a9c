/*
 * Converts the dispatcher's records to protobuf envelopes and back. A record travels whole as CBOR
 * in the payload, and some of its values, such as id, meta or state, are copied beside it as
 * mirrors. On decoding, the payload wins: where a legal mirror is compared and disagrees, the
 * difference is logged and the payload's value returned. Status updates are stricter and refuse an
 * unknown state code. An Error thrown while encoding or decoding CBOR becomes a CodecError in the
 * result, so callers test the result instead of catching.
 */
#include "vorn-dispatcher/codec.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::dispatcher {

namespace {

// The span points into the string without copying it, so the payload must outlive every use of the
// result; a temporary string may only be passed within the same expression.
std::span<const std::uint8_t> bytes_of(const std::string& payload) {
  return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
}

// The length is passed explicitly because CBOR may contain zero bytes, which would otherwise end
// the string early.
std::string string_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// An instant before the epoch is sent as its negative whole seconds and no nanoseconds.
void set_envelope_time(google::protobuf::Timestamp* out, const Timestamp& t) {
  out->set_seconds(t.seconds);
  out->set_nanos(t.seconds < 0 ? 0 : static_cast<std::int32_t>(t.nanos));
}

// The decoders below do not read this copy; the meta they return comes out of the payload.
void set_envelope_meta(pb::Meta* out, const core::Meta& meta) {
  out->mutable_version()->set_index(meta.version.value);
  set_envelope_time(out->mutable_created_at(), meta.created_at);
  set_envelope_time(out->mutable_updated_at(), meta.updated_at);
}

template <class T>
CodecResult<std::string> encode_payload(std::string_view kind, std::string_view id,
                                        const T& value) {
  // The kind and id serve only to label the error; they do not affect the bytes.
  try {
    return string_of(cbor::encode(value));
  } catch (const Error& e) {
    return tl::unexpected(CodecError::payload_encode(kind, id, e.message()));
  }
}

template <class T>
CodecResult<T> decode_payload(std::string_view kind, std::string_view id,
                              const std::string& payload) {
  // Protobuf reads an unset field as an empty string, and no CBOR item is zero bytes long, so an
  // empty payload is reported as missing instead of as malformed.
  if (payload.empty()) return tl::unexpected(CodecError::missing(kind, "payload"));
  try {
    return cbor::decode<T>(bytes_of(payload));
  } catch (const Error& e) {
    return tl::unexpected(CodecError::payload_invalid(kind, id, e.message()));
  }
}

// The envelope of Secret, Config and NetworkAssignment: id, meta, payload.
template <class Envelope, class T>
CodecResult<Envelope> plain_envelope(std::string_view kind, const core::Id& id,
                                     const core::Meta& meta, const T& value) {
  auto payload = encode_payload(kind, id.str(), value);
  if (!payload) return tl::unexpected(std::move(payload.error()));
  Envelope out;
  out.set_id(id.str());
  set_envelope_meta(out.mutable_meta(), meta);
  out.set_payload(std::move(*payload));
  return out;
}

std::optional<core::TaskState> state_of_code(std::int32_t code) {
  // The range is tested before the cast because narrowing would wrap: 65536 would become 0 and
  // could pass for a different state.
  if (code < 0 || code > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return core::task_state_from_code(static_cast<std::uint16_t>(code));
}

// The desired state a mirror code stands for: the task-state code of the same name.
std::optional<core::DesiredState> desired_of_code(std::int32_t code) {
  using core::DesiredState;
  // A desired state has to be in this list for its mirror to be recognised; a code that matches
  // none of them gives no value and is then not compared.
  for (const DesiredState d : {DesiredState::Ready, DesiredState::Running, DesiredState::Complete,
                               DesiredState::Shutdown, DesiredState::Remove}) {
    if (core::code(core::as_task_state(d)) == code) return d;
  }
  return std::nullopt;
}

// Compares only mirrors that stand for a known state, so an unknown code passes without a log
// line. The task is never altered and the decode does not fail here.
void check_task_mirrors(const pb::Task& envelope, const core::Task& task) {
  if (const auto mirror = state_of_code(envelope.state()); mirror && *mirror != task.status.state) {
    VORN_WARN(kCodecTarget)
        .field("task_id", task.id.str())
        .field("mirror", core::to_string(*mirror))
        .field("payload", core::to_string(task.status.state))
        .message("task envelope state mirror disagrees with its payload; trusting the payload");
  }
  if (const auto mirror = desired_of_code(envelope.desired_state());
      mirror && *mirror != task.desired_state) {
    VORN_WARN(kCodecTarget)
        .field("task_id", task.id.str())
        .field("mirror", core::to_string(*mirror))
        .field("payload", core::to_string(task.desired_state))
        .message(
            "task envelope desired-state mirror disagrees with its payload; trusting the payload");
  }
}

}  // namespace

CodecResult<core::Id> parse_id(std::string_view kind, std::string_view field,
                               std::string_view text) {
  auto id = core::Id::parse(text);
  // The kind and field name are added to the parser's message so that the error tells which id of
  // which message was bad.
  if (!id) return tl::unexpected(CodecError::bad_id(kind, field, text, id.error().message()));
  return std::move(*id);
}

CodecResult<pb::Node> encode_node(const core::Node& node) {
  auto payload = encode_payload("Node", node.id.str(), node);
  if (!payload) return tl::unexpected(std::move(payload.error()));
  pb::Node out;
  out.set_id(node.id.str());
  set_envelope_meta(out.mutable_meta(), node.meta);
  out.set_role(core::envelope_code(node.spec.role));
  out.set_availability(core::envelope_code(node.spec.availability));
  out.set_payload(std::move(*payload));
  return out;
}

// The role and availability mirrors are not compared with the payload, and the envelope's id is
// used only to label an error.
CodecResult<core::Node> decode_node(const pb::Node& envelope) {
  return decode_payload<core::Node>("Node", envelope.id(), envelope.payload());
}

CodecResult<pb::Task> encode_task(const core::Task& task) {
  auto payload = encode_payload("Task", task.id.str(), task);
  if (!payload) return tl::unexpected(std::move(payload.error()));
  pb::Task out;
  out.set_id(task.id.str());
  set_envelope_meta(out.mutable_meta(), task.meta);
  out.set_state(core::code(task.status.state));
  // The desired state is mapped to a task state first, so both mirrors use one numbering;
  // desired_of_code does the reverse.
  out.set_desired_state(core::code(core::as_task_state(task.desired_state)));
  out.set_payload(std::move(*payload));
  return out;
}

CodecResult<core::Task> decode_task(const pb::Task& envelope) {
  auto task = decode_payload<core::Task>("Task", envelope.id(), envelope.payload());
  // The mirrors can only be compared with a task that was read; a failed decode is returned as it
  // is.
  if (task) check_task_mirrors(envelope, *task);
  return task;
}

CodecResult<pb::Secret> encode_secret(const core::Secret& secret) {
  return plain_envelope<pb::Secret>("Secret", secret.id, secret.meta, secret);
}

CodecResult<core::Secret> decode_secret(const pb::Secret& envelope) {
  return decode_payload<core::Secret>("Secret", envelope.id(), envelope.payload());
}

CodecResult<pb::Config> encode_config(const core::Config& config) {
  return plain_envelope<pb::Config>("Config", config.id, config.meta, config);
}

CodecResult<core::Config> decode_config(const pb::Config& envelope) {
  return decode_payload<core::Config>("Config", envelope.id(), envelope.payload());
}

CodecResult<pb::NetworkAssignment> encode_network(const NetworkAssignment& assignment) {
  // The id and meta are those of the network inside, as the assignment has none of its own.
  return plain_envelope<pb::NetworkAssignment>("NetworkAssignment", assignment.network.id,
                                               assignment.network.meta, assignment);
}

CodecResult<NetworkAssignment> decode_network(const pb::NetworkAssignment& envelope) {
  auto assignment =
      decode_payload<NetworkAssignment>("NetworkAssignment", envelope.id(), envelope.payload());
  if (!assignment) return assignment;
  // The payload has already been read, so a message with both parts broken reports the payload. A
  // malformed id fails the decode even though the payload is good, while a well-formed id that
  // differs is only logged.
  auto id = parse_id("NetworkAssignment", "id", envelope.id());
  if (!id) return tl::unexpected(std::move(id.error()));
  if (*id != assignment->network.id) {
    VORN_WARN(kCodecTarget)
        .field("mirror", id->str())
        .field("payload", assignment->network.id.str())
        .message("network envelope id disagrees with its payload; trusting the payload");
  }
  return assignment;
}

CodecResult<pb::TaskStatusUpdate> encode_status(const core::Id& task_id,
                                                const core::TaskStatus& status) {
  auto payload = encode_payload("TaskStatus", task_id.str(), status);
  if (!payload) return tl::unexpected(std::move(payload.error()));
  pb::TaskStatusUpdate out;
  out.set_task_id(task_id.str());
  out.set_state(core::code(status.state));
  out.set_status(std::move(*payload));
  return out;
}

// Checks the id, then the mirror, then the payload, and returns the first failure. The returned
// task id comes from the envelope, the status from the payload.
CodecResult<DecodedStatus> decode_status(const pb::TaskStatusUpdate& update) {
  auto task_id = parse_id("TaskStatusUpdate", "task_id", update.task_id());
  if (!task_id) return tl::unexpected(std::move(task_id.error()));
  const auto mirror = state_of_code(update.state());
  // An optional without a value does not equal Remove, so an unknown code falls through to the
  // next check and gets its own error.
  if (mirror == core::TaskState::Remove) {
    return tl::unexpected(CodecError::desired_state_marker(update.task_id(), *mirror));
  }
  if (!mirror) return tl::unexpected(CodecError::illegal_value("TaskState", update.state()));
  auto status = decode_payload<core::TaskStatus>("TaskStatus", update.task_id(), update.status());
  if (!status) return tl::unexpected(std::move(status.error()));
  // The payload is tested as well because its state is the one returned: a Running mirror over a
  // Remove payload would otherwise cause only a warning.
  if (status->state == core::TaskState::Remove) {
    return tl::unexpected(CodecError::desired_state_marker(update.task_id(), status->state));
  }
  if (status->state != *mirror) {
    VORN_WARN(kCodecTarget)
        .field("task_id", task_id->str())
        .field("mirror", core::to_string(*mirror))
        .field("payload", core::to_string(status->state))
        .message("status update state mirror disagrees with its payload; trusting the payload");
  }
  return DecodedStatus{std::move(*task_id), std::move(*status)};
}

CodecResult<std::string> encode_description(const core::NodeDescription& description) {
  return encode_payload("NodeDescription", description.hostname, description);
}

CodecResult<std::optional<core::NodeDescription>> decode_description(std::string_view bytes) {
  // Here empty bytes mean that no description was sent and give a successful empty optional,
  // unlike in decode_payload, where they are an error.
  if (bytes.empty()) return std::optional<core::NodeDescription>{};
  try {
    return std::optional<core::NodeDescription>{cbor::decode<core::NodeDescription>(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})};
  } catch (const Error& e) {
    return tl::unexpected(CodecError::payload_invalid("NodeDescription", "", e.message()));
  }
}

CodecResult<std::chrono::nanoseconds> duration_from_proto(
    const google::protobuf::Duration* period) {
  if (period == nullptr) return tl::unexpected(CodecError::missing("HeartbeatResponse", "period"));
  constexpr std::int64_t kBillion = kNanosPerSecond;
  constexpr auto kSaturated = std::chrono::nanoseconds::max();
  // Normalised as protobuf Durations are: whole seconds carried out of the nanoseconds, then
  // the signs made to agree. A carry past i64::MAX seconds is a positive period beyond range.
  std::int64_t seconds = 0;
  // The remainder keeps the sign of the nanoseconds. For 1,500,000,000 it is 500,000,000 and one
  // second is carried below; for -1 it stays -1 with no carry.
  std::int64_t nanos = period->nanos() % kBillion;
  // The sum can overflow only when both parts have the same sign, so the sign of the seconds tells
  // the direction: too large saturates, too small is refused.
  if (__builtin_add_overflow(period->seconds(), period->nanos() / kBillion, &seconds)) {
    if (period->seconds() > 0) return kSaturated;
    return tl::unexpected(
        CodecError::missing("HeartbeatResponse", "period (negative or out of range)"));
  }
  // Without this step a positive period could be refused for its negative nanoseconds: 2 s and
  // -500,000,000 ns become 1 s and 500,000,000 ns.
  if (seconds > 0 && nanos < 0) {
    seconds -= 1;
    nanos += kBillion;
  } else if (seconds < 0 && nanos > 0) {
    seconds += 1;
    nanos -= kBillion;
  }
  // The signs agree by now, so either part below zero means a negative period. Zero is accepted.
  if (seconds < 0 || nanos < 0) {
    return tl::unexpected(
        CodecError::missing("HeartbeatResponse", "period (negative or out of range)"));
  }
  std::int64_t total = 0;
  // A 64-bit count of nanoseconds ends just after 9,223,372,036 seconds. One second more overflows
  // the multiplication, while that same second count with 900,000,000 ns overflows only the
  // addition, so both need the check.
  if (__builtin_mul_overflow(seconds, kBillion, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return kSaturated;
  }
  return std::chrono::nanoseconds(total);
}

}  // namespace vorn::dispatcher
