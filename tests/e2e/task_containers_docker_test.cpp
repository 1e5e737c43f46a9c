// The container verbs of the stock docker CLI on the containers of a service's tasks, on one real
// vornd: they act on the one task they name and never on its service, the prunes remove only
// standalone containers, and a service's name names the service, not one of its tasks. A
// detached run answers once its container runs, or with why its start failed. Skipped without
// root, the docker clients or the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

bool task_text_has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> task_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class TaskContainersDocker : public DockerNodeTest {
 protected:
  void SetUp() override {
    DockerNodeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto [status, out] = docker("pull " + image_);
    ASSERT_EQ(status, 0) << out;
  }

  // The names of the running containers of service `service`'s tasks.
  std::vector<std::string> running_tasks_of(const std::string& service) {
    return task_lines(docker("ps --filter name=" + service + ". --format '{{.Names}}'").second);
  }

  // Creates a replicated service of `replicas` sleeping tasks and waits until they all run.
  void sleeping_service(const std::string& name, int replicas) {
    const auto [status, out] =
        docker("service create -d --endpoint-mode dnsrr --replicas " + std::to_string(replicas) +
               " --name " + name + " " + image_ + " sleep 1d");
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(poll_until(
        [&] { return running_tasks_of(name).size() == static_cast<std::size_t>(replicas); }, 60s))
        << docker("service ps --no-trunc " + name).second;
  }

  // The names `docker service ls` lists.
  std::vector<std::string> service_names() {
    return task_lines(docker("service ls --format '{{.Name}}'").second);
  }

  // Whether `docker service ls` shows `name` with `replicas` ("2/2").
  bool service_shows(const std::string& name, const std::string& replicas) {
    const std::string out = docker("service ls --format '{{.Name}} {{.Replicas}}'").second;
    return task_text_has(out, name + " " + replicas);
  }
};

// `docker rm -f` of one task's container ends that task and removes its container; the service
// and its other task stay.
TEST_F(TaskContainersDocker, ForceRemovingATasksContainerLeavesItsService) {
  sleeping_service("back", 2);
  const std::vector<std::string> tasks = running_tasks_of("back");
  ASSERT_EQ(tasks.size(), 2U);
  // Without force a running task's container is refused, as any running container is.
  auto [status, out] = docker("rm " + tasks[0]);
  EXPECT_NE(status, 0) << out;
  EXPECT_TRUE(task_text_has(out, "You cannot remove a running container")) << out;

  std::tie(status, out) = docker("rm -f " + tasks[0]);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(poll_until(
      [&] { return !task_text_has(docker("ps -a --format '{{.Names}}'").second, tasks[0]); }, 30s))
      << docker("ps -a").second;
  EXPECT_EQ(service_names(), std::vector<std::string>{"back"});
  const std::vector<std::string> now = running_tasks_of("back");
  EXPECT_NE(std::find(now.begin(), now.end(), tasks[1]), now.end()) << out;
  // The emptied slot gets a task of its own again.
  EXPECT_TRUE(poll_until([&] { return service_shows("back", "2/2"); }, 30s))
      << docker("service ps --no-trunc back").second;
  EXPECT_EQ(node_.pc.count("n1", "removing task of a deleted service"), 0U);
}

// `docker stop` of one task's container ends that task only; a service's name is no container
// name, so stop and exec with it find no container and leave the tasks alone.
TEST_F(TaskContainersDocker, StoppingATasksContainerEndsOnlyThatTask) {
  sleeping_service("s1", 2);
  const std::vector<std::string> tasks = running_tasks_of("s1");
  ASSERT_EQ(tasks.size(), 2U);
  auto [status, out] = docker("stop -t 1 " + tasks[0]);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(poll_until(
      [&] {
        const std::vector<std::string> now = running_tasks_of("s1");
        return std::find(now.begin(), now.end(), tasks[0]) == now.end();
      },
      30s))
      << docker("ps -a").second;
  std::tie(status, out) = docker("inspect -f '{{.State.Status}}' " + tasks[0]);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "exited\n");
  EXPECT_EQ(service_names(), std::vector<std::string>{"s1"});
  std::vector<std::string> now = running_tasks_of("s1");
  EXPECT_NE(std::find(now.begin(), now.end(), tasks[1]), now.end());

  for (const std::string verb : {"stop -t 1 s1", "exec s1 true", "kill s1"}) {
    std::tie(status, out) = docker(verb);
    EXPECT_NE(status, 0) << verb << ": " << out;
    EXPECT_TRUE(task_text_has(out, "No such container: s1")) << verb << ": " << out;
  }
  std::this_thread::sleep_for(1s);
  now = running_tasks_of("s1");
  EXPECT_NE(std::find(now.begin(), now.end(), tasks[1]), now.end())
      << docker("service ps --no-trunc s1").second;
  EXPECT_EQ(service_names(), std::vector<std::string>{"s1"});
}

// The prunes remove the stopped standalone containers and nothing of a service: neither a
// service with a stopped task nor a job whose tasks have all completed.
TEST_F(TaskContainersDocker, PrunesLeaveEveryService) {
  sleeping_service("kept", 1);
  auto [status, out] = docker("stop -t 1 " + running_tasks_of("kept").at(0));
  ASSERT_EQ(status, 0) << out;
  for (const std::string mode : {"replicated-job", "global-job"}) {
    std::tie(status, out) = docker("service create -d --endpoint-mode dnsrr --mode " + mode +
                                   " --name " + mode + " " + image_ + " true");
    ASSERT_EQ(status, 0) << out;
  }
  ASSERT_TRUE(poll_until(
      [&] {
        const std::string jobs =
            docker("ps -a --filter status=exited --format '{{.Names}}'").second;
        return task_text_has(jobs, "replicated-job.") && task_text_has(jobs, "global-job.");
      },
      60s))
      << docker("ps -a").second;
  const std::vector<std::string> services = service_names();
  ASSERT_EQ(services.size(), 3U);

  // The stock `system prune` goes on to a build cache prune, a route the engine API does not
  // serve, so only the container prune's exit is asked for.
  const std::pair<std::string, bool> prunes[] = {{"container prune -f", true},
                                                 {"system prune -f", false}};
  for (const auto& [prune, exits_zero] : prunes) {
    std::tie(status, out) = docker("run --name ended " + image_ + " true");
    ASSERT_EQ(status, 0) << out;
    const std::string ended = docker("inspect -f '{{.Id}}' ended").second;
    std::tie(status, out) = docker(prune);
    if (exits_zero) {
      EXPECT_EQ(status, 0) << prune << ": " << out;
    }
    EXPECT_TRUE(task_text_has(out, "Deleted Containers:")) << prune << ": " << out;
    // The standalone container is pruned, and only it.
    EXPECT_TRUE(task_text_has(out, ended.substr(0, 25))) << prune << ": " << out;
    EXPECT_EQ(task_lines(docker("ps -a --filter name=ended --format '{{.Names}}'").second),
              std::vector<std::string>{})
        << prune;
    EXPECT_EQ(service_names(), services) << prune << ": " << out;
    const std::string left = docker("ps -a --format '{{.Names}}'").second;
    for (const char* task : {"kept.", "replicated-job.", "global-job."}) {
      EXPECT_TRUE(task_text_has(left, task)) << prune << ": " << left;
    }
  }
}

// A service's name names the service: `docker inspect` finds no container of that name and goes
// on to the service; a task's container name still names its container.
TEST_F(TaskContainersDocker, InspectOfAServiceNameShowsTheService) {
  sleeping_service("s1", 2);
  auto [status, out] = docker("inspect -f '{{.Spec.Name}} {{.Spec.Mode.Replicated.Replicas}}' s1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "s1 2\n");
  std::tie(status, out) = docker("container inspect s1");
  EXPECT_NE(status, 0) << out;
  EXPECT_TRUE(task_text_has(out, "No such container: s1")) << out;
  const std::string task = running_tasks_of("s1").at(0);
  std::tie(status, out) = docker("inspect -f '{{.Name}} {{.State.Status}}' " + task);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "/" + task + " running\n");
  // A standalone container's name is still its own.
  std::tie(status, out) = docker("run -d --name box " + image_ + " sleep 100");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("inspect -f '{{.Name}}' box");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "/box\n");
}

// A detached run answers once its container runs: an exec right after it finds it running, every
// time.
TEST_F(TaskContainersDocker, AnExecRightAfterADetachedRunFindsItRunning) {
  for (int i = 0; i < 20; ++i) {
    const std::string name = "st" + std::to_string(i);
    const auto [status, out] =
        sh("timeout 60 env " + node_.docker + " run -d --name " + name + " " + image_ +
           " sleep 100 && timeout 60 env " + node_.docker + " exec " + name + " true 2>&1");
    EXPECT_EQ(status, 0) << name << ": " << out;
    if (status != 0) break;
  }
}

// A start that fails answers its failure: the run exits non-zero naming the command, as a
// `docker start` of a created container of it does.
TEST_F(TaskContainersDocker, ADetachedRunOfAMissingCommandFails) {
  auto [status, out] = docker("run -d --name missing " + image_ + " nosuchcmd");
  EXPECT_NE(status, 0) << out;
  EXPECT_TRUE(task_text_has(out, "nosuchcmd")) << out;
  std::tie(status, out) = docker("create --name missing2 " + image_ + " nosuchcmd");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("start missing2");
  EXPECT_NE(status, 0) << out;
  EXPECT_TRUE(task_text_has(out, "nosuchcmd")) << out;
  // A command that runs and fails is a start that worked.
  std::tie(status, out) = docker("run -d --name fails " + image_ + " sh -c 'exit 3'");
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace vorn::e2e
