#include "vorn-overlay/dns/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <variant>

#include "vorn-base/log/log.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-overlay/dns/dns.hpp"
#include "vorn-overlay/dns/forward_queue.hpp"
#include "vorn-overlay/dns/upstream.hpp"

namespace vorn::overlay::dns {

namespace {

constexpr std::string_view kServerTarget = kExchangeTarget;
constexpr std::size_t kReceiveBuffer = 2048;
// Datagrams a listener takes from its queue at once (one system call), and the batches it takes
// in a row before it waits in the event loop again.
constexpr std::size_t kReceiveBatch = 64;
constexpr std::size_t kBatchesInARow = 4;
// How often join looks whether the last forward has come back.
constexpr std::chrono::milliseconds kDrainPoll{10};
// Receive failures in a row after which a listener gives up.
constexpr unsigned kMaxReceiveFailures = 15;

using boost::asio::use_awaitable;

void forward_answered(UpstreamExchange::Owned waiter, std::span<std::uint8_t> answer);
void forward_failed(UpstreamExchange::Owned waiter, std::string error);

}  // namespace

struct DnsServer::Shared {
  Shared(boost::asio::any_io_executor on, DnsServerConfig&& config,
         std::vector<Udp::endpoint> bound, SourceShare share)
      : executor(std::move(on)),
        upstreams(std::move(config.upstreams)),
        upstream_timeout(config.upstream_timeout),
        max_upstreams(config.max_upstreams),
        ttl(config.ttl),
        listeners(std::move(bound)),
        endpoints(std::move(config.endpoints)),
        scopes(std::move(config.scopes)),
        forwards(ForwardQueue::make({config.forward_permits, config.forward_waiting})),
        shares(share) {
    // One shared exchange per upstream; none for an upstream that is one of our own listeners.
    for (const auto& upstream : upstreams) {
      const bool own = std::find(listeners.begin(), listeners.end(), upstream) != listeners.end();
      exchanges.push_back(own ? nullptr
                              : std::make_unique<UpstreamExchange>(
                                    executor, upstream, upstream_timeout,
                                    UpstreamExchange::Handlers{forward_answered, forward_failed},
                                    UpstreamExchange::Limits{}));
    }
  }

  boost::asio::any_io_executor executor;
  std::vector<Udp::endpoint> upstreams;
  std::chrono::milliseconds upstream_timeout;
  std::size_t max_upstreams;
  std::uint32_t ttl;
  std::vector<Udp::endpoint> listeners;
  EndpointTable endpoints;
  ScopeTable scopes;
  std::shared_ptr<ForwardQueue> forwards;
  SourceShares shares;                                       // one table for all listeners
  std::vector<std::unique_ptr<UpstreamExchange>> exchanges;  // in upstream order

  bool has_upstreams() const { return !upstreams.empty(); }
};

namespace {

using Shared = DnsServer::Shared;

struct Answer {
  const std::vector<IpAddress>* addresses;  // of the question's family, never empty
  core::Id network;
  std::size_t position;
};
struct NoRecordOfType {
  core::Id network;
};
struct Unknown {};
using Outcome = std::variant<Answer, NoRecordOfType, Unknown>;

Outcome classify(const EndpointSnapshot& names, std::string_view key, std::uint16_t qtype,
                 const std::vector<core::Id>& networks) {
  for (std::size_t i = 0; i < networks.size(); ++i) {
    const auto* entry = names.find(networks[i], key);
    if (entry == nullptr) continue;
    if (qtype == dns::kTypeA || qtype == dns::kTypeAaaa) {
      const auto& family = entry->family(qtype == dns::kTypeAaaa);
      if (family.empty()) return NoRecordOfType{networks[i]};
      return Answer{&family, networks[i], i + 1};
    }
    return NoRecordOfType{networks[i]};
  }
  return Unknown{};
}

std::mt19937_64& shuffle_engine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

void send_reply(DatagramSocket& socket, dns::ByteSpan reply, const Udp::endpoint& client) {
  if (const auto error = socket.send_to(reply, client)) {
    VORN_DEBUG(kServerTarget)
        .field("client", logging::display(endpoint_text(client)))
        .field("error", logging::display(error.message()))
        .message("cannot send the DNS response");
  }
}

dns::Bytes status_reply(const dns::Query& query, dns::Rcode rcode, bool aa, bool ra) {
  return dns::StatusReply{query.question, query.id, rcode, query.rd, ra, aa}.encode();
}

// A forwarded query while it waits for a place in flight and then walks the upstreams. Each
// attempt goes out under a fresh ID of the upstream exchange; the relayed answer gets the client's
// own ID back. The permit (a place in flight, none while waiting) is the first member, so it is
// given back last, after the reply has been sent and everything else let go.
struct Forward final : UpstreamExchange::Waiter {
  ForwardQueue::Permit permit;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<DatagramSocket> socket;  // the listener's, the reply goes out through it
  dns::Bytes datagram;                     // as received; each attempt leaves under its own ID
  dns::Query query;
  Udp::endpoint client;
  std::size_t next_upstream = 0;
  std::size_t attempts = 0;

  const dns::Question& question() const override { return query.question; }
};

std::unique_ptr<Forward> as_forward(UpstreamExchange::Owned waiter) {
  return std::unique_ptr<Forward>(static_cast<Forward*>(waiter.release()));
}

// Sends the query to the next upstream that takes it; when none is left, answers SERVFAIL.
void walk_upstreams(std::unique_ptr<Forward> forward) {
  const Shared& shared = *forward->shared;
  while (forward->next_upstream < shared.upstreams.size() &&
         forward->attempts < shared.max_upstreams) {
    const std::size_t index = forward->next_upstream++;
    const auto& upstream = shared.upstreams[index];
    UpstreamExchange* exchange = shared.exchanges[index].get();
    if (exchange == nullptr) {
      VORN_DEBUG(kServerTarget)
          .field("server", logging::display(endpoint_text(upstream)))
          .message("skipping upstream: it is one of our own listeners");
      continue;
    }
    ++forward->attempts;
    std::span<const std::uint8_t> datagram(forward->datagram);
    UpstreamExchange::Owned waiter = std::move(forward);
    const auto error = exchange->send(waiter, datagram);
    if (!error) return;  // the exchange has it now
    forward = as_forward(std::move(waiter));
    VORN_DEBUG(kServerTarget)
        .field("server", logging::display(endpoint_text(upstream)))
        .field("error", logging::display(*error))
        .message("upstream query failed");
  }
  VORN_WARN(kServerTarget)
      .field("client", logging::display(endpoint_text(forward->client)))
      .field("name", forward->query.question.name.display())
      .message("no upstream answered; answering SERVFAIL");
  send_reply(*forward->socket,
             status_reply(forward->query, dns::Rcode::server_failure, false, true),
             forward->client);
}

// Sends waiting forwards to the upstreams while places in flight are free; called whenever a
// forward may have ended. One that ends at once (no upstream takes it) gives its place to the
// next in this loop.
void start_waiting(ForwardQueue& queue) {
  for (auto [item, permit] = queue.next(); item; std::tie(item, permit) = queue.next()) {
    auto forward = as_forward(std::move(item));
    forward->permit = std::move(permit);
    walk_upstreams(std::move(forward));
  }
}

void forward_failed(UpstreamExchange::Owned waiter, std::string error) {
  auto forward = as_forward(std::move(waiter));
  VORN_DEBUG(kServerTarget)
      .field("server", logging::display(
                           endpoint_text(forward->shared->upstreams[forward->next_upstream - 1])))
      .field("error", logging::display(error))
      .message("upstream query failed");
  const auto queue = forward->shared->forwards;
  walk_upstreams(std::move(forward));
  start_waiting(*queue);
}

void forward_answered(UpstreamExchange::Owned waiter, std::span<std::uint8_t> answer) {
  auto forward = as_forward(std::move(waiter));
  dns::put_id(answer, forward->query.id);
  VORN_DEBUG(kServerTarget)
      .field("client", logging::display(endpoint_text(forward->client)))
      .field("name", forward->query.question.name.display())
      .field("bytes", answer.size())
      .message("relayed an upstream answer");
  send_reply(*forward->socket, answer, forward->client);
  const auto queue = forward->shared->forwards;
  forward.reset();
  start_waiting(*queue);
}

// A forward refused a place: the client holding the most waiting forwards gives up its newest
// when every waiting place is taken (see forward_queue.hpp).
void refuse_forward(std::unique_ptr<Forward> forward) {
  VORN_WARN(kServerTarget)
      .field("client", logging::display(endpoint_text(forward->client)))
      .field("name", forward->query.question.name.display())
      .field("inflight", forward->shared->forwards->limits().in_flight)
      .message("forward queue full; answering SERVFAIL");
  send_reply(*forward->socket,
             status_reply(forward->query, dns::Rcode::server_failure, false, true),
             forward->client);
}

void start_forward(const std::shared_ptr<Shared>& shared,
                   const std::shared_ptr<DatagramSocket>& socket, dns::ByteSpan datagram,
                   const dns::Query& query, const Udp::endpoint& client) {
  auto forward = std::make_unique<Forward>();
  forward->shared = shared;
  forward->socket = socket;
  forward->datagram.assign(datagram.begin(), datagram.end());
  forward->query = query;
  forward->client = client;
  auto offered = shared->forwards->offer(client.address(), std::move(forward));
  if (offered.refused) refuse_forward(as_forward(std::move(offered.refused)));
  if (offered.started) {
    auto started = as_forward(std::move(offered.started));
    started->permit = std::move(offered.permit);
    walk_upstreams(std::move(started));
  }
  // A place given back between the giver's release and its own call here is taken now.
  start_waiting(*shared->forwards);
}

void reject(const Shared& shared, DatagramSocket& socket, const dns::ParseError& error,
            const Udp::endpoint& client) {
  struct Rejection {
    dns::Rcode rcode;
    std::optional<dns::Question> question;
    std::uint16_t id;
    bool rd;
    std::uint8_t opcode = 0;
  };
  const auto rejection = std::visit(
      Overloaded{
          [](const dns::TooShort&) -> std::optional<Rejection> { return std::nullopt; },
          [](const dns::NotAQuery&) -> std::optional<Rejection> { return std::nullopt; },
          [](const dns::UnsupportedOpcode& e) -> std::optional<Rejection> {
            return Rejection{dns::Rcode::not_implemented, std::nullopt, e.id, e.rd, e.opcode};
          },
          [](const dns::QuestionCount& e) -> std::optional<Rejection> {
            return Rejection{dns::Rcode::format_error, std::nullopt, e.id, e.rd};
          },
          [](const dns::MalformedQuestion& e) -> std::optional<Rejection> {
            return Rejection{dns::Rcode::format_error, std::nullopt, e.id, e.rd};
          },
          [](const dns::TruncatedQuestion& e) -> std::optional<Rejection> {
            return Rejection{dns::Rcode::format_error, std::nullopt, e.id, e.rd};
          },
          [](const dns::UnsupportedClass& e) -> std::optional<Rejection> {
            return Rejection{dns::Rcode::not_implemented, e.question, e.id, e.rd};
          },
      },
      error);
  if (!rejection) {
    VORN_DEBUG(kServerTarget)
        .field("client", logging::display(endpoint_text(client)))
        .field("error", logging::display(dns::describe(error)))
        .message("dropping DNS packet");
    return;
  }
  VORN_DEBUG(kServerTarget)
      .field("client", logging::display(endpoint_text(client)))
      .field("error", logging::display(dns::describe(error)))
      .field("rcode", logging::display(dns::rcode_name(rejection->rcode)))
      .message("rejecting DNS query");
  send_reply(socket,
             dns::StatusReply{rejection->question, rejection->id, rejection->rcode, rejection->rd,
                              shared.has_upstreams(), false, rejection->opcode}
                 .encode(),
             client);
}

// An event about one lookup: the client, the asker's task when it has a scope, then `fields`
// (built only when the event is on).
template <typename Fields>
void log_lookup(logging::Level level, std::string_view message, const Udp::endpoint& client,
                const TaskScope* scope, Fields fields) {
  if (!logging::enabled(level, kServerTarget)) return;
  logging::Event event(level, kServerTarget);
  (void)std::move(event).field("client", logging::display(endpoint_text(client)));
  if (scope != nullptr) (void)std::move(event).field("task_id", scope->task_id.str());
  for (auto& field : fields()) (void)std::move(event).field(field.name, field.value);
  std::move(event).message("{}", message);
}

// What one listener keeps from datagram to datagram, so that a name answered from the table
// costs no allocation: the tables as they were when its batch of datagrams began, the parsed
// query, the lookup key, and the replies of the batch, sent together at its end.
struct Listener {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<DatagramSocket> socket;
  std::shared_ptr<const EndpointSnapshot> names;
  std::shared_ptr<const ScopeTable::Snapshot> scopes;
  dns::Query query;
  std::string key;
  std::vector<const IpAddress*> order;  // the answer's addresses, in their random order
  std::vector<std::array<std::uint8_t, dns::kMaxReplySize>> replies;
  std::vector<Outgoing> outgoing;

  Listener(std::shared_ptr<Shared> of, std::shared_ptr<DatagramSocket> through)
      : shared(std::move(of)), socket(std::move(through)), replies(kReceiveBatch + 1) {
    outgoing.reserve(replies.size());
  }

  // Takes the tables in force now, for the datagrams of the next batch.
  void begin_batch() {
    names = shared->endpoints.snapshot();
    scopes = shared->scopes.snapshot();
  }

  // A reply slot of the batch, or none when the batch has used them all.
  std::span<std::uint8_t, dns::kMaxReplySize> reply_slot() { return replies[outgoing.size()]; }
  bool has_slot() const { return outgoing.size() < replies.size(); }
  void queue(std::size_t size, const Udp::endpoint& client) {
    outgoing.push_back(
        Outgoing{std::span<const std::uint8_t>(replies[outgoing.size()].data(), size), client, {}});
  }
  void queue_copy(dns::ByteSpan reply, const Udp::endpoint& client) {
    if (!has_slot() || reply.size() > dns::kMaxReplySize) {
      send_reply(*socket, reply, client);
      return;
    }
    std::copy(reply.begin(), reply.end(), reply_slot().begin());
    queue(reply.size(), client);
  }

  // Sends the batch's replies.
  void end_batch() {
    if (outgoing.empty()) return;
    socket->send_many(outgoing);
    for (const auto& sent : outgoing) {
      if (!sent.error) continue;
      VORN_DEBUG(kServerTarget)
          .field("client", logging::display(endpoint_text(sent.to)))
          .field("error", logging::display(sent.error.message()))
          .message("cannot send the DNS response");
    }
    outgoing.clear();
  }

  // The answer with `addresses` in random order, as many as fit (TC when some did not).
  void answer(const std::vector<IpAddress>& addresses, const Udp::endpoint& client) {
    const std::size_t fit = dns::answers_that_fit(query.question, addresses.front().is_v6());
    const std::size_t count = std::min(addresses.size(), fit);
    order.clear();
    for (const auto& address : addresses) order.push_back(&address);
    // The first `count` places of a random permutation, drawn as a shuffle draws them.
    auto& engine = shuffle_engine();
    for (std::size_t i = 0; i < count && order.size() > 1; ++i) {
      std::uniform_int_distribution<std::size_t> pick(i, order.size() - 1);
      std::swap(order[i], order[pick(engine)]);
    }
    const bool truncated = addresses.size() > count;
    const bool ra = shared->has_upstreams();
    const auto picked = std::span<const IpAddress* const>(order.data(), count);
    if (!has_slot()) {
      std::array<std::uint8_t, dns::kMaxReplySize> reply;
      const std::size_t size =
          dns::write_answer(reply, query, picked, truncated, shared->ttl, true, ra);
      send_reply(*socket, dns::ByteSpan(reply.data(), size), client);
      return;
    }
    queue(dns::write_answer(reply_slot(), query, picked, truncated, shared->ttl, true, ra), client);
  }

  void handle(dns::ByteSpan datagram, const Udp::endpoint& client);
};

void Listener::handle(dns::ByteSpan datagram, const Udp::endpoint& client) {
  if (auto parsed = dns::parse_query_into(datagram, query); !parsed) {
    return reject(*shared, *socket, parsed.error(), client);
  }
  query.question.name.key_into(key);
  const TaskScope* scope = ScopeTable::find(*scopes, client.address());
  static const std::vector<core::Id> kNoNetworks;
  const auto& networks = scope != nullptr ? scope->networks : kNoNetworks;
  const Outcome outcome = classify(*names, key, query.question.qtype, networks);
  if (const auto* found = std::get_if<Answer>(&outcome)) {
    log_lookup(logging::Level::debug, "answered from the endpoint table", client, scope, [&] {
      return std::vector<logging::Field>{{"network_id", found->network.str()},
                                         {"searched", found->position},
                                         {"name", key},
                                         {"qtype", query.question.qtype},
                                         {"answers", found->addresses->size()}};
    });
    answer(*found->addresses, client);
    return;
  }
  if (const auto* none = std::get_if<NoRecordOfType>(&outcome)) {
    log_lookup(
        logging::Level::debug, "name exists with no record of that type", client, scope, [&] {
          return std::vector<logging::Field>{
              {"network_id", none->network.str()}, {"name", key}, {"qtype", query.question.qtype}};
        });
    queue_copy(status_reply(query, dns::Rcode::no_error, true, shared->has_upstreams()), client);
    return;
  }
  log_lookup(logging::Level::trace, "no network in scope knows this name", client, scope, [&] {
    return std::vector<logging::Field>{{"name", key}, {"networks", networks.size()}};
  });
  if (!shared->has_upstreams()) {
    VORN_DEBUG(kServerTarget)
        .field("client", logging::display(endpoint_text(client)))
        .field("name", query.question.name.display())
        .message("unknown name and no upstream: answering NXDOMAIN");
    queue_copy(status_reply(query, dns::Rcode::name_error, false, false), client);
    return;
  }
  start_forward(shared, socket, datagram, query, client);
}

// A client beyond its share: its datagrams are dropped, reported at most every
// SourceShares::kReportEvery with the count dropped since the last report.
void report_refusals(const Shared& shared, const Udp::endpoint& client, std::uint64_t dropped) {
  if (!logging::enabled(logging::Level::warn, kServerTarget)) return;
  const auto scope = shared.scopes.scope_for(client.address());
  logging::Event event(logging::Level::warn, kServerTarget);
  (void)std::move(event).field("client", logging::display(endpoint_text(client)));
  if (scope) (void)std::move(event).field("task_id", scope->task_id.str());
  std::move(event)
      .field("dropped", dropped)
      .field("rate", shared.shares.share().rate)
      .field("burst", shared.shares.share().burst)
      .message("DNS client beyond its share of queries; dropping them unanswered");
}

boost::asio::awaitable<void> serve(std::shared_ptr<DatagramSocket> socket,
                                   std::shared_ptr<Shared> shared, CancellationToken cancel) {
  // One buffer for the datagram awaited and one for each taken after it in the same batch.
  std::vector<std::array<std::uint8_t, kReceiveBuffer>> buffers(kReceiveBatch + 1);
  std::vector<std::span<std::uint8_t>> waiting_buffers;
  for (std::size_t i = 1; i < buffers.size(); ++i) waiting_buffers.emplace_back(buffers[i]);
  std::vector<Received> waiting(kReceiveBatch);
  Listener listener(shared, socket);
  unsigned failures = 0;
  // One registration for the listener's life rather than a race of two waits per datagram: the
  // cancellation is posted to this task's strand, where it ends the pending receive.
  const auto strand = co_await boost::asio::this_coro::executor;
  const std::weak_ptr<DatagramSocket> weak = socket;
  const auto registration = cancel.on_cancel([strand, weak] {
    boost::asio::post(strand, [weak] {
      if (auto held = weak.lock()) held->cancel_receive();
    });
  });
  // Handles one receive into `buffer`; false when the listener gives up.
  const auto handle = [&](const Received& received, std::span<const std::uint8_t> buffer) {
    if (received.error) {
      ++failures;
      VORN_WARN(kServerTarget)
          .field("error", logging::display(received.error.message()))
          .field("consecutive_errors", failures)
          .message("DNS listener receive failed");
      if (failures > kMaxReceiveFailures) {
        VORN_ERROR(kServerTarget)
            .message("DNS listener giving up after {} consecutive errors", failures);
        return false;
      }
      return true;
    }
    failures = 0;
    const auto verdict = shared->shares.take(received.from.address(), SourceShares::Clock::now());
    if (!verdict.allowed) {
      if (verdict.report != 0) report_refusals(*shared, received.from, verdict.report);
      return true;
    }
    listener.handle(buffer.first(received.size), received.from);
    return true;
  };
  bool listening = true;
  while (listening && !cancel.is_cancelled()) {
    const Received received = co_await socket->receive_from(buffers[0]);
    if (cancel.is_cancelled()) break;
    listener.begin_batch();
    listening = handle(received, buffers[0]);
    // Under load more datagrams are already queued: take them in batches without going back
    // through the event loop, each batch's replies sent together at its end.
    bool more = true;
    for (std::size_t batch = 0; batch < kBatchesInARow && more; ++batch) {
      if (batch > 0) listener.begin_batch();
      const std::size_t n = listening && !cancel.is_cancelled()
                                ? socket->try_receive_many(waiting_buffers, waiting)
                                : 0;
      for (std::size_t i = 0; listening && i < n; ++i) {
        listening = handle(waiting[i], waiting_buffers[i]);
      }
      listener.end_batch();
      // A short batch means the queue is empty (or a receive failed).
      more = listening && n == kReceiveBatch;
    }
  }
  VORN_DEBUG(kServerTarget)
      .field("addr", logging::display(endpoint_text(socket->local_endpoint())))
      .message("DNS listener stopped");
}

}  // namespace

std::string DnsServerError::text() const {
  if (kind == Kind::no_listeners) return "the DNS responder needs at least one listener address";
  return fmt::format("cannot bind the DNS responder to {}: {}", endpoint_text(address),
                     error.message());
}

DnsServer::~DnsServer() = default;

tl::expected<DnsServer, DnsServerError> DnsServer::bind(
    const boost::asio::any_io_executor& executor, DnsServerConfig config, SourceShare share) {
  return bind_with(executor, std::move(config), bind_udp, share);
}

tl::expected<DnsServer, DnsServerError> DnsServer::bind_with(
    const boost::asio::any_io_executor& executor, DnsServerConfig config,
    const DatagramBinder& binder, SourceShare share) {
  if (config.listeners.empty()) return tl::unexpected(DnsServerError{});
  DnsServer server;
  for (const auto& address : config.listeners) {
    auto socket = binder(executor, address);
    if (!socket) {
      for (auto& bound : server.sockets_) bound->close();
      return tl::unexpected(DnsServerError{DnsServerError::Kind::bind, address, socket.error()});
    }
    const auto local = (*socket)->local_endpoint();
    server.addresses_.push_back(local == Udp::endpoint() ? address : local);
    server.sockets_.push_back(std::move(*socket));
  }
  if (config.upstreams.empty()) {
    VORN_INFO(kServerTarget)
        .message("no upstream resolvers configured; unknown names will get NXDOMAIN");
  }
  const CancellationToken cancel = config.cancel;
  server.shared_ = std::make_shared<Shared>(executor, std::move(config), server.addresses_, share);
  for (std::size_t i = 0; i < server.sockets_.size(); ++i) {
    VORN_INFO(kServerTarget)
        .field("addr", logging::display(endpoint_text(server.addresses_[i])))
        .field("scoped_sources", server.shared_->scopes.len())
        .message("DNS responder listening; queries are scoped to the querying task");
    server.listeners_.push_back(spawn(executor, serve(server.sockets_[i], server.shared_, cancel)));
  }
  return server;
}

bool DnsServer::all_listening() const {
  return std::none_of(listeners_.begin(), listeners_.end(),
                      [](const JoinHandle<void>& h) { return h.is_finished(); });
}

boost::asio::awaitable<void> DnsServer::join() {
  for (auto& listener : listeners_) {
    auto outcome = co_await listener.join();
    if (!outcome) {
      VORN_WARN(kServerTarget)
          .field("error", logging::display(outcome.error().what()))
          .message("DNS listener task did not exit cleanly");
    }
  }
  listeners_.clear();
  // The listeners have ended, so no forward comes any more. The waiting ones are answered at once
  // (their clients ask their next nameserver), and each one in flight still replies through a
  // listener socket and would make a rebind of the same address fail. A forward gives its permit
  // back only after its reply, so no forward in flight means all forwards done.
  if (shared_) {
    const auto waiting = shared_->forwards->take_waiting();
    if (!waiting.empty()) {
      VORN_DEBUG(kServerTarget)
          .field("waiting", waiting.size())
          .message("DNS responder stopping; answering the waiting forwards SERVFAIL");
    }
    for (const auto& item : waiting) {
      const auto& forward = static_cast<const Forward&>(*item);
      send_reply(*forward.socket,
                 status_reply(forward.query, dns::Rcode::server_failure, false, true),
                 forward.client);
    }
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while (shared_->forwards->in_flight() > 0) {
      poll.expires_after(kDrainPoll);
      (void)co_await poll.async_wait(boost::asio::as_tuple(use_awaitable));
    }
    for (auto& exchange : shared_->exchanges) {
      if (exchange) co_await exchange->stop();
    }
  }
  for (auto& socket : sockets_) socket->close();
  sockets_.clear();
  shared_.reset();
}

}  // namespace vorn::overlay::dns
