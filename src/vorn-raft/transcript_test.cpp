// Transcript tests of the consensus engine: each file of testdata/ is a scenario of commands
// ("> campaign 1") with, under each, what the engines did (the messages delivered, what was
// committed and applied, the nodes' state). The driver runs the commands again and compares the
// whole text with the file, so a change of the protocol shows as a change of these files.
// VORN_REWRITE_GOLDEN=1 writes the files anew from what the engines do.
//
// The driver is deterministic: engines are seeded by their id, storage completes at once,
// messages wait in one queue until `deliver` or `stabilize`, and time moves only by `advance`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-raft/engine.hpp"
#include "vorn-raft/metrics.hpp"
#include "vorn-raft/testing/engine_fixtures.hpp"

namespace vorn::raft::engine {
namespace {

using T = fixtures::StringTypes;
using Eng = Engine<T>;

// Replays scenario files against engines joined by an in-memory network. A command line steps one
// or more engines; the driver carries out the commands they return, which may feed results back to
// them, until none are left. Messages go to one shared queue and reach their targets only on
// delivery, where a request is filed under a new request id so that its answer finds the way back
// to the caller. The `text` helpers render all this as the lines compared with the file, so their
// wording is part of the golden format.
std::string text(const std::optional<LogId>& id) {
  if (!id) return "-";
  // Term, leader node, index: an entry at index 7 written in term 2 by node 1 prints as "2.1.7".
  return std::to_string(id->term()) + "." + std::to_string(id->leader_id.node_id) + "." +
         std::to_string(id->index);
}

std::string text(const Vote& v) {
  return "term " + std::to_string(v.term()) + " for n" + std::to_string(v.leader_id.node_id) +
         (v.committed ? " (committed)" : "");
}

std::string text(const std::set<NodeId>& ids) {
  std::string out = "{";
  // The opening brace is already in `out`, so a size above 1 means an id came before: {1, 2} gives
  // "{1 2}" and an empty set "{}".
  for (NodeId id : ids) out += (out.size() > 1 ? " " : "") + std::to_string(id);
  return out + "}";
}

std::string text(const Membership& m) {
  std::string out;
  // A joint membership shows its configs joined by a plus, such as "{1 2 3}+{2 3 4}".
  for (const auto& c : m.configs) out += (out.empty() ? "" : "+") + text(c);
  const auto learners = m.learner_ids();
  if (!learners.empty()) out += " learners " + text(learners);
  return out;
}

std::string text(const Entry<T>& e) {
  std::string payload;
  if (e.is_blank()) {
    payload = "blank";
  } else if (const auto* m = e.membership()) {
    payload = "members " + text(*m);
  } else {
    // Blank and membership entries are handled above, so the payload left is the string; std::get
    // would throw on another alternative.
    payload = "\"" + std::get<std::string>(e.payload) + "\"";
  }
  return text(e.log_id) + " " + payload;
}

std::string text(const std::vector<Entry<T>>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ", ") + text(e);
  return "[" + out + "]";
}

std::string text(const AppendEntriesResponse& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, AppendEntriesResponse::Success>) {
          return "success";
        } else if constexpr (std::is_same_v<V, AppendEntriesResponse::Conflict>) {
          return "conflict";
        } else if constexpr (std::is_same_v<V, AppendEntriesResponse::HigherVote>) {
          return "higher vote " + text(v.vote);
        } else {
          return "partial success up to " + text(v.matching);
        }
      },
      r.v);
}

// A message in flight: a request from `from` to `to`, or the answer to one.
struct Message {
  NodeId from{};
  NodeId to{};
  // The sender's own number for the request. The answer carries the same number with `from` and
  // `to` swapped, which lets the sender match the two.
  CallId call{};
  // A snapshot travels as its metadata alone; the bytes are read from the sender's node on
  // delivery.
  std::variant<VoteRequest, AppendEntriesRequest<T>, SnapshotMeta, VoteResponse,
               AppendEntriesResponse, InstallSnapshotResponse>
      body;
};

std::string text(const Message& m) {
  const std::string route = "n" + std::to_string(m.from) + " -> n" + std::to_string(m.to) + " ";
  return route + std::visit(
                     [](const auto& b) -> std::string {
                       using B = std::decay_t<decltype(b)>;
                       if constexpr (std::is_same_v<B, VoteRequest>) {
                         return std::string(b.pre_vote ? "pre-vote" : "vote") + " request " +
                                text(b.vote) + ", last log " + text(b.last_log_id);
                       } else if constexpr (std::is_same_v<B, AppendEntriesRequest<T>>) {
                         return "append " + text(b.vote) + ", prev " + text(b.prev_log_id) +
                                ", commit " + text(b.leader_commit) + ", entries " +
                                text(b.entries);
                       } else if constexpr (std::is_same_v<B, SnapshotMeta>) {
                         return "snapshot " + b.snapshot_id + " up to " + text(b.last_log_id);
                       } else if constexpr (std::is_same_v<B, VoteResponse>) {
                         return std::string(b.vote_granted ? "grants" : "refuses") + ", " +
                                text(b.vote) + ", last log " + text(b.last_log_id);
                       } else if constexpr (std::is_same_v<B, AppendEntriesResponse>) {
                         return "append answer " + text(b);
                       } else {
                         return "snapshot answer " + text(b.vote);
                       }
                     },
                     m.body);
}

// One node: its engine, the storage the engine's commands wrote, and a state machine that keeps
// the applied payloads in order.
struct Node {
  std::unique_ptr<Eng> engine;
  std::optional<Vote> vote;
  std::map<Index, Entry<T>> log;
  std::optional<LogId> committed;
  std::optional<LogId> purged;
  std::optional<LogId> applied;
  StoredMembership membership;
  std::vector<std::string> data;
  // The last snapshot built or installed here, and the one sent to followers.
  std::optional<Snapshot> snapshot;
  std::vector<std::string> snapshot_data;
  std::deque<std::vector<std::string>> receiving;  // data of snapshots being installed
};

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  // Splits on any whitespace, so a proposed value is a single word and can never hold a space or a
  // newline.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::uint8_t> encode(const std::vector<std::string>& data) {
  std::string joined;
  // Every payload ends with a newline, so {"a", "b"} becomes "a\nb\n" and no payloads give no
  // bytes. This relies on payloads without newlines.
  for (const auto& d : data) joined += d + "\n";
  return {joined.begin(), joined.end()};
}

std::vector<std::string> decode(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> out;
  std::string line;
  for (auto b : bytes) {
    if (b == '\n') {
      // std::exchange hands over the finished line and leaves `line` empty for the next one.
      out.push_back(std::exchange(line, {}));
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  return out;
}

class Driver {
 public:
  // Runs one command line and returns what it printed.
  std::string run(const std::string& line) {
    // Each command returns only its own output; the engines, clock and queue carry over to the
    // next.
    out_.clear();
    const auto w = words(line);
    const std::string& verb = w.at(0);
    if (verb == "nodes") {
      for (std::size_t i = 1; i < w.size(); ++i) add_node(std::stoull(w[i]));
    } else if (verb == "config") {
      configure(w);
    } else if (verb == "initialize") {
      std::map<NodeId, raft::Node> voters;
      // The first word names the node that is asked, the rest are the voters: "initialize 1 1 2 3"
      // asks n1 to start a cluster of three.
      for (std::size_t i = 2; i < w.size(); ++i) voters[std::stoull(w[i])] = address(w[i]);
      step(id(w.at(1)), Initialize{++request_, std::move(voters)});
    } else if (verb == "campaign") {
      const NodeId n = id(w.at(1));
      const auto deadline = nodes_.at(n).engine->next_deadline();
      // Moves the shared clock just far enough for this node's timer and never back: at 100ms a
      // deadline of 250ms sets it to 250ms, one of 80ms leaves it at 100ms. Only this node gets
      // the tick; the others see the new time at their next input.
      if (deadline && *deadline > now_) now_ = *deadline;
      say("t=" + std::to_string(now_.count()) + "ms: n" + std::to_string(n) + "'s timer fires");
      step(n, Tick{});
    } else if (verb == "advance") {
      now_ += Time(std::stoll(w.at(1)));
      say("t=" + std::to_string(now_.count()) + "ms");
      // Ticks the running nodes in id order, which fixes the order of their messages in the queue.
      for (auto& [n, node] : nodes_) {
        if (up_.contains(n)) step(n, Tick{});
      }
    } else if (verb == "propose") {
      // The number printed in the answer to a write is this id. The counter also rises for every
      // request delivered to a node, so extra traffic before a write changes its number in the
      // transcript.
      step(id(w.at(1)), ClientWrite<T>{++request_, w.at(2)});
    } else if (verb == "add-learner") {
      ChangeMembers::AddNodes add;
      // The new id is parsed without `id()`, so a learner may be added before its node exists;
      // messages to it are dropped until then.
      add.nodes[std::stoull(w.at(2))] = address(w.at(2));
      step(id(w.at(1)), ChangeMembership{++request_, ChangeMembers{std::move(add)}, false});
    } else if (verb == "promote") {
      ChangeMembers::AddVoterIds add{{std::stoull(w.at(2))}};
      step(id(w.at(1)), ChangeMembership{++request_, ChangeMembers{std::move(add)}, false});
    } else if (verb == "deliver") {
      // Without a count, delivers as many messages as are queued now. Answers and follow-ups they
      // cause join the back of the queue and wait for the next command.
      deliver(w.size() > 1 ? std::stoul(w[1]) : queue_.size());
    } else if (verb == "stabilize") {
      for (int round = 0; !queue_.empty(); ++round) {
        // Each round delivers what was queued at its start. Engines that keep answering one
        // another would loop forever, so the run gives up if messages remain after 1000 rounds.
        // Time stands still throughout.
        if (round == 1000) throw std::runtime_error("the messages never settle");
        deliver(queue_.size());
      }
    } else if (verb == "isolate") {
      cut_.insert(id(w.at(1)));
      say("n" + w.at(1) + " is cut off");
    } else if (verb == "cut") {
      // Links are directed, and delivery looks up only {from, to}, so cutting a pair takes both
      // entries.
      links_.insert({id(w.at(1)), id(w.at(2))});
      links_.insert({id(w.at(2)), id(w.at(1))});
      say("n" + w.at(1) + " and n" + w.at(2) + " cannot reach each other");
    } else if (verb == "heal") {
      // Cuts are checked on delivery, not on sending: a message queued during a cut gets through
      // if the network heals before it is delivered. Stopped nodes stay stopped.
      cut_.clear();
      links_.clear();
      say("the network is whole");
    } else if (verb == "status") {
      status();
    } else {
      throw std::runtime_error("unknown command: " + line);
    }
    return out_;
  }

 private:
  static raft::Node address(const std::string& id) { return raft::Node{"n" + id + ":1"}; }
  NodeId id(const std::string& w) const {
    const NodeId n = std::stoull(w);
    // Catches a mistyped node with a clear message before nodes_.at() would throw a bare
    // out_of_range.
    if (!nodes_.contains(n)) throw std::runtime_error("no node " + w);
    return n;
  }
  void say(const std::string& line) { out_ += line + "\n"; }

  void configure(const std::vector<std::string>& w) {
    // Settings come in name and value pairs. add_node passes cfg_ to the engine it creates, so a
    // setting meant for a node belongs before its `nodes` command.
    for (std::size_t i = 1; i + 1 < w.size(); i += 2) {
      const auto value = std::stoull(w[i + 1]);
      if (w[i] == "snapshot-every") {
        cfg_.snapshot_policy = LogsSinceLast{value};
      } else if (w[i] == "keep") {
        cfg_.max_in_snapshot_log_to_keep = value;
      } else if (w[i] == "entries-per-append") {
        cfg_.max_payload_entries = value;
      } else {
        throw std::runtime_error("unknown setting " + w[i]);
      }
    }
  }

  void add_node(NodeId n) {
    Node node;
    // The node id is also the seed, and the engine starts at the driver's current time, so a node
    // added late does not begin at zero.
    node.engine = std::make_unique<Eng>(n, cfg_, InitialState<T>{}, n, now_);
    nodes_.emplace(n, std::move(node));
    up_.insert(n);
    // Carries out what the engine asks for on creation. The node must already be in nodes_, since
    // the handlers look it up there.
    perform(n);
  }

  // Gives an engine one input and carries out everything that follows from it, so no command is
  // left waiting when this returns.
  template <class In>
  void step(NodeId n, In in) {
    nodes_.at(n).engine->step(Input<T>(std::move(in)), now_);
    perform(n);
  }

  // Carries out what node `n`'s engine asked for: storage and applies at once, messages into
  // the queue.
  void perform(NodeId n) {
    // The handlers feed completions back into the engine, which may then ask for more, so batches
    // are taken until one comes back empty.
    for (;;) {
      auto cmds = nodes_.at(n).engine->take_commands();
      if (cmds.empty()) return;
      for (auto& c : cmds) std::visit([&](auto& x) { perform(n, x); }, c);
    }
  }

  // Steps the engine directly instead of through step(): the loop in perform() picks up the new
  // commands after the current batch. Going through step() would run them nested, ahead of the
  // commands still left in that batch.
  void storage_done(NodeId n, Seq seq) { nodes_.at(n).engine->step(StorageDone{seq}, now_); }

  void perform(NodeId n, SaveVote& c) {
    // The write comes before its completion is reported, so the engine never hears of a vote that
    // the node does not hold. The other storage handlers keep the same order.
    nodes_.at(n).vote = c.vote;
    storage_done(n, c.seq);
  }
  void perform(NodeId n, AppendLog<T>& c) {
    for (auto& e : c.entries) nodes_.at(n).log.insert_or_assign(e.log_id.index, e);
    storage_done(n, c.seq);
  }
  void perform(NodeId n, TruncateLog& c) {
    auto& log = nodes_.at(n).log;
    // Removes the entry at `since` too: a log of 1 to 5 truncated from 3 keeps 1 and 2.
    log.erase(log.lower_bound(c.since.index), log.end());
    say("n" + std::to_string(n) + " truncates its log from " + text(c.since));
    storage_done(n, c.seq);
  }
  void perform(NodeId n, SaveCommitted& c) {
    Node& node = nodes_.at(n);
    // Prints only when the recorded position moves forward; recording the same one again is stored
    // silently.
    if (c.committed && cmp(c.committed, node.committed) > 0) {
      say("n" + std::to_string(n) + " records its commit up to " + text(c.committed));
    }
    node.committed = c.committed;
    // A write marked `at_stop` is stored, but its completion is not reported to the engine.
    if (!c.at_stop) storage_done(n, c.seq);
  }
  void perform(NodeId n, PurgeLog& c) {
    Node& node = nodes_.at(n);
    // Removes the entry at `upto` too: a log of 1 to 5 purged up to 3 keeps 4 and 5.
    node.log.erase(node.log.begin(), node.log.upper_bound(c.upto.index));
    node.purged = c.upto;
    say("n" + std::to_string(n) + " purges its log up to " + text(c.upto));
    storage_done(n, c.seq);
  }
  void perform(NodeId n, ApplyEntries<T>& c) {
    Node& node = nodes_.at(n);
    std::vector<std::size_t> responses;
    std::string applied;
    for (const auto& e : c.entries) {
      if (e.is_normal()) {
        node.data.push_back(std::get<std::string>(e.payload));
        applied += (applied.empty() ? "" : " ") + node.data.back();
      }
      // Blank and membership entries add nothing to `data`, but they still move `applied` forward.
      if (const auto* m = e.membership()) node.membership = StoredMembership{e.log_id, *m};
      node.applied = e.log_id;
      // One response per entry, with 0 for those without a payload, so that responses and entries
      // line up by position: blank, "abc" gives 0, 3.
      responses.push_back(e.is_normal() ? std::get<std::string>(e.payload).size() : 0);
    }
    say("n" + std::to_string(n) + " applies up to " + text(node.applied) +
        (applied.empty() ? "" : ": " + applied));
    // A copy serves the waiting clients, because `responses` itself is moved into ApplyDone below.
    // The clients' answers are printed before the engine learns that the apply is done.
    auto answered = responses;
    for (auto& answer : applied_answers<T>(c.waiters, answered)) perform(n, answer);
    node.engine->step(ApplyDone<T>{std::move(responses)}, now_);
  }
  void perform(NodeId n, InstallSnapshotData& c) {
    Node& node = nodes_.at(n);
    // The snapshot replaces the state machine's contents instead of adding to them; applied
    // position and membership must change with it, or status and later snapshots would describe
    // another state.
    node.data = decode(c.data->bytes);
    node.applied = c.meta.last_log_id;
    node.membership = c.meta.last_membership;
    // Keeps the installed snapshot so that this node can send it on if it becomes leader.
    node.snapshot = Snapshot{c.meta, c.data};
    node.snapshot_data = node.data;
    say("n" + std::to_string(n) + " installs snapshot " + c.meta.snapshot_id + " up to " +
        text(c.meta.last_log_id));
    node.engine->step(SnapshotInstalled{}, now_);
  }
  void perform(NodeId n, BuildSnapshot&) {
    Node& node = nodes_.at(n);
    std::optional<SnapshotMeta> meta;
    // With nothing applied there is nothing to build, and the engine is told so by an empty
    // result.
    if (node.applied) {
      meta = SnapshotMeta{node.applied, node.membership,
                          "s" + std::to_string(n) + "-" + std::to_string(++snapshots_)};
      auto data = std::make_shared<SnapshotData>();
      data->bytes = encode(node.data);
      node.snapshot = Snapshot{*meta, std::move(data)};
      node.snapshot_data = node.data;
      say("n" + std::to_string(n) + " builds snapshot " + meta->snapshot_id + " up to " +
          text(meta->last_log_id));
    }
    node.engine->step(SnapshotBuilt{std::move(meta)}, now_);
  }

  void perform(NodeId n, SendVote& c) { queue_.push_back(Message{n, c.target, c.call, c.req}); }
  void perform(NodeId n, SendAppend<T>& c) {
    queue_.push_back(Message{n, c.target, c.call, std::move(c.req)});
  }
  void perform(NodeId n, SendSnapshot& c) {
    const Node& node = nodes_.at(n);
    if (!node.snapshot) throw std::runtime_error("a snapshot is sent before one was built");
    // The message has no room for the vote and chunk limit, so they are kept under sender and call
    // until send_snapshot() needs them.
    votes_[{n, c.call}] = c.vote;
    max_chunk_[{n, c.call}] = c.max_chunk;
    queue_.push_back(Message{n, c.target, c.call, node.snapshot->meta});
  }
  void perform(NodeId n, RespondVote& c) { answer(n, c.id, c.result); }
  void perform(NodeId n, RespondAppend& c) { answer(n, c.id, c.result); }
  void perform(NodeId n, RespondSnapshot& c) { answer(n, c.id, c.result); }
  void perform(NodeId n, RespondClientWrite<T>& c) {
    if (c.result) {
      say("n" + std::to_string(n) + " answers write " + std::to_string(c.id) + ": committed at " +
          text(c.result->log_id));
    } else {
      say("n" + std::to_string(n) + " answers write " + std::to_string(c.id) + ": " +
          to_string(c.result.error()));
    }
  }
  void perform(NodeId n, RespondInitialize& c) {
    say("n" + std::to_string(n) + " initialized" +
        (c.result ? "" : ": " + to_string(c.result.error())));
  }
  void perform(NodeId n, Stop& c) {
    say("n" + std::to_string(n) + " stops: " + c.reason.to_string());
    // The node stays in nodes_ so that status can still show it, but it gets no more messages or
    // `advance` ticks. Messages it sent earlier are still delivered.
    up_.erase(n);
  }

  // An answer goes back to the node whose request it answers.
  template <class R>
  void answer(NodeId n, RequestId id, const R& result) {
    auto pending = pending_.find({n, id});
    // An id without an entry has already been answered, so a request puts at most one answer in
    // the queue.
    if (pending == pending_.end()) return;
    // Copies the pair out first, since the erase below invalidates the iterator.
    const auto [from, call] = pending->second;
    pending_.erase(pending);
    if (!result) {
      say("n" + std::to_string(n) + " refuses call " + std::to_string(call) + " of n" +
          std::to_string(from) + ": " + to_string(result.error()));
      // A refusal is printed only; no message goes back to the caller.
      return;
    }
    queue_.push_back(Message{n, from, call, result.value()});
  }

  void deliver(std::size_t count) {
    for (std::size_t i = 0; i < count && !queue_.empty(); ++i) {
      Message m = std::move(queue_.front());
      queue_.pop_front();
      // A message is lost if either end is isolated, its directed link is cut, or the target is
      // not running. The last case also covers ids that were never added.
      if (cut_.contains(m.from) || cut_.contains(m.to) || links_.contains({m.from, m.to}) ||
          !up_.contains(m.to)) {
        say("dropped: " + text(m));
        fail(m);
        continue;
      }
      say(text(m));
      receive(std::move(m));
    }
  }

  // A request that cannot arrive fails at its sender as unreachable; an answer is lost.
  void fail(const Message& m) {
    // The sender hears of the loss at once instead of waiting for a timeout. Answers match no
    // branch below, so nobody is told of those.
    const RpcError<> lost = Unreachable{WrappedError{"Unreachable", "cut off"}};
    std::visit(
        [&](const auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, VoteRequest>) {
            step(m.from, VoteReply{m.to, m.call, err(lost)});
          } else if constexpr (std::is_same_v<B, AppendEntriesRequest<T>>) {
            step(m.from, AppendReply{m.to, m.call, err(lost)});
          } else if constexpr (std::is_same_v<B, SnapshotMeta>) {
            // Snapshot replies use their own error type, so the same failure is built a second
            // time.
            const RpcError<SnapshotMismatch> gone =
                Unreachable{WrappedError{"Unreachable", "cut off"}};
            step(m.from, SnapshotReply{m.to, m.call, b, err(gone)});
          }
        },
        m.body);
  }

  void receive(Message m) {
    std::visit(
        [&](auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, VoteRequest>) {
            // Filed before the step, because storage completes at once and the engine may answer
            // within it. If call 4 of n1 reaches n2 as request 9, the entry is {2, 9} -> {1, 4},
            // and n2's answer to 9 goes to n1 as call 4.
            pending_[{m.to, ++request_}] = {m.from, m.call};
            step(m.to, VoteIn{request_, b});
          } else if constexpr (std::is_same_v<B, AppendEntriesRequest<T>>) {
            pending_[{m.to, ++request_}] = {m.from, m.call};
            step(m.to, AppendIn<T>{request_, std::move(b)});
          } else if constexpr (std::is_same_v<B, SnapshotMeta>) {
            send_snapshot(m, b);
          } else if constexpr (std::is_same_v<B, VoteResponse>) {
            step(m.to, VoteReply{m.from, m.call, b});
          } else if constexpr (std::is_same_v<B, AppendEntriesResponse>) {
            step(m.to, AppendReply{m.from, m.call, b});
          } else {
            // The reply must name the snapshot it is about, which the answer does not carry. The
            // answer's target is the original sender, so the key is the one send_snapshot()
            // stored.
            step(m.to, SnapshotReply{m.from, m.call, snapshot_sent_.at({m.to, m.call}), b});
          }
        },
        m.body);
  }

  // The chunks of a snapshot go to the follower one after another; its answer to the last one
  // goes back to the leader.
  void send_snapshot(const Message& m, const SnapshotMeta& meta) {
    const Node& leader = nodes_.at(m.from);
    const auto chunks =
        snapshot_chunks(votes_.at({m.from, m.call}), meta, leader.snapshot->data->bytes,
                        max_chunk_.at({m.from, m.call}));
    snapshot_sent_[{m.from, m.call}] = meta;
    for (const auto& chunk : chunks) {
      std::shared_ptr<SnapshotData> fresh;
      // Only the chunk at offset 0 brings a new buffer to receive into; the later ones pass a null
      // pointer.
      if (chunk.offset == 0) fresh = std::make_shared<SnapshotData>();
      // Each chunk gets its own request id, while all of them map to the one call the leader made.
      pending_[{m.to, ++request_}] = {m.from, m.call};
      step(m.to, SnapshotIn{request_, chunk, std::move(fresh)});
    }
  }

  void status() {
    for (const auto& [n, node] : nodes_) {
      const Eng& e = *node.engine;
      std::string line = "n" + std::to_string(n) + ": " + std::string(to_string(e.state()));
      line += ", " + text(e.vote());
      const auto leader = e.current_leader();
      line += ", leader " + (leader ? "n" + std::to_string(*leader) : std::string("unknown"));
      // State, vote, leader and last log come from the engine; from here on the line shows what
      // the node's storage and state machine hold.
      line += ", last log " + text(e.last_log_id()) + ", commit recorded " + text(node.committed) +
              ", applied " + text(node.applied);
      std::string data;
      for (const auto& d : node.data) data += (data.empty() ? "" : " ") + d;
      line += ", data [" + data + "], members " + text(node.membership.membership);
      if (!up_.contains(n)) line += " (stopped)";
      say(line);
    }
  }

  Config cfg_ = fixtures::config();
  Time now_{0};
  std::map<NodeId, Node> nodes_;
  std::set<NodeId> up_;
  // Isolated nodes: nothing passes to or from them.
  std::set<NodeId> cut_;
  std::set<std::pair<NodeId, NodeId>> links_;  // links that carry nothing
  std::deque<Message> queue_;
  RequestId request_ = 0;
  std::uint64_t snapshots_ = 0;
  // {receiver, its request id} -> {sender, the sender's call}, for requests not yet answered.
  std::map<std::pair<NodeId, RequestId>, std::pair<NodeId, CallId>> pending_;
  // This map and the two below are keyed by {sender, call} of a snapshot transfer.
  std::map<std::pair<NodeId, CallId>, Vote> votes_;
  std::map<std::pair<NodeId, CallId>, std::uint64_t> max_chunk_;
  std::map<std::pair<NodeId, CallId>, SnapshotMeta> snapshot_sent_;
  std::string out_;
};

// The file again, with each command's output as the driver gives it: comments and blank lines
// are kept, "> " lines are commands, every other line is output and is written anew.
std::string replay(const std::string& file) {
  // One driver for the whole file: its commands build on each other, and no state leaks between
  // scenarios.
  Driver driver;
  std::istringstream in(file);
  std::string result;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("#")) {
      // std::getline strips the newline and it is put back here, so a file must end with one to
      // compare equal.
      result += line + "\n";
    } else if (line.starts_with("> ")) {
      result += line + "\n" + driver.run(line.substr(2));
    }
  }
  return result;
}

std::filesystem::path testdata() { return std::filesystem::path(VORN_RAFT_TESTDATA); }

std::string read(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are, so the comparison is exact. A file that cannot be
  // opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(Transcript, TheEnginesDoWhatTheScenarioSays) {
  const auto path = testdata() / (GetParam() + ".txt");
  const std::string expected = read(path);
  // Without this check a missing file would pass: an empty text replays to an empty text, and the
  // two are equal.
  ASSERT_FALSE(expected.empty()) << path << " is missing or empty";
  const std::string got = replay(expected);
  const char* rewrite = std::getenv("VORN_REWRITE_GOLDEN");
  if (rewrite != nullptr && std::string(rewrite) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    // In rewrite mode nothing is compared, so the test passes whatever the engines did; the
    // changed files have to be read instead.
    return;
  }
  EXPECT_EQ(got, expected) << "transcript " << path
                           << " differs; run with VORN_REWRITE_GOLDEN=1 to write it anew";
}

std::vector<std::string> scenarios() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(testdata())) {
    if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
  }
  // Directory iteration has no specified order, so sorting keeps the test order the same on every
  // machine.
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Transcript, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "log-repair" becomes "log_repair". Names must also be
                           // unique: two files that differ only in dash and underscore would
                           // clash.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace vorn::raft::engine
