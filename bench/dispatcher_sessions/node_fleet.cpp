/*
 * Runs simulated nodes in child processes of the benchmark and drives them from the parent over
 * pipes. The parent cuts one plan into slices, writes each to a plan file and starts its own
 * executable once per slice; the child decodes its slice and serves one-line text commands.
 * Commands reach the child on standard input and answers leave on descriptor 3, one line per
 * command. Sessions, heartbeats and agents run as coroutines on a runtime that outlives the single
 * command, so order matters: connect comes before open, beat, agents and watch, agents before
 * arrivals and mark, and mark before resnapped.
 */
#include "node_fleet.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/transport/peer_channels.hpp"
#include "vorn-dispatcher/agent/agent.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/testing/agent_fixtures.hpp"
#include "vorn-dispatcher/testing/dispatcher_group.hpp"
#include "vorn-dispatcher/testing/stream_reader.hpp"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that a fleet
// inherits the parent's environment.
extern char** environ;

namespace vorn::bench::sessions {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dispatcher::Agent;
using dispatcher::AgentConfig;
namespace dtest = dispatcher::testing;
namespace pb = dispatcher::pb;

// ---- measures -----------------------------------------------------------------------------------

std::uint64_t raise_open_files_limit() {
  rlimit limit{};
  // Zero tells the caller that the limit could not be read at all.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A process may raise its soft limit as far as the hard limit without privileges.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// User plus system time of all threads since the process started, so the cost of an interval is
// the difference of two readings.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      return kib;
    }
    // Skips the rest of a line that was not wanted; key serves as scratch space here and is
    // overwritten by the next extraction.
    std::getline(in, key);
  }
  // Reached when the file could not be opened or held no such line.
  return 0;
}

// The count includes the descriptor that the directory iterator itself holds while it walks. The
// error_code overloads keep a failed walk from throwing; what was counted until then is returned.
std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

std::int64_t steady_ns(FleetClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Negative when to_ns lies before from. With from at 2,000,000 ns and to_ns at 5,500,000 the
// result is 3.5.
double ms_between(FleetClock::time_point from, std::int64_t to_ns) {
  return static_cast<double>(to_ns - steady_ns(from)) / 1e6;
}

// Takes one row per fleet and adds up the word at position at: rows {10, 5} and {7, 9} give 17 for
// position 0. A row too short for the position throws.
double sum_of(const std::vector<std::vector<std::string>>& answers, std::size_t at) {
  double sum = 0;
  for (const auto& a : answers) sum += std::stod(a.at(at));
  return sum;
}

std::int64_t max_of(const std::vector<std::vector<std::string>>& answers, std::size_t at) {
  // Starting from zero means that no rows, or rows holding only the -1 of a task that never
  // arrived, give 0.
  std::int64_t most = 0;
  for (const auto& a : answers) most = std::max<std::int64_t>(most, std::stoll(a.at(at)));
  return most;
}

// ---- the plan -----------------------------------------------------------------------------------

namespace {

// Length-prefixed, so "abc" becomes "3:abc" and an empty field "0:". The PEM texts can thus keep
// their newlines and colons without any escaping.
void put_field(std::string& out, const std::string& field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

struct SpecReader {
  // Only a reference, so the text must outlive the reader.
  const std::string& text;
  std::size_t at = 0;
  // Takes the field at the cursor and moves past it. In "3:abc1:7" the first call finds the colon
  // at 1, returns "abc" and leaves at on 5; the second finds the colon at 6 and returns "7".
  std::string field() {
    const std::size_t colon = text.find(':', at);
    if (colon == std::string::npos) throw std::runtime_error("fleet plan: a field is cut short");
    const std::size_t length = std::stoull(text.substr(at, colon - at));
    // substr would silently return a shorter string when the text ends early, so the length is
    // checked first.
    if (colon + 1 + length > text.size()) throw std::runtime_error("fleet plan: truncated");
    std::string out = text.substr(colon + 1, length);
    at = colon + 1 + length;
    return out;
  }
  std::size_t number() { return std::stoull(field()); }
};

// The fields carry no names, so their order here must stay the same as in take_node.
void put_node(std::string& out, const FleetNode& node) {
  put_field(out, std::to_string(node.index));
  put_field(out, node.node_id.str());
  put_field(out, node.identity.key_pem);
  put_field(out, node.identity.cert_pem);
  put_field(out, node.identity.ca_pem);
}

FleetNode take_node(SpecReader& in) {
  FleetNode node;
  node.index = in.number();
  node.node_id = core::Id::checked(in.field());
  node.identity.key_pem = in.field();
  node.identity.cert_pem = in.field();
  node.identity.ca_pem = in.field();
  return node;
}

}  // namespace

// Lists are written behind their count and the optional watcher behind a 1 or 0, which is how the
// decoder knows how much to read. A field added here needs its counterpart at the same place in
// decode_fleet_plan.
std::string encode_fleet_plan(const FleetPlan& plan) {
  std::string out;
  put_field(out, plan.manager_addr);
  put_field(out, std::to_string(plan.peers.size()));
  for (const auto& p : plan.peers) {
    put_field(out, p.node_id.str());
    put_field(out, p.addr);
    put_field(out, std::to_string(p.weight));
  }
  put_field(out, std::to_string(plan.nodes.size()));
  for (const auto& n : plan.nodes) put_node(out, n);
  put_field(out, plan.watcher ? "1" : "0");
  if (plan.watcher) put_node(out, *plan.watcher);
  return out;
}

// Reads in exactly the order encode_fleet_plan writes. A cut or malformed number or field throws,
// so no half-filled plan is returned; text after the last field is ignored.
FleetPlan decode_fleet_plan(const std::string& text) {
  SpecReader in{text};
  FleetPlan plan;
  plan.manager_addr = in.field();
  for (std::size_t n = in.number(); n > 0; --n) {
    dispatcher::ManagerPeer peer;
    peer.node_id = core::Id::checked(in.field());
    peer.addr = in.field();
    peer.weight = std::stoll(in.field());
    plan.peers.push_back(std::move(peer));
  }
  for (std::size_t n = in.number(); n > 0; --n) plan.nodes.push_back(take_node(in));
  if (in.number() == 1) plan.watcher = take_node(in);
  return plan;
}

// ---- the fleet process --------------------------------------------------------------------------

namespace {

// Suspends the coroutine instead of blocking its thread, because many heartbeat loops share a few
// worker threads.
asio::awaitable<void> fleet_pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Heartbeats until `until` (or `stop`), at the answered period when `paced`, else back to back;
// answers how many were answered, and counts each in `answers` when given.
asio::awaitable<std::uint64_t> fleet_beats(
    std::shared_ptr<grpc::Channel> channel, std::string session_id, FleetClock::time_point until,
    bool paced, std::shared_ptr<std::atomic<bool>> stop = nullptr,
    std::shared_ptr<std::atomic<std::uint64_t>> answers = nullptr) {
  proto::v1::DispatcherClient client(std::move(channel));
  proto::v1::HeartbeatRequest beat;
  beat.set_session_id(std::move(session_id));
  std::uint64_t answered = 0;
  // The deadline and the flag are looked at only between heartbeats, so the loop can overrun by
  // one call and, when paced, one pause.
  while (FleetClock::now() < until && !(stop && stop->load())) {
    auto reply = co_await client.heartbeat(beat);
    // A failed call ends the loop quietly with the count so far; callers notice it as a lower
    // figure, not as an error.
    if (!reply) co_return answered;
    ++answered;
    // Counted while the loop still runs, so that a paced measure can read the total without ending
    // the heartbeats.
    if (answers) ++*answers;
    if (paced) {
      // Taken from the latest reply, so a period changed by the server applies from the next pause
      // on; five seconds stand in when the reply has none that can be read.
      auto period = dispatcher::duration_from_proto(&reply->message.period());
      co_await fleet_pause(period ? *period : 5s);
    }
  }
  co_return answered;
}

// What the sessions of one `open` share: the flag that ends their heartbeats and the count of
// heartbeats answered.
struct KeepAlive {
  // Both members are shared pointers: a copy of the struct refers to the same flag and counter,
  // and running heartbeats keep theirs alive after keep_ is replaced.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> answered =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// An open session: its stream kept, its id, when its first message arrived, and its heartbeats.
struct OpenSession {
  proto::ClientStream<proto::v1::SessionMessage> stream;
  std::string session_id;
  std::int64_t arrived_ns = 0;
  // False marks an open that failed; its id is then empty and its arrival time 0.
  bool ok = false;
  // Set only when the session was opened with keep; it becomes ready once the heartbeat loop has
  // ended.
  std::optional<std::future<std::uint64_t>> beating;
};

// Opens a session; with `keep`, it heartbeats at its dictated period from its first message on,
// as a node does (a session left silent through a long storm would be marked down).
asio::awaitable<OpenSession> open_fleet_session(std::shared_ptr<grpc::Channel> channel,
                                                std::optional<KeepAlive> keep = std::nullopt) {
  proto::v1::DispatcherClient client(channel);
  auto opened = co_await client.open_session(dtest::session_request("bench-node"), 30'000ms);
  // A failed open is returned as a value and not thrown, so one refused session does not spoil the
  // results of the others.
  if (!opened || !opened->first) co_return OpenSession{};
  OpenSession session{std::move(opened->stream), opened->first->session_id(), steady_ns(), true,
                      std::nullopt};
  if (keep) {
    // Spawned on its own and not awaited, so the session is returned at once while the heartbeats
    // go on. The deadline is unbounded: only the stop flag or a failed call ends them.
    session.beating =
        asio::co_spawn(co_await asio::this_coro::executor,
                       fleet_beats(std::move(channel), session.session_id,
                                   FleetClock::time_point::max(), true, keep->stop, keep->answered),
                       asio::use_future);
  }
  co_return session;
}

template <typename T>
std::vector<T> fleet_run_all(Runtime& rt, std::vector<asio::awaitable<T>> work) {
  // All work is started before the first wait, so it runs concurrently, and results come back in
  // the order of the input whatever finishes first. The calling thread blocks, so it must not be
  // one of the runtime's workers. An exception from a coroutine is rethrown by get.
  std::vector<std::future<T>> futures;
  for (auto& w : work)
    futures.push_back(asio::co_spawn(rt.executor(), std::move(w), asio::use_future));
  std::vector<T> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

// Polls `done` every 5 ms; answers when it first held, none past `limit`.
template <class F>
std::optional<FleetClock::time_point> fleet_wait(F done, std::chrono::milliseconds limit) {
  const auto until = FleetClock::now() + limit;
  for (;;) {
    // Tested before the deadline, so the condition is checked at least once even with a limit of
    // zero. The time given is when the poll saw it, which can be some 5 ms after it came true.
    if (done()) return FleetClock::now();
    if (FleetClock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The watcher's Assignments stream, held so that another thread can cancel it.
struct WatchedStream {
  // Guards the two members below, which the command thread and the reading coroutine both touch.
  std::mutex mutex;
  std::optional<proto::ClientStream<pb::AssignmentsMessage>> stream;
  // Covers a cancel that comes before the stream exists: the reader finds the flag under the same
  // lock and leaves without reading.
  bool cancelled = false;
  void cancel() {
    const std::lock_guard lock(mutex);
    cancelled = true;
    if (stream) stream->cancel();
  }
};

// Reads the watcher's Assignments stream until it ends or is cancelled: when each task first
// arrived, and how many snapshots came.
asio::awaitable<void> read_watched(std::shared_ptr<grpc::Channel> channel, std::string session_id,
                                   std::shared_ptr<WatchedStream> held,
                                   std::shared_ptr<dtest::Arrivals> arrivals,
                                   std::shared_ptr<std::atomic<std::uint64_t>> snapshots) {
  proto::v1::DispatcherClient client(std::move(channel));
  pb::AssignmentsRequest request;
  request.set_session_id(std::move(session_id));
  auto opened = co_await client.assignments(request);
  // The failure ends the coroutine normally; watch notices a finished reader without any snapshot
  // and turns that into its error.
  if (!opened) {
    std::fprintf(stderr, "the watcher's Assignments call failed: %s\n",
                 opened.error().to_string().c_str());
    co_return;
  }
  // Points into held, which this coroutine keeps alive through its own shared pointer. The lock is
  // released before the first read, since cancel must be able to take it while a read is pending.
  proto::ClientStream<pb::AssignmentsMessage>* stream = nullptr;
  {
    const std::lock_guard lock(held->mutex);
    if (held->cancelled) co_return;
    stream = &held->stream.emplace(std::move(*opened));
  }
  for (;;) {
    auto item = co_await stream->next();
    // Covers a read that failed as well as a stream that ended or was cancelled.
    if (!item || !*item) co_return;
    const pb::AssignmentsMessage& message = **item;
    for (const auto& change : message.changes()) {
      if (change.assignment().has_task()) arrivals->seen(change.assignment().task().id());
    }
    // Counted after the message's changes were recorded, so whoever sees the count rise also finds
    // that snapshot's tasks in arrivals.
    if (message.type() == pb::AssignmentsMessage::COMPLETE) ++*snapshots;
  }
}

using FleetAgent = Agent<dtest::WorkerChannels>;

// Keeps a node's channel together with the PeerChannels it came from.
struct Driven {
  FleetNode node;
  cluster::transport::PeerChannels channels;
  std::shared_ptr<grpc::Channel> channel;
};

// Builds a separate identity and PeerChannels from the node's own key and certificate, so
// simulated nodes do not share one set of credentials.
Driven drive(const FleetNode& node, const std::string& addr) {
  auto live = ca::LiveIdentity::create(node.identity);
  auto channels = cluster::transport::PeerChannels::create(live);
  auto channel = channels.channel(addr);
  return Driven{node, std::move(channels), std::move(channel)};
}

// Holds what the commands of one fleet process build up. Commands are served one at a time on the
// main thread, which may block; anything that must go on between commands runs on rt_ and shares
// only atomics, locked state or objects passed by shared pointer. An exception from a command
// becomes an error line and the state built so far remains.
class NodeFleet {
 public:
  explicit NodeFleet(FleetPlan plan) : plan_(std::move(plan)) {}

  // One command; its answer without the leading "ok".
  std::string serve(const std::string& verb, std::istringstream& args) {
    if (verb == "connect") return connect(args);
    if (verb == "open") return open(args);
    if (verb == "beat") return beat(args);
    if (verb == "close") return close();
    if (verb == "quiet") return quiet();
    if (verb == "usage") {
      return fmt::format("{} {}", process_cpu_seconds(), process_rss_kib());
    }
    if (verb == "agents") return agents(args);
    if (verb == "arrivals") return arrivals(args);
    if (verb == "mark") return mark();
    if (verb == "resnapped") return resnapped(args);
    if (verb == "watch") return watch(args);
    if (verb == "streamed") return streamed(args);
    if (verb == "unwatch") return unwatch();
    if (verb == "stop") return stop_agents();
    throw std::runtime_error("unknown command " + verb);
  }

 private:
  std::string connect(std::istringstream& args) {
    std::size_t at_once = 8;
    // Stays at 8 when the command carries no argument, since an extraction at the end of the line
    // leaves the variable untouched.
    args >> at_once;
    std::vector<std::shared_ptr<grpc::Channel>> channels;
    for (const auto& n : plan_.nodes) {
      // Appended in plan order, which makes index i mean the same node in plan_.nodes, driven_,
      // opened_ and storm_. A second connect would append the nodes again and break that.
      driven_.push_back(drive(n, plan_.manager_addr));
      channels.push_back(driven_.back().channel);
    }
    if (plan_.watcher) {
      watcher_.emplace(drive(*plan_.watcher, plan_.manager_addr));
      channels.push_back(watcher_->channel);
    }
    dtest::connect_channels(channels, at_once);
    return std::to_string(open_descriptors());
  }

  // "open KEEP": every session at once; with KEEP 1 each heartbeats from its first message on.
  std::string open(std::istringstream& args) {
    int keep = 0;
    args >> keep;
    // Fresh for each open: the flag set by an earlier close would otherwise end the new heartbeats
    // at once, and the count would carry on from the old sessions.
    keep_ = KeepAlive{};
    std::vector<asio::awaitable<OpenSession>> work;
    for (auto& d : driven_) {
      work.push_back(
          open_fleet_session(d.channel, keep != 0 ? std::optional(keep_) : std::nullopt));
    }
    opened_ = fleet_run_all(rt_, std::move(work));
    std::size_t ok = 0;
    std::int64_t last = 0;
    for (const auto& o : opened_) {
      ok += o.ok ? 1 : 0;
      // Failed opens carry 0 and cannot move the maximum. With arrivals at 100 and 250 and a third
      // session failed, the answer is "2 250".
      last = std::max(last, o.arrived_ns);
    }
    return fmt::format("{} {}", ok, last);
  }

  // "beat MS PACED SESSIONS": heartbeats answered over MS. Paced, those of the open sessions'
  // own heartbeats; else every node calls back to back (with its session's id, or none).
  std::string beat(std::istringstream& args) {
    std::int64_t window_ms = 0;
    int paced = 0;
    int with_sessions = 0;
    args >> window_ms >> paced >> with_sessions;
    // The loop below takes opened_[i] for driven_[i], so both must have the same length.
    if (with_sessions != 0 && opened_.size() != driven_.size()) {
      throw std::runtime_error("heartbeats asked for sessions that are not open");
    }
    if (paced != 0) {
      // The counter runs on from the open, so the window's share is a difference: 400 before and
      // 1000 after give 600. The sleep blocks only the command thread.
      const std::uint64_t before = keep_.answered->load();
      std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
      return std::to_string(keep_.answered->load() - before);
    }
    std::vector<asio::awaitable<std::uint64_t>> beats;
    // One deadline for all nodes, fixed before any of them starts.
    const auto until = FleetClock::now() + std::chrono::milliseconds(window_ms);
    for (std::size_t i = 0; i < driven_.size(); ++i) {
      beats.push_back(fleet_beats(driven_[i].channel,
                                  with_sessions != 0 ? opened_[i].session_id : std::string(), until,
                                  false));
    }
    std::uint64_t answered = 0;
    for (const auto c : fleet_run_all(rt_, std::move(beats))) answered += c;
    return std::to_string(answered);
  }

  // Ends the sessions' own heartbeats, a minute at most; the sessions stay open.
  std::string quiet() {
    keep_.stop->store(true);
    // A single deadline for all sessions together. The wait is long because a loop sees the flag
    // only after its current call and pause.
    const auto until = FleetClock::now() + 60s;
    for (auto& o : opened_) {
      // Waits without taking the result, so the future stays valid and close can call quiet again
      // after an earlier quiet.
      if (o.beating && o.beating->wait_until(until) != std::future_status::ready) {
        throw std::runtime_error("the sessions' heartbeats did not stop within a minute");
      }
    }
    return {};
  }

  // Ends the sessions' heartbeats and cancels their streams.
  std::string close() {
    // Goes first so that no loop still sends heartbeats for a session whose stream is cancelled;
    // if it throws, the streams stay open.
    quiet();
    for (auto& o : opened_) o.stream.cancel();
    opened_.clear();
    return {};
  }

  // Starts one agent a node and waits until every sink holds its node's task.
  std::string agents(std::istringstream& args) {
    std::int64_t limit_s = 0;
    args >> limit_s;
    // Sized before any agent starts, which gives each node its sink up front.
    storm_.resize(driven_.size());
    for (std::size_t i = 0; i < driven_.size(); ++i) {
      AgentConfig config;
      config.node_id = driven_[i].node.node_id.str();
      config.managers = plan_.peers;
      FleetAgent agent(
          std::move(config), storm_[i].sink, dtest::WorkerChannels(driven_[i].channels),
          std::make_shared<dtest::MemoryRecords>(), dispatcher::SessionReporter::create(),
          std::make_shared<dtest::SettableDescriber>());
      // The handle is kept for stop_agents to join, and all agents run under the same token, so
      // one cancel reaches them all.
      storm_[i].handle.emplace(
          spawn<void>(rt_.executor(), FleetAgent::run(std::move(agent), agents_token_)));
    }
    const auto held = fleet_wait(
        [&] {
          for (std::size_t i = 0; i < driven_.size(); ++i) {
            // A single missing task fails the whole check, so the time answered is that of the
            // slowest node.
            if (!storm_[i].sink->holds(task_of(i))) return false;
          }
          return true;
        },
        std::chrono::seconds(limit_s));
    if (!held) throw std::runtime_error("not every agent's sink held its task in time");
    return std::to_string(steady_ns(*held));
  }

  // "arrivals LIMIT_MS LOCAL:TASK ..." answers when each task first reached that node's sink
  // (-1 when it did not within the limit, counted from the command).
  std::string arrivals(std::istringstream& args) {
    std::int64_t limit_ms = 0;
    args >> limit_ms;
    const auto until = FleetClock::now() + std::chrono::milliseconds(limit_ms);
    std::string out;
    std::string pair;
    while (args >> pair) {
      const std::size_t colon = pair.find(':');
      // The position of the node within this fleet, not its index in the whole plan; one that is
      // out of range throws below.
      const std::size_t local = std::stoull(pair.substr(0, colon));
      const core::Id task = cluster::testutil::id_n(std::stoull(pair.substr(colon + 1)));
      const auto& sink = *storm_.at(local).sink;
      // The pairs share one deadline: with a limit of 1000 ms and 800 spent on the first, the
      // second may wait 200. Clamping to zero still lets a late pair be looked up without a
      // negative wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(until - FleetClock::now(), FleetClock::duration::zero()));
      sink.wait_for(task, left);
      const auto at = sink.arrived(task);
      if (!out.empty()) out += ' ';
      out += std::to_string(at ? steady_ns(*at) : -1);
    }
    return out;
  }

  std::string mark() {
    marked_.clear();
    // Taken per agent, as agents may have applied different numbers of snapshots by now.
    for (const auto& a : storm_) marked_.push_back(a.sink->snapshots());
    return {};
  }

  // Waits until every agent applied a snapshot after the mark: it registered again.
  std::string resnapped(std::istringstream& args) {
    std::int64_t limit_s = 0;
    args >> limit_s;
    const auto again = fleet_wait(
        [&] {
          for (std::size_t i = 0; i < storm_.size(); ++i) {
            // The count must have grown: an agent marked at 1 is done at 2. Without a mark for
            // this agent, at throws.
            if (storm_[i].sink->snapshots() <= marked_.at(i)) return false;
          }
          return true;
        },
        std::chrono::seconds(limit_s));
    if (!again) throw std::runtime_error("not every agent registered again in time");
    return std::to_string(steady_ns(*again));
  }

  // Opens the watcher's session, keeps it heartbeating and reads its Assignments stream; answers
  // once its first snapshot arrived.
  std::string watch(std::istringstream& args) {
    std::int64_t limit_s = 0;
    args >> limit_s;
    if (!watcher_) throw std::runtime_error("this fleet has no watcher");
    std::vector<asio::awaitable<OpenSession>> one;
    // Opened without keep because the watcher has its own stop flag; quiet and close therefore
    // leave its heartbeats alone.
    one.push_back(open_fleet_session(watcher_->channel));
    watched_ = std::move(fleet_run_all(rt_, std::move(one)).front());
    if (!watched_.ok) throw std::runtime_error("the watcher's session did not open");
    watch_stop_ = std::make_shared<std::atomic<bool>>(false);
    // Heartbeats for as long as the watch lasts: a watcher gone silent is marked down and its
    // session ended, and with it the stream being measured.
    watch_beats_ = asio::co_spawn(rt_.executor(),
                                  fleet_beats(watcher_->channel, watched_.session_id,
                                              FleetClock::time_point::max(), true, watch_stop_),
                                  asio::use_future);
    watch_reader_ = asio::co_spawn(rt_.executor(),
                                   read_watched(watcher_->channel, watched_.session_id,
                                                watched_stream_, stream_arrivals_, snapshots_),
                                   asio::use_future);
    const auto first = fleet_wait(
        [&] {
          // A reader that has already ended can bring no snapshot any more, so the wait stops
          // there instead of using up the limit.
          return snapshots_->load() > 0 || watch_reader_.wait_for(0s) == std::future_status::ready;
        },
        std::chrono::seconds(limit_s));
    // Fails both on a time-out and on a reader that ended before its first snapshot.
    if (!first || snapshots_->load() == 0) {
      throw std::runtime_error("the watcher's first snapshot did not arrive");
    }
    return {};
  }

  // "streamed LIMIT_MS TASK ..." answers when each task first arrived on the watcher's stream.
  std::string streamed(std::istringstream& args) {
    std::int64_t limit_ms = 0;
    args >> limit_ms;
    std::vector<std::string> ids;
    std::uint64_t n = 0;
    while (args >> n) ids.push_back(cluster::testutil::id_n(n).str());
    // The result is dropped on purpose: running out of time is no error here, and tasks still
    // missing are answered as -1 below. With no tasks given the check holds at once.
    fleet_wait(
        [&] {
          return std::all_of(ids.begin(), ids.end(),
                             [&](const std::string& id) { return stream_arrivals_->at(id); });
        },
        std::chrono::milliseconds(limit_ms));
    std::string out;
    for (const auto& id : ids) {
      const auto at = stream_arrivals_->at(id);
      if (!out.empty()) out += ' ';
      out += std::to_string(at ? steady_ns(*at) : -1);
    }
    return out;
  }

  // Ends the watcher's calls: its heartbeats stop and its Session and Assignments calls are
  // cancelled. Calls left open would hold a stopping server, which waits for its open calls.
  std::string unwatch() {
    // The flag exists only between watch and a finished unwatch, so an unwatch without a watch
    // does nothing.
    if (!watch_stop_) return {};
    watch_stop_->store(true);
    watched_stream_->cancel();
    watched_.stream.cancel();
    if (watch_reader_.wait_for(30s) != std::future_status::ready) {
      throw std::runtime_error("the watcher's Assignments stream did not end within 30 s");
    }
    if (watch_beats_.wait_for(30s) != std::future_status::ready) {
      throw std::runtime_error("the watcher's heartbeats did not stop within 30 s");
    }
    // Cleared only after both coroutines ended, so an unwatch that timed out can be tried again.
    watch_stop_.reset();
    return {};
  }

  // Cancels every agent and waits (a minute at most) for their loops to end.
  std::string stop_agents() {
    // The token is not renewed, so agents started after this would run with a cancelled one.
    agents_token_.cancel();
    auto joined = asio::co_spawn(rt_.executor(), join_agents(storm_), asio::use_future);
    if (joined.wait_for(60s) != std::future_status::ready) {
      throw std::runtime_error("the agents did not stop within a minute");
    }
    // Rethrows a failure met while joining, which then becomes the command's error answer.
    joined.get();
    return {};
  }

  struct StormAgent {
    std::shared_ptr<dtest::KeepingSink> sink = std::make_shared<dtest::KeepingSink>();
    std::optional<JoinHandle<void>> handle;
  };
  // Joins one after another, which costs no more than the slowest agent since all were cancelled
  // beforehand. It works on the caller's vector, which must not change until it ends.
  static asio::awaitable<void> join_agents(std::vector<StormAgent>& agents) {
    for (auto& a : agents) {
      if (a.handle) co_await a.handle->join();
    }
  }
  core::Id task_of(std::size_t local) const {
    // Derived from the index in the whole plan, not from the position in this fleet: a node with
    // index 250 expects task 251 even if it is the first of its slice.
    return cluster::testutil::id_n(plan_.nodes[local].index + 1);
  }

  FleetPlan plan_;
  Runtime rt_{Runtime::Options{.worker_threads = 3, .blocking_threads = 4}};
  std::vector<Driven> driven_;
  std::optional<Driven> watcher_;
  std::vector<OpenSession> opened_;
  KeepAlive keep_;
  std::vector<StormAgent> storm_;
  std::vector<std::size_t> marked_;
  CancellationToken agents_token_;
  OpenSession watched_;
  std::shared_ptr<std::atomic<bool>> watch_stop_;
  std::future<std::uint64_t> watch_beats_;
  std::future<void> watch_reader_;
  std::shared_ptr<dtest::Arrivals> stream_arrivals_ = std::make_shared<dtest::Arrivals>();
  std::shared_ptr<WatchedStream> watched_stream_ = std::make_shared<WatchedStream>();
  std::shared_ptr<std::atomic<std::uint64_t>> snapshots_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Uses descriptor 3 and not standard output, so that ordinary prints cannot mix with the answers.
void write_answer(const std::string& line) {
  std::string out = line + "\n";
  const char* at = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(3, at, left);
    if (n < 0 && errno == EINTR) continue;
    // With nobody left to read the answers, the process has no further use and ends at once.
    if (n <= 0) std::_Exit(3);
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Serves commands until "quit" or the end of input, so closing the command pipe also ends a fleet.
// After the loop it leaves through _Exit; the only value it returns is the 2 for a parent that is
// already gone.
int run_node_fleet(const std::string& plan_path) {
  // A fleet outlives no manager process that was killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before prctl took effect sends no signal any more; being adopted by process
  // 1 reveals that case. Linux sends the signal when the thread that started the child ends, so
  // Fleets must be built on a thread that lives as long as the fleets are needed.
  if (::getppid() == 1) return 2;
  // Done before any connection is opened, as each one takes descriptors.
  raise_open_files_limit();
  std::ifstream in(plan_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Left without its destructors on the way out: the manager may be gone, and a graceful end
  // of thousands of channels and agents would only hold the bench.
  auto* fleet = new NodeFleet(decode_fleet_plan(text.str()));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream args(line);
    std::string verb;
    args >> verb;
    if (verb == "quit") break;
    // An exception fails this one command only, and the loop goes on to the next.
    try {
      const std::string figures = fleet->serve(verb, args);
      write_answer(figures.empty() ? "ok" : "ok " + figures);
    } catch (const std::exception& e) {
      std::string why = e.what();
      // An answer is exactly one line; a newline inside the message would be read as the end of it
      // and put the later answers out of step.
      std::replace(why.begin(), why.end(), '\n', ' ');
      write_answer("error " + why);
    }
  }
  // _Exit does not flush the stdio buffers, so this has to come first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// ---- the manager's side -------------------------------------------------------------------------

Fleets::Fleets(const FleetPlan& all, std::size_t per_process, const std::filesystem::path& dir)
    : per_process_(std::max<std::size_t>(per_process, 1)) {
  // Rounded up: 250 nodes at 100 a process give (250 + 99) / 100 = 3 fleets, holding 100, 100 and
  // 50 nodes.
  const std::size_t count = (all.nodes.size() + per_process_ - 1) / per_process_;
  // At least one process starts even without nodes, so a plan with only a watcher still has a
  // place to run.
  for (std::size_t f = 0; f < std::max<std::size_t>(count, 1); ++f) {
    FleetPlan slice;
    slice.manager_addr = all.manager_addr;
    slice.peers = all.peers;
    const std::size_t begin = f * per_process_;
    const std::size_t end = std::min(all.nodes.size(), begin + per_process_);
    for (std::size_t i = begin; i < end; ++i) slice.nodes.push_back(all.nodes[i]);
    // Only fleet 0 has the watcher, so watch and streamed have to be sent there.
    if (f == 0) slice.watcher = all.watcher;
    const std::filesystem::path plan_path = dir / ("fleet-" + std::to_string(f) + ".plan");
    {
      // The inner scope closes the file, which puts its whole content in place before the child
      // opens it.
      std::ofstream out(plan_path, std::ios::binary | std::ios::trunc);
      out << encode_fleet_plan(slice);
      if (!out) throw std::runtime_error("cannot write " + plan_path.string());
    }
    int commands[2];
    int answers[2];
    // Close-on-exec keeps these ends out of the other fleets. A sibling holding a copy of the
    // write end would keep this fleet from ever seeing the end of its input.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
      throw std::runtime_error("fleet pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor made by dup2 does not inherit close-on-exec, so 0 and 3 survive the exec while
    // the originals go.
    posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 3);
    // Nothing else of the manager: a fleet holding a copy of its listening socket would keep the
    // port open (and taken) across the manager's hard stop.
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    // The child runs the same executable, told apart by the flag and given its plan path.
    std::string self = "/proc/self/exe";
    std::string flag = "--node-fleet";
    std::string path = plan_path.string();
    char* argv[] = {self.data(), flag.data(), path.data(), nullptr};
    Process p;
    const int rc = ::posix_spawn(&p.pid, self.c_str(), &actions, nullptr, argv, environ);
    // The child's ends are closed here whether or not it started. If the parent kept its copy of
    // answers[1], a fleet that died would never show up as the end of the answers.
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(answers[1]);
    // posix_spawn returns its error number directly; the parent's own ends are not yet in fleets_,
    // so they are closed here.
    if (rc != 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      throw std::runtime_error("cannot start a node fleet");
    }
    p.commands = commands[1];
    p.answers = answers[0];
    fleets_.push_back(std::move(p));
  }
}

Fleets::~Fleets() {
  // All fleets are told to quit before the first is waited for, so they wind down at the same
  // time.
  for (auto& p : fleets_) {
    const std::string quit = "quit\n";
    // The result is ignored because the fleet may be gone already; closing the pipe tells a living
    // one the same thing.
    [[maybe_unused]] const ssize_t n = ::write(p.commands, quit.data(), quit.size());
    ::close(p.commands);
  }
  for (auto& p : fleets_) {
    // A minute to go; then it is killed.
    const auto until = FleetClock::now() + 60s;
    int status = 0;
    // Zero means still running; the pid or an error ends the loop. After a kill the blocking
    // waitpid collects the process, so none is left as a zombie.
    while (::waitpid(p.pid, &status, WNOHANG) == 0) {
      if (FleetClock::now() > until) {
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::close(p.answers);
  }
}

void Fleets::send(Process& p, const std::string& command) {
  const std::string line = command + "\n";
  const char* at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A pipe may take only part of the line, so the loop goes on from where the last write ended.
    const ssize_t n = ::write(p.commands, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("a node fleet ended before \"" + command + "\"");
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::vector<std::string> Fleets::answer(Process& p, const std::string& command,
                                        std::chrono::seconds limit) {
  const auto until = FleetClock::now() + limit;
  for (;;) {
    // Looked for before polling, because an earlier read may already have brought this line. A
    // pending text of "ok 12 34" with its newline and then "ok" gives the words 12 and 34 and
    // keeps the last "ok" for the next call.
    const std::size_t newline = p.pending.find('\n');
    if (newline != std::string::npos) {
      std::istringstream words(p.pending.substr(0, newline));
      p.pending.erase(0, newline + 1);
      std::vector<std::string> out;
      std::string word;
      words >> word;
      if (word != "ok") {
        std::string rest;
        std::getline(words, rest);
        // The rest still begins with the space that followed the first word, so none is added
        // after the colon.
        throw std::runtime_error("node fleet, \"" + command + "\":" + rest);
      }
      while (words >> word) out.push_back(word);
      return out;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - FleetClock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("a node fleet did not answer \"" + command + "\" in time");
    }
    pollfd fd{p.answers, POLLIN, 0};
    // Waits a second at most per round, which also keeps the value within an int however long the
    // limit is.
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll on a node fleet");
    // A round without data or an interrupted poll returns to the top, where the deadline is
    // checked.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(p.answers, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that the fleet closed its end, which happens when it exits.
    if (n <= 0) throw std::runtime_error("a node fleet ended during \"" + command + "\"");
    p.pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::vector<std::string>> Fleets::ask_all(const std::string& command,
                                                      std::chrono::seconds limit) {
  // Sent to all before any answer is read, so the fleets work at the same time. The limit starts
  // anew for each fleet as its answer is awaited, and the rows come back in fleet order.
  for (auto& p : fleets_) send(p, command);
  std::vector<std::vector<std::string>> out;
  for (auto& p : fleets_) out.push_back(answer(p, command, limit));
  return out;
}

std::vector<std::string> Fleets::ask(std::size_t fleet, const std::string& command,
                                     std::chrono::seconds limit) {
  // An index beyond the started fleets throws before anything is sent.
  Process& p = fleets_.at(fleet);
  send(p, command);
  return answer(p, command, limit);
}

}  // namespace vorn::bench::sessions
