// Admission of a joining manager on the leader: the address to record, the health probe of the
// joiner, a fresh raft id, the learner change, and the task that promotes the learner once it
// replicates.
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-proto/health.hpp"

namespace vorn::cluster {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- the joiner's address ---------------------------------------------------------------------

JoinAddrError JoinAddrError::no_address() {
  return JoinAddrError(Kind::NoAddress,
                       "the joiner sent no address and the connection has no peer address to "
                       "substitute; set the advertise address explicitly on the joining node");
}

JoinAddrError JoinAddrError::no_port(std::string_view addr) {
  return JoinAddrError(Kind::NoPort, fmt::format("join address {} has no port: expected host:port",
                                                 vorn::quoted(addr)));
}

JoinAddrError JoinAddrError::unusable(std::string_view addr, std::string_view reason) {
  return JoinAddrError(Kind::Unusable, fmt::format("join address {} is not a usable host:port: {}",
                                                   vorn::quoted(addr), reason));
}

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  // Blank input becomes an empty view, which resolve_join_addr treats as no address given.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string socket_text(const asio::ip::address& ip, std::uint16_t port) {
  // The brackets keep the address's own colons apart from the port: ::1 with port 7000 becomes
  // "[::1]:7000".
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// A decimal port with an optional leading plus sign, or the parser's complaint.
tl::expected<std::uint16_t, std::string_view> parse_port(std::string_view text) {
  if (text.empty()) return tl::make_unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // std::from_chars takes no plus sign, so one is removed here. "+80" yields 80, while "+" and
  // "++80" fail the digit check.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return tl::make_unexpected("invalid digit found in string");
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // Only digits get this far, so the remaining failure is range: 65535 passes and 65536 does not.
  // Leading zeros are harmless, as "0080" reads as 80.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return tl::make_unexpected("number too large to fit in target type");
  }
  return port;
}

// An IPv4 "a.b.c.d:port" or a bracketed IPv6 "[addr]:port" with a plain decimal port.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (text.starts_with('[')) {
    // In "[::1]:7000" the "]:" is at position 4, so the host is the three characters from position
    // 1 and the port starts at position 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // parse_port would accept a leading plus, so the stricter form wanted here is enforced first.
  if (port_text.empty() || port_text.front() == '+') return std::nullopt;
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  // With an error code, a host name such as "node-a" simply fails to parse instead of throwing.
  // The caller then goes on to treat the text as a name and port.
  boost::system::error_code ec;
  asio::ip::address ip;
  if (v6) {
    ip = asio::ip::make_address_v6(std::string(host), ec);
  } else {
    ip = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, *port);
}

}  // namespace

tl::expected<std::string, JoinAddrError> resolve_join_addr(std::string_view requested,
                                                           const std::optional<tcp::endpoint>& peer,
                                                           std::uint16_t default_port) {
  const std::string_view t = trim(requested);
  if (t.empty()) {
    if (!peer) return tl::make_unexpected(JoinAddrError::no_address());
    // With neither address nor port requested, the caller's default port completes the address
    // seen on the connection.
    return socket_text(peer->address(), default_port);
  }
  if (auto socket = parse_socket_address(t)) {
    if (!socket->address().is_unspecified()) {
      return socket_text(socket->address(), socket->port());
    }
    // Only a port given: the address is what the leader sees of the connection.
    if (!peer) return tl::make_unexpected(JoinAddrError::no_address());
    return socket_text(peer->address(), socket->port());
  }
  const auto colon = t.rfind(':');
  if (colon == std::string_view::npos) return tl::make_unexpected(JoinAddrError::no_port(t));
  // Catches input such as ":7000", which has a port but no name to connect to.
  if (colon == 0) return tl::make_unexpected(JoinAddrError::unusable(t, "empty host"));
  auto port = parse_port(t.substr(colon + 1));
  if (!port) return tl::make_unexpected(JoinAddrError::unusable(t, port.error()));
  // The name is kept as written apart from the trimming. It is not resolved here, so a name that
  // does not exist passes this step.
  return std::string(t);
}

// ---- raft ids -----------------------------------------------------------------------------------

std::uint64_t random_raft_id() {
  std::uint64_t value = 0;
  // Fills all eight bytes, so any 64-bit value can come out, 0 included; draw_raft_id does the
  // filtering.
  randombytes_buf(&value, sizeof value);
  return value;
}

std::uint64_t draw_raft_id(const std::set<std::uint64_t>& taken,
                           const std::set<std::uint64_t>& removed,
                           const std::function<std::uint64_t()>& draw) {
  // The number of draws is bounded, so a source that keeps repeating unusable ids ends in an error
  // instead of an endless loop.
  for (std::size_t attempt = 0; attempt < kRaftIdDraws; ++attempt) {
    const std::uint64_t id = draw();
    // Ids of removed members are refused as well as those in use, so a newcomer never takes over a
    // former member's identity. Zero is also the default raft_id of a ManagerContext.
    if (id == 0 || taken.contains(id) || removed.contains(id)) continue;
    return id;
  }
  throw MembershipError::no_free_raft_id(kRaftIdDraws);
}

// ---- health probe -------------------------------------------------------------------------------

namespace {

// Why the probe failed, or nothing when "raft" is serving.
asio::awaitable<std::optional<std::string>> probe(const ManagerContext& context,
                                                  const std::string& addr) {
  // A node without the internal transport cannot reach a joiner at all, so the probe fails with
  // that explanation.
  auto channels = context.require_channels("the JoinRaft health probe");
  if (!channels) co_return channels.error().message;
  std::shared_ptr<grpc::Channel> channel;
  try {
    channel = channels->channel(addr);
  } catch (const transport::TransportError& e) {
    co_return std::string(e.message());
  }
  proto::health::HealthClient client(std::move(channel));
  proto::health::HealthCheckRequest request;
  request.set_service(std::string(kJoinHealthService));
  auto options = proto::CallOptions::with_timer(kJoinHealthDeadline);
  auto reply = co_await client.check(request, std::move(options));
  if (!reply) {
    const proto::Status& status = reply.error();
    // The message is compared as well as the code, so only the timeout marked by kTimedOut gets
    // the short wording. Another DeadlineExceeded status falls through to the general text.
    if (status.code == proto::StatusCode::kDeadlineExceeded && status.message == proto::kTimedOut) {
      co_return fmt::format("no answer within {}",
                            format_short(Duration::from_seconds(kJoinHealthDeadline.count())));
    }
    // Of the failures handled here, only Unavailable makes the pool forget the address; other
    // statuses leave its channel in place.
    if (status.code == proto::StatusCode::kUnavailable) channels->forget(addr);
    co_return fmt::format("{}: {}", proto::status_code_camel_name(status.code), status.message);
  }
  const int serving = reply->message.status();
  // A successful call is not enough, since the service can answer and still report that it is not
  // serving.
  if (serving != proto::health::HealthCheckResponse::SERVING) {
    co_return fmt::format("health status is {}", proto::health::serving_status_name(serving));
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> health_check_peer(const ManagerContext& context, const std::string& node_id,
                                        const std::string& addr) {
  // Turns the probe's text into a MembershipError, so returning normally means that the joiner is
  // serving. The arguments are references held across this wait, and the caller must keep them
  // alive until the coroutine ends.
  auto failure = co_await probe(context, addr);
  if (failure) {
    throw MembershipError::health_check_failed(node_id, addr, kJoinHealthService,
                                               Duration::from_seconds(kJoinHealthDeadline.count()),
                                               *failure);
  }
  VORN_DEBUG(kMembershipTarget)
      .field("node_id", node_id)
      .field("addr", addr)
      .field("service", kJoinHealthService)
      .message("joiner answered its health check");
}

// ---- admission ----------------------------------------------------------------------------------

asio::awaitable<Admission> admit_member(const ManagerContext& context, const core::Id& node_id,
                                        const std::string& addr) {
  // Handles both a re-join and a first join. A known member keeps its raft id and at most gets a
  // new address; otherwise a fresh id is added as a learner. No health probe is made here.
  const std::vector<RaftMember> members = context.store.raft_members();
  std::set<std::uint64_t> member_ids;
  for (const auto& m : members) member_ids.insert(m.raft_id);

  std::optional<std::uint64_t> known;
  {
    const StoreView view = context.store.view();
    // Both conditions matter: a node record may still name a raft id that has left the membership.
    // Such a node counts as new and is given a fresh id below.
    if (auto node = view.node(node_id);
        node && node->manager_status && member_ids.contains(node->manager_status->raft_id)) {
      known = node->manager_status->raft_id;
    }
  }

  if (known) {
    const std::uint64_t k = *known;
    // The search always finds an entry, because known was checked against ids collected from this
    // same vector.
    const auto entry = std::find_if(members.begin(), members.end(),
                                    [k](const RaftMember& m) { return m.raft_id == k; });
    if (entry->addr == addr) {
      VORN_INFO(kMembershipTarget)
          .field("node_id", node_id.str())
          .field("raft_id", k)
          .field("addr", addr)
          .message("re-join of a known member; nothing to change");
    } else {
      VORN_INFO(kMembershipTarget)
          .field("node_id", node_id.str())
          .field("raft_id", k)
          .field("addr", addr)
          .message("re-join of a known member; updating its address");
      std::map<raft::NodeId, raft::Node> record;
      record.emplace(k, raft::Node{addr});
      raft::ChangeMembers change{raft::ChangeMembers::SetNodes{std::move(record)}};
      co_await change_membership(context, std::move(change), "update member address", k, true);
    }
    // Runs even if the address is unchanged, so a re-join also renews the node's recorded status.
    co_await record_manager_status(context, node_id, k, addr);
    // A learner's earlier promotion task may have ended, by timing out or because the leader
    // changed. Re-joining is what gives it another attempt.
    if (!entry->voter) spawn_promotion(context, k);
    co_return Admission{k, context.store.raft_members()};
  }

  // Starts from the current members and adds ids found only in node records, so that two nodes
  // never end up recorded under one raft id.
  std::set<std::uint64_t> taken = member_ids;
  {
    const StoreView view = context.store.view();
    for (const auto& node : view.nodes()) {
      if (node->manager_status) taken.insert(node->manager_status->raft_id);
    }
  }
  const std::set<std::uint64_t> removed = context.store.removed_raft_ids();
  const std::uint64_t k = draw_raft_id(taken, removed);
  VORN_INFO(kMembershipTarget)
      .field("node_id", node_id.str())
      .field("raft_id", k)
      .field("addr", addr)
      .message("admitting a new raft member as a learner");
  std::map<raft::NodeId, raft::Node> learner;
  learner.emplace(k, raft::Node{addr});
  raft::ChangeMembers change{raft::ChangeMembers::AddNodes{std::move(learner)}};
  co_await change_membership(context, std::move(change), "add learner", k, true);
  // Carries the exception out of the handler, because C++ does not allow co_await inside a catch
  // block and the undo below has to wait.
  std::optional<MembershipError> unrecorded;
  try {
    co_await record_manager_status(context, node_id, k, addr);
  } catch (const MembershipError& e) {
    unrecorded = e;
  }
  if (unrecorded) {
    // The joiner hears of the failure: a learner left behind would be a member nobody asked
    // for, which a later join or a restart of the joiner could still complete.
    VORN_WARN(kMembershipTarget)
        .field("node_id", node_id.str())
        .field("raft_id", k)
        .field("error", unrecorded->message())
        .message("recording the new member failed; removing the learner it was added as");
    try {
      raft::ChangeMembers undo{raft::ChangeMembers::RemoveNodes{{k}}};
      co_await change_membership(context, std::move(undo), "remove member", k, false);
    } catch (const MembershipError& e) {
      // The failed undo is only logged, so the joiner still receives the original reason and not
      // this secondary one.
      VORN_ERROR(kMembershipTarget)
          .field("raft_id", k)
          .field("error", e.message())
          .message("the learner of a failed admission could not be removed; remove it by hand");
    }
    throw *unrecorded;
  }
  // Comes after the status is recorded, so a learner about to be removed again is never promoted.
  // The admission does not wait for the promotion and can return while the joiner is still a
  // learner.
  spawn_promotion(context, k);
  Admission admission{k, context.store.raft_members()};
  VORN_INFO(kMembershipTarget)
      .field("node_id", node_id.str())
      .field("raft_id", k)
      .field("addr", addr)
      .field("members", admission.members.size())
      .message("raft member admitted");
  co_return admission;
}

// ---- promotion ----------------------------------------------------------------------------------

bool learner_is_replicating(const raft::RaftMetrics& metrics, std::uint64_t raft_id) {
  // A missing replication map, a missing entry and an entry without an acknowledged log id all
  // count as not replicating.
  if (!metrics.replication) return false;
  const auto it = metrics.replication->find(raft_id);
  if (it == metrics.replication->end() || !it->second) return false;
  const std::uint64_t last = metrics.last_log_index.value_or(0);
  // Adding the allowance on the left avoids the unsigned wrap that last minus allowance would
  // cause on a short log. With a last index of 500, a learner at 490 passes if the allowance is at
  // least 10.
  return it->second->index + kPromotionLagEntries >= last;
}

asio::awaitable<void> promote_to_voter(const ManagerContext& context, std::uint64_t raft_id) {
  raft::ChangeMembers change{raft::ChangeMembers::AddVoterIds{{raft_id}}};
  co_await change_membership(context, std::move(change), "promote to voter", raft_id, true);
}

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  // Suspends only this coroutine, leaving its thread free for other work. The timer lives in the
  // coroutine frame until the wait is over.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> run_promotion(ManagerContext context, std::uint64_t raft_id) {
  // Polls until the learner is promoted or there is a reason to stop. The deadline is checked only
  // at the top of each round, so a membership change already under way is not cut short by it.
  const auto deadline = std::chrono::steady_clock::now() + kPromotionWait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      VORN_ERROR(kMembershipTarget)
          .field("raft_id", raft_id)
          .field("timeout", format_short(Duration::from_seconds(kPromotionWait.count())))
          .message(
              "learner never acknowledged replication; it stays a learner and does not count "
              "towards quorum. Check the internal gRPC connectivity to it");
      co_return;
    }
    // Checked in each round, because leadership can move during any of the waits. Without it, a
    // former leader would keep retrying a change that is no longer its to make.
    if (!context.store.metrics().is_leader) {
      VORN_INFO(kMembershipTarget)
          .field("raft_id", raft_id)
          .message("no longer the leader; the new leader promotes this learner on its re-join");
      co_return;
    }
    // Read afresh in every round, so a removal or a promotion made elsewhere is noticed.
    const auto members = context.store.raft_members();
    const auto it = std::find_if(members.begin(), members.end(),
                                 [raft_id](const RaftMember& m) { return m.raft_id == raft_id; });
    if (it == members.end()) {
      VORN_INFO(kMembershipTarget)
          .field("raft_id", raft_id)
          .message("learner disappeared before it could be promoted");
      co_return;
    }
    // Ends quietly when the work is already done, for example by a second task that a re-join
    // started for the same learner.
    if (it->voter) co_return;
    // The borrowed metrics are used only within this condition and are not carried into the
    // co_await that follows.
    if (learner_is_replicating(context.raft.metrics().borrow(), raft_id)) {
      try {
        co_await promote_to_voter(context, raft_id);
        VORN_INFO(kMembershipTarget).field("raft_id", raft_id).message("learner promoted to voter");
        co_return;
      } catch (const MembershipError& e) {
        // A failed change is not final: the loop pauses and checks everything again until the
        // deadline. Only MembershipError is retried; another exception ends the task.
        VORN_WARN(kMembershipTarget)
            .field("raft_id", raft_id)
            .field("error", e.message())
            .message("promoting the learner failed; retrying");
      }
    }
    co_await pause(kPromotionPause);
  }
}

}  // namespace

void spawn_promotion(ManagerContext context, std::uint64_t raft_id) {
  // The task group is a precondition, checked before any work is started.
  if (!context.tasks) {
    throw Error("a learner promotion needs the node's task group; this manager context has none");
  }
  // Held separately because the next line moves the context, its task group pointer included, into
  // the coroutine. The coroutine owns that context, since it runs on after the caller's frame is
  // gone.
  std::shared_ptr<TaskGroup> tasks = context.tasks;
  tasks->spawn(run_promotion(std::move(context), raft_id));
}

}  // namespace vorn::cluster
