// A client that shares no code with vorn (Python's grpcio, as Debian ships it) asks a manager's
// internal server for its health over mutual TLS: with a certificate of the cluster it is told
// SERVING; without a client certificate, or with one from another root, it gets no answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-cluster/transport/server.hpp"

namespace vorn::cluster {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// grpc.health.v1.Health/Check through grpcio's generic unary call: the request is the encoding
// of HealthCheckRequest{service: ""} (no bytes at all), the reply HealthCheckResponse{status} is
// field 1 as a varint. Prints the status name, or the gRPC code of a failed call.
constexpr const char* kClient = R"py(
import sys
import grpc

root, cert, key, target = sys.argv[1:5]

def read(path):
    if path == "-":
        return None
    with open(path, "rb") as f:
        return f.read()

creds = grpc.ssl_channel_credentials(root_certificates=read(root), private_key=read(key),
                                     certificate_chain=read(cert))
options = [("grpc.ssl_target_name_override", "vorn-manager")]
with grpc.secure_channel(target, creds, options=options) as channel:
    check = channel.unary_unary("/grpc.health.v1.Health/Check")
    try:
        reply = check(b"", timeout=10)
    except grpc.RpcError as e:
        print("RPC " + e.code().name)
        sys.exit(0)

status, shift, i = 0, 0, 0
if reply[:1] == b"\x08":
    i = 1
    while i < len(reply):
        b = reply[i]
        status |= (b & 0x7F) << shift
        shift += 7
        i += 1
        if b < 0x80:
            break
names = {0: "UNKNOWN", 1: "SERVING", 2: "NOT_SERVING", 3: "SERVICE_UNKNOWN"}
if i != len(reply):
    print("UNDECODABLE " + reply.hex())
else:
    print(names.get(status, "STATUS %d" % status))
)py";

struct Outcome {
  int exit_code = -1;
  std::string output;
};

// Runs `argv` without a shell and collects its standard output; standard error (gRPC's own log
// lines) goes to `errors`.
Outcome run(const std::vector<std::string>& argv, const fs::path& errors) {
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  Outcome out;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    out.output.append(buf.data(), static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

asio::awaitable<void> serve_into(ServerBuilder builder, std::optional<ServerHandle>& out) {
  ServerHandle handle = co_await ServerBuilder::serve(std::move(builder));
  out.emplace(std::move(handle));
}

asio::awaitable<void> shut_down(std::optional<ServerHandle>& handle) {
  co_await handle->shutdown();
  handle.reset();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

TEST(HealthInterop, PythonGrpcioChecksHealthOverMutualTls) {
  testutil::TempDir dir;
  const fs::path errors = dir.path() / "client.log";
  Outcome probe = run({kPython, "-c", "import grpc"}, errors);
  ASSERT_EQ(probe.exit_code, 0) << kPython
                                << " cannot import grpc (scripts/install-deps installs "
                                   "python3-grpcio): "
                                << probe.output;

  Runtime rt(Runtime::Options{2, 4});
  const auto root = ca::RootCa::generate("health-cluster");
  auto server_identity = testutil::issue_identity(root, core::NodeRole::Manager, "health-cluster");
  auto live = ca::LiveIdentity::create(server_identity);
  ManagerSlot slot;
  auto builder = ServerBuilder::create(
      live, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), slot);
  std::optional<ServerHandle> handle;
  asio::co_spawn(rt.executor(), serve_into(std::move(builder), handle), asio::use_future).get();
  const std::string target = handle->addr_text();

  const auto worker = testutil::issue_identity(root, core::NodeRole::Worker, "health-cluster");
  const auto foreign_root = ca::RootCa::generate("other-cluster");
  const auto foreign =
      testutil::issue_identity(foreign_root, core::NodeRole::Manager, "other-cluster");
  write_file(dir.path() / "client.py", kClient);
  write_file(dir.path() / "root.pem", server_identity.ca_pem);
  write_file(dir.path() / "worker.pem", worker.cert_pem);
  write_file(dir.path() / "worker.key", worker.key_pem);
  write_file(dir.path() / "foreign.pem", foreign.cert_pem);
  write_file(dir.path() / "foreign.key", foreign.key_pem);
  const std::string d = dir.path().string();

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"worker certificate of the cluster", d + "/worker.pem", d + "/worker.key", "SERVING\n"},
      // The server demands a client certificate: the handshake fails, no call is answered.
      {"no client certificate", "-", "-", "RPC UNAVAILABLE\n"},
      {"certificate from another root", d + "/foreign.pem", d + "/foreign.key",
       "RPC UNAVAILABLE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = run({kPython, d + "/client.py", d + "/root.pem", c.cert, c.key, target}, errors);
    EXPECT_EQ(out.exit_code, 0) << out.output;
    EXPECT_EQ(out.output, c.expected);
  }

  asio::co_spawn(rt.executor(), shut_down(handle), asio::use_future).get();
}

}  // namespace
}  // namespace vorn::cluster
