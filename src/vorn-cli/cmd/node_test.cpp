// `vorn node`: the renderers and the change step alone, then the real program against the
// scripted daemon, request by request.
#include "vorn-cli/cmd/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

constexpr const char* kManager =
    R"({"ID":"n1","Version":{"Index":7},"Spec":{"Name":"","Labels":{"b":"x","z":"1"},)"
    R"("Role":"manager","Availability":"active","Extra":true},"Description":{"Hostname":"h1",)"
    R"("Platform":{"Architecture":"amd64","OS":"freebsd"},"Resources":{"NanoCPUs":1500000000,)"
    R"("MemoryBytes":2048},"Engine":{"EngineVersion":"0.1.0"}},"Status":{"State":"ready",)"
    R"("Addr":"10.0.0.1"},"ManagerStatus":{"Leader":true,"Reachability":"unreachable",)"
    R"("Addr":"10.0.0.1:2377"}})";
constexpr const char* kWorker =
    R"({"ID":"n2","Spec":{"Availability":"drain"},"Status":{"State":"down"},"ManagerStatus":null})";

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\n\r\n";
}

TEST(NodeRender, TableMarksSelfAndLeader) {
  const auto nodes = decode_json<std::vector<api::cluster::Node>>(
      std::string("[") + kManager + "," + kWorker + "]", "/nodes");
  EXPECT_EQ(cmd::node::render(nodes, "n1", {false}),
            "ID     HOSTNAME   STATUS   AVAILABILITY   MANAGER STATUS   ENGINE VERSION\n"
            "n1 *   h1         Ready    Active         Leader           0.1.0\n"
            "n2                Down     Drain                           \n");
  EXPECT_EQ(cmd::node::render(nodes, "", {false}).find('*'), std::string::npos);
  EXPECT_EQ(cmd::node::render(nodes, "n1", {true}), "n1\nn2\n");
  EXPECT_EQ(cmd::node::pretty(nodes[0]),
            "ID:\t\t\tn1\nHostname:\t\th1\nLabels:\n - b=x\n - z=1\nStatus:\n State:\t\t\tReady\n"
            " Availability:\t\tActive\n Address:\t\t10.0.0.1\nManager Status:\n"
            " Address:\t\t10.0.0.1:2377\n Raft Status:\t\tUnreachable\n Leader:\t\tYes\n"
            "Platform:\n Operating System:\tfreebsd\n Architecture:\t\tamd64\nResources:\n"
            " CPUs:\t\t\t1\n Memory:\t\t2.048kB\nEngine Version:\t\t0.1.0\n");
}

TEST(NodeApply, AddThenRemoveThenSettings) {
  api::cluster::NodeSpec spec{"n", {{"b", "x"}}, "worker", "active"};
  cmd::node::UpdateArgs args;
  args.label_add = {"a=1", "a=2", "c"};
  args.label_rm = {"c", "missing"};
  args.availability = "drain";
  cmd::node::apply(spec, args);
  EXPECT_EQ(spec, (api::cluster::NodeSpec{"n", {{"a", "2"}, {"b", "x"}}, "worker", "drain"}));
}

TEST(NodeProgram, UpdateResolvesSelfAndPostsTheChangedSpec) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(200, R"({"Swarm":{"NodeID":"n1"}})"));
  daemon.push(testing::reply(200, kManager));
  daemon.push(testing::reply(200, ""));
  const auto update =
      run_vorn({"node", "update", "self", "--label-add", "a=1", "--label-rm", "b", host});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "self\n");

  daemon.push(testing::reply(200, kManager));
  const auto refused = run_vorn({"node", "update", "n1", "--label-add", "=x", host});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "invalid label: empty key\n");

  const std::string body =
      R"({"Labels":{"a":"1","z":"1"},"Role":"manager","Availability":"active"})";
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                get("/info"), get("/nodes/n1"),
                "POST /nodes/n1/update?version=7 HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
                "application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body,
                get("/nodes/n1")}));
}

TEST(NodeProgram, LsInspectRmAndRoles) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(200, std::string("[") + kWorker + "]"));
  daemon.push(testing::reply(500, R"({"message":"not a swarm manager"})"));
  const auto ls = run_vorn({"node", "ls", host});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out,
            "ID   HOSTNAME   STATUS   AVAILABILITY   MANAGER STATUS   ENGINE VERSION\n"
            "n2              Down     Drain                           \n");

  // "self" stays literal when /info fails; SELF is never resolved.
  daemon.push(testing::reply(500, R"({"message":"down"})"));
  daemon.push(testing::reply(404, R"({"message":"node self not found"})"));
  daemon.push(testing::reply(200, kWorker));
  const auto pretty = run_vorn({"node", "inspect", "--pretty", "self", "SELF", host});
  EXPECT_EQ(pretty.status, 1);
  EXPECT_EQ(pretty.err, "Error response from daemon: node self not found\n");
  EXPECT_TRUE(pretty.out.starts_with("ID:\t\t\tn2\nHostname:\t\t\nStatus:\n")) << pretty.out;

  daemon.push(testing::reply(200, R"({"Version":"text","Description":5})"));
  const auto bad = run_vorn({"node", "inspect", "--pretty", "n9", host});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("invalid type: ")) << bad.err;

  daemon.push(testing::reply(200, R"({"ID":"n2","Version":{"Index":3},"Spec":{}})"));
  daemon.push(testing::reply(200, ""));
  const auto roles = run_vorn({"node", "demote", "n2", host});
  EXPECT_EQ(roles.status, 0) << roles.err;
  EXPECT_EQ(roles.out, "Manager n2 demoted in the swarm.\n");

  daemon.push(testing::reply(204, ""));
  EXPECT_EQ(run_vorn({"node", "rm", "-f", "n2", host}).out, "n2\n");

  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0], get("/nodes"));
  EXPECT_EQ(requests[1], get("/info"));
  EXPECT_EQ(requests[3], get("/nodes/self"));
  EXPECT_EQ(requests[4], get("/nodes/SELF"));
  EXPECT_TRUE(requests[7].starts_with("POST /nodes/n2/update?version=3 ")) << requests[7];
  EXPECT_TRUE(requests[7].ends_with(R"({"Labels":{},"Role":"worker","Availability":""})"));
  EXPECT_EQ(requests[6], get("/nodes/n2"));
  EXPECT_EQ(requests[8], "DELETE /nodes/n2?force=true HTTP/1.1\r\nhost: localhost\r\n\r\n");
}

}  // namespace
}  // namespace vorn::cli
