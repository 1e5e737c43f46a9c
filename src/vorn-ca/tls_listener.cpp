/*
 * Accepts TCP connections, completes TLS on them and relays the decrypted bytes to a gRPC server
 * through a local socket pair, so gRPC itself sees a plaintext descriptor. An accept loop on one
 * strand takes a handshake slot per connection and starts a coroutine on that connection's own
 * strand, which runs the handshake, registers the peer, hands one end of the pair to gRPC and then
 * pumps both directions until they end. PeerRegistry links the descriptor number gRPC was given to
 * the verified certificate chain, so an entry must exist before gRPC gets the descriptor. Slot
 * bookkeeping is shared between strands under one mutex; a second mutex orders handoffs against
 * stop, which has to return before the server is shut down.
 */
#include "vorn-ca/tls_listener.hpp"

#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-ca/http2_guard.hpp"
#include "vorn-ca/ossl.hpp"

namespace vorn::ca {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Completion token that returns the error code as part of the result instead of throwing, so the
// loops below can use bytes that arrived together with an error and decide themselves when to end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- peer registry ----

std::optional<std::vector<std::string>> PeerRegistry::chain(std::string_view peer) const {
  // Returns a copy, so the caller holds no reference into the map. An unknown peer gives nullopt;
  // a known connection without a verified client certificate gives an empty vector.
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(peer);
  if (it == entries_.end()) return std::nullopt;
  return it->second.chain;
}

// Three outcomes: nullopt for an unknown peer, a null pointer for a known peer without a
// certificate, otherwise the result of reading the leaf, which is cached in the entry for later
// calls.
std::optional<std::shared_ptr<const PeerRegistry::Leaf>> PeerRegistry::identity(
    std::string_view peer) const {
  std::string leaf;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(peer);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.identity) return it->second.identity;
    if (it->second.chain.empty()) return std::shared_ptr<const Leaf>();
    leaf = it->second.chain.front();
    // Remembers which connection the copied leaf belongs to, because the same key can name another
    // connection by the time parsing is done.
    ticket = it->second.ticket;
  }
  // Parsed outside the lock: reading a certificate is slow next to a map lookup.
  auto parsed = std::make_shared<const Leaf>(PeerIdentity::from_certificate(leaf));
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(peer);
  // With the lock retaken, the entry may be gone or belong to a newer connection on the same
  // descriptor number; the ticket tells. Then the result is returned but not cached, since it
  // describes the old leaf.
  if (it != entries_.end() && it->second.ticket == ticket) {
    // Another thread may have parsed the same leaf meanwhile. Its object is kept, so callers go on
    // sharing one identity.
    if (it->second.identity) return it->second.identity;
    it->second.identity = parsed;
  }
  return parsed;
}

std::size_t PeerRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::string> PeerRegistry::remote(std::string_view peer) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(peer);
  // An entry registered with an empty remote address answers like an unknown peer.
  if (it == entries_.end() || it->second.remote.empty()) return std::nullopt;
  return it->second.remote;
}

// Keys the entry by descriptor number, "fd:7" for descriptor 7, which is the form the lookups
// expect in `peer`. An entry left under a reused number is replaced, and its cached identity goes
// with it. The caller needs the returned ticket to erase the entry later.
std::uint64_t PeerRegistry::set(int fd, std::vector<std::string> chain, std::string remote) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  entries_.insert_or_assign(fmt::format("fd:{}", fd),
                            Entry{ticket, std::move(chain), std::move(remote), nullptr});
  return ticket;
}

void PeerRegistry::erase(int fd, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(fmt::format("fd:{}", fd));
  // gRPC may close descriptor 7 and the kernel may give that number to a new connection before the
  // old relay gets here. If the old relay holds ticket 3 and the entry now has ticket 5, the entry
  // stays; matching by number alone would drop the new connection's identity.
  if (it != entries_.end() && it->second.ticket == ticket) entries_.erase(it);
}

bool is_certificate_rejection(unsigned long openssl_error) noexcept {
  // Reason codes are unique only within one OpenSSL library, so the library has to match before
  // the reason means anything.
  if (ERR_GET_LIB(openssl_error) != ERR_LIB_SSL) return false;
  const int reason = ERR_GET_REASON(openssl_error);
  return reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE ||
         reason == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// Used for errors outside OpenSSL's category, where the message text is all there is to go by. The
// match is case-sensitive and finds the words anywhere in the text.
bool is_certificate_rejection(std::string_view error_text) noexcept {
  return error_text.find("InvalidCertificate") != std::string_view::npos ||
         error_text.find("NoCertificatesPresented") != std::string_view::npos;
}

// ---- listener ----

namespace {

constexpr std::string_view kRotationHint =
    "whichever node missed the rotation must rejoin: 'vorn swarm leave --force' there, then 'vorn "
    "swarm join' with a token freshly printed by 'vorn swarm join-token worker|manager' on any "
    "manager";

// The log target and message texts that differ between the two kinds of listener; State picks one
// set when it is built.
struct Texts {
  std::string_view target;
  std::string_view accept_failed;
  std::string_view handshake_failed;
  std::string_view handshake_timed_out;
};

constexpr Texts kInternalTexts{kInternalServerTarget,
                               "accepting an internal gRPC connection failed",
                               "TLS handshake with a peer failed", "TLS handshake timed out"};
constexpr Texts kBootstrapTexts{kBootstrapTarget, "accepting a NodeCA bootstrap connection failed",
                                "NodeCA bootstrap handshake failed",
                                "NodeCA bootstrap handshake timed out"};

// The count is converted to unsigned, so the timeout must not be negative.
std::string timeout_text(std::chrono::milliseconds timeout) {
  return format_short(Duration::from_millis(static_cast<std::uint64_t>(timeout.count())));
}

using TlsStream = asio::ssl::stream<tcp::socket>;

// One handshake in progress, in accept order. `hello_seen` is set from OpenSSL's message
// callback on the connection's strand and read by the accept loop.
struct PendingHandshake {
  // Assigned by `reserve` when the slot is taken, and the key in `pending`; until then it has no
  // meaning.
  std::uint64_t order = 0;
  std::string address;
  std::string peer;
  std::atomic<bool> hello_seen{false};
  bool released = false;  // its slot is given back (under the listener's mutex)
  bool evicted = false;   // closed to make room (under the listener's mutex)
  // Weak, so that the bookkeeping does not keep a finished connection's socket open.
  std::weak_ptr<TlsStream> stream;
};

void note_client_hello(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                       void* arg) {
  // A `write_p` of 0 means the message was received. The first byte of a handshake message is its
  // type, hence the check for a non-empty buffer before reading it.
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (*static_cast<const unsigned char*>(buf) != SSL3_MT_CLIENT_HELLO) return;
  // Relaxed order is enough: the flag stands alone and no other data is published through it.
  static_cast<PendingHandshake*>(arg)->hello_seen.store(true, std::memory_order_relaxed);
}

// AddressFull makes the accept loop close the new connection; ListenerFull makes it wait for a
// slot.
enum class Reservation { Taken, AddressFull, ListenerFull };

}  // namespace

struct TlsListener::State : std::enable_shared_from_this<TlsListener::State> {
  // `ssl` is declared before `tls`, so `tls->native()` reads the parameter before it is moved into
  // the member. Swapping those two fields would dereference a moved-from pointer.
  State(asio::io_context& io, std::shared_ptr<ServerTlsConfig> tls, grpc::Server* server,
        std::shared_ptr<PeerRegistry> peers, ListenerLog log, TlsListenerLimits limits)
      : io(io),
        strand(asio::make_strand(io)),
        acceptor(strand),
        ssl(ossl_context(tls->native())),
        tls(std::move(tls)),
        server(server),
        peers(std::move(peers)),
        log(log),
        texts(log == ListenerLog::InternalServer ? kInternalTexts : kBootstrapTexts),
        limits(limits),
        slot_wait(strand) {}

  static SSL_CTX* ossl_context(SSL_CTX* ctx) {
    SSL_CTX_up_ref(ctx);  // asio's context frees its own reference
    return ctx;
  }

  asio::io_context& io;
  // Runs the accept loop. The acceptor and `slot_wait` are bound to it, so other threads must post
  // here to touch either.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::ssl::context ssl;
  std::shared_ptr<ServerTlsConfig> tls;
  grpc::Server* server;
  std::shared_ptr<PeerRegistry> peers;
  ListenerLog log;
  Texts texts;
  TlsListenerLimits limits;
  asio::steady_timer slot_wait;  // woken when a handshake slot frees
  std::atomic<bool> stopped{false};
  // Guards handing connections to the server: once `stop` has set `handoff_closed`, the server
  // gets no more connections and may be shut down.
  std::mutex handoff_mutex;
  bool handoff_closed = false;

  // Guards the three fields below plus `released` and `evicted` of the handshakes. The accept
  // strand and the connection strands both take it.
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<PendingHandshake>> pending;  // by accept order
  // Holds, for an address, the number of its handshakes in `pending`. An entry is removed at zero,
  // so the map does not grow with addresses seen in the past.
  std::map<std::string, std::size_t> per_address;
  std::uint64_t next_order = 0;

  // Takes a handshake slot for `handshake`. When its address holds its share, the oldest
  // connection from that address that has not sent its ClientHello gives up its slot (and is
  // closed); only when every one of them is past its ClientHello is the address full.
  Reservation reserve(const std::shared_ptr<PendingHandshake>& handshake) {
    std::shared_ptr<PendingHandshake> victim;
    const Reservation reservation = [&] {
      std::lock_guard lock(mutex);
      const auto held = per_address.find(handshake->address);
      if (held != per_address.end() && held->second >= limits.max_handshakes_per_address) {
        victim = oldest_silent_locked(&handshake->address);
        if (!victim) return Reservation::AddressFull;
        evict_locked(*victim);
      }
      if (pending.size() >= limits.max_handshakes) return Reservation::ListenerFull;
      // Looked up afresh rather than through `held`, which may be dangling: with a share of 1, the
      // eviction above brings the count from 1 to 0 and erases that entry, and this line creates
      // it again with 1.
      ++per_address[handshake->address];
      handshake->order = next_order++;
      pending.emplace(handshake->order, handshake);
      return Reservation::Taken;
    }();
    // Done after the lambda has dropped the mutex, so logging and posting do not hold up
    // handshakes that are releasing their slots.
    if (victim) close_evicted(*victim, limits.max_handshakes_per_address);
    return reservation;
  }

  // Gives `handshake`'s slot back (once); the caller holds `mutex`.
  void release_locked(PendingHandshake& handshake) {
    // An evicted handshake comes here twice, on eviction and again when its coroutine ends.
    // Without this check the second call would lower the address's count for a slot that is
    // already someone else's.
    if (handshake.released) return;
    handshake.released = true;
    pending.erase(handshake.order);
    const auto held = per_address.find(handshake.address);
    if (held != per_address.end() && --held->second == 0) per_address.erase(held);
  }

  void release(PendingHandshake& handshake) {
    {
      std::lock_guard lock(mutex);
      release_locked(handshake);
    }
    // Posted because the timer belongs to the accept strand. A wake-up with no slot free does no
    // harm, as `take_slot` tries again in a loop.
    asio::post(strand, [self = shared_from_this()] { self->slot_wait.cancel(); });
  }

  // The oldest handshake that has not sent its ClientHello, of any address or only of
  // `address`; the caller holds `mutex`.
  std::shared_ptr<PendingHandshake> oldest_silent_locked(const std::string* address) const {
    // The map is sorted by accept order, so the first match is the oldest.
    for (const auto& [order, handshake] : pending) {
      if (address != nullptr && handshake->address != *address) continue;
      if (!handshake->hello_seen.load(std::memory_order_relaxed)) return handshake;
    }
    return nullptr;
  }

  // Marks `victim` closed to make room and frees its slot; the caller holds `mutex`.
  void evict_locked(PendingHandshake& victim) {
    victim.evicted = true;
    release_locked(victim);
  }

  // Closes the connection of a handshake evicted under the slot limit `limit`.
  void close_evicted(const PendingHandshake& victim, std::size_t limit) {
    VORN_DEBUG(texts.target)
        .field("peer", victim.peer)
        .field("limit", limit)
        .message("closing a connection that sent no ClientHello to free a TLS handshake slot");
    if (auto stream = victim.stream.lock()) {
      // The socket is in use on its own strand, so the close is posted there. It makes the pending
      // handshake fail, after which `handshake` sees `evicted` and ends quietly.
      asio::post(stream->get_executor(), [stream] {
        error_code ignored;
        stream->lowest_layer().close(ignored);
      });
    }
  }

  // Frees the slot of the oldest handshake that has not sent its ClientHello and closes its
  // connection; false when every handshake in progress is past its ClientHello.
  bool evict_oldest_silent() {
    std::shared_ptr<PendingHandshake> victim;
    {
      std::lock_guard lock(mutex);
      victim = oldest_silent_locked(nullptr);
      if (!victim) return false;
      evict_locked(*victim);
    }
    close_evicted(*victim, limits.max_handshakes);
    return true;
  }

  bool was_evicted(const PendingHandshake& handshake) {
    std::lock_guard lock(mutex);
    return handshake.evicted;
  }

  // Called from the accept loop, so while it waits no further connection is accepted and newcomers
  // queue in the kernel's backlog.
  asio::awaitable<Reservation> take_slot(const std::shared_ptr<PendingHandshake>& handshake);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> handshake(std::shared_ptr<TlsStream> stream,
                                  std::shared_ptr<PendingHandshake> pending);
  asio::awaitable<void> pump(std::shared_ptr<TlsStream> stream, int grpc_fd, int local_fd,
                             std::uint64_t ticket, std::string peer);
};

// A slot for `handshake`: at once when one is free, else by closing the oldest silent
// connection, else once a handshake ends.
asio::awaitable<Reservation> TlsListener::State::take_slot(
    const std::shared_ptr<PendingHandshake>& handshake) {
  for (;;) {
    const Reservation reservation = reserve(handshake);
    // AddressFull is returned at once instead of waited on, so one busy address does not hold up
    // the others. ListenerFull gets out only when the listener has stopped.
    if (reservation != Reservation::ListenerFull || stopped) co_return reservation;
    // With a limit of 2 and one of two handshakes silent, the silent one is evicted and the next
    // `reserve` succeeds. With both past their ClientHello, the code goes on to wait.
    if (evict_oldest_silent()) continue;
    // The timer is used as a signal: it does not expire, and a cancel ends the wait. No wake-up is
    // lost between the failed attempt and the wait, because the cancel is posted to this strand
    // and cannot run until the coroutine suspends. The handshake timeout keeps the wait from
    // lasting forever.
    slot_wait.expires_at(asio::steady_timer::time_point::max());
    co_await slot_wait.async_wait(kTuple);
  }
}

asio::awaitable<void> TlsListener::State::accept_loop() {
  auto self = shared_from_this();
  while (!stopped) {
    // A strand per connection lets connections run in parallel on the io_context's threads while
    // the work of any one stays serialized.
    auto connection_executor = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(connection_executor, kTuple);
    // Closing the acceptor makes the accept fail; checking `stopped` first keeps a normal shutdown
    // from being logged as an error.
    if (stopped) break;
    if (ec) {
      VORN_WARN(texts.target).field("error", ec.message()).message("{}", texts.accept_failed);
      // A condition such as running out of descriptors would fail again immediately; the pause
      // keeps the loop from spinning and flooding the log.
      asio::steady_timer pause(strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code endpoint_error;
    const tcp::endpoint remote = socket.remote_endpoint(endpoint_error);
    if (endpoint_error) continue;  // already gone
    // The relay writes each piece of gRPC's output as its own TLS record, and an answer is
    // several pieces (headers, message, trailers): with Nagle's algorithm on, the second piece
    // waits for the peer's delayed acknowledgement of the first, tens of milliseconds.
    socket.set_option(tcp::no_delay(true), endpoint_error);
    auto pending = std::make_shared<PendingHandshake>();
    pending->address = remote.address().to_string();
    pending->peer = remote.address().is_v6()
                        ? fmt::format("[{}]:{}", pending->address, remote.port())
                        : fmt::format("{}:{}", pending->address, remote.port());
    auto stream = std::make_shared<TlsStream>(std::move(socket), ssl);
    pending->stream = stream;
    // Set before the slot is taken, so that an eviction never misses the first bytes.
    SSL_set_msg_callback(stream->native_handle(), &note_client_hello);
    // OpenSSL keeps a raw pointer, so `pending` must live until the callback is removed; the
    // `handshake` coroutine owns it and removes the callback after the handshake.
    SSL_set_msg_callback_arg(stream->native_handle(), pending.get());
    const Reservation reservation = co_await take_slot(pending);
    // Has to come before the result is used: `take_slot` may have returned ListenerFull because of
    // the stop. Past this line it is Taken or AddressFull.
    if (stopped) break;
    if (reservation == Reservation::AddressFull) {
      VORN_DEBUG(texts.target)
          .field("peer", pending->peer)
          .field("limit", limits.max_handshakes_per_address)
          .message("closing a connection: too many TLS handshakes in progress from its address");
      stream->lowest_layer().close(endpoint_error);
      continue;
    }
    // Read before the call below, since arguments are evaluated in no fixed order and the stream
    // is moved in one of them.
    const auto executor = stream->get_executor();
    asio::co_spawn(executor, handshake(std::move(stream), std::move(pending)), asio::detached);
  }
  if (log == ListenerLog::InternalServer) {
    VORN_DEBUG(texts.target).message("internal gRPC server stopped; ending the accept loop");
  }
}

asio::awaitable<void> TlsListener::State::handshake(std::shared_ptr<TlsStream> stream,
                                                    std::shared_ptr<PendingHandshake> pending) {
  // Keeps State alive while the coroutine runs, even if the TlsListener is destroyed meanwhile.
  auto self = shared_from_this();
  auto executor = stream->get_executor();
  const std::string& peer = pending->peer;
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(executor, limits.handshake_timeout);
  // Closing the socket is what ends a stalled handshake. The handler holds its own references to
  // the stream and the flag, because it can run after this coroutine has finished. Both run on the
  // connection's strand, so a plain bool will do.
  timer.async_wait([stream, timed_out](error_code ec) {
    if (ec) return;
    *timed_out = true;
    error_code ignored;
    stream->lowest_layer().close(ignored);
  });
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  timer.cancel();
  SSL_set_msg_callback(stream->native_handle(), nullptr);
  SSL_set_msg_callback_arg(stream->native_handle(), nullptr);
  const bool evicted = was_evicted(*pending);
  // The slot covers the handshake alone. Giving it back here lets long-lived connections relay
  // without counting against the handshake limits.
  release(*pending);
  // Checked before the errors, because an eviction also shows up as a failed handshake and was
  // already logged when it was made.
  if (evicted) {
    error_code ignored;
    stream->lowest_layer().close(ignored);
    co_return;
  }

  // Comes before the test of `ec`, which is set here too: the timer's close makes the handshake
  // fail, and the log should name the timeout.
  if (*timed_out) {
    VORN_DEBUG(texts.target)
        .field("peer", peer)
        .field("timeout", logging::display(timeout_text(limits.handshake_timeout)))
        .message("{}", texts.handshake_timed_out);
    co_return;
  }
  if (ec) {
    // In the SSL category the value is OpenSSL's packed error code and can be taken apart; in
    // other categories the number means something else, so the text is searched.
    const bool rejection = ec.category() == asio::error::get_ssl_category()
                               ? is_certificate_rejection(static_cast<unsigned long>(ec.value()))
                               : is_certificate_rejection(std::string_view(ec.message()));
    // A rejected certificate is a warning on the internal listener, since an operator has to act
    // on it. Other failures, and those on the bootstrap listener, stay at debug level.
    if (log == ListenerLog::InternalServer && rejection) {
      VORN_WARN(texts.target)
          .field("peer", peer)
          .field("error", ec.message())
          .message(
              "refused an internal TLS connection: the peer's certificate does not verify against "
              "this cluster's trust anchors. If that node was offline across a root CA rotation "
              "('vorn ca rotate'), its certificate chains to a dropped root: {}",
              kRotationHint);
    } else {
      VORN_DEBUG(texts.target)
          .field("peer", peer)
          .field("error", ec.message())
          .message("{}", texts.handshake_failed);
    }
    co_return;
  }

  std::vector<std::string> chain;
  // The chain is borrowed from the SSL object and copied out as DER, leaf first, which is why
  // `identity` parses the front element. It is null when no client certificate was verified, and
  // the peer is then registered with an empty chain.
  if (STACK_OF(X509)* verified = SSL_get0_verified_chain(stream->native_handle())) {
    for (int i = 0; i < sk_X509_num(verified); ++i)
      chain.push_back(ossl::to_der(sk_X509_value(verified, i)));
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    VORN_DEBUG(texts.target)
        .field("peer", peer)
        .field("error", std::error_code(errno, std::generic_category()).message())
        .message("{}", texts.handshake_failed);
    co_return;
  }
  // Owning both ends from here on means that an early return closes them.
  UniqueFd local_end(fds[0]);
  UniqueFd grpc_end(fds[1]);
  // gRPC's endpoint reads until the descriptor would block: it must not block.
  ::fcntl(grpc_end.get(), F_SETFL, ::fcntl(grpc_end.get(), F_GETFL) | O_NONBLOCK);
  // The number is saved because `release` gives up the descriptor, while the registry key and the
  // later erase still need it.
  const int grpc_fd = grpc_end.get();
  std::uint64_t ticket = 0;
  {
    // Held across both steps, so a concurrent stop sees the handoff either complete or not begun.
    // The peer is registered first, so that gRPC's first call on this connection already finds it.
    std::lock_guard lock(handoff_mutex);
    if (handoff_closed) co_return;
    ticket = peers->set(grpc_fd, std::move(chain), peer);
    grpc::AddInsecureChannelFromFd(server, grpc_end.release());  // gRPC owns it from here
  }
  co_await pump(std::move(stream), grpc_fd, local_end.release(), ticket, peer);
}

asio::awaitable<void> TlsListener::State::pump(std::shared_ptr<TlsStream> stream, int grpc_fd,
                                               int local_fd, std::uint64_t ticket,
                                               std::string peer) {
  auto self = shared_from_this();
  asio::local::stream_protocol::socket plain(stream->get_executor());
  error_code ec;
  UniqueFd local(local_fd);
  plain.assign(asio::local::stream_protocol(), local.get(), ec);
  // `local` still owns the descriptor here and closes it on return, which gRPC sees as the end of
  // its connection.
  if (ec) {
    peers->erase(grpc_fd, ticket);
    co_return;
  }
  local.release();  // the socket owns it now
  // Both directions run on the connection's strand and share the guard.
  Http2MessageGuard guard(limits.max_message_bytes, limits.max_open_streams);
  // Client to gRPC: at the client's end, gRPC sees end of input. A refused message ends the
  // connection before its body reaches gRPC.
  auto inbound = [&]() -> asio::awaitable<void> {
    std::array<char, 16384> buffer;
    while (true) {
      auto [read_error, n] = co_await stream->async_read_some(asio::buffer(buffer), kTuple);
      // Data is handled before the error is looked at, so bytes that arrive together with an error
      // are still passed on.
      if (n > 0) {
        if (auto refusal = guard.client_bytes(std::span<const char>(buffer.data(), n))) {
          VORN_DEBUG(texts.target)
              .field("peer", peer)
              .field("reason", refusal->describe())
              .field("limit", limits.max_message_bytes)
              .message("closing a connection: its client sent what the server does not take");
          error_code ignored;
          // Shutting down both sockets also ends the outbound direction, which would otherwise
          // keep waiting for gRPC's output.
          stream->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
          stream->lowest_layer().close(ignored);
          plain.shutdown(asio::socket_base::shutdown_both, ignored);
          co_return;
        }
        auto [write_error, written] =
            co_await asio::async_write(plain, asio::buffer(buffer.data(), n), kTuple);
        if (write_error) break;
      }
      if (read_error) break;
    }
    error_code ignored;
    // Closes the sending half alone, so gRPC can still deliver the rest of its answers through
    // `outbound` after the client has finished sending.
    plain.shutdown(asio::socket_base::shutdown_send, ignored);
  };
  // gRPC to client: when gRPC closes, the TLS session ends and the connection closes.
  auto outbound = [&]() -> asio::awaitable<void> {
    std::array<char, 16384> buffer;
    while (true) {
      auto [read_error, n] = co_await plain.async_read_some(asio::buffer(buffer), kTuple);
      if (n > 0) {
        // The guard is shown the server's bytes as well, before they are sent on, so it follows
        // both sides of the connection.
        guard.server_bytes(std::span<const char>(buffer.data(), n));
        auto [write_error, written] =
            co_await asio::async_write(*stream, asio::buffer(buffer.data(), n), kTuple);
        if (write_error) break;
      }
      if (read_error) break;
    }
    error_code ignored;
    // Also makes a pending read in `inbound` fail, so that direction ends too.
    stream->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    stream->lowest_layer().close(ignored);
  };
  // Waits for both directions. They use `guard`, `plain` and `stream` from this frame by
  // reference, so neither may outlive it.
  co_await (inbound() && outbound());
  error_code ignored;
  plain.close(ignored);
  // By now gRPC may have closed its descriptor and the number may be in use again; the ticket
  // keeps this from removing the newer entry.
  peers->erase(grpc_fd, ticket);
}

// Binds and listens before returning, so a bad address or a port in use is thrown to the caller as
// an Error rather than logged later.
std::shared_ptr<TlsListener> TlsListener::start(asio::io_context& io, const std::string& address,
                                                std::uint16_t port,
                                                std::shared_ptr<ServerTlsConfig> tls,
                                                grpc::Server* server,
                                                std::shared_ptr<PeerRegistry> peers,
                                                ListenerLog log, TlsListenerLimits limits) {
  auto state = std::make_shared<State>(io, std::move(tls), server, std::move(peers), log, limits);
  error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  const std::string shown = fmt::format("{}:{}", address, port);
  if (ec) throw Error(fmt::format("cannot listen on {}: {}", shown, ec.message()));
  const tcp::endpoint endpoint(ip, port);
  state->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so `ec` keeps the first failure for the
  // message below.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error(fmt::format("cannot listen on {}: {}", shown, ec.message()));
  // Read back from the socket because port 0 lets the kernel choose; the listener then reports the
  // real port.
  const std::uint16_t bound = state->acceptor.local_endpoint().port();
  asio::co_spawn(state->strand, state->accept_loop(), asio::detached);
  return std::shared_ptr<TlsListener>(new TlsListener(state, bound));
}

void TlsListener::stop() {
  {
    // Taking the mutex waits for a handoff in progress. Once this block is left, a handshake that
    // finishes later finds the flag set and drops its connection.
    std::lock_guard lock(state_->handoff_mutex);
    state_->handoff_closed = true;
  }
  // Later calls, the destructor's included, end here, so the acceptor is closed once.
  if (state_->stopped.exchange(true)) return;
  // The acceptor and the timer may be touched only on the strand. The captured `state` keeps them
  // alive until this has run, even when the destructor made the call. Connections already being
  // relayed are left to end by themselves.
  asio::post(state_->strand, [state = state_] {
    error_code ignored;
    state->acceptor.close(ignored);
    state->slot_wait.cancel();
  });
}

TlsListener::~TlsListener() { stop(); }

}  // namespace vorn::ca
