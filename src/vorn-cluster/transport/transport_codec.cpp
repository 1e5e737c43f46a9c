/*
 * Turns the consensus RPC payloads and forwarded proposals into CBOR and back, and builds the
 * error texts and gRPC statuses that report a failure. Plain structs are described by `fields`
 * overloads that name their keys; variants and the vote request have hand-written `Codec`
 * specialisations. A variant without data is written as its bare name and one with data as a
 * one-pair map, so a reply nests, for example, Err, then Fatal, then StorageError, then IO.
 * `encode` and `decode` are the entry points: they run the codecs, which report bad input by
 * throwing, and turn a standard exception into a `CodecError` carrying the RPC and payload labels.
 */
#include "vorn-cluster/transport/transport_codec.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cluster/log/log_entry.hpp"
#include "vorn-cluster/store/snapshot.hpp"

namespace vorn::raft {

// The same forms as the log store's vote and the log entries' records.
constexpr auto fields(rec::tag<Vote>) {
  using T = Vote;
  // The overload sits in vorn::raft because argument-dependent lookup on `rec::tag<Vote>` searches
  // the namespace of the template argument. The strings are the wire keys, so renaming a C++
  // member is harmless while changing a string breaks the exchange with peers.
  return rec::record("Vote", rec::field("leader_id", &T::leader_id),
                     rec::field("committed", &T::committed));
}

// A vote request on the wire. The "pre_vote" key is written only on pre-votes and the
// "left_out_by" key (the log id of the membership entry that left the candidate out) only by a
// candidate its latest membership leaves out, so an ordinary vote request keeps exactly its two
// keys, and no peer can read a pre-vote as a vote.
struct VoteRequestWire {
  Vote vote;
  std::optional<LogId> last_log_id;
  bool pre_vote = false;
  std::optional<LogId> left_out_by;
};
constexpr auto fields(rec::tag<VoteRequestWire>) {
  using T = VoteRequestWire;
  // The last two keys need their defaults because the writer leaves them out when they are unset:
  // a map holding only "vote" and "last_log_id" reads back with `pre_vote` false and `left_out_by`
  // empty.
  return rec::record("VoteRequest", rec::field("vote", &T::vote),
                     rec::field("last_log_id", &T::last_log_id),
                     rec::field("pre_vote", &T::pre_vote).default_when_missing(),
                     rec::field("left_out_by", &T::left_out_by).default_when_missing());
}

constexpr auto fields(rec::tag<VoteResponse>) {
  using T = VoteResponse;
  return rec::record("VoteResponse", rec::field("vote", &T::vote),
                     rec::field("vote_granted", &T::vote_granted),
                     rec::field("last_log_id", &T::last_log_id));
}

constexpr auto fields(rec::tag<AppendEntriesRequest<cluster::ClusterRaftTypes>>) {
  using T = AppendEntriesRequest<cluster::ClusterRaftTypes>;
  // An unset `prev_log_id` or `leader_commit` keeps its key with a null value, unlike the two
  // optional keys of a vote request, so the map has four pairs for every append.
  return rec::record("AppendEntriesRequest", rec::field("vote", &T::vote),
                     rec::field("prev_log_id", &T::prev_log_id), rec::field("entries", &T::entries),
                     rec::field("leader_commit", &T::leader_commit));
}

constexpr auto fields(rec::tag<SnapshotMeta>) {
  using T = SnapshotMeta;
  return rec::record("SnapshotMeta", rec::field("last_log_id", &T::last_log_id),
                     rec::field("last_membership", &T::last_membership),
                     rec::field("snapshot_id", &T::snapshot_id));
}

constexpr auto fields(rec::tag<SnapshotSegmentId>) {
  using T = SnapshotSegmentId;
  return rec::record("SnapshotSegmentId", rec::field("id", &T::id),
                     rec::field("offset", &T::offset));
}

constexpr auto fields(rec::tag<SnapshotMismatch>) {
  using T = SnapshotMismatch;
  return rec::record("SnapshotMismatch", rec::field("expect", &T::expect),
                     rec::field("got", &T::got));
}

constexpr auto fields(rec::tag<InstallSnapshotRequest>) {
  using T = InstallSnapshotRequest;
  // `data` goes out as an array of integers, not as a CBOR byte string. Values up to 23 take one
  // byte and larger ones two, so a chunk can come close to twice its size on the wire, which
  // matters when choosing chunk sizes against message limits.
  return rec::record("InstallSnapshotRequest", rec::field("vote", &T::vote),
                     rec::field("meta", &T::meta), rec::field("offset", &T::offset),
                     rec::field("data", &T::data), rec::field("done", &T::done));
}

constexpr auto fields(rec::tag<InstallSnapshotResponse>) {
  using T = InstallSnapshotResponse;
  return rec::record("InstallSnapshotResponse", rec::field("vote", &T::vote));
}

}  // namespace vorn::raft

namespace vorn::cluster::transport::wire {

// The storage error's subject, with its kind by name.
struct Subject {
  // Held as text so that the wire does not depend on the enum's numeric values; `to_wire` and
  // `from_wire` translate it through `kSubjectKinds`.
  std::string kind;
  std::optional<raft::LogId> log_id;
  std::optional<std::uint64_t> index;
  std::optional<std::string> snapshot_id;
};
constexpr auto fields(rec::tag<Subject>) {
  using T = Subject;
  return rec::record("ErrorSubject", rec::field("kind", &T::kind), rec::field("log_id", &T::log_id),
                     rec::field("index", &T::index), rec::field("snapshot_id", &T::snapshot_id));
}

struct IoSource {
  Subject subject;
  std::string message;
};
constexpr auto fields(rec::tag<IoSource>) {
  using T = IoSource;
  return rec::record("StorageIOError", rec::field("subject", &T::subject),
                     rec::field("message", &T::message));
}

struct Io {
  std::string verb;
  IoSource source;
  // Written as null by the codec below. A value sent by a peer is read into this field and then
  // dropped, since the in-memory error is rebuilt without it.
  std::optional<std::string> backtrace;
};
constexpr auto fields(rec::tag<Io>) {
  using T = Io;
  return rec::record("IO", rec::field("verb", &T::verb), rec::field("source", &T::source),
                     rec::field("backtrace", &T::backtrace));
}

struct Defensive {
  Subject source;
  std::string violation;
};
constexpr auto fields(rec::tag<Defensive>) {
  using T = Defensive;
  return rec::record("Defensive", rec::field("source", &T::source),
                     rec::field("violation", &T::violation));
}

// The position of a name is the numeric value of its enumerator: `to_wire` indexes with the kind
// and `from_wire` casts the found index back. A kind added to or moved in the enum needs the same
// change here, and changing a spelling changes the wire form.
constexpr std::array<std::string_view, 8> kSubjectKinds{
    "Store", "Vote", "Logs", "Log", "LogIndex", "Snapshot", "StateMachine", "Apply"};
// Follows the numeric order of `raft::ErrorVerb` under the same rule as the subject kinds: the
// storage error codec indexes it when writing and casts the index back when reading.
constexpr std::array<std::string_view, 4> kVerbs{"Read", "Write", "Seek", "Delete"};

// Finds the position of `name` by a linear, case-sensitive search, which the callers cast to an
// enum. An unknown name has no fallback value: a verb "Open" fails with "unknown variant `Open`,
// expected a storage verb". No return follows the failure call, so that call must not come back.
template <std::size_t N>
std::size_t index_of(const std::array<std::string_view, N>& names, std::string_view name,
                     std::string_view what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  cbor::Reader::fail(fmt::format("unknown variant `{}`, expected {}", name, what));
}

Subject to_wire(const raft::ErrorSubject& s) {
  return Subject{std::string(kSubjectKinds[static_cast<std::size_t>(s.kind)]), s.log_id, s.index,
                 s.snapshot_id};
}

raft::ErrorSubject from_wire(const Subject& s) {
  raft::ErrorSubject out;
  out.kind =
      static_cast<raft::ErrorSubject::Kind>(index_of(kSubjectKinds, s.kind, "an error subject"));
  out.log_id = s.log_id;
  out.index = s.index;
  out.snapshot_id = s.snapshot_id;
  return out;
}

}  // namespace vorn::cluster::transport::wire

namespace vorn::cbor {

namespace {

// Reads the value of a variant that carries data, refusing the bare name.
void need_data(const EnumHead& head, std::string_view expected) {
  // Without this check a bare "HigherVote" would let the caller go on and take whatever item
  // follows in the input as the variant's value. Call it after `read_enum_head` and before reading
  // the value.
  if (!head.map_form) fail_missing_variant_data(expected);
}

}  // namespace

template <>
struct Codec<raft::VoteRequest> {
  static constexpr bool custom = true;
  // The keys in the record's order, the last two only when set.
  static void write(Writer& w, const raft::VoteRequest& v) {
    // CBOR puts the number of pairs before the pairs, so this sum must match the conditions below
    // exactly. An ordinary request gives 2, a pre-vote 3, and a pre-vote from a left-out candidate
    // 4; a wrong count would make a reader stop early or swallow the next item as a key.
    w.write_map(2 + (v.pre_vote ? 1 : 0) + (v.left_out_by ? 1 : 0));
    w.write_text("vote");
    cbor::write(w, v.vote);
    w.write_text("last_log_id");
    cbor::write(w, v.last_log_id);
    if (v.pre_vote) {
      w.write_text("pre_vote");
      w.write_bool(true);
    }
    if (v.left_out_by) {
      w.write_text("left_out_by");
      cbor::write(w, *v.left_out_by);
    }
  }
  static raft::VoteRequest read(Reader& r) {
    // Reading goes through the plain mirror struct so that the record description handles missing
    // keys and defaults; only writing needs custom code, because it omits keys.
    auto wire = cbor::read<raft::VoteRequestWire>(r);
    return raft::VoteRequest{wire.vote, wire.last_log_id, wire.pre_vote, wire.left_out_by};
  }
  static std::string expecting() { return "struct VoteRequest"; }
};

template <>
struct Codec<raft::AppendEntriesResponse> {
  static constexpr bool custom = true;
  static constexpr std::array<std::string_view, 4> kNames{"Success", "Conflict", "HigherVote",
                                                          "PartialSuccess"};
  static void write(Writer& w, const raft::AppendEntriesResponse& v) {
    using R = raft::AppendEntriesResponse;
    // The two outcomes without data are bare text with no map around them, which is the form
    // `finish_unit_variant` completes in `read`.
    if (std::holds_alternative<R::Success>(v.v)) {
      w.write_text("Success");
    } else if (std::holds_alternative<R::Conflict>(v.v)) {
      w.write_text("Conflict");
    } else if (const auto* h = std::get_if<R::HigherVote>(&v.v)) {
      w.write_map(1);
      w.write_text("HigherVote");
      cbor::write(w, h->vote);
    } else {
      w.write_map(1);
      w.write_text("PartialSuccess");
      // `matching` may be empty and is then written as null, so {"PartialSuccess": null} is a
      // valid answer and differs from the bare name, which `read` refuses.
      cbor::write(w, std::get<R::PartialSuccess>(v.v).matching);
    }
  }
  static raft::AppendEntriesResponse read(Reader& r) {
    using R = raft::AppendEntriesResponse;
    const EnumHead head = read_enum_head(r, kNames);
    R out;
    // The case numbers are positions in `kNames`, and the default branch stands for the last one,
    // "PartialSuccess". Reordering the names or adding one means changing these cases too.
    switch (head.index) {
      case 0:
        finish_unit_variant(r, head);
        out.v = R::Success{};
        break;
      case 1:
        finish_unit_variant(r, head);
        out.v = R::Conflict{};
        break;
      case 2:
        need_data(head, "struct Vote");
        out.v = R::HigherVote{cbor::read<raft::Vote>(r)};
        break;
      default:
        need_data(head, "option");
        out.v = R::PartialSuccess{cbor::read<std::optional<raft::LogId>>(r)};
        break;
    }
    // Closes what `read_enum_head` opened, once per head and after the variant's value has been
    // consumed. It runs for bare names as well as for the map form.
    r.leave();
    return out;
  }
  static std::string expecting() { return "enum AppendEntriesResponse"; }
};

template <>
struct Codec<raft::StorageError> {
  static constexpr bool custom = true;
  static constexpr std::array<std::string_view, 2> kNames{"Defensive", "IO"};
  static void write(Writer& w, const raft::StorageError& e) {
    using namespace cluster::transport::wire;
    // Both kinds of storage error carry data, so the one-pair map can be opened before looking at
    // which one it is.
    w.write_map(1);
    if (const auto* d = std::get_if<raft::DefensiveError>(&e.v)) {
      w.write_text("Defensive");
      cbor::write(w, Defensive{to_wire(d->subject), d->violation});
    } else {
      const auto& io = std::get<raft::StorageIOError>(e.v);
      w.write_text("IO");
      // The conversion is total only while each verb has an entry in `kVerbs`. The trailing null
      // keeps the "backtrace" key present although no backtrace is sent.
      cbor::write(w, Io{std::string(kVerbs[static_cast<std::size_t>(io.verb)]),
                        IoSource{to_wire(io.subject), io.message}, std::nullopt});
    }
  }
  static raft::StorageError read(Reader& r) {
    using namespace cluster::transport::wire;
    const EnumHead head = read_enum_head(r, kNames);
    raft::StorageError out;
    if (head.index == 0) {
      need_data(head, "struct Defensive");
      auto d = cbor::read<Defensive>(r);
      out.v = raft::DefensiveError{from_wire(d.source), std::move(d.violation)};
    } else {
      need_data(head, "struct IO");
      auto io = cbor::read<Io>(r);
      // The names are turned back into enums here, after the record has been read, so a
      // well-formed map with an unknown subject kind or verb still fails the whole decode.
      out.v = raft::StorageIOError{
          from_wire(io.source.subject),
          static_cast<raft::ErrorVerb>(index_of(kVerbs, io.verb, "a storage verb")),
          std::move(io.source.message)};
    }
    r.leave();
    return out;
  }
  static std::string expecting() { return "enum StorageError"; }
};

template <>
struct Codec<raft::Fatal> {
  static constexpr bool custom = true;
  // "Panicked" is the name peers know a broken invariant by.
  static constexpr std::array<std::string_view, 3> kNames{"Panicked", "Stopped", "StorageError"};
  static void write(Writer& w, const raft::Fatal& f) {
    if (std::holds_alternative<raft::BrokenInvariant>(f.v)) {
      // Only the name travels. The reading side restores a default `BrokenInvariant`, so details
      // of the failure have to be looked for on the node that had it.
      w.write_text("Panicked");
    } else if (std::holds_alternative<raft::Stopped>(f.v)) {
      w.write_text("Stopped");
    } else {
      w.write_map(1);
      w.write_text("StorageError");
      cbor::write(w, std::get<raft::StorageError>(f.v));
    }
  }
  static raft::Fatal read(Reader& r) {
    const EnumHead head = read_enum_head(r, kNames);
    raft::Fatal out;
    switch (head.index) {
      case 0:
        finish_unit_variant(r, head);
        out.v = raft::BrokenInvariant{};
        break;
      case 1:
        finish_unit_variant(r, head);
        out.v = raft::Stopped{};
        break;
      default:
        need_data(head, "enum StorageError");
        out.v = cbor::read<raft::StorageError>(r);
        break;
    }
    r.leave();
    return out;
  }
  static std::string expecting() { return "enum Fatal"; }
};

// {"Fatal": fatal}, or for the snapshot's error also {"APIError": {"SnapshotMismatch": ...}}.
template <class E>
struct Codec<raft::RaftError<E>> {
  static constexpr bool custom = true;
  static constexpr std::array<std::string_view, 2> kNames{"Fatal", "APIError"};
  // `SnapshotMismatch` is the one error type that enables the "APIError" form, in `write` and in
  // `read` alike.
  static constexpr bool kHasApi = std::is_same_v<E, raft::SnapshotMismatch>;
  static void write(Writer& w, const raft::RaftError<E>& e) {
    w.write_map(1);
    if (const auto* f = std::get_if<raft::Fatal>(&e.v)) {
      w.write_text("Fatal");
      cbor::write(w, *f);
      // The map was opened for a single pair, so nothing more may be written once the fatal error
      // is out.
      return;
    }
    if constexpr (kHasApi) {
      w.write_text("APIError");
      w.write_map(1);
      w.write_text("SnapshotMismatch");
      cbor::write(w, std::get<E>(e.v));
    } else {
      // NoApiError never occurs: the library's vote and append errors are fatal only.
      w.write_text("Fatal");
      // The map header above has already announced one pair, so this branch must write one as well
      // to keep the output well formed.
      cbor::write(w, raft::Fatal{raft::BrokenInvariant{}});
    }
  }
  static raft::RaftError<E> read(Reader& r) {
    // Limits the accepted names to the first one for vote and append errors: their replies may say
    // "Fatal" but not "APIError". This relies on "Fatal" being first in `kNames`.
    const std::size_t names = kHasApi ? 2 : 1;
    const EnumHead head = read_enum_head(r, std::span(kNames.data(), names));
    raft::RaftError<E> out;
    if (head.index == 0) {
      need_data(head, "enum Fatal");
      out.v = cbor::read<raft::Fatal>(r);
    } else {
      need_data(head, "enum InstallSnapshotError");
      static constexpr std::array<std::string_view, 1> kApi{"SnapshotMismatch"};
      // An API error is an enum inside an enum, so a second head is read here. It gets its own
      // `leave` below, before the one that closes the outer head; dropping either would leave the
      // reader's nesting unbalanced.
      const EnumHead api = read_enum_head(r, kApi);
      need_data(api, "struct SnapshotMismatch");
      // The assignment is compiled only for the error type that can hold a mismatch. For the other
      // types this branch is not entered, because a single accepted name gives index 0.
      if constexpr (kHasApi) out.v = cbor::read<raft::SnapshotMismatch>(r);
      r.leave();
    }
    r.leave();
    return out;
  }
  static std::string expecting() { return "enum RaftError"; }
};

// {"Ok": value} or {"Err": error}.
template <class T, class E>
struct Codec<raft::Result<T, E>> {
  static constexpr bool custom = true;
  static constexpr std::array<std::string_view, 2> kNames{"Ok", "Err"};
  static void write(Writer& w, const raft::Result<T, E>& v) {
    w.write_map(1);
    if (v.has_value()) {
      w.write_text("Ok");
      cbor::write(w, v.value());
    } else {
      w.write_text("Err");
      cbor::write(w, v.error());
    }
  }
  static raft::Result<T, E> read(Reader& r) {
    const EnumHead head = read_enum_head(r, kNames);
    // Neither side may be a bare name. The check comes before the value is read, and its second
    // argument only words the error.
    need_data(head, head.index == 0 ? "the response" : "the error");
    if (head.index == 0) {
      raft::Result<T, E> out(cbor::read<T>(r));
      r.leave();
      return out;
    }
    // `raft::err` marks the value as the error side of the result, where the success path above
    // passes the value directly.
    raft::Result<T, E> out(raft::err(cbor::read<E>(r)));
    r.leave();
    return out;
  }
  static std::string expecting() { return "enum Result"; }
};

}  // namespace vorn::cbor

namespace vorn::cluster::transport {

// The base class is initialised before the members, so the text is formatted while `message` is
// still whole, and only then is it moved into `detail_`. The parts are kept separately so that
// callers need not parse the text.
CodecError::CodecError(std::string_view op, std::string_view direction, std::string_view what,
                       std::string message)
    : Error(fmt::format("raft {}: {} the CBOR payload of {}: {}", op, direction, what, message)),
      op_(op),
      direction_(direction),
      what_(what),
      detail_(std::move(message)) {}

// As in `CodecError`, `addr` and `reason` are formatted into the base's message first and moved
// into the members afterwards.
PeerRpcError::PeerRpcError(std::string_view op, std::uint64_t target, std::string addr,
                           std::string reason)
    : Error(fmt::format("raft {} to member {} at {}: {}", op, target, addr, reason)),
      op_(op),
      target_(target),
      addr_(std::move(addr)),
      reason_(std::move(reason)) {}

TransportError TransportError::invalid_peer_address(std::string_view addr,
                                                    std::string_view reason) {
  // The address is quoted and escaped so that stray quotes stay visible in the message: a"b
  // appears as "a\"b".
  return TransportError(Kind::InvalidPeerAddress,
                        fmt::format("peer address {} is not a usable host:port endpoint: {}",
                                    vorn::quoted(addr), reason));
}

TransportError TransportError::tls(const Error& tls_error) {
  return TransportError(Kind::Tls, fmt::format("building the raft client TLS configuration: {}",
                                               tls_error.message()));
}

template <class T>
tl::expected<std::vector<std::uint8_t>, CodecError> encode(std::string_view op,
                                                           std::string_view what, const T& value) {
  // Failures inside the codecs come as exceptions, and callers get them as a value instead. Only
  // types derived from `std::exception` are converted; anything else passes through.
  try {
    return cbor::encode(value);
  } catch (const std::exception& e) {
    return tl::make_unexpected(CodecError(op, "encoding", what, e.what()));
  }
}

template <class T>
tl::expected<T, CodecError> decode(std::string_view op, std::string_view what,
                                   std::span<const std::uint8_t> bytes) {
  // The checks made in nested codecs, such as an unknown variant name, end here too, so the caller
  // sees either a complete value or an error and no partly filled one.
  try {
    return cbor::decode<T>(bytes);
  } catch (const std::exception& e) {
    return tl::make_unexpected(CodecError(op, "decoding", what, e.what()));
  }
}

// The templates are defined in this source and not in the header, so a payload type links only if
// it is listed below. The macro takes one argument, which is why the reply types go in by alias:
// the comma in `Result<T, E>` would split it in two.
#define VORN_TRANSPORT_PAYLOAD(T)                                                    \
  template tl::expected<std::vector<std::uint8_t>, CodecError> encode<T>(            \
      std::string_view, std::string_view, const T&);                                 \
  template tl::expected<T, CodecError> decode<T>(std::string_view, std::string_view, \
                                                 std::span<const std::uint8_t>);

VORN_TRANSPORT_PAYLOAD(raft::VoteRequest)
VORN_TRANSPORT_PAYLOAD(AppendEntriesRequest)
VORN_TRANSPORT_PAYLOAD(raft::InstallSnapshotRequest)
VORN_TRANSPORT_PAYLOAD(VoteReply)
VORN_TRANSPORT_PAYLOAD(AppendEntriesReply)
VORN_TRANSPORT_PAYLOAD(InstallSnapshotReply)
VORN_TRANSPORT_PAYLOAD(Actions)
VORN_TRANSPORT_PAYLOAD(Claims)
VORN_TRANSPORT_PAYLOAD(ProposalResponse)

#undef VORN_TRANSPORT_PAYLOAD

proto::Status decode_status(const CodecError& error) {
  // The text is passed on unchanged, so the peer sees the same RPC and payload labels as the local
  // log would show.
  return proto::Status(proto::StatusCode::kInvalidArgument, error.message());
}

proto::Status encode_status(const CodecError& error) {
  return proto::Status(proto::StatusCode::kInternal, error.message());
}

std::string_view code_name(proto::StatusCode code) { return proto::status_code_camel_name(code); }

std::string status_reason(const proto::Status& status) {
  // Gives the reason part of a `PeerRpcError`: kUnavailable with message "m" becomes "Unavailable:
  // m".
  return fmt::format("{}: {}", code_name(status.code), status.message);
}

}  // namespace vorn::cluster::transport
