#include "vorn-cli/api/container.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/testing/decode_failures.hpp"

namespace vorn::cli::api {
namespace {

using decoding::read_failure;

constexpr std::string_view kPrefix = "failed to decode the daemon's response to /x: ";

TEST(ContainerRecords, ListAnswersAreLenient) {
  EXPECT_TRUE(decode_json<std::vector<ContainerSummary>>("[]", "/x").empty());
  const auto one = decode_json<std::vector<ContainerSummary>>("[{}]", "/x");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], ContainerSummary{});
  const auto nulls = decode_json<ContainerSummary>(
      R"({"Id":null,"Names":null,"Created":null,"Ports":null,"State":"running","Other":[{}]})",
      "/x");
  EXPECT_EQ(nulls.state, "running");
  EXPECT_TRUE(nulls.ports.empty());
  const auto ports = decode_json<std::vector<PortSummary>>(
      R"([{"PrivatePort":80,"PublicPort":null},{"PrivatePort":80,"PublicPort":0,"Type":"udp"},["1.2.3.4",53]])",
      "/x");
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].public_port, std::nullopt);
  EXPECT_EQ(ports[1].public_port, 0);
  EXPECT_EQ(ports[2], (PortSummary{"1.2.3.4", 53, std::nullopt, ""}));
  EXPECT_EQ(
      read_failure<PortSummary>(R"({"PrivatePort":70000})"),
      std::string(kPrefix) + "invalid value: integer `70000`, expected u16 at line 1 column 20");
  EXPECT_EQ(read_failure<std::vector<ContainerSummary>>("null"),
            std::string(kPrefix) + "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(read_failure<ContainerSummary>(R"({"Names":[null]})"),
            std::string(kPrefix) + "invalid type: null, expected a string at line 1 column 14");
}

TEST(ContainerRecords, WaitExecAndPruneAnswers) {
  EXPECT_EQ(decode_json<WaitResponse>(R"({"StatusCode":3})", "/x"),
            (WaitResponse{3, std::nullopt}));
  EXPECT_EQ(decode_json<WaitResponse>(R"({"StatusCode":null,"Error":null})", "/x"), WaitResponse{});
  EXPECT_EQ(decode_json<WaitResponse>(R"({"Error":{}})", "/x").error, WaitError{});
  EXPECT_EQ(decode_json<ExecInspect>(R"({"Running":false})", "/x").exit_code, std::nullopt);
  EXPECT_EQ(decode_json<ExecInspect>(R"({"ExitCode":0})", "/x").exit_code, 0);
  EXPECT_EQ(decode_json<ExecInspect>(R"([true])", "/x"), (ExecInspect{true, std::nullopt}));
  EXPECT_EQ(decode_json<ContainersPruneResponse>("{}", "/x"), ContainersPruneResponse{});
  EXPECT_EQ(read_failure<ContainersPruneResponse>(R"({"ContainersDeleted":null})"),
            std::string(kPrefix) + "invalid type: null, expected a sequence at line 1 column 25");
  EXPECT_EQ(read_failure<ContainersPruneResponse>(R"({"SpaceReclaimed":null})"),
            std::string(kPrefix) + "invalid type: null, expected u64 at line 1 column 22");
  EXPECT_EQ(decode_json<CreateContainerResponse>(R"({"Id":"c1","Warnings":null})", "/x"),
            (CreateContainerResponse{"c1", {}}));
}

TEST(ContainerRecords, WrittenBodies) {
  CreateContainerBody body;
  body.image = "alpine";
  EXPECT_EQ(encode_json(body),
            R"({"Image":"alpine","OpenStdin":false,"Tty":false,"HostConfig":{}})");
  body.cmd = std::vector<std::string>{};
  EXPECT_EQ(encode_json(body),
            R"({"Image":"alpine","Cmd":[],"OpenStdin":false,"Tty":false,"HostConfig":{}})");

  HostConfig restart_only;
  restart_only.restart_policy = RestartPolicy{"no", 0};
  EXPECT_EQ(encode_json(restart_only), R"({"RestartPolicy":{"Name":"no","MaximumRetryCount":0}})");

  CreateContainerBody full;
  full.image = "web";
  full.entrypoint = std::vector<std::string>{"/bin/sh -c"};
  full.env = {"A=1"};
  full.labels = {{"b", "2"}, {"a", "1"}};
  full.exposed_ports = {{"8080/tcp", {}}, {"53/udp", {}}};
  full.open_stdin = true;
  full.host_config.port_bindings = {{"8080/tcp", {{"", "80"}, {"", ""}}}, {"53/udp", {{"", "53"}}}};
  full.host_config.binds = {"vol:/data:ro"};
  full.host_config.tmpfs = {{"/run", ""}};
  full.host_config.memory = 536870912;
  full.host_config.nano_cpus = 500000000;
  full.host_config.auto_remove = true;
  EXPECT_EQ(
      encode_json(full),
      R"({"Image":"web","Entrypoint":["/bin/sh -c"],"Env":["A=1"],"Labels":{"a":"1","b":"2"},)"
      R"("ExposedPorts":{"53/udp":{},"8080/tcp":{}},"OpenStdin":true,"Tty":false,)"
      R"("HostConfig":{"Binds":["vol:/data:ro"],"PortBindings":{"53/udp":[{"HostIp":"","HostPort":"53"}],)"
      R"("8080/tcp":[{"HostIp":"","HostPort":"80"},{"HostIp":"","HostPort":""}]},)"
      R"("Tmpfs":{"/run":""},"Memory":536870912,"NanoCpus":500000000,"AutoRemove":true}})");

  ExecCreateBody exec;
  exec.attach_stdout = exec.attach_stderr = true;
  exec.cmd = {"ls"};
  EXPECT_EQ(
      encode_json(exec),
      R"({"AttachStdin":false,"AttachStdout":true,"AttachStderr":true,"Tty":false,"Cmd":["ls"]})");
  EXPECT_EQ(encode_json(ExecStartBody{}), R"({"Detach":false,"Tty":false})");
}

TEST(EnvelopeRecord, MessageIsRequired) {
  EXPECT_EQ(decode_json<Envelope>(R"({"message":"x","other":1})", "/x").message, "x");
  EXPECT_EQ(decode_json<Envelope>(R"(["x"])", "/x").message, "x");
  EXPECT_EQ(read_failure<Envelope>("{}"),
            std::string(kPrefix) + "missing field `message` at line 1 column 2");
  EXPECT_EQ(read_failure<Envelope>(R"({"message":"a","message":"b"})"),
            std::string(kPrefix) + "duplicate field `message` at line 1 column 24");
  EXPECT_EQ(read_failure<Envelope>(R"({"message":null})"),
            std::string(kPrefix) + "invalid type: null, expected a string at line 1 column 15");
  EXPECT_EQ(read_failure<Envelope>(R"(["x","y"])"),
            std::string(kPrefix) + "trailing characters at line 1 column 6");
  EXPECT_EQ(encode_json(Envelope{"x"}), R"({"message":"x"})");
}

}  // namespace
}  // namespace vorn::cli::api
