/*
 * Checks the executor and the free functions beside it, then the error and exit texts, and last
 * the controller helpers that read the executor's parts. Inputs with many cases are laid out as
 * tables of input and expected result, so a new case is usually a new row. Executors are built
 * over test doubles, because Executor::create stops the process when a required part is empty. No
 * container is started: the functions are called directly and judged by what they return, throw or
 * log.
 */
#include "vorn-agent/executor.hpp"

#include <gtest/gtest.h>

#include "vorn-agent/controller/controller.hpp"
#include "vorn-agent/testing/seam_doubles.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-image/http.hpp"
#include "vorn-storage/container_fs.hpp"

namespace vorn::agent {
namespace {

constexpr const char* kExecTaskId = "t00000000000000000000000t";

// The doubles supply the stores and tools that Executor::create insists on; only the names that
// the path checks compare are set by hand.
std::shared_ptr<Executor> test_executor() {
  ExecutorParts parts;
  parts.root = "/var/db/vorn";
  parts.datasets.containers = "tank/vorn/containers";
  testing::fill_with_doubles(parts, std::make_shared<testing::CallLog>());
  return Executor::create(std::move(parts));
}

core::Task task_of() {
  core::Task task;
  task.id = core::Id::checked(kExecTaskId);
  task.service_annotations.name = "web";
  return task;
}

// Every store and tool is checked once, when the executor is built: a controller never meets an
// empty one halfway through a task.
TEST(ExecutorDeathTest, ABuildWithoutAPartStopsAtTheBuild) {
  using Empties = std::function<void(ExecutorParts&)>;
  // Each row empties one pointer of an otherwise full set, so the death is due to that part alone.
  const std::vector<std::pair<const char*, Empties>> parts_left_out{
      {"images", [](ExecutorParts& p) { p.images.reset(); }},
      {"layers", [](ExecutorParts& p) { p.layers.reset(); }},
      {"container_fs", [](ExecutorParts& p) { p.container_fs.reset(); }},
      {"zfs", [](ExecutorParts& p) { p.zfs.reset(); }},
      {"volumes", [](ExecutorParts& p) { p.volumes.reset(); }},
      {"runtime", [](ExecutorParts& p) { p.runtime.reset(); }},
      {"jails", [](ExecutorParts& p) { p.jails.reset(); }},
      {"rctl", [](ExecutorParts& p) { p.rctl.reset(); }},
      {"network", [](ExecutorParts& p) { p.network.reset(); }},
      {"deps", [](ExecutorParts& p) { p.deps.reset(); }},
  };
  for (const auto& [name, leave_out] : parts_left_out) {
    ExecutorParts parts;
    // Filled afresh on each pass, so that the part emptied for one row is there again for the
    // next.
    testing::fill_with_doubles(parts, std::make_shared<testing::CallLog>());
    leave_out(parts);
    // The statement runs in a child process, so its abort does not end the test run. The pattern
    // has to match the assertion text in Executor::create; reword them together.
    EXPECT_DEATH(Executor::create(std::move(parts)), "the executor is built over every part")
        << name;
  }
  // The overlay alone may be missing: its manager may go before the tasks.
  ExecutorParts without_overlay;
  testing::fill_with_doubles(without_overlay, std::make_shared<testing::CallLog>());
  EXPECT_NE(Executor::create(std::move(without_overlay)), nullptr);
}

TEST(StopSignal, Table) {
  // Numbers count from 1 to 127: "127" passes, while "0", "128" and "-3" parse but fall out of
  // range and give 15. "99999999999" does not fit 32 bits, so it is tried as a name, which is
  // unknown and gives 15 as well. Names are taken in either case, with or without SIG, after
  // trimming. The numbers are FreeBSD's: SIGIO is 23 there, not 29 as on Linux on amd64.
  const std::pair<std::optional<std::string>, int> rows[] = {
      {std::nullopt, 15}, {"", 15},     {"  ", 15},          {"0", 15},      {"-3", 15},
      {"128", 15},        {"+", 15},    {"BOGUS", 15},       {"9", 9},       {"+9", 9},
      {"KILL", 9},        {"kill", 9},  {" sigkill ", 9},    {"SIGKILL", 9}, {"winch", 28},
      {"SIGIO", 23},      {"127", 127}, {"99999999999", 15}, {"SIG", 15},    {"IOT", 6},
  };
  for (const auto& [text, signal] : rows)
    EXPECT_EQ(stop_signal_of(text), signal) << text.value_or("(none)");
}

TEST(ExecutorText, ResolverEpairAndPaths) {
  core::DnsConfig dns{{"10.0.0.2", "10.0.0.3"}, {"a.example", "b.example"}, {"ndots:2"}};
  EXPECT_EQ(render_resolv_conf(dns),
            "nameserver 10.0.0.2\nnameserver 10.0.0.3\nsearch a.example b.example\noptions "
            "ndots:2\n");
  // With no domains the search line is left out altogether, so the text is empty rather than a
  // bare `search`.
  EXPECT_EQ(render_resolv_conf({}), "");
  EXPECT_EQ(epair_peer("epair3a"), "epair3b");
  EXPECT_EQ(epair_peer("epair3b"), "epair3a");
  // Only the last letter counts: the stem of "a" is empty, which leaves "b". "epair3" ends in
  // neither letter and "" has no last letter, so neither has a peer.
  EXPECT_EQ(epair_peer("a"), "b");
  EXPECT_EQ(epair_peer("epair3"), std::nullopt);
  EXPECT_EQ(epair_peer(""), std::nullopt);

  const auto executor = test_executor();
  const core::Id id = core::Id::checked(kExecTaskId);
  EXPECT_EQ(executor->bundle_dir(id), std::string("/var/db/vorn/bundles/") + kExecTaskId);
  EXPECT_EQ(executor->health_dir(id), std::string("/var/db/vorn/health/") + kExecTaskId);
  EXPECT_EQ(executor->log_dir(id), std::string("/var/db/vorn/logs/") + kExecTaskId);
  // A ZFS dataset name, not a path: it hangs below the containers dataset, has no leading slash
  // and does not depend on root.
  EXPECT_EQ(executor->container_dataset(id), std::string("tank/vorn/containers/") + kExecTaskId);
  const image::PlatformPolicy host = executor->platform_policy(std::nullopt);
  EXPECT_EQ(host.os, "freebsd");
  EXPECT_EQ(host.architecture, "amd64");
  EXPECT_FALSE(host.requested);
  EXPECT_FALSE(host.linux_emulation);
  // A requested platform is the one insisted on; the host's stays as it is.
  const image::PlatformPolicy linux_amd64 =
      executor->platform_policy(core::Platform{"linux", "x86_64"});
  EXPECT_EQ(linux_amd64.os, "freebsd");
  EXPECT_EQ(linux_amd64.architecture, "amd64");
  EXPECT_EQ(linux_amd64.requested, image::Platform::make("linux", "amd64"));
  EXPECT_EQ(executor->platform_policy(core::Platform{"linux", "aarch64"}).requested,
            image::Platform::make("linux", "arm64"));
  // An architecture without an alias passes through as written. The policy records what was asked
  // for and does not judge whether this host can run it.
  EXPECT_EQ(executor->platform_policy(core::Platform{"linux", "riscv64"}).requested,
            image::Platform::make("linux", "riscv64"));
  EXPECT_EQ(executor->platform_policy(core::Platform{"freebsd", "amd64"}).requested,
            image::Platform::make("freebsd", "amd64"));
}

TEST(ExecutorText, ImageErrors) {
  // The default context is a manifest request, because a 404 means a missing manifest only behind
  // the prefix "GET manifest ". What follows the prefix, here "latest", becomes the reference in
  // the message.
  auto with_status = [](std::uint16_t status, std::string context = "GET manifest latest") {
    return image_error(image::ImageError(
        image::RegistryStatus{"docker.io", "library/nginx", std::move(context), status, "body"}));
  };
  const auto missing = with_status(404);
  EXPECT_EQ(missing.kind(), ControllerError::Kind::NoSuchManifest);
  EXPECT_EQ(std::string(missing.what()),
            "registry docker.io: no such manifest for library/nginx (latest); the image may exist "
            "only in another node's local store - push it to a registry the nodes can reach (`vorn "
            "tag` + `vorn push`), or constrain the service to the node that has it");
  // Worth another try are 408, 429 and 500 to 599. The last status here and the 600 in the next
  // loop sit on either side of the upper edge.
  for (std::uint16_t status : {408, 429, 500, 503, 599}) {
    const auto error = with_status(status);
    EXPECT_EQ(error.kind(), ControllerError::Kind::Retryable) << status;
    EXPECT_TRUE(error.is_retryable());
    // Retryable is a wrapper: the plain Image error stays reachable inside it.
    EXPECT_EQ(error.inner()->kind(), ControllerError::Kind::Image);
  }
  for (std::uint16_t status : {401, 403, 600}) {
    const auto error = with_status(status);
    EXPECT_EQ(error.kind(), ControllerError::Kind::Image) << status;
    EXPECT_FALSE(error.is_retryable());
  }
  EXPECT_EQ(std::string(with_status(401).what()),
            "registry docker.io: GET manifest latest for library/nginx: HTTP 401: body");
  // A 404 for a blob, or a request text too short to name a reference, is the plain error.
  EXPECT_EQ(with_status(404, "GET blob sha256:ab").kind(), ControllerError::Kind::Image);
  // "GET manifest" has 12 characters and the prefix, with its trailing space, 13, so no reference
  // can follow.
  EXPECT_EQ(with_status(404, "GET manifest").kind(), ControllerError::Kind::Image);
  // No cause is attached here, unlike in the table below. Only a failure known to be lasting is
  // denied a retry, so this one stays retryable.
  EXPECT_EQ(image_error(image::ImageError(image::Http{"r", "x", "GET blob", "refused"})).kind(),
            ControllerError::Kind::Retryable);
  EXPECT_EQ(
      image_error(image::ImageError(image::TokenFetch{"r", "https://auth", "pull", "x"})).kind(),
      ControllerError::Kind::Retryable);
  EXPECT_EQ(image_error(image::ImageError(image::StoreCorrupt{"disk"})).kind(),
            ControllerError::Kind::Image);
  // A transfer that failed on its way is tried again; what the registry sent, refused, is not.
  const std::pair<image::http::FailureKind, ControllerError::Kind> transfers[] = {
      {image::http::FailureKind::Connect, ControllerError::Kind::Retryable},
      {image::http::FailureKind::Timeout, ControllerError::Kind::Retryable},
      {image::http::FailureKind::Receive, ControllerError::Kind::Retryable},
      {image::http::FailureKind::Other, ControllerError::Kind::Image},
      {image::http::FailureKind::Decode, ControllerError::Kind::Image},
  };
  for (const auto& [failure, kind] : transfers) {
    // The text is the same for every row, so the outcome can depend only on the failure kind,
    // which travels in the attached cause.
    const image::http::TransportError cause(failure, "blob sha256:ab is longer than declared");
    const auto error = image_error(image::ImageError(
        image::Http{"r", "x", "GET blob sha256:ab", cause.what()}, std::make_exception_ptr(cause)));
    EXPECT_EQ(error.kind(), kind) << static_cast<int>(failure);
    EXPECT_EQ(std::string(error.what()),
              "registry r: GET blob sha256:ab for x: blob sha256:ab is longer than declared");
  }
}

TEST(ExecutorText, BusyUnmountAndControllerTexts) {
  // Three things have to hold: the exception is a ContainerFsError, it carries a failed zfs
  // command, and the command's stderr has the busy text. The cases below each miss one: another
  // text, no zfs command, and the right words in a foreign exception type.
  EXPECT_TRUE(is_unmount_busy(storage::ContainerFsError::zfs(storage::ZfsError::command_failed(
      "zfs destroy -r x", 1, "cannot unmount 'x': pool or dataset is busy\n"))));
  EXPECT_FALSE(is_unmount_busy(
      storage::ContainerFsError::zfs(storage::ZfsError::command_failed("zfs", 1, "other"))));
  EXPECT_FALSE(is_unmount_busy(storage::ContainerFsError::invalid_task_id("x", "busy")));
  EXPECT_FALSE(is_unmount_busy(std::runtime_error("pool or dataset is busy")));

  // Whole texts are compared, so a reworded message has to be changed here too. For unhealthy()
  // the arguments after the task are the failure count and then the exit code: 3 failures, code 1.
  const std::pair<ControllerError, std::string> rows[] = {
      {ControllerError::io("t", "opening stdout.log", "/l/stdout.log",
                           std::make_error_code(std::errc::permission_denied)),
       "task t: opening stdout.log failed at /l/stdout.log: Permission denied"},
      {ControllerError::bind_source_missing("t", "/src", "/dst"),
       "task t: bind mount source \"/src\" (for \"/dst\") does not exist on this node. Create it "
       "or use a named volume"},
      {ControllerError::linux_unavailable("t", "alpine"),
       "task t: image alpine resolved to a linux platform but this node has no linuxulator. Load "
       "the linux kernel modules (linux_enable=\"YES\") or schedule the task on a linux-capable "
       "node"},
      {ControllerError::unhealthy("t", 3, 1),
       "task t: the container is unhealthy after 3 consecutive healthcheck failures (last probe "
       "exit code 1); see the health log in `vorn inspect`"},
      {ControllerError::exited_before_healthy("t", "container exited with code 3"),
       "task t: container exited with code 3, before its healthcheck first succeeded"},
      {ControllerError::prober_stopped("t"),
       "task t: the health prober stopped without a verdict (agent bug)"},
      {ControllerError::no_exit_watch("t"),
       "task t: no exit watch is armed; the container is not running on this node"},
      {ControllerError::dependency_not_delivered("t", "secret", "s1"),
       "task t: secret s1 has not been delivered to this node yet; waiting for the dispatcher "
       "stream"},
      {ControllerError::cancelled(), "task operation cancelled"},
      {ControllerError::wrap(ControllerError::Kind::Rctl, RctlError::parse("rctl", "r", "")),
       "could not parse `rctl` output (r); raw output: \"\""},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(std::string(error.what()), text);
  // A secret or config may still arrive, so waiting for one is retryable, whereas a missing exit
  // watch is final.
  EXPECT_TRUE(ControllerError::dependency_not_delivered("t", "config", "c").is_retryable());
  EXPECT_TRUE(ControllerError::cancelled().is_retryable());
  EXPECT_FALSE(ControllerError::no_exit_watch("t").is_retryable());
}

TEST(ExitOutcomeText, DescribeAndStatus) {
  // The fields are message, exit code and signal. With all three set the exit code is the one
  // told; a message is used when it stands alone.
  EXPECT_EQ((ExitOutcome{"m", 3, 9}).describe(), "container exited with code 3");
  EXPECT_EQ((ExitOutcome{std::nullopt, std::nullopt, 9}).describe(),
            "container was killed by signal 9");
  EXPECT_EQ((ExitOutcome{"gone", std::nullopt, std::nullopt}).describe(), "gone");
  EXPECT_EQ(ExitOutcome{}.describe(), "container terminated");
  // A death by signal is reported as 128 plus the signal, as shells do: 128 + 15 = 143.
  EXPECT_EQ((ExitOutcome{std::nullopt, std::nullopt, 15}).status_code(), 143);
}

TEST(ControllerSupport, StatusPortsProbesAndDependencies) {
  const auto executor = test_executor();
  core::Task task = task_of();
  core::Endpoint endpoint;
  // Only "a" and "b" come out of host_ports(): "c" has 0 as its published port, and "d" is
  // published through the ingress, not on the host.
  endpoint.ports = {
      {"a", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Host},
      {"b", core::PortProtocol::Udp, 53, 5353, core::PublishMode::Host},
      {"c", core::PortProtocol::Tcp, 81, 0, core::PublishMode::Host},
      {"d", core::PortProtocol::Tcp, 82, 9090, core::PublishMode::Ingress},
  };
  task.endpoint = endpoint;
  // The probe type is matched by case, so "cmd" is not CMD: probe_settings() below gives nothing
  // and warns.
  task.spec.container.healthcheck = core::HealthConfig{{"cmd", "x"}, {}, {}, 0, {}};
  const core::Id secret_id = core::Id::checked("s00000000000000000000000s");
  task.spec.container.secrets = {{secret_id, "pw", {"pw", "", "", 0400}}};
  Controller controller(executor, task);

  // No step has run on this controller yet, so there is no container status and no port to report,
  // although the task declares four.
  EXPECT_EQ(controller.container_status(), std::nullopt);
  EXPECT_TRUE(controller.port_status().empty());
  const auto address = *core::Ipv4Addr::parse("10.0.0.5");
  const auto ports = controller.host_ports(address);
  EXPECT_EQ(ports.publishes,
            (std::vector<net::PortPublish>{{8080, address, 80, core::PortProtocol::Tcp},
                                           {5353, address, 53, core::PortProtocol::Udp}}));
  EXPECT_EQ(ports.ports.size(), 2U);
  EXPECT_EQ(ports.ports[1].name, "b");

  logging::ScopedCapture capture;
  EXPECT_EQ(controller.probe_settings(), std::nullopt);
  EXPECT_TRUE(capture.contains(
      {.level = logging::Level::warn,
       .message = "unknown healthcheck type (expected CMD or CMD-SHELL); this task is not probed",
       .fields = {{"task_id", kExecTaskId}, {"probe_kind", "cmd"}}}));

  // Caught by hand because the kind of the error matters, not only its type.
  try {
    controller.resolved_dependencies();
    FAIL() << "the secret was not delivered";
  } catch (const ControllerError& e) {
    EXPECT_EQ(e.kind(), ControllerError::Kind::DependencyNotDelivered);
  }
  core::Secret secret;
  secret.id = secret_id;
  // The same controller succeeds after this: it looks in the shared store when asked, not when it
  // is built, so a late delivery is enough.
  executor->parts().deps->put_secret(secret);
  EXPECT_EQ(controller.resolved_dependencies().secrets.size(), 1U);

  const auto span = controller.span("prepare");
  EXPECT_EQ(span.name(), "task_step");
  // Read by position: the service name is the third field, so a field added before it moves this
  // index.
  EXPECT_EQ(span.fields().at(2).value.plain(), "web");
}

}  // namespace
}  // namespace vorn::agent
