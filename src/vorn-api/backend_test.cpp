/*
 * Pins down three things callers of the backend interface rely on: the HTTP answer and log record
 * made from a BackendError, the uniform refusal given by UnwiredBackend, and the core ports and
 * mounts derived from CreateContainerOptions. The error tests build an error, convert it with
 * to_answer() and look at status, body and captured log. The backend test runs coroutines one
 * after another on a single io_context and expects an exception from all but the counts operation.
 * No state is shared between the tests.
 */
#include "vorn-api/backend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "vorn-base/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::api {
namespace {

using Op = boost::asio::awaitable<void>;

// Level and log message follow the error kind, not the status class: not_a_swarm_manager answers
// 503 yet is logged at debug as a rejected request, while the other two 5xx kinds are logged as
// errors.
TEST(BackendError, KindsMapToStatusesAndLogLevels) {
  struct Case {
    BackendError error;
    unsigned status;
    logging::Level level;
    const char* message;
  };
  const Case cases[] = {
      {BackendError::not_found("no such container: a"), 404, logging::Level::debug,
       "docker api request rejected"},
      {BackendError::conflict("name in use"), 409, logging::Level::debug,
       "docker api request rejected"},
      {BackendError::invalid("bad"), 400, logging::Level::debug, "docker api request rejected"},
      {BackendError::not_implemented("later"), 501, logging::Level::error,
       "docker api request failed"},
      {BackendError::not_a_swarm_manager(), 503, logging::Level::debug,
       "docker api request rejected"},
      {BackendError::internal("disk"), 500, logging::Level::error, "docker api request failed"},
  };
  for (const auto& c : cases) {
    // Opened before to_answer(), because the record is written during that conversion. A new
    // capture for each case keeps the count below limited to that case.
    logging::ScopedCapture capture;
    const Answer a = c.error.to_answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    // Parsed before comparing, so spacing does not matter, but equality with a one-key object
    // still forbids extra fields in the body.
    const auto body = nlohmann::json::parse(a.body);
    EXPECT_EQ(body, nlohmann::json({{"message", c.error.message()}}));
    // Exactly one matching record is required, so logging the same error twice fails as surely as
    // not logging it. The status field is compared as decimal text, for example "404".
    EXPECT_EQ(capture.count(
                  {.level = c.level,
                   .target = "vorn_api::error",
                   .message = c.message,
                   .fields = {{"status", std::to_string(c.status)}, {"error", c.error.message()}}}),
              1u)
        << c.status;
  }
}

TEST(BackendError, NotASwarmManagerTexts) {
  EXPECT_EQ(std::string(BackendError::not_a_swarm_manager().what()),
            "This node is not a swarm manager. Worker nodes can't be used to view or modify "
            "cluster state. Please run this command on a manager node or promote the current node "
            "to a manager.");
  // A text passed to the factory replaces only the message; kind and status stay those of the
  // default error.
  const auto unlocked = BackendError::not_a_swarm_manager(std::string(kSwarmNotLockedMessage));
  EXPECT_EQ(unlocked.kind(), BackendError::Kind::NotASwarmManager);
  EXPECT_EQ(unlocked.status(), 503u);
  EXPECT_EQ(std::string(unlocked.what()), "this swarm is not locked: the store is already open");
}

TEST(BackendError, MessageIsEscapedInTheBody) {
  const Answer a = BackendError::invalid("say \"hi\"\\\n\x01").to_answer();
  EXPECT_EQ(a.body, R"({"message":"say \"hi\"\\\n\u0001"})");
}

TEST(UnwiredBackend, EveryOperationButCountsIsWiringPending) {
  // Each lambda wraps one operation in a coroutine that drops the result, so operations with
  // different return types fit in one array. The backend is taken by reference and must therefore
  // outlive the run of the coroutine. Argument values are arbitrary, as the call is expected to
  // throw whatever it is given.
  const std::function<Op(const Backend&)> ops[] = {
      [](const Backend& b) -> Op {
        CreateContainerOptions a0{};
        co_await b.create_container(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.start_container("x"); },
      [](const Backend& b) -> Op {
        std::optional<std::chrono::nanoseconds> a0{};
        co_await b.stop_container("x", std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.kill_container("x", "x"); },
      [](const Backend& b) -> Op { co_await b.remove_container("x", true, true); },
      [](const Backend& b) -> Op { co_await b.list_containers(true); },
      [](const Backend& b) -> Op { co_await b.inspect_container("x"); },
      [](const Backend& b) -> Op {
        WaitCondition a0{};
        co_await b.wait_container("x", std::move(a0));
      },
      [](const Backend& b) -> Op {
        LogOptions a0{};
        co_await b.container_logs("x", std::move(a0));
      },
      [](const Backend& b) -> Op {
        std::optional<RegistryAuth> a0{};
        std::optional<core::Platform> a1{};
        co_await b.pull_image("x", std::move(a0), std::move(a1));
      },
      [](const Backend& b) -> Op { co_await b.list_images(); },
      [](const Backend& b) -> Op { co_await b.tag_image("x", "x"); },
      [](const Backend& b) -> Op { co_await b.prune_containers(); },
      [](const Backend& b) -> Op { co_await b.prune_images(true); },
      [](const Backend& b) -> Op { co_await b.prune_networks(); },
      [](const Backend& b) -> Op { co_await b.prune_volumes(); },
      [](const Backend& b) -> Op {
        ExecConfig a0{};
        co_await b.create_exec("x", std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.start_exec("x"); },
      [](const Backend& b) -> Op { co_await b.inspect_exec("x"); },
      [](const Backend& b) -> Op {
        CreateVolumeOptions a0{};
        co_await b.create_volume(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.list_volumes(); },
      [](const Backend& b) -> Op { co_await b.remove_volume("x", true); },
      [](const Backend& b) -> Op { co_await b.list_networks(); },
      [](const Backend& b) -> Op { co_await b.inspect_network("x"); },
      [](const Backend& b) -> Op {
        core::NetworkSpec a0{};
        co_await b.create_network(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.remove_network("x"); },
      [](const Backend& b) -> Op {
        NetworkConnectOptions a0{};
        co_await b.connect_network("x", std::move(a0));
      },
      [](const Backend& b) -> Op {
        std::pair<std::string, bool> a0{};
        co_await b.disconnect_network("x", std::move(a0));
      },
      [](const Backend& b) -> Op {
        std::optional<Time> a0{};
        co_await b.events(std::move(a0));
      },
      [](const Backend& b) -> Op {
        SwarmInitOptions a0{};
        co_await b.swarm_init(std::move(a0));
      },
      [](const Backend& b) -> Op {
        SwarmJoinOptions a0{};
        co_await b.swarm_join(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.swarm_leave(true); },
      [](const Backend& b) -> Op { co_await b.swarm_inspect(); },
      [](const Backend& b) -> Op { co_await b.swarm_rotate_token(true); },
      [](const Backend& b) -> Op { co_await b.swarm_set_autolock(true); },
      [](const Backend& b) -> Op { co_await b.swarm_unlock_key(); },
      [](const Backend& b) -> Op { co_await b.swarm_rotate_unlock_key(); },
      [](const Backend& b) -> Op {
        std::uint64_t a0{};
        co_await b.swarm_rotate_ca(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.swarm_status(); },
      [](const Backend& b) -> Op { co_await b.list_nodes(); },
      [](const Backend& b) -> Op { co_await b.inspect_node("x"); },
      [](const Backend& b) -> Op {
        std::uint64_t a0{};
        NodeSpecUpdate a1{};
        co_await b.update_node("x", std::move(a0), std::move(a1));
      },
      [](const Backend& b) -> Op { co_await b.remove_node("x", true); },
      [](const Backend& b) -> Op {
        ServiceCreateOptions a0{};
        co_await b.create_service(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.list_services(); },
      [](const Backend& b) -> Op { co_await b.inspect_service("x"); },
      [](const Backend& b) -> Op {
        std::uint64_t a0{};
        ServiceUpdateOptions a1{};
        co_await b.update_service("x", std::move(a0), std::move(a1));
      },
      [](const Backend& b) -> Op { co_await b.remove_service("x"); },
      [](const Backend& b) -> Op {
        TaskFilters a0{};
        co_await b.list_tasks(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.inspect_task("x"); },
      [](const Backend& b) -> Op {
        core::SecretSpec a0{};
        co_await b.create_secret(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.list_secrets(); },
      [](const Backend& b) -> Op { co_await b.inspect_secret("x"); },
      [](const Backend& b) -> Op { co_await b.remove_secret("x"); },
      [](const Backend& b) -> Op {
        core::ConfigSpec a0{};
        co_await b.create_config(std::move(a0));
      },
      [](const Backend& b) -> Op { co_await b.list_configs(); },
      [](const Backend& b) -> Op { co_await b.inspect_config("x"); },
      [](const Backend& b) -> Op { co_await b.remove_config("x"); },
  };
  // The one operation left out is system_counts(), checked at the end. When kBackendOperationCount
  // grows, this assertion fails until a lambda for the new operation is added above.
  ASSERT_EQ(std::size(ops), kBackendOperationCount - 1);
  const UnwiredBackend backend;
  boost::asio::io_context io;
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    try {
      testing::run_until_done(io, ops[i](backend));
      // Reached only when the coroutine finished without throwing. The index is the zero-based
      // position in ops, which is how a failure is traced to its operation.
      ADD_FAILURE() << "operation " << i << " succeeded";
    } catch (const BackendError& e) {
      // Expectations rather than assertions, so one wrong operation does not hide the results of
      // those after it.
      EXPECT_EQ(e.kind(), BackendError::Kind::NotImplemented) << i;
      EXPECT_EQ(std::string(e.what()), "daemon wiring pending") << i;
    }
  }
  // Counting is the exception to the refusal: it completes normally and yields a default Counts.
  EXPECT_EQ(testing::run_until_done(io, backend.system_counts()), Counts{});
}

TEST(CreateContainerOptions, PortConfigsAndMountOrder) {
  CreateContainerOptions o;
  EXPECT_TRUE(o.port_configs().empty());
  // The first mapping has a host address and a fixed host port; the second has neither, with 0 as
  // its host port.
  o.port_bindings = {PortMapping{"127.0.0.1", 8080, 80, core::PortProtocol::Tcp},
                     PortMapping{std::nullopt, 0, 53, core::PortProtocol::Udp}};
  const auto ports = o.port_configs();
  ASSERT_EQ(ports.size(), 2u);
  // Host port 8080 and container port 80 swap places: PortConfig lists the target port first, then
  // the published one. The host address has no counterpart in the expected value, and the publish
  // mode is Host.
  EXPECT_EQ(ports[0],
            (core::PortConfig{"", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Host}));
  // A host port of 0 is carried over as published port 0 instead of being dropped or replaced.
  EXPECT_EQ(ports[1],
            (core::PortConfig{"", core::PortProtocol::Udp, 53, 0, core::PublishMode::Host}));

  const auto mount = [](core::MountType t, const char* target) {
    return core::Mount{t, std::nullopt, target, false};
  };
  // Filled in the reverse of the expected order, so the result cannot merely reflect the order of
  // assignment.
  o.tmpfs = {mount(core::MountType::Tmpfs, "/t")};
  o.volumes = {mount(core::MountType::Volume, "/v")};
  o.binds = {mount(core::MountType::Bind, "/b1"), mount(core::MountType::Bind, "/b2")};
  const auto mounts = o.mounts();
  ASSERT_EQ(mounts.size(), 4u);
  // Binds come first, then volumes, then tmpfs, and the two binds keep their order among
  // themselves.
  EXPECT_EQ(mounts[0].target, "/b1");
  EXPECT_EQ(mounts[1].target, "/b2");
  EXPECT_EQ(mounts[2].target, "/v");
  EXPECT_EQ(mounts[3].target, "/t");
}

}  // namespace
}  // namespace vorn::api
