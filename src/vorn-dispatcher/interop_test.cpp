// A reader that shares no code with vorn (protoc's Python classes and cbor2, as Debian ships
// them) opens a snapshot vorn wrote, and writes a status update vorn reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vorn-base/testing/shell.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-core/testing/fixtures.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/testing/network_fixtures.hpp"

namespace vorn::dispatcher {
namespace {

namespace fs = std::filesystem;
using core::testing::id_of;

// Absolute paths keep the test on the system's tools, whatever PATH would find first.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kProtoc = "/usr/bin/protoc";

// Runs a command line (test-made paths only) and answers its standard output; fails the test
// when it exits non-zero.
std::string run_command(const std::string& command) {
  // Error output is merged in so that a failing tool's complaint appears in the test message. It
  // also means that a stray warning from Python would upset the exact comparison of the output.
  vorn::testing::ShellRun ran = vorn::testing::run_shell(command + " 2>&1");
  EXPECT_EQ(ran.status, 0) << command << "\n" << ran.out;
  // The result is a member of a local, which a plain return would copy.
  return std::move(ran.out);
}

// Generates the Python classes anew for each test in its own temporary directory, so the reader
// follows the current proto files.
class EnvelopeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two levels above the test data lies the source root, from which both proto files are named.
    const fs::path src = fs::path(VORN_DISPATCHER_TESTDATA).parent_path().parent_path();
    run_command(
        fmt::format("{} --proto_path={} --python_out={} {}/vorn-proto/proto/common.proto "
                    "{}/vorn-proto/proto/dispatcher.proto",
                    kProtoc, src.string(), dir_.string(), src.string(), src.string()));
    // Only the start of the command: the tests append "read" with a file, or "write" with a task
    // id and a file.
    reader_ = fmt::format("{} {}/envelope_reader.py {}", kPython, VORN_DISPATCHER_TESTDATA,
                          dir_.string());
  }
  // Has to be declared before dir_, which is initialised from it.
  vorn::testing::TempDir tmp_{"vorn-dispatcher-interop"};
  const fs::path dir_ = tmp_.path();
  std::string reader_;
};

TEST_F(EnvelopeInterop, PythonReadsASnapshotVornWrote) {
  core::Task task = core::testing::sample_task();
  // Differs from the desired running, so the output shows 320 beside 512 and swapped fields would
  // be noticed.
  task.status.state = core::TaskState::Preparing;
  auto network = testing::assignment_with(
      {testing::endpoint_of('a', 'n', 5), testing::endpoint_of('b', 'm', 6)});
  network.gateways.emplace(id_of('n'),
                           GatewayAttachment{id_of('n'), {{10, 0, 1, 254}}, {{192, 0, 2, 110}}});
  pb::AssignmentsMessage message;
  message.set_type(pb::AssignmentsMessage::COMPLETE);
  message.set_results_in("p-1");
  // The reader's lines are expected in the order of these calls: secret, network, task.
  auto add = [&message] {
    auto* change = message.add_changes();
    change->set_action(pb::AssignmentChange::UPDATE);
    return change->mutable_assignment();
  };
  *add()->mutable_secret() = encode_secret(core::testing::sample_secret()).value();
  *add()->mutable_network() = encode_network(network).value();
  *add()->mutable_task() = encode_task(task).value();
  const fs::path file = dir_ / "snapshot.bin";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before Python opens it.
  std::ofstream(file, std::ios::binary) << message.SerializeAsString();

  const std::string t = id_of('t').str(), k = id_of('k').str(), a = id_of('a').str(),
                    b = id_of('b').str(), n = id_of('n').str(), m = id_of('m').str();
  // Mirrors and payload values are printed side by side, such as state=320 and
  // payload_state=preparing, so this checks that a foreign reader finds both and that they agree.
  EXPECT_EQ(run_command(reader_ + " read " + file.string()),
            "message type=1 applies_to='' results_in='p-1'\n"
            "secret id=" +
                id_of('s').str() + " payload_id=" + id_of('s').str() +
                "\n"
                "network id=" +
                k + " version=12 payload_id=" + k +
                "\n"
                "  endpoint key=" +
                a + " task=" + a + " node=" + n +
                " addr=10.0.1.5 vtep=192.0.2.110 state=running aliases=web\n"
                "  endpoint key=" +
                b + " task=" + b + " node=" + m +
                " addr=10.0.1.6 vtep=192.0.2.109 state=running aliases=web\n"
                "  gateway key=" +
                n + " node=" + n +
                " addr=10.0.1.254 vtep=192.0.2.110\n"
                "task id=" +
                t + " state=320 desired=512 payload_id=" + t +
                " payload_state=preparing payload_desired=running\n");
}

TEST_F(EnvelopeInterop, VornReadsAStatusUpdatePythonWrote) {
  const fs::path file = dir_ / "status.bin";
  // Only the id and the path are passed; the session name, message and timestamp expected below
  // are the script's own and must change together with it.
  run_command(reader_ + " write " + id_of('t').str() + " " + file.string());
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pb::UpdateTaskStatusRequest request;
  ASSERT_TRUE(request.ParseFromString(bytes));
  EXPECT_EQ(request.session_id(), "python-session");
  // An assertion, because the next step reads the first update and must not run without one.
  ASSERT_EQ(request.updates_size(), 1);
  const auto decoded = decode_status(request.updates(0));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->task_id, id_of('t'));
  EXPECT_EQ(decoded->status.state, core::TaskState::Running);
  EXPECT_EQ(decoded->status.message, "started by python");
  EXPECT_EQ(decoded->status.timestamp, (Timestamp{1'765'000'000, 5}));
}

}  // namespace
}  // namespace vorn::dispatcher
