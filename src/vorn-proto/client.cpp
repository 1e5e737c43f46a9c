/*
 * Runs gRPC client calls as Asio coroutines: gRPC's callbacks put results into Handoff objects,
 * and the coroutine that started the call takes them out on its own executor. A unary call uses
 * UnaryState, which the coroutine owns. Streaming calls use the reactor State, set up by prepare,
 * which owns itself until OnDone. For a streaming call the order is hold, StartCall, reads or
 * writes, release, then the final status, which cannot arrive while the hold stands. Size limits
 * are checked here on both the request and the reply, and a local timer ends a call by marking it
 * timed out and cancelling it.
 */
#include "vorn-proto/client.hpp"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>

#include "vorn-proto/bridge.hpp"
#include "vorn-proto/grpc_glue.hpp"
#include "vorn-proto/router.hpp"

namespace vorn::proto {

namespace asio = boost::asio;

namespace detail {
namespace {
// Raised by the constructors of State and UnaryState and lowered by their destructors, so it
// counts call objects still in memory, not calls still on the wire. Relaxed order keeps the count
// exact but orders no other memory.
std::atomic<std::size_t> g_active_calls{0};
}  // namespace

// One call: the reactor with its context and buffers. It keeps itself alive until gRPC's last
// reaction (OnDone); the coroutine and the stream handle share it.
struct RawClientStream::State final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  // Set in prepare and moved away in OnDone. This cycle keeps the reactor alive while gRPC holds a
  // raw pointer to it.
  std::shared_ptr<State> self;
  asio::any_io_executor executor;
  Handoff<bool> opened;
  Handoff<std::optional<grpc::ByteBuffer>> reads;
  Handoff<bool> write_done;
  Handoff<grpc::Status> done;
  // Set by the local timer before it cancels, so that the resulting CANCELLED status can be told
  // from a cancellation with another cause.
  std::atomic<bool> timed_out{false};
  // Guards `holding`, which pairs one RemoveHold with the AddHold however often release() is
  // called.
  std::mutex mu;
  bool holding = false;

  State() { g_active_calls.fetch_add(1, std::memory_order_relaxed); }
  ~State() override { g_active_calls.fetch_sub(1, std::memory_order_relaxed); }

  void OnReadInitialMetadataDone(bool ok) override { opened.put(ok); }
  // A failed read means no more messages; it is passed on as nullopt, and the reason follows
  // separately through `done`.
  void OnReadDone(bool ok) override {
    if (ok) {
      // Taken out before the hand-off: the reader starts its next read into `response` as soon
      // as it holds this message, on its own thread, while this callback may still be running.
      grpc::ByteBuffer message;
      message.Swap(&response);
      reads.put(std::optional<grpc::ByteBuffer>(std::move(message)));
    } else {
      reads.put(std::nullopt);
    }
  }
  void OnWriteDone(bool ok) override { write_done.put(ok); }
  void OnDone(const grpc::Status& status) override {
    done.put(status);
    // The last reference may be this one, and freeing the call frees its context and with it
    // possibly the last reference to the channel. A channel must not be destroyed on a thread
    // of its own callback queue (gRPC then frees the queue twice), so the reference is dropped
    // on the run time instead.
    asio::post(executor, [last = std::move(self)] {});
  }

  // Needed before StartCall when operations are started outside gRPC's reactions: without a hold,
  // gRPC may run OnDone as soon as no operation is pending, and a later StartRead would touch a
  // finished call.
  void hold() {
    std::lock_guard lock(mu);
    holding = true;
    AddHold();
  }
  // May be called repeatedly, as next() and the stream's destructor both do; later calls return
  // early. RemoveHold runs after the lock is dropped, because it can be what lets the call
  // complete.
  void release() {
    {
      std::lock_guard lock(mu);
      if (!holding) return;
      holding = false;
    }
    RemoveHold();
  }
  void cancel() { ctx.TryCancel(); }
};

namespace {

using State = RawClientStream::State;

// A message may be spread over several slices, so they are joined in order into one string
// reserved at the full length.
std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The string_refs point into the context's memory and are not null-terminated, so each is copied
// by its size. Repeated keys are each passed to add().
Metadata collect(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [k, v] : md) {
    out.add(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

// The status of a finished call, with the metadata of its headers and trailers.
Status to_status(State& st, const grpc::Status& status) {
  // Both conditions matter: if the server's NOT_FOUND arrives just as the timer fires, the code is
  // not CANCELLED and NOT_FOUND is reported.
  if (st.timed_out && status.error_code() == grpc::StatusCode::CANCELLED) {
    return Status(StatusCode::kDeadlineExceeded, std::string(kTimedOut));
  }
  Metadata md = collect(st.ctx.GetServerInitialMetadata());
  Metadata trailers = collect(st.ctx.GetServerTrailingMetadata());
  for (const auto& e : trailers.entries()) md.add(e.first, e.second);
  // The cast carries the number over unchanged, so StatusCode has to number its codes as gRPC
  // does.
  return Status(static_cast<StatusCode>(status.error_code()), status.error_message(),
                std::move(md));
}

// For "decoded", 5000000 and 4194304 the text is "Error, decoded message length too large: found
// 5000000 bytes, the limit is: 4194304 bytes".
Status too_large(std::string_view what, std::size_t size, std::size_t limit) {
  return Status(StatusCode::kOutOfRange,
                fmt::format("Error, {} message length too large: found {} bytes, the limit is: {} "
                            "bytes",
                            what, size, limit));
}

// Prepares a call on `path`; nothing is sent before StartCall.
std::shared_ptr<State> prepare(const asio::any_io_executor& executor,
                               const std::shared_ptr<grpc::Channel>& channel,
                               const std::string& path, const CallOptions& options) {
  auto st = std::make_shared<State>();
  // From here only OnDone breaks the cycle, so the caller has to go on to StartCall; otherwise the
  // state is never freed and the active count stays up.
  st->self = st;
  st->executor = executor;
  // The handlers are kept inside the state's own members, so a strong reference would form a
  // second cycle that OnDone does not break.
  std::weak_ptr<State> weak = st;
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->cancel();
  };
  st->opened.set_on_cancel(cancel);
  st->reads.set_on_cancel(cancel);
  st->write_done.set_on_cancel(cancel);
  st->done.set_on_cancel(cancel);
  // The relative timeout becomes an absolute deadline at this moment, so time spent before
  // StartCall counts against it.
  if (options.timeout) {
    st->ctx.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  }
  // Metadata has to be in the context before the call starts. An entry that fails either check is
  // left out, and the call goes on without it.
  for (const auto& [k, v] : options.metadata.entries()) {
    if (is_valid_metadata_key(k) && is_valid_metadata_value(k, v)) st->ctx.AddMetadata(k, v);
  }
  grpc::GenericStub stub(channel);
  stub.PrepareBidiStreamingCall(&st->ctx, path, grpc::StubOptions(), st.get());
  return st;
}

// A local timer that cancels the call when it fires first.
class CallTimer {
 public:
  CallTimer(asio::any_io_executor executor, const std::shared_ptr<State>& st,
            std::optional<std::chrono::milliseconds> after)
      : timer_(std::move(executor)) {
    // With no duration given, no wait is started and the object does nothing.
    if (!after) return;
    timer_.expires_after(*after);
    timer_.async_wait([st](boost::system::error_code ec) {
      // An error code here means the timer was cancelled before it expired, so the call is left
      // alone.
      if (ec) return;
      // The flag is set before the cancel: the CANCELLED status may reach the waiting coroutine at
      // once, and to_status reads the flag then.
      st->timed_out = true;
      st->cancel();
    });
  }
  ~CallTimer() { timer_.cancel(); }
  void cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

// A null state stands for a stream that has already ended. Otherwise the headers must have
// arrived, since gRPC allows reading the initial metadata only after that; server_streaming_call
// waits for `opened` first.
RawClientStream::RawClientStream(std::shared_ptr<State> state) : state_(std::move(state)) {
  if (state_) headers_ = collect(state_->ctx.GetServerInitialMetadata());
}

// Cancelling alone is not enough: while the hold stands, OnDone does not run and the state keeps
// itself alive.
RawClientStream::~RawClientStream() {
  if (!state_) return;
  state_->cancel();
  state_->release();
}

void RawClientStream::cancel() {
  if (state_) state_->cancel();
}

// One read is started per call and awaited before returning, so calls must not overlap: gRPC
// allows a single outstanding read, and they share the `response` buffer.
asio::awaitable<std::optional<Result<std::string>>> RawClientStream::next() {
  if (ended_ || !state_) co_return std::nullopt;
  auto st = state_;
  st->StartRead(&st->response);
  auto buffer = co_await st->reads.take();
  if (buffer) {
    auto limit = max_decoding_;
    // The limit itself is allowed: with 4194304, a message of 4194304 bytes passes and one of
    // 4194305 ends the stream. The size error is returned without waiting for the call's own
    // status.
    if (buffer->Length() > limit) {
      st->cancel();
      ended_ = true;
      st->release();
      co_return Result<std::string>(tl::unexpected(too_large("decoded", buffer->Length(), limit)));
    }
    co_return Result<std::string>(flatten(*buffer));
  }
  ended_ = true;
  // Has to come before waiting on `done`, because gRPC withholds OnDone while the hold is in place
  // and the wait would not end.
  st->release();
  auto status = co_await st->done.take();
  if (status.ok()) co_return std::nullopt;
  co_return Result<std::string>(tl::unexpected(to_status(*st, status)));
}

namespace {

// One unary call: gRPC's unary callback call with its context and buffers. The reply and the
// status arrive together in one completion, so the waiting coroutine is resumed once per call.
// The coroutine owns the state; the completion only hands the status over and touches nothing
// after that, so the context (and with it possibly the last reference to the channel) is always
// freed on the run time.
struct UnaryState {
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  Handoff<grpc::Status> done;
  std::atomic<bool> timed_out{false};

  UnaryState() { g_active_calls.fetch_add(1, std::memory_order_relaxed); }
  ~UnaryState() { g_active_calls.fetch_sub(1, std::memory_order_relaxed); }
  UnaryState(const UnaryState&) = delete;
  UnaryState& operator=(const UnaryState&) = delete;

  void cancel() { ctx.TryCancel(); }
};

// The counterpart of CallTimer for UnaryState. The timer object is created only when a duration is
// given, so a call without one sets up no timer.
class UnaryTimer {
 public:
  UnaryTimer(const asio::any_io_executor& executor, const std::shared_ptr<UnaryState>& st,
             std::optional<std::chrono::milliseconds> after) {
    if (!after) return;
    timer_.emplace(executor);
    timer_->expires_after(*after);
    timer_->async_wait([st](boost::system::error_code ec) {
      if (ec) return;
      st->timed_out = true;
      st->cancel();
    });
  }
  ~UnaryTimer() { cancel(); }
  void cancel() {
    if (timer_) timer_->cancel();
  }

 private:
  std::optional<asio::steady_timer> timer_;
};

// Follows the same rule as to_status: a timeout replaces only a CANCELLED status, and other
// statuses keep their code, text and metadata.
Status unary_status(UnaryState& st, const grpc::Status& status) {
  if (st.timed_out && status.error_code() == grpc::StatusCode::CANCELLED) {
    return Status(StatusCode::kDeadlineExceeded, std::string(kTimedOut));
  }
  Metadata md = collect(st.ctx.GetServerInitialMetadata());
  Metadata trailers = collect(st.ctx.GetServerTrailingMetadata());
  for (const auto& e : trailers.entries()) md.add(e.first, e.second);
  return Status(static_cast<StatusCode>(status.error_code()), status.error_message(),
                std::move(md));
}

}  // namespace

asio::awaitable<Result<RawReply>> unary_call(std::shared_ptr<grpc::Channel> channel,
                                             std::string path, std::string body,
                                             ClientLimits limits, CallOptions options) {
  // Checked before the state exists, so a rejected request is neither sent nor counted as active.
  // A body of exactly the limit passes.
  if (limits.max_encoding && body.size() > *limits.max_encoding) {
    co_return tl::unexpected(too_large("encoded", body.size(), *limits.max_encoding));
  }
  auto executor = co_await asio::this_coro::executor;
  auto st = std::make_shared<UnaryState>();
  std::weak_ptr<UnaryState> weak = st;
  st->done.set_on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  if (options.timeout) {
    st->ctx.set_deadline(std::chrono::system_clock::now() + *options.timeout);
  }
  for (const auto& [k, v] : options.metadata.entries()) {
    if (is_valid_metadata_key(k) && is_valid_metadata_value(k, v)) st->ctx.AddMetadata(k, v);
  }
  st->request = to_byte_buffer(body);
  body.clear();
  grpc::GenericStub stub(channel);
  // A shared pointer captured by the callback could become the last reference and free the context
  // on a gRPC thread.
  UnaryState* raw = st.get();
  stub.UnaryCall(&st->ctx, path, grpc::StubOptions(), &st->request, &st->response,
                 [raw](grpc::Status status) { raw->done.put(std::move(status)); });
  UnaryTimer timer(executor, st, options.timer);
  auto status = co_await st->done.take();
  timer.cancel();
  if (!status.ok()) co_return tl::unexpected(unary_status(*st, status));
  // An OK status without a message leaves the reply buffer unset.
  if (!st->response.Valid()) co_return failure(StatusCode::kInternal, "Missing response message.");
  if (st->response.Length() > limits.decoding()) {
    co_return tl::unexpected(too_large("decoded", st->response.Length(), limits.decoding()));
  }
  // The metadata of a successful reply comes from the headers alone; trailers are collected only
  // for a failed status.
  co_return RawReply{flatten(st->response), collect(st->ctx.GetServerInitialMetadata())};
}

asio::awaitable<Result<std::unique_ptr<RawClientStream>>> server_streaming_call(
    std::shared_ptr<grpc::Channel> channel, std::string path, std::string body, ClientLimits limits,
    CallOptions options) {
  if (limits.max_encoding && body.size() > *limits.max_encoding) {
    co_return tl::unexpected(too_large("encoded", body.size(), *limits.max_encoding));
  }
  auto executor = co_await asio::this_coro::executor;
  auto st = prepare(executor, channel, path, options);
  st->request = to_byte_buffer(body);
  body.clear();
  // The stream's later reads come from next(), outside any reaction, so the hold stays until the
  // stream ends or is dropped.
  st->hold();
  // Operations started before StartCall are queued until it runs. Marking the write as the last
  // one also closes the sending side, as the single request is all the client sends.
  st->StartWriteLast(&st->request, grpc::WriteOptions());
  st->StartCall();
  CallTimer timer(executor, st, options.timer);
  bool opened = co_await st->opened.take();
  // Once the headers are in, only options.timeout, set as the context's deadline, still bounds the
  // stream.
  timer.cancel();
  // `opened` is false when the call ended without headers. The flag is tested as well, since the
  // timer may have fired while the headers were arriving.
  if (!opened || st->timed_out) {
    st->cancel();
    st->release();
    auto status = co_await st->done.take();
    if (st->timed_out) {
      co_return failure(StatusCode::kDeadlineExceeded, std::string(kTimedOut));
    }
    if (!status.ok()) co_return tl::unexpected(to_status(*st, status));
    // Answered with OK and no headers: a stream that ended before its first message.
    auto stream = std::make_unique<RawClientStream>(nullptr);
    co_return stream;
  }
  // The stream takes over the duty to release the hold, in next() or in its destructor.
  auto stream = std::make_unique<RawClientStream>(st);
  stream->max_decoding_ = limits.decoding();
  co_return stream;
}

asio::awaitable<Result<RawReply>> client_streaming_call(std::shared_ptr<grpc::Channel> channel,
                                                        std::string path,
                                                        std::vector<std::string> bodies,
                                                        ClientLimits limits, CallOptions options) {
  // All messages are measured before the call is prepared, so one oversized message in the middle
  // means that none is sent.
  for (const auto& b : bodies) {
    if (limits.max_encoding && b.size() > *limits.max_encoding) {
      co_return tl::unexpected(too_large("encoded", b.size(), *limits.max_encoding));
    }
  }
  auto executor = co_await asio::this_coro::executor;
  auto st = prepare(executor, channel, path, options);
  st->hold();
  st->StartCall();
  CallTimer timer(executor, st, options.timer);
  for (auto& b : bodies) {
    // One buffer serves every message. Waiting for `write_done` below is what makes it free to
    // overwrite, and gRPC allows only one outstanding write.
    st->request = to_byte_buffer(b);
    st->StartWrite(&st->request);
    // A failed write means the call can take no more messages; the remaining ones are skipped and
    // the final status tells why.
    if (!co_await st->write_done.take()) break;
  }
  st->StartWritesDone();
  st->StartRead(&st->response);
  // No further operation is started from this coroutine, so the hold can go; the pending read
  // still keeps OnDone back until it finishes.
  st->release();
  auto reply = co_await st->reads.take();
  auto status = co_await st->done.take();
  timer.cancel();
  // The status is tested before the reply, so a server error is reported as such and not as a
  // missing message.
  if (!status.ok()) co_return tl::unexpected(to_status(*st, status));
  if (!reply) co_return failure(StatusCode::kInternal, "Missing response message.");
  if (reply->Length() > limits.decoding()) {
    co_return tl::unexpected(too_large("decoded", reply->Length(), limits.decoding()));
  }
  co_return RawReply{flatten(*reply), collect(st->ctx.GetServerInitialMetadata())};
}

}  // namespace detail

std::size_t active_client_calls() { return detail::g_active_calls.load(std::memory_order_relaxed); }

void prepare_grpc_process() {
  static std::once_flag once;
  // The Abseil setting is global to the process; call_once lets every channel set-up ask for it,
  // even from several threads at once.
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

void apply_channel_arguments(grpc::ChannelArguments& args) {
  prepare_grpc_process();
  // gRPC takes an int here, so the ceiling has to fit in one.
  args.SetMaxReceiveMessageSize(static_cast<int>(kClientTransportCeiling));
  // -1 removes gRPC's own limit on sending, which leaves max_encoding as the limit on requests.
  args.SetMaxSendMessageSize(-1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
}

std::shared_ptr<grpc::Channel> insecure_channel(const std::string& target) {
  grpc::ChannelArguments args;
  apply_channel_arguments(args);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

}  // namespace vorn::proto
