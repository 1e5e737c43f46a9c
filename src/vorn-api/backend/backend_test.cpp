/*
 * Checks the values that cross the backend seam without any Backend: how a BackendError becomes a
 * status, a JSON body and a log line, and how CreateContainerOptions turns its bindings and mounts
 * into core records. The log checks need a capture that is alive while to_answer runs, because
 * that call does the logging.
 */
#include "vorn-api/backend/backend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::api {
namespace {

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
    // A new capture for each case keeps the count of one below to this case's own line.
    logging::ScopedCapture capture;
    const Answer a = c.error.to_answer();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    const auto body = nlohmann::json::parse(a.body);
    // Comparing parsed JSON ignores spacing but still fails if the body gains a second key beside
    // message.
    EXPECT_EQ(body, nlohmann::json({{"message", c.error.message()}}));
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
  // The overload with a text replaces only the message; kind and status stay those of the fixed
  // refusal.
  const auto unlocked = BackendError::not_a_swarm_manager(std::string(kSwarmNotLockedMessage));
  EXPECT_EQ(unlocked.kind(), BackendError::Kind::NotASwarmManager);
  EXPECT_EQ(unlocked.status(), 503u);
  EXPECT_EQ(std::string(unlocked.what()), "this swarm is not locked: the store is already open");
}

TEST(BackendError, MessageIsEscapedInTheBody) {
  const Answer a = BackendError::invalid("say \"hi\"\\\n\x01").to_answer();
  EXPECT_EQ(a.body, R"({"message":"say \"hi\"\\\n\u0001"})");
}

TEST(CreateContainerOptions, PortConfigsAndMountOrder) {
  CreateContainerOptions o;
  EXPECT_TRUE(o.port_configs().empty());
  o.port_bindings = {PortMapping{"127.0.0.1", 8080, 80, core::PortProtocol::Tcp},
                     PortMapping{std::nullopt, 0, 53, core::PortProtocol::Udp}};
  const auto ports = o.port_configs();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0],
            (core::PortConfig{"", core::PortProtocol::Tcp, 80, 8080, core::PublishMode::Host}));
  // A host port of 0 passes through unchanged as published port 0.
  EXPECT_EQ(ports[1],
            (core::PortConfig{"", core::PortProtocol::Udp, 53, 0, core::PublishMode::Host}));

  const auto mount = [](core::MountType t, const char* target) {
    return core::Mount{t, std::nullopt, target, false};
  };
  // One entry in two of the groups and two binds show both the order of the groups and the order
  // kept within one.
  o.tmpfs = {mount(core::MountType::Tmpfs, "/t")};
  o.volumes = {mount(core::MountType::Volume, "/v")};
  o.binds = {mount(core::MountType::Bind, "/b1"), mount(core::MountType::Bind, "/b2")};
  const auto mounts = o.mounts();
  // A fatal check, so that the indexing below cannot run past the end.
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].target, "/b1");
  EXPECT_EQ(mounts[1].target, "/b2");
  EXPECT_EQ(mounts[2].target, "/v");
  EXPECT_EQ(mounts[3].target, "/t");
}

}  // namespace
}  // namespace vorn::api
