// The vornd program as users meet it: real processes, real signals, the real socket, the host
// stand-ins.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-proto/node_ca.hpp"
#include "vornd-lifecycle/testing/free_port.hpp"
#include "vornd/testing/unix_http.hpp"

namespace vorn::daemon::program_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// These three come from compile definitions, so the tests run the binaries of their own build.
// kPrefix is a directory holding the simulated tools at their usual paths, as in kPrefix +
// "/sbin/zfs".
const std::string kVornd = VORN_TEST_VORND_BIN;
const std::string kHostsim = VORN_TEST_HOSTSIM_BIN;
const std::string kPrefix = VORN_TEST_TOOL_PREFIX;

// A file that cannot be opened reads as an empty string, so callers may look at output that does
// not exist yet.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testing::http;
using testing::HttpAnswer;

// One started process and the two files its output goes to. It is a plain record that does not end
// the process when it goes out of scope: a test finishes with wait() or stop().
struct Daemon {
  pid_t pid = -1;
  fs::path out;
  fs::path err;

  // Waits for the exit: the status as the shell reports it (128 + signal when killed).
  int wait(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // WNOHANG returns 0 while the child still runs. Polling keeps the time limit in force, where a
    // blocking waitpid would hang the test on a daemon that does not stop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Neither an exit code nor 128 plus a signal can be -1, so a daemon that had to be killed
        // here cannot match an expected status.
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    // The child has been reaped, and the system may give its number to another process.
    pid = -1;
    // A daemon that dies of SIGTERM (15) gives 143, while one that handles the signal and leaves
    // in order gives its own exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string stdout_text() const { return slurp(out); }
  std::string stderr_text() const { return slurp(err); }
  // The JSON log events on standard output. A daemon still running may be in the middle of a
  // line: only lines it has finished count.
  std::vector<Json> events() const {
    std::vector<Json> events;
    std::string text = stdout_text();
    // Cuts the text after the last line end. With `{a}`, a line end and then `{b`, the line end is
    // at index 3, so 4 characters stay and the unfinished `{b` is dropped. With no line end at all
    // nothing is left.
    const auto end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Throws on a line that is not JSON, so events() and what builds on it are for daemons
      // started with --log-format json.
      if (!line.empty()) events.push_back(Json::parse(line));
    }
    return events;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["fields"]["message"]);
    return out;
  }
  // Matches a whole message, not a part of it. The file is read and parsed again at each call, so
  // polling this on a running daemon sees its newer lines.
  bool logged(const std::string& message) const {
    const auto m = messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }
};

// A private host for each test: the simulated host's root, the state directory, socket,
// configuration and output files all lie in one fresh temporary directory. SetUp leaves out the
// root dataset, which a start needs to pass the storage check; tests that go that far call
// create_root() first.
struct ProgramFixture : ::testing::Test {
  // Below /tmp: the daemon's socket is in it.
  vorn::testing::TempDir dir{"vornd-program-test", "/tmp"};
  // The paths are built from dir and then from base, so these members must stay in this order.
  fs::path base = dir.path();
  fs::path sim = base / "sim";
  fs::path state = base / "state";
  // A unix socket's path has to fit in sockaddr_un, which holds about a hundred bytes; a deep
  // temporary directory could exceed that.
  fs::path socket = base / "vorn.sock";
  fs::path config = base / "vornd.toml";
  // The first of two neighbouring ports. The cluster server listens on port and the NodeCA
  // bootstrap endpoint on port + 1, so both must be free.
  std::uint16_t port = testing::free_port_pair();
  std::vector<std::string> env_overrides;
  // Numbers the output files, so that a restarted daemon does not overwrite what the one before it
  // wrote.
  int runs = 0;

  void SetUp() override {
    ctl({"init"});
    write_config("");
  }

  // The daemon's complete environment. Nothing is inherited from the test process, so a variable
  // set on the developer's machine cannot change a result.
  std::vector<std::string> environment(bool with_root = true) const {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "VORN_TOOL_PREFIX=" + kPrefix};
    if (with_root) env.push_back("VORN_HOSTSIM_ROOT=" + sim.string());
    return env;
  }
  CommandOutput run_tool(const std::string& program, const std::vector<std::string>& args) {
    ::setenv("VORN_HOSTSIM_ROOT", sim.c_str(), 1);
    ::setenv("VORN_TOOL_PREFIX", kPrefix.c_str(), 1);
    // The variables are set in the test process itself here. Daemons are not affected, since
    // start() passes them the list from environment(); a start without the simulated root
    // therefore stays without it.
    return SystemRunner().run_sync(CommandSpec(program, args));
  }
  CommandOutput ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "ctl");
    auto out = run_tool(kHostsim, args);
    // Not fatal, because this function returns a value; the caller gets the output either way.
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out;
  }
  void create_root() {
    // The dataset is the one the default zfs_root names, mounted at the configured state
    // directory, so the storage check finds both in agreement.
    auto out = run_tool(kPrefix + "/sbin/zfs",
                        {"create", "-o", "mountpoint=" + state.string(), "zroot/vorn"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  void write_config(const std::string& extra) {
    // Replaces the whole file, so settings from an earlier call are gone. The temporary stream
    // closes at the end of the statement, which puts the text on disk before a daemon is started.
    std::ofstream(config) << "socket_path = \"" << socket.string() << "\"\nstate_dir = \""
                          << state.string() << "\"\nlisten_addr = \"127.0.0.1:" << port << "\"\n"
                          << extra;
  }

  Daemon start(std::vector<std::string> args, bool with_root = true) {
    Daemon d;
    const int n = runs++;
    d.out = base / ("out" + std::to_string(n));
    d.err = base / ("err" + std::to_string(n));
    // Prepared before the fork, so that the child has little left to do between fork and execve.
    std::vector<std::string> env = environment(with_root);
    // By convention the first argument is the program's own name; execve does not add it.
    args.insert(args.begin(), kVornd);
    d.pid = ::fork();
    // The child must not return from this block, or a second copy of the test program would go on
    // running. It ends in execve or, if that fails, in _exit(127), which skips the exit handlers
    // inherited from the test.
    if (d.pid == 0) {
      ::setpgid(0, 0);
      // Files rather than pipes: nobody has to drain them while the daemon runs, and they can
      // still be read after it has ended.
      const int o = ::open(d.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(d.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::umask(0);  // the socket must not be open to others even so
      // The pointers refer to the strings in args and env, which stay alive until execve replaces
      // the process. Both arrays end in a null pointer, as execve requires.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(kVornd.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // Returns at once, perhaps before the program has even been loaded; use wait_for_socket() or a
    // logged message to know that the daemon is up.
    return d;
  }
  Daemon daemon_with(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--config", config.string(), "--log-format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(args);
  }
  // Runs to the end: the exit status.
  int run_to_end(Daemon& d) { return d.wait(); }

  // Ready means that the path is a socket and a ping gets any answer at all. A locked daemon
  // therefore counts as ready too. The file alone would not do, as it can exist before anyone
  // accepts on it.
  bool wait_for_socket(Daemon& d, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // lstat does not follow a symbolic link, so the entry at the path must itself be the socket.
      struct stat st {};
      if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
          http(socket, "GET", "/_ping").status != 0) {
        return true;
      }
      int status = 0;
      // A nonzero result means the daemon has already ended, so waiting out the limit would be
      // pointless.
      if (::waitpid(d.pid, &status, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Three exit codes are told apart: 2 for a command line that is refused, 1 for the helper failing
// on its input, and 0 for a request that was answered.
TEST_F(ProgramFixture, CommandLineRefusalsExitTwoAndVersionZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stderr;
    std::string exact_stdout;
  };
  // The rows cover a value in the wrong case, a value given to a plain flag, an extra argument to
  // the helper and an option without its value.
  const Case cases[] = {
      {{"--log-format", "JSON"}, 2, "{text,json}", ""},
      {{"--skip-zfs-check=true"}, 2, "--skip-zfs-check", ""},
      {{"__jail-arp", "x"}, 2, "__jail-arp", ""},
      {{"--metrics-addr"}, 2, "--metrics-addr", ""},
      {{"--version"}, 0, "", "vornd 0.1.0\n"},
      // The helper child reads its request on standard input; an empty one is no request.
      {{"__jail-arp"}, 1, "__jail-arp: the request does not start with `vorn-arp-request 1`", ""},
  };
  for (const auto& c : cases) {
    Daemon d = start(c.args);
    // Wait first: the output files are complete only after the process has ended.
    EXPECT_EQ(d.wait(), c.status) << c.args[0];
    EXPECT_NE(d.stderr_text().find(c.in_stderr), std::string::npos) << d.stderr_text();
    if (c.status == 0) {
      EXPECT_EQ(d.stdout_text(), c.exact_stdout);
    }
  }
  // Started without the simulated host's root, which shows that the help text does not depend on a
  // working host.
  Daemon help = start({"--help"}, /*with_root=*/false);
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.stdout_text().find("--skip-zfs-check"), std::string::npos);
}

TEST_F(ProgramFixture, ConfigurationAndHostRefusalsPrintOnlyTheErrorBlock) {
  // With a /16 prefix the first two octets name the network. The 1 in the third octet is a host
  // bit, so the value is refused instead of being rounded down.
  write_config("network_pool = \"10.88.1.0/16\"\n");
  Daemon bad = daemon_with();
  EXPECT_EQ(bad.wait(), 1);
  // Compared in full, so a log line on standard error ahead of the block would fail the test. The
  // empty standard output shows that the banner had not been logged either.
  EXPECT_EQ(bad.stderr_text(),
            "Error: malformed config file " + config.string() +
                ": fix the file or remove it to run with defaults\n\nCaused by:\n    0: invalid "
                "network_pool \"10.88.1.0/16\"\n    1: invalid subnet '10.88.1.0/16': host bits "
                "set (network address is 10.88.0.0)\n");
  EXPECT_EQ(bad.stdout_text(), "");

  write_config("");
  // The configuration is valid this time; the simulated host's root is what is absent, and the
  // error has to name its variable.
  Daemon no_root = start({"--config", config.string()}, /*with_root=*/false);
  EXPECT_EQ(no_root.wait(), 1);
  EXPECT_NE(no_root.stderr_text().find("VORN_HOSTSIM_ROOT"), std::string::npos);
  EXPECT_EQ(no_root.stdout_text(), "");
}

// Three starts that fail one step later each time: at the metrics address, at the storage check,
// and at reading the host's facts.
TEST_F(ProgramFixture, EarlyStopsAfterTheBanner) {
  // An absent file: every default, named as such; a bad --metrics-addr stops before any zfs call.
  ctl({"log", "--clear"});
  Daemon d = start({"--config", (base / "absent.toml").string(), "--log-format", "json",
                    "--metrics-addr", "localhost:9100"});
  EXPECT_EQ(d.wait(), 1);
  const auto events = d.events();
  // Fatal, because the banner is read from the first event right after.
  ASSERT_GE(events.size(), 1U);
  const Json& banner = events[0]["fields"];
  EXPECT_EQ(banner["message"], "starting vornd");
  // Json is the ordered variant, which keeps the fields as they were written. The plain
  // nlohmann::json would sort the keys, and the comparison below could not check their order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : banner.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"message", "version", "git_commit", "config_file",
                                      "config_source", "socket_path", "state_dir", "zfs_root",
                                      "node_name", "socket_group", "pf_mode", "listen_addr",
                                      "ca_listen_addr", "advertise_addr", "cert_validity_secs",
                                      "keyring_rotate_after_secs", "keyring_phase_settle_secs"}));
  EXPECT_EQ(banner["config_source"], "defaults (config file absent)");
  EXPECT_EQ(banner["config_file"], (base / "absent.toml").string());
  EXPECT_EQ(banner["ca_listen_addr"], "0.0.0.0:2378");
  EXPECT_EQ(d.stderr_text(),
            "Error: invalid --metrics-addr \"localhost:9100\" (expected host:port)\n\nCaused "
            "by:\n    invalid socket address syntax\n");
  // The log was cleared after SetUp's own calls, so an empty one means that this start left no
  // host command in it.
  EXPECT_EQ(ctl({"log"}).out, "");

  // A short certificate lifetime warns; a missing root dataset stops with the ERROR event.
  write_config("cert_validity = \"30m\"\n");
  // create_root() has not been called yet in this test, so the dataset really is absent.
  Daemon missing = daemon_with();
  EXPECT_EQ(missing.wait(), 1);
  const auto m = missing.events();
  // The banner, the warning about the short lifetime and the error of the storage check.
  ASSERT_GE(m.size(), 3U);
  EXPECT_EQ(m[1]["level"], "WARN");
  EXPECT_NE(m[1]["fields"]["message"].get<std::string>().find("TESTING knob"), std::string::npos);
  // The setting "30m" is logged in seconds: 30 times 60 is 1800.
  EXPECT_EQ(m[1]["fields"]["cert_validity_secs"], 1800);
  EXPECT_TRUE(missing.logged("storage preflight failed"));
  // The advice printed is the very command create_root() runs, with the state directory as the
  // mount point.
  EXPECT_NE(missing.stderr_text().find("Error: storage preflight failed\n\nCaused by:\n    ZFS "
                                       "root dataset 'zroot/vorn' does not exist; create it "
                                       "with: zfs create -o mountpoint=" +
                                       state.string() + " zroot/vorn\n"),
            std::string::npos)
      << missing.stderr_text();

  // A failing hw.physmem read.
  write_config("");
  // Needed so that the storage check passes and the start reaches the sysctl call made to fail
  // below.
  create_root();
  ctl({"fault", "add", "sysctl", "--args", "hw.physmem", "--exit", "1", "--stderr",
       "sysctl: unknown oid 'hw.physmem'\n"});
  Daemon facts = daemon_with();
  EXPECT_EQ(facts.wait(), 1);
  // The chain runs from the general failure down to the command, and the line end in sysctl's
  // stderr is not part of the quoted text.
  EXPECT_EQ(facts.stderr_text(),
            "Error: failed to gather host information\n\nCaused by:\n    0: failed to determine "
            "physical memory\n    1: `" +
                kPrefix +
                "/sbin/sysctl -n hw.physmem` failed with exit code 1; stderr: \"sysctl: unknown "
                "oid 'hw.physmem'\"\n");
}

// Covers a full stop by either signal: exit status, order of the log events and the socket's
// removal.
TEST_F(ProgramFixture, SignalsWhileServingStopInOrder) {
  create_root();
  // Both rounds use the same state directory, so the second start also shows that the first stop
  // left nothing that blocks it.
  for (int sig : {SIGTERM, SIGINT}) {
    Daemon d = daemon_with({"--metrics-addr", "127.0.0.1:9100"});
    ASSERT_TRUE(wait_for_socket(d)) << d.stderr_text();
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    // start() sets the child's umask to 0, so a mode of 0660 can only come from the daemon itself.
    // The mask 07777 drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0660U);
    const auto answer = http(socket, "GET", "/v1.43/containers/json");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "[]");
    EXPECT_NE(answer.head.find("\r\nServer: Vorn/0.1.0"), std::string::npos) << answer.head;
    ::kill(d.pid, sig);
    // Status 0 shows that the signal was handled; an unhandled one would read as 128 plus its
    // number.
    EXPECT_EQ(d.wait(), 0) << d.stderr_text();
    const auto messages = d.messages();
    // Gives the position of a message, or messages.size() when it was not logged. That value is
    // larger than any real index, so an absent message fails as the left side of the comparisons
    // below.
    const auto at = [&](const std::string& m) {
      return std::find(messages.begin(), messages.end(), m) - messages.begin();
    };
    const auto signal_at = at("shutdown signal received");
    ASSERT_LT(signal_at, static_cast<long>(messages.size()));
    EXPECT_EQ(d.events()[signal_at]["fields"]["signal"], sig == SIGTERM ? "SIGTERM" : "SIGINT");
    EXPECT_LT(signal_at, at("docker api server shut down"));
    EXPECT_LT(at("docker api server shut down"),
              at("task managers stopped; running containers were left in place"));
    // Must be the very last event: nothing may still be logging once the daemon says it has
    // stopped.
    EXPECT_EQ(at("vornd stopped"), static_cast<long>(messages.size()) - 1);
    EXPECT_FALSE(d.logged("removed socket file"));
    EXPECT_FALSE(fs::exists(socket));
    // The metrics endpoint was started on the address given (or, were the port taken, failed
    // once), and ended with the daemon.
    std::size_t endpoint_events = 0;
    // The metrics port is a fixed number that another process may hold, so either outcome is
    // accepted, provided there is exactly one and it names the address.
    for (const auto& e : d.events()) {
      const std::string message = e["fields"].value("message", "");
      if (message == "metrics endpoint listening (unauthenticated)" ||
          message == "metrics endpoint failed") {
        ++endpoint_events;
        EXPECT_EQ(e["fields"].value("addr", ""), "127.0.0.1:9100");
      }
    }
    EXPECT_EQ(endpoint_events, 1U);
  }
}

// An ordinary file at the configured path could be somebody's data, so the daemon must fail
// instead of deleting it.
TEST_F(ProgramFixture, AFileAtTheSocketPathIsLeftAloneAndTheStartFails) {
  create_root();
  std::ofstream(socket) << "not a socket";
  Daemon d = daemon_with();
  EXPECT_EQ(d.wait(), 1);
  EXPECT_EQ(d.stderr_text(), "Error: REST API server failed on unix socket " + socket.string() +
                                 "\n\nCaused by:\n    refusing to replace " + socket.string() +
                                 ": path exists and is not a unix socket\n");
  // The failure comes after the node runtime is built, so the orderly stop still has to run to its
  // end.
  EXPECT_TRUE(d.logged("task managers stopped; running containers were left in place"));
  EXPECT_TRUE(d.logged("vornd stopped"));
  // The content is checked too, since a file emptied or written anew would still exist.
  EXPECT_EQ(slurp(socket), "not a socket");
}

TEST_F(ProgramFixture, ASignalBeforeServingEndsTheProcessAtOnce) {
  create_root();
  // Holds up the first `zfs list` for five seconds. The signal sent one second after the start
  // then arrives while the daemon is still in its start-up checks.
  ctl({"fault", "add", "zfs", "--args", "list", "--times", "1", "--delay-ms", "5000"});
  Daemon d = daemon_with();
  std::this_thread::sleep_for(1s);
  ::kill(d.pid, SIGTERM);
  // The signal's default action ended the process: 128 + 15 is 143. No stop sequence ran, hence no
  // final message and no socket.
  EXPECT_EQ(d.wait(), 128 + SIGTERM);
  EXPECT_FALSE(d.logged("vornd stopped"));
  EXPECT_FALSE(fs::exists(socket));
}

// The refusal must hit the newcomer alone; the running daemon keeps its state directory and its
// socket.
TEST_F(ProgramFixture, ASecondDaemonOnTheSameStateRefusesToStart) {
  create_root();
  Daemon first = daemon_with();
  // The first daemon has to be up before the second starts, or it would be open which of them is
  // refused.
  ASSERT_TRUE(wait_for_socket(first));
  Daemon second = daemon_with();
  EXPECT_EQ(second.wait(), 1);
  // The message has to name the process that holds the state directory, so the pid of the first
  // daemon is part of the check.
  EXPECT_NE(second.stderr_text().find("another vornd (pid " + std::to_string(first.pid) +
                                      ") is running on the state directory " + state.string()),
            std::string::npos)
      << second.stderr_text();
  // The first one still serves.
  EXPECT_EQ(http(socket, "GET", "/_ping").status, 200);
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// A state directory as a locked manager leaves it, made without running a cluster first: a DEK
// sealed with a known unlock key. That file alone is enough for the daemon to start locked.
struct LockedFixture : ProgramFixture {
  std::string key;
  void SetUp() override {
    ProgramFixture::SetUp();
    // The dataset is mounted at the state directory, so it must exist before anything is put below
    // that path.
    create_root();
    key = cluster::generate_unlock_key();
    fs::create_directories(state / "raft");
    // The key was generated just above, so deriving the sealing key from it gives a value and the
    // result can be dereferenced directly.
    cluster::Dek::generate().seal_to(*cluster::kek_from_unlock_key(key),
                                     state / "raft" / "dek.sealed");
  }
};

// Walks through the locked server in one process: what it answers, which keys it refuses, and the
// change to the full API after the right key.
TEST_F(LockedFixture, ServesOnlyPingAndUnlockUntilTheRightKey) {
  Daemon d = daemon_with();
  ASSERT_TRUE(wait_for_socket(d)) << d.stderr_text();
  EXPECT_TRUE(d.logged(
      "this manager's raft store is locked (autolock); serving only POST /swarm/unlock until the "
      "unlock key is presented (`vorn swarm unlock`)"));
  const auto ping = http(socket, "GET", "/_ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "OK");
  const std::string locked =
      "{\"message\":\"this swarm manager is locked and needs to be unlocked with its unlock "
      "key\"}";
  // Ping and the refusals are tried with and without the version prefix, because clients use both
  // forms.
  EXPECT_EQ(http(socket, "GET", "/v1.43/_ping").status, 200);
  EXPECT_EQ(http(socket, "GET", "/v1.43/containers/json").status, 503);
  EXPECT_EQ(http(socket, "GET", "/containers/json").body, locked);
  // The system information says "locked", so that a client knows to ask for the key.
  const auto info = http(socket, "GET", "/v1.43/info");
  EXPECT_EQ(info.status, 200);
  const auto swarm = nlohmann::json::parse(info.body)["Swarm"];
  EXPECT_EQ(swarm["LocalNodeState"], "locked") << info.body;
  EXPECT_EQ(swarm["ControlAvailable"], false) << info.body;
  // A request without a key is a malformed request and gets 400; a key that does not open the
  // store gets 401.
  const auto empty = http(socket, "POST", "/swarm/unlock", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"message\":\"invalid parameter: UnlockKey is required\"}");
  // Freshly generated, so its form is valid and the refusal has to come from trying it on the
  // sealed store.
  const std::string wrong = cluster::generate_unlock_key();
  const auto refused = http(socket, "POST", "/swarm/unlock", "{\"UnlockKey\":\"" + wrong + "\"}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body,
            "{\"message\":\"invalid unlock key: it does not open this manager's sealed store\"}");

  // Two right keys at once: both accepted, one stop.
  HttpAnswer a, b;
  // Each thread writes its own answer, and both are joined before the answers are read, so the
  // test itself has no data race.
  std::thread t1(
      [&] { a = http(socket, "POST", "/swarm/unlock", "{\"UnlockKey\":\"" + key + "\"}"); });
  std::thread t2(
      [&] { b = http(socket, "POST", "/swarm/unlock", "{\"UnlockKey\":\"" + key + "\"}"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  // The full API takes over the socket (the locked one answers /version with 503).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // The socket may refuse connections for a moment while one server replaces the other, so other
  // results are retried until the deadline.
  while (std::chrono::steady_clock::now() < deadline &&
         (status = http(socket, "GET", "/version").status) != 200) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
  ::kill(d.pid, SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  const auto messages = d.messages();
  // Both requests got 200, yet the boot may continue just once; a second event would mean that the
  // stop had been triggered twice.
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "unlock key accepted; continuing the boot"), 1);
  // Counts the wrong key alone: the request without a key is not an attempt at the store.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "an unlock attempt presented a key that does not open the store"),
            1);
  // Neither key may appear in any output, not even the one that was refused, as it could be a
  // mistyped or former key.
  const std::string log = d.stdout_text() + d.stderr_text();
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_EQ(log.find(wrong), std::string::npos);
}

// The locked server follows the same rule as the full one: it fails on a path that is not a socket
// and leaves the file as it was.
TEST_F(LockedFixture, AFileAtTheSocketPathFailsTheLockedServer) {
  std::ofstream(socket) << "x";
  Daemon d = daemon_with();
  EXPECT_EQ(d.wait(), 1);
  // Position 0 makes this a prefix test, so the causes that follow the first line are not
  // compared.
  EXPECT_EQ(d.stderr_text().rfind(
                "Error: locked-mode API server failed on unix socket " + socket.string() + "\n", 0),
            0U)
      << d.stderr_text();
  EXPECT_EQ(slurp(socket), "x");
  // The failed locked start holds the node runtime alone, so the overlay manager built with it
  // is released inside the daemon: it goes cleanly (the sanitizers of this build would abort).
  EXPECT_EQ(d.stderr_text().find("AddressSanitizer"), std::string::npos) << d.stderr_text();
  std::vector<Json> resolved;
  for (const auto& e : d.events()) {
    if (e["fields"].value("message", "") == "overlay ARP helper resolved") resolved.push_back(e);
  }
  // One overlay manager is built per start, so the helper is resolved once.
  ASSERT_EQ(resolved.size(), 1U);
  EXPECT_EQ(resolved[0]["target"], "vornd::overlay");
  // The ARP helper is the daemon's own binary run with the hidden argument, so nothing else has to
  // be installed for it.
  EXPECT_EQ(resolved[0]["fields"].value("arp_helper", ""), kVornd + " __jail-arp");
}

// ---- the cluster ------------------------------------------------------------------------------

CommandOutput sh(const std::string& script) {
  // Through a shell because the scripts use pipes and redirections. The exit code of a pipeline is
  // that of its last command.
  return SystemRunner().run_sync(CommandSpec("/bin/sh", {"-c", script}));
}

// For tests that found a real one-node cluster. The dataset is created up front, and many starts
// pass --skip-zfs-check to leave the storage check out.
struct ClusterFixture : ProgramFixture {
  void SetUp() override {
    ProgramFixture::SetUp();
    create_root();
  }
  fs::path certs() const { return state / "certs"; }
  // Takes the first event that has both the message and the field. A string is returned bare and
  // any other value as JSON text, so the boolean false compares equal to "false".
  std::string field_of(const Daemon& d, const std::string& message, const std::string& field) {
    for (const auto& e : d.events()) {
      if (e["fields"]["message"] == message && e["fields"].contains(field)) {
        const auto& v = e["fields"][field];
        return v.is_string() ? v.get<std::string>() : v.dump();
      }
    }
    return "<absent>";
  }
  // Index of the first event with this message, -1 when absent.
  long index_of(const Daemon& d, const std::string& message) {
    const auto m = d.messages();
    auto it = std::find(m.begin(), m.end(), message);
    return it == m.end() ? -1 : static_cast<long>(it - m.begin());
  }
  bool wait_logged(Daemon& d, const std::string& message, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (d.logged(message)) return true;
      int status = 0;
      // Stops early when the daemon has ended. This call reaps the child, so the pid is forgotten
      // as well and must not be signalled or waited for again.
      if (::waitpid(d.pid, &status, WNOHANG) != 0) {
        d.pid = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // SIGTERM once the daemon serves (a signal before that ends the process at once).
  void stop(Daemon& d) {
    EXPECT_TRUE(wait_for_socket(d, 60s));
    ::kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait(60s), 0) << d.stderr_text();
  }
};

// Four starts on one state directory: founding the cluster, resuming it, correcting a changed
// address, and a last one that finds nothing to correct.
TEST_F(ClusterFixture, FoundsServesStopsAndResumesItsCluster) {
  Daemon d = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_for_socket(d, 90s)) << d.stderr_text();
  // The API socket can answer before the cluster is up. This message is the last in the list
  // below, so once it is there the earlier ones can be looked up without waiting.
  ASSERT_TRUE(wait_logged(d, "NodeCA bootstrap endpoint listening")) << d.stdout_text();
  // The mint and start events in order.
  const std::vector<std::string> ordered{
      "no node certificate found; initializing this node's identity",
      "pristine node, initializing single-node cluster",
      "cluster root CA and join tokens recorded in the store",
      "node identity issued",
      "this node is now the root of a new cluster: a root CA and both join tokens were generated. "
      "`vorn swarm join-token manager` prints what another node needs.",
      "internal gRPC server listening",
      "raft state found, resuming existing cluster",
      "cluster state ready",
      "co-located dispatcher socket listening",
      "NodeCA bootstrap endpoint listening",
  };
  // An absent message has index -1 and fails the comparison. Keeping the maximum stops that from
  // hiding later errors: for positions 3, absent, 5 the second check fails, last stays 3, and 5 is
  // still compared with 3.
  long last = -1;
  for (const auto& m : ordered) {
    const long at = index_of(d, m);
    EXPECT_GT(at, last) << m;
    last = std::max(last, at);
  }
  EXPECT_FALSE(d.logged("node identity loaded from disk"));
  EXPECT_EQ(field_of(d, "cluster state ready", "joined"), "false");
  EXPECT_EQ(field_of(d, "cluster state ready", "is_leader"), "true");
  EXPECT_EQ(field_of(d, "cluster state ready", "listen_addr"), "127.0.0.1:" + std::to_string(port));

  // The certificate: CN node id, OU vorn-manager, O cluster id, the two names; it verifies.
  const std::string node_id = field_of(d, "cluster state ready", "node_id");
  const std::string cluster_id = field_of(d, "node identity issued", "cluster_id");
  // The RFC2253 option fixes the printed form to `CN=value` without spaces, which the searches
  // below rely on.
  const auto subject = sh("openssl x509 -noout -subject -ext subjectAltName -nameopt RFC2253 -in " +
                          (certs() / "node.crt").string());
  ASSERT_EQ(subject.exit_code, 0) << subject.err;
  EXPECT_NE(subject.out.find("CN=" + node_id), std::string::npos) << subject.out;
  EXPECT_NE(subject.out.find("OU=vorn-manager"), std::string::npos) << subject.out;
  EXPECT_NE(subject.out.find("O=" + cluster_id), std::string::npos) << subject.out;
  EXPECT_NE(subject.out.find("DNS:vorn-manager"), std::string::npos) << subject.out;
  EXPECT_NE(subject.out.find("DNS:vorn-ca"), std::string::npos) << subject.out;
  // Checks the signature against the root on disk, which matching names alone would not show.
  const auto verified = sh("openssl verify -CAfile " + (certs() / "ca.crt").string() + " " +
                           (certs() / "node.crt").string());
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

  // The bootstrap port answers a client without a certificate; the cluster port refuses it.
  const std::string client = "openssl s_client -brief -connect 127.0.0.1:";
  // The echo gives s_client an input that ends, so it closes the connection by itself; the timeout
  // covers a server that does not answer.
  const auto bootstrap = sh("echo | timeout 10 " + client + std::to_string(port + 1) + " 2>&1");
  EXPECT_NE(bootstrap.out.find("CONNECTION ESTABLISHED"), std::string::npos) << bootstrap.out;
  // In TLS 1.3 the client's side of the handshake ends before the server checks the client's
  // certificate: the refusal is an alert the client reads after it writes, so s_client keeps the
  // connection open past the end of its input until the server's answer arrives.
  const auto internal = sh("(sleep 1; echo) | timeout 20 " + client + std::to_string(port) +
                           " -ign_eof 2>&1; echo rc=$?");
  EXPECT_NE(internal.out.find("alert certificate required"), std::string::npos) << internal.out;
  // The script prints the client's exit code itself, since the shell's own code would be that of
  // the final echo. Anything other than 0 will do.
  EXPECT_EQ(internal.out.find("rc=0"), std::string::npos) << internal.out;

  // The co-located dispatcher socket is never wider than 0600.
  struct stat st {};
  // The socket lies in the state directory and is local to the node, so the mode is checked while
  // the daemon is still serving.
  ASSERT_EQ(::lstat((state / "dispatcher.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // Kept so that the restart can be shown to use this very root and not a newly made one.
  const std::string ca_before = slurp(certs() / "ca.crt");
  stop(d);
  EXPECT_LT(index_of(d, "shutdown signal received"), index_of(d, "cluster state shut down"));
  EXPECT_LT(index_of(d, "cluster state shut down"), index_of(d, "vornd stopped"));
  // Both sockets must be gone after an orderly stop.
  EXPECT_FALSE(fs::exists(state / "dispatcher.sock"));
  EXPECT_FALSE(fs::exists(socket));

  // Restart: the same cluster.
  Daemon again = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_logged(again, "NodeCA bootstrap endpoint listening")) << again.stderr_text();
  EXPECT_TRUE(again.logged("node identity loaded from disk"));
  EXPECT_TRUE(again.logged("raft state found, resuming existing cluster"));
  EXPECT_FALSE(again.logged("no node certificate found; initializing this node's identity"));
  // Byte for byte the same root, so the cluster was resumed and not founded a second time.
  EXPECT_EQ(slurp(certs() / "ca.crt"), ca_before);
  stop(again);

  // Another advertise address: the membership is corrected.
  write_config("advertise_addr = \"127.0.0.2\"\n");
  Daemon moved = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_logged(moved, "cluster state ready")) << moved.stderr_text();
  EXPECT_TRUE(moved.logged("raft membership records a stale address for this node; correcting it"));
  // The setting names a host without a port; the address recorded takes the port from listen_addr.
  EXPECT_EQ(field_of(moved, "raft membership records a stale address for this node; correcting it",
                     "advertised"),
            "127.0.0.2:" + std::to_string(port));
  stop(moved);
  // Same configuration as the start before. No correction this time shows that the new address was
  // stored and not just used while that daemon ran.
  Daemon settled = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_logged(settled, "cluster state ready")) << settled.stderr_text();
  EXPECT_FALSE(
      settled.logged("raft membership records a stale address for this node; correcting it"));
  stop(settled);
}

// Follows the node key through all its forms: clear at first, sealed once autolock is on, still
// sealed while the manager is locked, and clear again after autolock is switched off.
TEST_F(ClusterFixture, AnAutolockedManagerKeepsNoClearNodeKeyAndUnlocksWithItsKey) {
  const fs::path node_key = certs() / "node.key";
  // The files that hold no clear private key, as `grep -L` names them.
  const auto without_clear_key = [&](const fs::path& path) {
    // An empty result therefore means that the file does hold a clear key, and the file's own path
    // followed by a line end means that it does not.
    return sh("grep -L 'BEGIN PRIVATE KEY' " + path.string()).out;
  };
  Daemon d = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_logged(d, "cluster state ready")) << d.stderr_text();
  ASSERT_TRUE(wait_for_socket(d, 90s)) << d.stderr_text();
  EXPECT_EQ(without_clear_key(node_key), "");
  const auto on =
      http(socket, "POST", "/swarm/update", R"({"EncryptionConfig":{"AutoLockManagers":true}})");
  ASSERT_EQ(on.status, 200) << on.body;
  // The update is answered before the key file is known to have changed, so the test waits for the
  // event before it looks at the file.
  ASSERT_TRUE(wait_logged(d, "autolock: this manager's node key now matches the cluster"))
      << d.stdout_text();
  EXPECT_EQ(field_of(d, "autolock: this manager's node key now matches the cluster", "form"),
            "sealed");
  const auto unlock_key = http(socket, "GET", "/swarm/unlockkey");
  ASSERT_EQ(unlock_key.status, 200) << unlock_key.body;
  // Fetched while the manager is running, as a locked one serves no other request that would give
  // it out.
  const std::string key = nlohmann::json::parse(unlock_key.body)["UnlockKey"].get<std::string>();
  EXPECT_EQ(without_clear_key(node_key), node_key.string() + "\n");
  stop(d);

  // Locked: nothing in the state directory holds the clear key.
  Daemon locked = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_for_socket(locked, 90s)) << locked.stderr_text();
  ASSERT_TRUE(locked.logged(
      "this manager's raft store is locked (autolock); serving only POST /swarm/unlock until the "
      "unlock key is presented (`vorn swarm unlock`)"));
  EXPECT_EQ(without_clear_key(node_key), node_key.string() + "\n");
  // The opposite search to the one above: -l lists files that do contain a clear key, here
  // anywhere below the state directory, so copies and leftovers would be found too.
  EXPECT_EQ(sh("grep -rl 'BEGIN PRIVATE KEY' " + state.string()).out, "");
  const auto unlocked = http(socket, "POST", "/swarm/unlock", R"({"UnlockKey":")" + key + "\"}");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  ASSERT_TRUE(wait_logged(locked, "cluster state ready")) << locked.stderr_text();
  EXPECT_TRUE(locked.logged("node identity loaded from disk"));
  // The full API has taken over once the system information no longer says "locked".
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Hides the fixture's path of the same name for the rest of this test.
  std::string state;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto info = http(socket, "GET", "/info");
    // With exceptions switched off, an empty or cut body gives a discarded value, which is not an
    // object. Such answers are normal during the change of servers and just lead to another try.
    const auto body = nlohmann::json::parse(info.body, nullptr, false);
    state = info.status == 200 && body.is_object() ? body["Swarm"].value("LocalNodeState", "") : "";
    if (state == "active") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state, "active");

  // Autolock off: the clear key is back, and a restart is not locked.
  const auto off =
      http(socket, "POST", "/swarm/update", R"({"EncryptionConfig":{"AutoLockManagers":false}})");
  ASSERT_EQ(off.status, 200) << off.body;
  // Waits for the DEK as well as the node key: the next start is free of the lock only when the
  // store's key is no longer sealed.
  ASSERT_TRUE(wait_logged(locked, "autolock: this manager's DEK now matches the cluster"));
  // field_of returns the first matching event of this process, so the value "clear" also says that
  // unlocking had not rewritten the node key as sealed.
  EXPECT_EQ(field_of(locked, "autolock: this manager's node key now matches the cluster", "form"),
            "clear");
  EXPECT_EQ(without_clear_key(node_key), "");
  stop(locked);
  // A fresh process is the real proof, as it has nothing but the files to tell it whether to lock.
  Daemon open = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_logged(open, "cluster state ready")) << open.stderr_text();
  EXPECT_FALSE(open.logged(
      "this manager's raft store is locked (autolock); serving only POST /swarm/unlock until the "
      "unlock key is presented (`vorn swarm unlock`)"));
  EXPECT_EQ(without_clear_key(node_key), "");
  stop(open);
}

// A manager's certificate says that this node belongs to a cluster. Without its raft state the
// daemon must stop, since founding a new cluster would quietly replace the old one.
TEST_F(ClusterFixture, RefusesAManagerCertificateWithoutRaftState) {
  Daemon d = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_logged(d, "cluster state ready")) << d.stderr_text();
  stop(d);
  // The certificates stay in place, which is what tells this case from a pristine node.
  fs::remove_all(state / "raft");
  Daemon refused = daemon_with({"--skip-zfs-check"});
  EXPECT_EQ(refused.wait(60s), 1);
  const std::string raft = (state / "raft").string();
  const std::string err = refused.stderr_text();
  EXPECT_NE(err.find("Error: cluster bring-up failed\n"), std::string::npos) << err;
  // The message must name the exact directory and offer both ways on: restoring a backup, or
  // clearing the state to start over.
  EXPECT_NE(err.find("but its raft state directory " + raft + " is empty"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Restore " + raft + " from a backup"), std::string::npos) << err;
  EXPECT_NE(err.find("and empty " + raft + ", start vornd"), std::string::npos) << err;
  // The refusal leaves the certificate alone, so restoring the raft directory is still possible
  // afterwards.
  EXPECT_TRUE(fs::exists(certs() / "node.crt"));
}

// The reverse of the case before: the raft state is there and the certificates are gone. The store
// holds the root, so the node can be given a new certificate without founding anything.
TEST_F(ClusterFixture, LostCertificatesAreReissuedFromTheStoredRoot) {
  Daemon d = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_logged(d, "cluster state ready")) << d.stderr_text();
  stop(d);
  const std::string ca_before = slurp(certs() / "ca.crt");
  fs::remove_all(certs());
  Daemon again = daemon_with({"--skip-zfs-check"});
  ASSERT_TRUE(wait_logged(again, "cluster state ready")) << again.stderr_text();
  EXPECT_TRUE(
      again.logged("re-issued this node's certificate from the cluster CA already in the store"));
  EXPECT_FALSE(again.logged("cluster root CA and join tokens recorded in the store"));
  // The root file is written back from the store with the same bytes, so peers that trust it
  // notice no change.
  EXPECT_EQ(slurp(certs() / "ca.crt"), ca_before);
  stop(again);
}

TEST_F(ClusterFixture, AShortLivedCertificateIsRenewedAndSwappedLive) {
  // Short enough for a renewal to fall due within the test's waiting time.
  write_config("cert_validity = \"60s\"\n");
  Daemon d = daemon_with({"--skip-zfs-check", "--log-level", "debug"});
  ASSERT_TRUE(wait_logged(d, "cluster state ready", 90s)) << d.stderr_text();
  // Asks the bootstrap port because it needs no client certificate. The first openssl prints the
  // certificate the server presents, the second takes the serial number out of it.
  const std::string serial_of =
      "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port + 1) +
      " 2>/dev/null | openssl x509 -noout -serial";
  const auto before = sh(serial_of);
  ASSERT_EQ(before.exit_code, 0) << before.err;
  ASSERT_TRUE(wait_logged(d, "node certificate renewed and live TLS configuration swapped", 60s))
      << d.stdout_text();
  EXPECT_TRUE(wait_logged(d, "certificate issuer recorded", 10s));
  EXPECT_EQ(field_of(d, "node certificate renewed and live TLS configuration swapped", "role"),
            "vorn-manager");
  // The bootstrap endpoint presents the new certificate without a restart.
  const auto after = sh(serial_of);
  ASSERT_EQ(after.exit_code, 0) << after.err;
  // A different serial on a live connection shows that the server presents the new certificate,
  // which comparing files could not.
  EXPECT_NE(before.out, after.out);
  // openssl also rejects a certificate that has run out, so the file on disk must be the renewed
  // one and still be within its minute.
  const auto verified = sh("openssl verify -CAfile " + (certs() / "ca.crt").string() + " " +
                           (certs() / "node.crt").string());
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  stop(d);
}

asio::awaitable<std::string> fetch_root_over(std::string target) {
  // Asks the node for its cluster's root over TLS without verifying the server: the root being
  // fetched is the very thing that would verify it.
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  grpc::ChannelArguments args;
  // Keeps this channel from sharing a connection through gRPC's global pool. The same address is
  // used in every round, each time with a new daemon behind it.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  proto::v1::NodeCaClient client(
      grpc::CreateCustomChannel(target, grpc::experimental::TlsCredentials(options), args));
  const proto::v1::GetRootCaCertificateRequest request;
  auto answer = co_await client.get_root_ca_certificate(request);
  // A failed call becomes an empty string, which the caller rejects before using the value.
  if (!answer) co_return std::string();
  co_return answer->message.root_ca_bundle();
}

// SIGKILL anywhere in the first boot's mint: the next boot serves a cluster whose stored root
// signed the node's certificate.
TEST_F(ClusterFixture, AKilledMintNeverLeavesACertificateWithoutItsRootInTheStore) {
  // future.get() below blocks the test's own thread, so the call needs another executor to run on.
  Runtime rt(Runtime::Options{1, 2});
  // Ten rounds, from 150 to 2400 ms in steps of 250, spread the kill over the different stages of
  // the first boot.
  for (int delay_ms = 150; delay_ms <= 2400; delay_ms += 250) {
    // Certificates and raft state go together, so that each round starts as a pristine node.
    // Removing one of them alone would lead into the two recovery cases tested above.
    fs::remove_all(certs());
    fs::remove_all(state / "raft");
    Daemon first = daemon_with({"--skip-zfs-check"});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(first.pid, SIGKILL);
    // Reaps the killed daemon, so it is certain to have ended before the next one claims the same
    // state directory.
    first.wait();
    Daemon again = daemon_with({"--skip-zfs-check"});
    ASSERT_TRUE(wait_logged(again, "NodeCA bootstrap endpoint listening")) << delay_ms << "\n"
                                                                           << again.stderr_text();
    auto future = asio::co_spawn(
        rt.executor(), fetch_root_over("127.0.0.1:" + std::to_string(port + 1)), asio::use_future);
    const std::string root = future.get();
    ASSERT_FALSE(root.empty()) << delay_ms;
    // openssl reads files, so the root goes to disk. The temporary stream is closed at the end of
    // the statement, before openssl runs.
    std::ofstream(base / "root.pem") << root;
    // The root here comes from the running cluster and not from the certificate directory, so a
    // certificate signed by a root that was lost in the kill would fail.
    const auto verified = sh("openssl verify -CAfile " + (base / "root.pem").string() + " " +
                             (certs() / "node.crt").string());
    EXPECT_EQ(verified.exit_code, 0) << delay_ms << ": " << verified.out << verified.err;
    // The copy on disk must match the stored root as well, otherwise the node would trust a
    // different root from the one it hands out.
    EXPECT_EQ(slurp(certs() / "ca.crt"), root) << delay_ms;
    stop(again);
  }
}

}  // namespace
}  // namespace vorn::daemon::program_test
