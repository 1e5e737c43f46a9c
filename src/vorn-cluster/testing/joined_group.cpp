/*
 * Runs several managers in one process and steers them from prepared to started or joined, and
 * then to stopped. A member's optional node is its running state: start and join fill it, stop
 * empties it. wait_for_voters reads raft metrics through it unchecked, so its member must be
 * running, while wait_for_leader skips members that are not. Starting, joining and stopping block
 * the calling thread until the runtime has finished the work.
 */
#include "vorn-cluster/testing/joined_group.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-base/testing/free_ports.hpp"
#include "vorn-ca/tls.hpp"

namespace vorn::cluster::testutil {

namespace asio = boost::asio;

std::uint16_t free_port() { return vorn::testing::reserve_ports(1); }

JoinedGroup::JoinedGroup(Runtime& rt, std::size_t size, Timings timings, std::string cluster_id)
    : rt_(rt),
      timings_(timings),
      cluster_id_(std::move(cluster_id)),
      root_(ca::RootCa::generate(cluster_id_)) {
  for (std::size_t i = 0; i < size; ++i) {
    auto m = std::make_unique<Member>();
    m->dir = dir_.path() / fmt::format("m{}", i + 1);
    auto identity = issue_identity(root_, core::NodeRole::Manager, cluster_id_);
    // Read back from the certificate before the next line moves the identity away.
    m->node_id = ca::PeerIdentity::from_pem(identity.cert_pem)->node_id;
    m->live = ca::LiveIdentity::create(std::move(identity));
    m->port = free_port();
    m->addr = fmt::format("127.0.0.1:{}", m->port);
    members_.push_back(std::move(m));
  }
}

JoinedGroup::~JoinedGroup() {
  // Counts down without wrapping the unsigned index: with three members i is 2, 1, 0.
  for (std::size_t i = members_.size(); i-- > 0;) {
    if (running(i)) stop(i);
  }
}

RaftNodeConfig JoinedGroup::config(std::size_t i) const {
  const Member& m = *members_.at(i);
  RaftNodeConfig c;
  c.raft_dir = m.dir;
  c.listen_addr = m.addr;
  c.bind_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), m.port);
  c.identity = m.live;
  c.heartbeat_interval_ms = static_cast<std::uint64_t>(timings_.heartbeat.count());
  c.election_timeout_min_ms = static_cast<std::uint64_t>(timings_.election_min.count());
  c.election_timeout_max_ms = static_cast<std::uint64_t>(timings_.election_max.count());
  return c;
}

void JoinedGroup::form() {
  start(0);
  for (std::size_t i = 1; i < members_.size(); ++i) {
    join(i, members_[i - 1]->addr);
    // Both ends must agree before the next join: for i = 1, member 1 and then member 0 must each
    // show 2 voters. The waits run one after the other, each with its own 20 s.
    if (!wait_for_voters(i, i + 1, std::chrono::seconds(20)) ||
        !wait_for_voters(0, i + 1, std::chrono::seconds(20))) {
      throw std::runtime_error(fmt::format("member {} was not promoted in time", i + 1));
    }
  }
}

void JoinedGroup::start(std::size_t i) {
  member(i).node.emplace(
      run_on(rt_, RaftNode::start_with_services(config(i), fmt::format("m{}", i + 1), {})));
}

void JoinedGroup::join(std::size_t i, const std::string& through) {
  member(i).node.emplace(run_on(rt_, RaftNode::join_with_services(config(i), through, {})));
}

void JoinedGroup::stop(std::size_t i) {
  std::optional<RaftNode> node = std::move(member(i).node);
  // A moved-from optional still has a value, so without this reset running(i) would stay true and
  // the destructor would stop the member again.
  member(i).node.reset();
  run_on(rt_, RaftNode::shutdown(std::move(*node)));
}

std::optional<std::size_t> JoinedGroup::wait_for_leader(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!running(i)) continue;
      const raft::RaftMetrics m = member(i).node->raft().metrics().borrow();
      // A leader counts only once it has applied an entry of its current term: elected in term 3
      // with its last applied entry from term 2, it is passed over until a later poll.
      if (m.state == raft::ServerState::Leader && m.last_applied &&
          m.last_applied->leader_id.term == m.current_term) {
        return i;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool JoinedGroup::wait_for_voters(std::size_t i, std::size_t voters,
                                  std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const raft::RaftMetrics m = member(i).node->raft().metrics().borrow();
    const auto& stored = m.membership_config;
    // The membership takes effect when appended; wait until its entry is applied as well.
    const bool applied =
        stored.log_id && m.last_applied && stored.log_id->index <= m.last_applied->index;
    // A joint membership is a change still under way, so a matching count is not enough. If the
    // membership entry is at index 7 and the member has applied up to 6, the wait goes on.
    if (m.current_leader && stored.membership.voter_ids().size() == voters &&
        !stored.membership.is_joint() && applied) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vorn::cluster::testutil
