// The figures beside vorn's committed writes: a three-member etcd (the Debian etcd-server
// package, /usr/bin/etcd) as three processes on loopback, peers over TLS with self-made
// certificates (--peer-auto-tls), clients in plain text, written through KV.Put with the same
// writers and value size as the vorn benchmark, on the leader and through a follower (which
// forwards the proposal to the leader, as a vorn follower does). And the rate of synchronous
// writes of the disk both keep their logs on, which bounds a single writer.
//
// Without /usr/bin/etcd (scripts/install-deps --bench installs it) the etcd rows are skipped
// with a message.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "etcd_kv.grpc.pb.h"
#include "vorn-base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kEtcd = "/usr/bin/etcd";
constexpr std::size_t kValueSize = 64;  // as the config data of a vorn write
constexpr int kMembers = 3;

// A free TCP port on 127.0.0.1 (bound, read and released; etcd binds it moments later).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::system_category(), "bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string read_text(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The highest term at which the member whose log this is became leader, or 0.
std::uint64_t leader_term(const std::string& log) {
  constexpr std::string_view kMark = "became leader at term ";
  std::uint64_t term = 0;
  for (std::size_t at = log.find(kMark); at != std::string::npos;
       at = log.find(kMark, at + kMark.size())) {
    term =
        std::max<std::uint64_t>(term, std::strtoull(log.c_str() + at + kMark.size(), nullptr, 10));
  }
  return term;
}

class EtcdCluster {
 public:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    pid_t pid = -1;
    fs::path log;
    std::shared_ptr<grpc::Channel> channel;
  };

  EtcdCluster() {
    for (int i = 0; i < kMembers; ++i) {
      Member m;
      m.name = fmt::format("e{}", i + 1);
      m.client_port = free_port();
      m.peer_port = free_port();
      m.log = dir_ / (m.name + ".log");
      members_.push_back(std::move(m));
    }
    std::string initial;
    for (const auto& m : members_) {
      if (!initial.empty()) initial += ',';
      initial += fmt::format("{}=https://127.0.0.1:{}", m.name, m.peer_port);
    }
    initial_ = initial;
    for (auto& m : members_) start(m, initial);
    for (auto& m : members_) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per member
      m.channel = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", m.client_port),
                                            grpc::InsecureChannelCredentials(), args);
    }
    wait_ready();
  }

  ~EtcdCluster() {
    for (auto& m : members_) {
      if (m.pid > 0) ::kill(m.pid, SIGTERM);
    }
    for (auto& m : members_) {
      if (m.pid > 0) ::waitpid(m.pid, nullptr, 0);
    }
  }

  // The member that leads now, read from the members' logs.
  std::size_t leader() const {
    std::size_t best = 0;
    std::uint64_t best_term = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const std::uint64_t term = leader_term(read_text(members_[i].log));
      if (term > best_term) {
        best_term = term;
        best = i;
      }
    }
    if (best_term == 0) throw std::runtime_error("no etcd member became leader");
    return best;
  }

  const Member& member(std::size_t i) const { return members_.at(i); }
  const fs::path& dir() const { return dir_; }

  // SIGKILL, as a crash.
  void kill(std::size_t i) {
    Member& m = members_.at(i);
    ::kill(m.pid, SIGKILL);
    ::waitpid(m.pid, nullptr, 0);
    m.pid = -1;
  }
  // The member starts again on its data directory and answers a Put.
  void restart(std::size_t i) {
    start(members_.at(i), initial_);
    wait_ready();
  }

 private:
  void start(Member& m, const std::string& initial) {
    std::vector<std::string> argv = {
        kEtcd,
        "--name=" + m.name,
        "--data-dir=" + (dir_ / m.name).string(),
        fmt::format("--listen-client-urls=http://127.0.0.1:{}", m.client_port),
        fmt::format("--advertise-client-urls=http://127.0.0.1:{}", m.client_port),
        fmt::format("--listen-peer-urls=https://127.0.0.1:{}", m.peer_port),
        fmt::format("--initial-advertise-peer-urls=https://127.0.0.1:{}", m.peer_port),
        "--initial-cluster=" + initial,
        "--initial-cluster-state=new",
        "--initial-cluster-token=vorn-bench",
        "--peer-auto-tls",
        "--logger=zap",
        "--log-outputs=stderr",
    };
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int log = ::open(m.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) throw std::system_error(errno, std::system_category(), "open etcd log");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // no member outlives a benchmark that crashed
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execv(kEtcd, args.data());
      ::_exit(127);
    }
    ::close(log);
    m.pid = pid;
  }

  // Every member answers a Put.
  void wait_ready() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto& m : members_) {
      auto stub = etcdserverpb::KV::NewStub(m.channel);
      while (true) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
        etcdserverpb::PutRequest request;
        request.set_key("ready-" + m.name);
        request.set_value("1");
        etcdserverpb::PutResponse response;
        if (stub->Put(&ctx, request, &response).ok()) break;
        if (std::chrono::steady_clock::now() > end) {
          throw std::runtime_error(fmt::format(
              "etcd member {} did not answer within 30 s; its log: {}", m.name, m.log.string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  vorn::testing::TempDir tmp_{"vorn-bench-etcd"};
  fs::path dir_ = tmp_.path();
  std::vector<Member> members_;
  std::string initial_;
};

std::atomic<std::uint64_t> next_key{1};

// One writer: `count` puts, each started when the one before completed.
class Writer {
 public:
  Writer(etcdserverpb::KV::Stub& stub, std::uint64_t count, std::promise<std::uint64_t> done)
      : stub_(stub), left_(count), done_(std::move(done)) {
    request_.set_value(std::string(kValueSize, '\x07'));
  }

  void start() {
    ctx_ = std::make_unique<grpc::ClientContext>();
    request_.set_key(fmt::format("bench-{:025d}", next_key++));
    stub_.async()->Put(ctx_.get(), &request_, &response_,
                       [this](grpc::Status status) { on_done(status); });
  }

 private:
  void on_done(const grpc::Status& status) {
    if (!status.ok()) ++failed_;
    if (--left_ == 0) {
      done_.set_value(failed_);
      return;
    }
    start();
  }

  etcdserverpb::KV::Stub& stub_;
  std::uint64_t left_;
  std::promise<std::uint64_t> done_;
  std::uint64_t failed_ = 0;
  std::unique_ptr<grpc::ClientContext> ctx_;
  etcdserverpb::PutRequest request_;
  etcdserverpb::PutResponse response_;
};

EtcdCluster* etcd(std::string& why) {
  static std::optional<EtcdCluster> cluster;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (::access(kEtcd, X_OK) != 0) {
      failure =
          fmt::format("{} not found (scripts/install-deps --bench installs etcd-server)", kEtcd);
    } else {
      try {
        cluster.emplace();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  why = failure;
  return cluster ? &*cluster : nullptr;
}

// Arguments: writers, 1 to put on the leader or 0 through a follower.
void BM_EtcdPut(benchmark::State& state) {
  std::string why;
  EtcdCluster* cluster = etcd(why);
  if (cluster == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const auto writers = static_cast<std::uint64_t>(state.range(0));
  const bool on_leader = state.range(1) == 1;
  const std::uint64_t per_writer = 2000 / writers > 0 ? 2000 / writers : 1;
  const std::size_t leader = cluster->leader();
  const std::size_t target = on_leader ? leader : (leader + 1) % kMembers;
  auto stub = etcdserverpb::KV::NewStub(cluster->member(target).channel);
  std::uint64_t failed = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Writer>> all;
    std::vector<std::future<std::uint64_t>> running;
    for (std::uint64_t w = 0; w < writers; ++w) {
      std::promise<std::uint64_t> done;
      running.push_back(done.get_future());
      all.push_back(std::make_unique<Writer>(*stub, per_writer, std::move(done)));
    }
    for (auto& w : all) w->start();
    for (auto& f : running) failed += f.get();
  }
  // As for vorn's writes: failed puts are counted apart and left out of the rate.
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * writers * per_writer - failed));
}

BENCHMARK(BM_EtcdPut)
    ->ArgsProduct({{1, 64}, {1, 0}})
    ->ArgNames({"writers", "on_leader"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The loss of the leader, beside vorn's (bench/bringup2): SIGKILL of the etcd leader, then the
// time until a Put through a surviving member succeeds (the election, 1 s timeouts by default,
// and the first commit). The killed member then starts again, untimed.
void BM_EtcdLeaderLossUntilFirstPut(benchmark::State& state) {
  if (::access(kEtcd, X_OK) != 0) {
    state.SkipWithError("/usr/bin/etcd not found (scripts/install-deps --bench installs it)");
    return;
  }
  EtcdCluster cluster;
  std::vector<std::unique_ptr<etcdserverpb::KV::Stub>> stubs;
  for (int i = 0; i < kMembers; ++i)
    stubs.push_back(etcdserverpb::KV::NewStub(cluster.member(i).channel));
  for (auto _ : state) {
    const std::size_t leader = cluster.leader();
    const auto began = std::chrono::steady_clock::now();
    cluster.kill(leader);
    bool written = false;
    while (!written) {
      for (std::size_t i = 0; i < stubs.size() && !written; ++i) {
        if (i == leader) continue;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
        etcdserverpb::PutRequest request;
        request.set_key("after-the-leader");
        request.set_value("1");
        etcdserverpb::PutResponse response;
        written = stubs[i]->Put(&ctx, request, &response).ok();
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    cluster.restart(leader);
  }
}
BENCHMARK(BM_EtcdLeaderLossUntilFirstPut)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Synchronous writes per second on the disk under the temporary directory (where both the vorn
// managers and the etcd members keep their data): a 4 KiB write followed by fdatasync, either
// rewriting the same block (as a log with preallocated space) or appending (the file grows, so
// its size is flushed too). Argument: 0 rewrite, 1 append.
void BM_DiskSyncWrite(benchmark::State& state) {
  const bool append = state.range(0) == 1;
  const vorn::testing::TempDir dir("vorn-bench-sync");
  const fs::path file = dir / "sync";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the sync file");
    return;
  }
  const std::string block(4096, 's');
  std::int64_t offset = 0;
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
    if (append) offset += static_cast<std::int64_t>(block.size());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskSyncWrite)
    ->Arg(0)
    ->Arg(1)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
