/*
 * Runs an etcd cluster as child processes on loopback and drives puts against it, reporting how
 * many failed. Constructing EtcdCluster picks ports, forks every member, opens one channel per
 * member and returns once each has answered a Put. The leader is then found by reading the
 * members' log files. run_puts starts a set of writers that chain their puts through gRPC
 * callbacks, and blocks until all have finished. shared_etcd keeps one cluster per member count
 * for the whole process, and remembers failed starts too.
 */
#include "etcd_driver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace vorn::bench {
namespace {

namespace fs = std::filesystem;

// A free TCP port on 127.0.0.1 (bound, read and released; etcd binds it moments later).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 makes the kernel choose a free port; getsockname then reads back which one it chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::system_category(), "bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened reads as an empty string, which leader_term turns into 0.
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
  // Scans every occurrence, since a member can win several elections: a log with terms 2 and 5
  // gives 5. strtoull stops at the first character that is not a digit.
  for (std::size_t at = log.find(kMark); at != std::string::npos;
       at = log.find(kMark, at + kMark.size())) {
    term =
        std::max<std::uint64_t>(term, std::strtoull(log.c_str() + at + kMark.size(), nullptr, 10));
  }
  return term;
}

// Shared by all writers and never reset, so every put in this process writes a new key, also
// across runs.
std::atomic<std::uint64_t> next_key{1};

// One writer: `count` puts, each started when the one before completed.
class Writer {
 public:
  // count must be at least 1: start() issues a put before left_ is looked at. The stub is held by
  // reference and must outlive the writer.
  Writer(etcdserverpb::KV::Stub& stub, std::uint64_t count, std::size_t value_size,
         std::promise<std::uint64_t> done)
      : stub_(stub), left_(count), done_(std::move(done)) {
    request_.set_value(std::string(value_size, '\x07'));
  }

  void start() {
    // A ClientContext serves a single call, so each put gets a new one. The request and response
    // are reused, as a writer has only one put in flight.
    ctx_ = std::make_unique<grpc::ClientContext>();
    request_.set_key(fmt::format("bench-{:025d}", next_key++));
    stub_.async()->Put(ctx_.get(), &request_, &response_,
                       [this](grpc::Status status) { on_done(status); });
  }

 private:
  // Called by gRPC when a put completes. A failed put still counts towards left_ and is not
  // retried; the last one hands the failure total to the waiting future.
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

}  // namespace

EtcdCluster::EtcdCluster(int members) {
  for (int i = 0; i < members; ++i) {
    Member m;
    m.name = fmt::format("e{}", i + 1);
    m.client_port = free_port();
    m.peer_port = free_port();
    m.log = dir_ / (m.name + ".log");
    members_.push_back(std::move(m));
  }
  // Every member is given the full list of names and peer ports, so all ports are chosen before
  // the first process starts.
  std::string initial;
  for (const auto& m : members_) {
    if (!initial.empty()) initial += ',';
    initial += fmt::format("{}=https://127.0.0.1:{}", m.name, m.peer_port);
  }
  for (auto& m : members_) start(m, initial);
  for (auto& m : members_) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection per member
    m.channel = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", m.client_port),
                                          grpc::InsecureChannelCredentials(), args);
  }
  wait_ready();
}

// All members are signalled before any is waited for, so they shut down side by side. The pid
// check matters because kill treats 0 and negative values as groups of processes.
EtcdCluster::~EtcdCluster() {
  for (auto& m : members_) {
    if (m.pid > 0) ::kill(m.pid, SIGTERM);
  }
  for (auto& m : members_) {
    if (m.pid > 0) ::waitpid(m.pid, nullptr, 0);
  }
}

// Raft elects at most one leader per term, so the highest term names the latest winner: terms 2, 0
// and 3 give index 2. Throws if no log shows an election won.
std::size_t EtcdCluster::leader() const {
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

void EtcdCluster::start(Member& m, const std::string& initial) {
  std::vector<std::string> argv = {
      kEtcdProgram,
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
  // The pointers refer into argv, which must stay unchanged until the fork. Both are built
  // beforehand, so the child allocates nothing between fork and exec.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Close-on-exec keeps this descriptor out of etcd; the copies made by dup2 do not carry the flag
  // and stay open as its output.
  const int log = ::open(m.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) throw std::system_error(errno, std::system_category(), "open etcd log");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::system_category(), "fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // no member outlives a benchmark that crashed
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(kEtcdProgram, args.data());
    ::_exit(127);
  }
  ::close(log);
  m.pid = pid;
}

// Every member answers a Put.
void EtcdCluster::wait_ready() {
  // One deadline for all members together, not 30 s each. It is checked only after a failed Put.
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

// Returns the number of failed puts out of writers * per_writer, and blocks until every writer is
// done.
std::uint64_t run_puts(etcdserverpb::KV::Stub& stub, std::uint64_t writers,
                       std::uint64_t per_writer, std::size_t value_size) {
  std::vector<std::unique_ptr<Writer>> all;
  std::vector<std::future<std::uint64_t>> running;
  for (std::uint64_t w = 0; w < writers; ++w) {
    std::promise<std::uint64_t> done;
    // The future is taken before the promise moves into its writer.
    running.push_back(done.get_future());
    all.push_back(std::make_unique<Writer>(stub, per_writer, value_size, std::move(done)));
  }
  for (auto& w : all) w->start();
  std::uint64_t failed = 0;
  for (auto& f : running) failed += f.get();
  return failed;
}

// Leaves why untouched on success. The lock is held while a cluster starts, so concurrent callers
// wait for that result instead of starting a second one.
EtcdCluster* shared_etcd(int members, std::string& why) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<EtcdCluster>> clusters;
  static std::map<int, std::string> failures;
  std::lock_guard lock(mu);
  if (auto it = clusters.find(members); it != clusters.end()) return it->second.get();
  if (auto it = failures.find(members); it != failures.end()) {
    why = it->second;
    return nullptr;
  }
  std::string failure;
  if (::access(kEtcdProgram, X_OK) != 0) {
    failure = fmt::format("{} not found (scripts/install-deps --bench installs etcd-server)",
                          kEtcdProgram);
  } else {
    try {
      // The entry is added only once the constructor has succeeded. The pointer stays valid as
      // more clusters are added, since the map owns each through a unique_ptr.
      return clusters.emplace(members, std::make_unique<EtcdCluster>(members)).first->second.get();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  why = failure;
  // Later calls with this member count return the same reason at once, without another start
  // attempt.
  failures.emplace(members, failure);
  return nullptr;
}

}  // namespace vorn::bench
