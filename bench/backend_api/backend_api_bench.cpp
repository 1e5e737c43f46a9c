// One process: a single-node manager whose log commits are durable (fsync), the engine backend
// over it, and the engine API on a Unix socket, driven by keep-alive HTTP clients.
//
// - BM_ServiceRoundTrip: POST /services/create, GET /services/{id}, DELETE /services/{id}; round
//   trips per second with 1 and 16 clients (two of the three requests are commits).
// - BM_ListServices/N: GET /services at 1,000 services with N tasks each; p50 and p99.
// - BM_NodeReads/Path: GET /info and GET /containers/json at 100 containers (each with its address
//   on the node-local network, the image store and the address plan as the daemon has them) from
//   64 keep-alive clients at once; requests per second, p50 and p99 over every client's requests,
//   and the size of an answer's body.
// - BM_DiskFsync: 4 KiB write + fdatasync on the same file system, for scale: a commit cannot be
//   faster than one sync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vorn-agent/health/health.hpp"
#include "vorn-agent/worker/task_db.hpp"
#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-backend/daemon_backend.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-net/addresses.hpp"
#include "vorn-net/manager.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kListedServices = 1000;

// Wraps the result so that run_on also works for a T without a default constructor: the future can
// hold an empty optional when the coroutine throws.
template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}
// Blocks the calling thread until the coroutine is done. get() rethrows what the coroutine threw,
// so the dereference is reached only with a value. Call it from outside the runtime's own threads,
// since a blocked worker may be the one the coroutine needs.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
  return std::move(*asio::co_spawn(rt.executor(), wrap(std::move(work)), asio::use_future).get());
}
void run_on(Runtime& rt, asio::awaitable<void> work) {
  asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

// The server's worker threads: the daemon's own sizing (one per CPU) unless VORN_BENCH_WORKERS
// names a number, e.g. 4 to see the engine API on a server held to four threads.
std::size_t bench_workers() {
  const char* const text = std::getenv("VORN_BENCH_WORKERS");
  if (text == nullptr || *text == '\0') return 0;
  // Text that does not start with a number gives 0 as well, the same as an unset variable; "4"
  // gives 4.
  return static_cast<std::size_t>(std::strtoul(text, nullptr, 10));
}

// Brings up the node, the published cluster state, the node runtime, the backend and the API
// server in that order, each built on the ones before it, and takes the server and the node down
// again in reverse.
class BenchManager {
 public:
  BenchManager() {
    // The directory name depends only on the process id, which can come round again, so leftovers
    // are removed before the node opens its log there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    cluster::RaftNodeConfig config;
    config.raft_dir = dir_ / "raft";
    config.listen_addr = "127.0.0.1:2377";
    node_.emplace(run_on(rt_, cluster::RaftNode::start(config, "bench")));
    auto [slot, control] = role::ClusterSlot::create();
    control_.emplace(std::move(control));
    // Filled in completely before publish(), which takes the pointer away. The backend below gets
    // the same slot and so reaches this node's store through it.
    auto published = std::make_shared<role::ClusterCore>();
    published->node_id = node_->node_id().str();
    published->advertise_addr = "127.0.0.1:2377";
    published->manager =
        role::ManagerCore{node_->store(), cluster::manager_access(node_->slot()), {}};
    published->control_available = true;
    slot->publish(std::move(published));
    runtime_ = std::make_shared<node::NodeRuntime>(*net::parse_subnet("10.88.0.0/16"));
    // Set first, because the task database, the image store and the network directory below all
    // derive their paths from it.
    runtime_->state_dir = dir_ / "state";
    runtime_->task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(runtime_->state_dir));
    // The node's image store and address plan, as a daemon opens them (no host command runs).
    runtime_->images = run_on(rt_, image::ImageStore::open(runtime_->state_dir / "images"));
    runtime_->network_name = "vorn";
    runtime_->net_dir = runtime_->state_dir / "net";
    // Pool and prefix both come from the runtime, so the address plan and the runtime agree on the
    // subnet. The network name has to match the one fill() allocates from.
    network_ = net::NetworkManager::open(
        net::NetworkManagerConfig{.network_name = "vorn",
                                  .bridge = "vorn0",
                                  .group = "vorn",
                                  .ipam_dir = runtime_->net_dir,
                                  .egress_if = std::nullopt,
                                  .pf_mode = net::PfMode::Disabled,
                                  .pool = runtime_->network_pool,
                                  .network_prefix = runtime_->network_pool.prefix_len()});
    // Reads from the same network manager in which fill() allocates the task addresses, which is
    // how the listed containers come to have one.
    runtime_->addresses = std::make_shared<const net::LocalAddresses>(network_);
    // The node's health table, as the agent keeps it; no task here has a health check.
    runtime_->health = std::make_shared<const agent::HealthRegistry>();
    auto backend = std::make_shared<const backend::DaemonBackend>(slot, runtime_);
    api::VersionInfo version;
    version.version = "bench";
    api::ApiState state(std::move(version), api::SystemInfo{}, api::SwarmInfo{});
    served_ = asio::co_spawn(
        rt_.executor(),
        api::serve_unix(socket_,
                        api::routes::router(std::move(state).with_backend(std::move(backend))),
                        stop_.cancelled()),
        asio::use_future);
    // The server starts on the runtime's threads, so the constructor probes until a connect
    // succeeds, for about 5 s at most. The probe connection carries no request and is closed at
    // once.
    for (int i = 0; i < 500; ++i) {
      const int fd = connect_client();
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BenchManager() {
    // The API server has to end before the node does, so that no request is being served from a
    // store that is shutting down. wait() does not rethrow a server error here, and the directory
    // goes last because the node keeps its log in it.
    stop_.cancel();
    served_.wait();
    run_on(rt_, cluster::RaftNode::shutdown(std::move(*node_)));
    fs::remove_all(dir_);
  }

  int connect_client() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Replaces every service and task by `services` services with `tasks` tasks each.
  void fill(std::size_t services, std::size_t tasks) {
    std::vector<core::StoreAction> actions;
    {
      // The view lives only in this block, so none is held while the batches below are proposed.
      // Tasks are queued for removal ahead of their services.
      const cluster::StoreView view = node_->store().view();
      for (const auto& t : view.tasks()) {
        actions.push_back(core::StoreAction::remove(core::ObjectKind::Task, t->id));
      }
      for (const auto& s : view.services()) {
        actions.push_back(core::StoreAction::remove(core::ObjectKind::Service, s->id));
      }
    }
    for (std::size_t i = 0; i < services; ++i) {
      core::Service s;
      s.id = core::Id::generate();
      s.meta = core::Meta::create();
      s.spec.annotations.name = "listed-" + std::to_string(i);
      s.spec.mode = core::ServiceMode::replicated(tasks);
      s.spec.task.container.image = "busybox";
      // Slots count from 1: with three tasks a service has slots 1, 2 and 3.
      for (std::size_t slot = 1; slot <= tasks; ++slot) {
        core::Task t;
        t.id = core::Id::generate();
        t.meta = core::Meta::create();
        t.service_id = s.id;
        t.slot = slot;
        t.spec = s.spec.task;
        t.service_annotations = s.spec.annotations;
        // Both states are written as Running directly; this code starts no container, it only
        // stores the records that the listings read.
        t.desired_state = core::DesiredState::Running;
        t.status.state = core::TaskState::Running;
        // The address is keyed by the task id, so it has to be allocated before the task is moved
        // into its action. A full pool ends the benchmark with an exception.
        if (!network_->ipam()->allocate("vorn", t.id.str())) throw std::runtime_error("address");
        actions.push_back(core::StoreAction::create(core::StoreObject{std::move(t)}));
      }
      actions.push_back(core::StoreAction::create(core::StoreObject{std::move(s)}));
    }
    // Each batch is one proposal, so the whole fill is not atomic. On an empty store, 1,000
    // services with 3 tasks make 4,000 actions: 26 batches of 150 and a last one of 100, which
    // std::min cuts short.
    for (std::size_t at = 0; at < actions.size(); at += 150) {
      std::vector<core::StoreAction> batch(
          actions.begin() + static_cast<std::ptrdiff_t>(at),
          actions.begin() + static_cast<std::ptrdiff_t>(std::min(actions.size(), at + 150)));
      // Waits for each batch before proposing the next, which keeps the removals ahead of the
      // creations. A refused proposal comes back as an error value and is thrown here.
      auto outcome = run_on(rt_, node_->store().propose(std::move(batch)));
      if (!outcome) throw std::runtime_error(outcome.error().message());
    }
  }

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_ = fs::temp_directory_path() / ("vorn-bench-backend-" + std::to_string(::getpid()));
  fs::path socket_ = dir_ / "api.sock";
  // Declared before the node, the network and the server's future, so it is destroyed after them
  // and outlives what ran on it.
  Runtime rt_{Runtime::Options{.worker_threads = bench_workers(), .blocking_threads = 4}};
  // Optional because the node exists only once the asynchronous start has finished in the
  // constructor; shutdown later consumes it by move.
  std::optional<cluster::RaftNode> node_;
  std::optional<role::ControlReceiver> control_;
  std::shared_ptr<node::NodeRuntime> runtime_;
  std::shared_ptr<net::NetworkManager> network_;
  CancellationToken stop_;
  std::future<void> served_;
};

BenchManager& manager() {
  // One instance serves all benchmarks of the program, so services stored by one of them are still
  // there for the next until fill() replaces them.
  static BenchManager m;
  return m;
}

// Repeats until everything is sent, since one send() may accept only part of a long request.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Answer {
  int status = 0;
  std::string body;
};

// One answer with a Content-Length or chunked body; `buffer` keeps what follows it.
Answer read_answer(int fd, std::string& buffer) {
  // Adds at least one byte or throws, so the loops that call it either make progress or end.
  const auto more = [&] {
    char chunk[65536];
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer.append(chunk, static_cast<std::size_t>(n));
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) more();
  Answer answer;
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9.
  answer.status = std::stoi(buffer.substr(9, 3));
  // The head is copied out before it is erased, and the length is searched for only there, so text
  // in a body cannot be taken for a header.
  const std::string head = buffer.substr(0, head_end);
  buffer.erase(0, head_end + 4);
  const auto at = head.find("Content-Length: ");
  if (at != std::string::npos) {
    const std::size_t length = std::stoul(head.substr(at + 16));
    while (buffer.size() < length) more();
    answer.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return answer;
  }
  // An answer without Content-Length is taken to be chunked. Each chunk is a hexadecimal size
  // line, the data and a line end: "1a" announces 26 bytes, so 2 + 2 + 26 + 2 = 32 bytes must be
  // in the buffer before it is cut off. The size 0 chunk ends the body, and its 5 bytes are
  // consumed too, leaving the buffer at the next answer.
  for (;;) {
    std::size_t line_end;
    while ((line_end = buffer.find("\r\n")) == std::string::npos) more();
    const std::size_t size = std::stoul(buffer.substr(0, line_end), nullptr, 16);
    while (buffer.size() < line_end + 2 + size + 2) more();
    answer.body.append(buffer, line_end + 2, size);
    buffer.erase(0, line_end + 2 + size + 2);
    if (size == 0) return answer;
  }
}

// Sends one request and waits for its answer. Pass the same buffer for all requests on a
// connection, because it may hold bytes already read past the last answer.
Answer request(int fd, std::string& buffer, const std::string& method, const std::string& target,
               const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  if (!body.empty()) {
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  send_all(fd, text);
  return read_answer(fd, buffer);
}

// Shared by all client threads and kept across the library's repeated runs, so that no two created
// services get the same name.
std::atomic<std::uint64_t> service_counter{0};

void BM_ServiceRoundTrip(benchmark::State& state) {
  const int fd = manager().connect_client();
  std::string buffer;
  for (auto _ : state) {
    const std::string name = "bench-" + std::to_string(service_counter.fetch_add(1));
    const Answer created = request(
        fd, buffer, "POST", "/services/create",
        R"({"Name":")" + name +
            R"(","TaskTemplate":{"ContainerSpec":{"Image":"busybox"}},"Mode":{"Replicated":{"Replicas":1}}})");
    // SkipWithError only marks the run as failed; the break is what leaves the loop.
    if (created.status != 201) {
      state.SkipWithError(("create answered " + std::to_string(created.status)).c_str());
      break;
    }
    // The marker is 6 characters long, so this points at the id itself, which is taken to be 25
    // characters.
    const auto id_at = created.body.find("\"ID\":\"") + 6;
    const std::string id = created.body.substr(id_at, 25);
    // The DELETE is sent only after the GET answered 200. Removing the service in the same
    // iteration keeps the store from growing as the run gets longer.
    if (request(fd, buffer, "GET", "/services/" + id).status != 200 ||
        request(fd, buffer, "DELETE", "/services/" + id).status != 200) {
      state.SkipWithError("inspect or remove failed");
      break;
    }
  }
  ::close(fd);
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServiceRoundTrip)->Threads(1)->Threads(16)->UseRealTime();

void BM_ListServices(benchmark::State& state) {
  static std::mutex mutex;
  static std::optional<std::int64_t> filled;
  {
    const std::lock_guard lock(mutex);
    // The library may call this function several times while it looks for an iteration count, and
    // the expensive fill is done only when the argument changes. The empty optional differs from
    // any value, so the first call fills.
    if (filled != state.range(0)) {
      manager().fill(kListedServices, static_cast<std::size_t>(state.range(0)));
      filled = state.range(0);
    }
  }
  const int fd = manager().connect_client();
  std::string buffer;
  std::vector<double> latencies;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const Answer listed = request(fd, buffer, "GET", "/services");
    // The time covers reading and unpacking the whole body, not just the first byte.
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (listed.status != 200) {
      state.SkipWithError("list failed");
      break;
    }
    bytes += listed.body.size();
  }
  ::close(fd);
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](std::size_t pct) {
    // The empty case comes first because size() - 1 would wrap around. With 250 samples p50 is
    // index 125 and p99 is index 247.
    return latencies.empty()
               ? 0.0
               : latencies[std::min(latencies.size() - 1, latencies.size() * pct / 100)];
  };
  state.counters["p50_us"] = at(50);
  state.counters["p99_us"] = at(99);
  // Counts the bodies only, without heads and chunk framing.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ListServices)->Arg(0)->Arg(3)->UseRealTime();

constexpr std::size_t kContainers = 100;
constexpr int kReaders = 64;
constexpr int kRequestsPerReader = 400;

// 64 clients, each sending its requests back to back on its own connection.
void BM_NodeReads(benchmark::State& state, const char* target) {
  static std::mutex mutex;
  {
    const std::lock_guard lock(mutex);
    // Shared by the /info and /containers/json runs, so the store is filled once for both. It is
    // separate from the flag in BM_ListServices, so the listing's 1,000 services are replaced by
    // 100 services with one task each.
    static bool filled = false;
    if (!filled) {
      manager().fill(kContainers, 1);
      filled = true;
    }
  }
  std::vector<double> latencies;
  std::size_t answered = 0;
  std::atomic<std::size_t> answer_bytes{0};
  double seconds = 0;
  for (auto _ : state) {
    // One vector per reader, sized before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> per(kReaders);
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    // Taken before the threads are created, so the request rate also carries their start and their
    // connects; the single latencies do not.
    const auto began = Clock::now();
    for (int r = 0; r < kReaders; ++r) {
      // r is copied because the loop goes on changing it. The references stay valid since all
      // readers are joined within the same iteration.
      readers.emplace_back([&, r] {
        const int fd = manager().connect_client();
        std::string buffer;
        try {
          for (int i = 0; i < kRequestsPerReader; ++i) {
            const auto started = Clock::now();
            const Answer answer = request(fd, buffer, "GET", target);
            per[static_cast<std::size_t>(r)].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - started).count());
            if (answer.status != 200) failed = true;
            // Each answer overwrites the value, so the counter shows the size of one answer, the
            // last one stored, and not a sum.
            answer_bytes = answer.body.size();
          }
        } catch (const std::exception&) {
          failed = true;
        }
        ::close(fd);
      });
    }
    for (auto& reader : readers) reader.join();
    seconds += std::chrono::duration<double>(Clock::now() - began).count();
    if (failed) {
      state.SkipWithError("a request failed");
      break;
    }
    // A complete iteration adds 64 x 400 = 25,600 latencies, so the percentiles are over all
    // clients together.
    for (const auto& one : per) {
      latencies.insert(latencies.end(), one.begin(), one.end());
      answered += one.size();
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](std::size_t pct) {
    return latencies.empty()
               ? 0.0
               : latencies[std::min(latencies.size() - 1, latencies.size() * pct / 100)];
  };
  state.counters["req/s"] = seconds > 0 ? static_cast<double>(answered) / seconds : 0.0;
  state.counters["p50_us"] = at(50);
  state.counters["p99_us"] = at(99);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes.load());
}
// Three iterations are fixed because one is already a full load of 25,600 requests.
BENCHMARK_CAPTURE(BM_NodeReads, info, "/info")->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_NodeReads, containers, "/containers/json")->Iterations(3)->UseRealTime();

void BM_DiskFsync(benchmark::State& state) {
  // Placed in the manager's directory so that it lies on the same file system as the node's log.
  const fs::path file = manager().dir() / "fsync-probe";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string block(4096, 'x');
  for (auto _ : state) {
    // Rewrites the same block at offset 0, so the file stays at 4 KiB however many iterations run.
    // A short write counts as a failure.
    if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write or sync failed");
      break;
    }
  }
  ::close(fd);
  state.counters["syncs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is the measure because the thread spends the sync waiting for the disk, which CPU time
// would not show.
BENCHMARK(BM_DiskFsync)->UseRealTime();

}  // namespace
