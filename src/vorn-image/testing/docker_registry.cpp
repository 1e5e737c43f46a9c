/*
 * Starts a real docker-registry process on a loopback port for the life of a DockerRegistry
 * object, and runs skopeo as a separate client. The constructor writes the configuration into the
 * scratch directory, spawns the server and returns once the port accepts connections; the
 * destructor ends the process. Request counts and byte totals are read back from the log file that
 * the process writes its output to, so they reflect what has been logged by the time of the call.
 */
#include "vorn-image/testing/docker_registry.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vorn-base/testing/free_ports.hpp"
#include "vorn-image/testing/files.hpp"

extern char** environ;

namespace vorn::image::testing {

namespace fs = std::filesystem;

namespace {

// Runs `argv` to its end with its standard output in `log` and its standard error in `errors`
// (or in `log` too); gives its exit status.
int registry_run(const std::vector<std::string>& argv, const fs::path& log,
                 const fs::path& errors = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (errors.empty()) {
    // File actions run in the child in the order added, so descriptor 1 is already the log here.
    // Sharing it keeps one file offset, and the two streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // There is no PATH search, so argv[0] must be a full path. Failure comes back as the return
  // value, not through errno.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status; 128 makes it count as a failure for callers
  // that test for nonzero.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool registry_listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A bcrypt hash of `password`, as docker-registry's htpasswd file needs it.
std::string registry_bcrypt(const std::string& password, const fs::path& scratch) {
  const fs::path out = scratch / "hash";
  // The password travels as an argument, so quotes in it cannot break the program text. Standard
  // error shares the output file, hence "-W ignore": a warning printed ahead of the hash would
  // fail the prefix check below, while a traceback ends up in the exception text.
  const int rc = registry_run(
      {"/usr/bin/python3", "-W", "ignore", "-c",
       "import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH)))",
       password},
      out);
  std::string hash = file_bytes(out);
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  if (rc != 0 || !hash.starts_with("$2")) throw std::runtime_error("cannot hash: " + hash);
  return hash;
}

}  // namespace

bool registry_tools_present() {
  return ::access("/usr/bin/docker-registry", X_OK) == 0 && ::access("/usr/bin/skopeo", X_OK) == 0;
}

DockerRegistry::DockerRegistry(Auth auth, std::string token_realm) {
  // Chosen before the configuration is written, because the listener address there must match
  // host().
  port_ = vorn::testing::reserve_ports(1);
  std::string auth_block;
  if (auth == Auth::Htpasswd) {
    put_file(dir_.path() / "htpasswd",
             fmt::format("{}:{}\n", kTestUser, registry_bcrypt(kTestPassword, dir_.path())));
    auth_block = fmt::format("auth:\n  htpasswd:\n    realm: vorn-test\n    path: {}\n",
                             (dir_.path() / "htpasswd").string());
  } else if (auth == Auth::Silly) {
    auth_block =
        fmt::format("auth:\n  silly:\n    realm: {}\n    service: vorn-test\n", token_realm);
  }
  // The indentation is YAML structure. auth_block starts at column 0 after the newline that ends
  // the http section, and is empty for Auth::None. The access log must stay enabled, since
  // logged() and bytes_served() read it.
  put_file(dir_.path() / "config.yml",
           fmt::format("version: 0.1\n"
                       "log:\n  level: warn\n  accesslog:\n    disabled: false\n"
                       "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n"
                       "    enabled: true\n"
                       "http:\n  addr: 127.0.0.1:{}\n{}",
                       (dir_.path() / "data").string(), port_, auth_block));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const fs::path log = dir_.path() / "access.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The server's own messages land in the same file as the request lines, which is why the
  // start-up errors below quote it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string binary = "/usr/bin/docker-registry";
  const std::string serve = "serve";
  const std::string config = (dir_.path() / "config.yml").string();
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(serve.c_str()),
                  const_cast<char*>(config.c_str()), nullptr};
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start docker-registry");
  // 200 tries with 50 ms between them give the server about 10 seconds to listen.
  for (int i = 0; i < 200; ++i) {
    if (registry_listening(port_)) return;
    int status = 0;
    // WNOHANG gives 0 while the server still runs, so an early exit is reported at the next try
    // instead of after the full wait.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("docker-registry ended: " + file_bytes(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("docker-registry did not listen: " + file_bytes(log));
}

DockerRegistry::~DockerRegistry() {
  // kill() with 0 or a negative pid would signal a whole group of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waits for the exit so that no zombie remains and the server has ended before dir_ is
  // destroyed, which happens after this body.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string DockerRegistry::host() const { return fmt::format("127.0.0.1:{}", port_); }

std::string DockerRegistry::access_log() const { return file_bytes(dir_.path() / "access.log"); }

std::size_t DockerRegistry::logged(const std::string& method,
                                   const std::string& path_prefix) const {
  // The opening quote ties the match to the start of the request line. The path is a plain prefix:
  // "/v2/a" also counts "/v2/ab".
  const std::string needle = "\"" + method + " " + path_prefix;
  const std::string log = access_log();
  std::size_t n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

std::uint64_t DockerRegistry::bytes_served(const std::string& path_prefix) const {
  std::istringstream lines(access_log());
  std::uint64_t total = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("\"GET " + path_prefix);
    if (at == std::string::npos) continue;
    // ... HTTP/1.1" 200 12345 "referer" ...
    const auto end = line.find("\" ", at + 1);
    if (end == std::string::npos) continue;
    // Skips the closing quote and the space, leaving "200 12345 ..." to parse. A 206 or 404 adds
    // nothing, nor does a line whose size is not a number.
    std::istringstream rest(line.substr(end + 2));
    unsigned status = 0;
    std::uint64_t bytes = 0;
    if (rest >> status >> bytes && status == 200) total += bytes;
  }
  return total;
}

std::string skopeo(const std::vector<std::string>& args) {
  ScratchDir scratch;
  std::vector<std::string> argv{"/usr/bin/skopeo", "--insecure-policy"};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = scratch.path() / "out";
  const fs::path errors = scratch.path() / "err";
  // Standard error goes to its own file so that the returned output holds nothing but what skopeo
  // wrote to standard output.
  const int rc = registry_run(argv, out, errors);
  if (rc != 0) throw std::runtime_error("skopeo failed: " + file_bytes(errors));
  return file_bytes(out);
}

std::string skopeo_raw(const std::string& reference) {
  return skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + reference});
}

}  // namespace vorn::image::testing
