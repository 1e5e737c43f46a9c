// The `vorn` program on one real vornd, checked against the stock docker CLI and the Python
// docker client reading the same daemon.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

// Standard output of a shell command that must succeed (standard error is dropped: the daemon's
// warnings are not what these checks compare).
std::string cli_output(const std::string& command) {
  // A non-zero status is recorded without ending the test, so the caller still gets the text and
  // its own comparison shows what was printed.
  auto [status, text] = sh(command + " 2>/dev/null");
  EXPECT_EQ(status, 0) << command << "\n" << text;
  return text;
}

// Changes go in through `vorn` and are read back through another client of the same daemon. The
// steps build on each other: the service needs the swarm, and the scale and label steps reuse
// `web`.
TEST(Cli, ServiceAndSwarmCommandsAgreeWithTheDockerClients) {
  if (!docker_clients_present()) GTEST_SKIP() << kNeedsDockerClients;
  ClientNode node;
  ASSERT_TRUE(node.start());
  ProcessCluster& pc = node.pc;
  const std::string& socket = node.socket;
  const std::string& vorn = node.vorn;
  const std::string& docker = node.docker;

  EXPECT_NE(cli_output(vorn + " swarm init").find("is now a manager."), std::string::npos);
  const std::string id = cli_output(vorn +
                                    " service create --name web -p 8080:80 --replicas 2 "
                                    "--update-order start-first alpine sleep 1d");
  // 25 characters of ID and the newline, which is cut off below because docker prints more fields
  // on the same line.
  EXPECT_EQ(id.size(), 26u) << id;
  EXPECT_EQ(cli_output(docker +
                       " service inspect web --format '{{.ID}} {{.Spec.Mode.Replicated.Replicas}} "
                       "{{.Spec.UpdateConfig.Order}} {{.Spec.TaskTemplate.ContainerSpec.Image}} "
                       "{{json .Spec.TaskTemplate.ContainerSpec.Args}} "
                       "{{json .Spec.EndpointSpec.Ports}}'"),
            id.substr(0, id.size() - 1) +
                R"( 2 start-first alpine ["sleep","1d"] [{"Protocol":"tcp","TargetPort":80,)"
                R"("PublishedPort":8080,"PublishMode":"ingress"}])"
                "\n");

  // This compares the replica count in the spec, 2 before and 5 now, so it need not wait for tasks
  // to run.
  EXPECT_EQ(cli_output(vorn + " service scale web=5"), "web scaled to 5\n");
  EXPECT_EQ(
      cli_output(docker + " service inspect web --format '{{.Spec.Mode.Replicated.Replicas}}'"),
      "5\n");

  const std::string token = cli_output(vorn + " swarm join-token -q worker");
  // A bare newline has size 1; without this check two blank answers would pass as equal.
  EXPECT_TRUE(token.size() > 1);
  EXPECT_EQ(token, cli_output(docker + " swarm join-token -q worker"));

  const std::string locked = cli_output(vorn + " swarm update --autolock=true");
  const std::string key = cli_output(docker + " swarm unlock-key -q");
  // Stops here on a blank key, which would leave the `ends_with` check below nothing to compare.
  ASSERT_GT(key.size(), 1u);
  EXPECT_TRUE(locked.ends_with("\n\n    " + key.substr(0, key.size() - 1) + "\n\n")) << locked;
  const std::string rotated = cli_output(vorn + " swarm unlock-key --rotate -q");
  // Equality with docker's answer alone would also hold if the rotation had changed nothing.
  EXPECT_NE(rotated, key);
  EXPECT_EQ(rotated, cli_output(docker + " swarm unlock-key -q"));

  EXPECT_EQ(cli_output(vorn + " service update --label-add a=1 web"), "web\n");
  EXPECT_EQ(cli_output(
                "/usr/bin/python3 -c \"import docker; c = docker.DockerClient(base_url='" + socket +
                "', version='1.43'); print(c.services.get('web').attrs['Spec']['Labels'])\""),
            "{'a': '1'}\n");

  pc.sigterm("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
}

}  // namespace
}  // namespace vorn::e2e
