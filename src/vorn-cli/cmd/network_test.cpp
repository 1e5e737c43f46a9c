// `vorn network`: the body builder and renderer alone, then the real program against the
// scripted daemon, request by request.
#include "vorn-cli/cmd/network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-cli/format.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

cmd::network::CreateArgs named(std::string name) {
  cmd::network::CreateArgs args;
  args.name = std::move(name);
  return args;
}

std::string body_error(const cmd::network::CreateArgs& args) {
  try {
    (void)cmd::network::create_body(args);
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(NetworkBody, OptionsLabelsAndAddresses) {
  cmd::network::CreateArgs full = named("backend");
  full.driver = "overlay";
  full.subnet = "10.20.0.0/24";
  full.opt = {"encrypted"};
  full.label = {"team=web"};
  EXPECT_EQ(encode_json(cmd::network::create_body(full)),
            R"({"Name":"backend","Driver":"overlay","IPAM":{"Config":[{"Subnet":"10.20.0.0/24"}]},)"
            R"("Options":{"encrypted":"true"},"Labels":{"team":"web"}})");
  EXPECT_EQ(encode_json(cmd::network::create_body(named("backend"))), R"({"Name":"backend"})");

  cmd::network::CreateArgs addresses = named("n");
  addresses.gateway = "10.0.0.1";
  addresses.subnet = "";
  EXPECT_EQ(encode_json(cmd::network::create_body(addresses)),
            R"({"Name":"n","IPAM":{"Config":[{"Gateway":"10.0.0.1"}]}})");
  addresses.gateway.reset();
  EXPECT_FALSE(cmd::network::create_body(addresses).ipam.has_value());

  const std::pair<std::vector<std::string>, std::string> opts[] = {
      {{"encrypted="}, "true"}, {{"encrypted=no"}, "no"}, {{"encrypted=a", "encrypted"}, "true"}};
  for (const auto& [values, expected] : opts) {
    cmd::network::CreateArgs args = named("n");
    args.opt = values;
    EXPECT_EQ(cmd::network::create_body(args).options.at("encrypted"), expected);
  }
  cmd::network::CreateArgs bad = named("n");
  bad.opt = {"mtu=1400"};
  EXPECT_EQ(body_error(bad),
            "invalid driver option \"mtu\": encrypted is the only driver option Vorn reads");
  bad.opt = {"Encrypted"};
  EXPECT_EQ(body_error(bad),
            "invalid driver option \"Encrypted\": encrypted is the only driver option Vorn reads");
  bad.label = {"=x"};
  EXPECT_EQ(body_error(bad), "invalid label: empty key");
}

TEST(NetworkRender, IdCellsAndTables) {
  EXPECT_EQ(id_cell("0123456789abcdefghijklmno", false), "0123456789ab");
  EXPECT_EQ(id_cell("0123456789abcdefghijklmno", true), "0123456789abcdefghijklmno");
  EXPECT_EQ(id_cell("sha256:0123456789abcdefXYZ", false), "0123456789ab");
  EXPECT_EQ(id_cell("short", false), "short");
  EXPECT_EQ(id_cell("ééééééééééééé", false), "éééééééééééé");
  const std::vector<api::Network> networks{{"0123456789abcdef", "web", "overlay", "swarm", {}},
                                           {"b", "a", "bridge", "local", {}}};
  EXPECT_EQ(cmd::network::render(networks, {false, false}),
            "NETWORK ID     NAME   DRIVER    SCOPE\n"
            "0123456789ab   web    overlay   swarm\n"
            "b              a      bridge    local\n");
  EXPECT_EQ(cmd::network::render(networks, {true, true}), "0123456789abcdef\nb\n");
  EXPECT_EQ(cmd::network::render({}, {false, false}), "NETWORK ID   NAME   DRIVER   SCOPE\n");
  EXPECT_EQ(cmd::network::render({}, {false, true}), "");
}

TEST(NetworkProgram, CreateInspectAndRm) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(201, R"({"Id":"nid","Warning":"overlay is slow"})"));
  const auto create = run_vorn({"network", "create", "-o", "encrypted", "web", host});
  EXPECT_EQ(create.status, 0) << create.err;
  EXPECT_EQ(create.err, "overlay is slow\n");
  EXPECT_EQ(create.out, "nid\n");
  const auto refused = run_vorn({"network", "create", "--opt", "mtu=1", "web", host});
  EXPECT_EQ(refused.status, 1);

  daemon.push(testing::reply(200, R"({"Name":"a","Id":"1"})"));
  daemon.push(testing::reply(404, R"({"message":"network b not found"})"));
  const auto inspect = run_vorn({"network", "inspect", "a", "b", host});
  EXPECT_EQ(inspect.status, 1);
  EXPECT_EQ(inspect.err, "Error response from daemon: network b not found\n");
  EXPECT_EQ(inspect.out, "[\n    {\n        \"Id\": \"1\",\n        \"Name\": \"a\"\n    }\n]\n");

  daemon.push(testing::reply(500, R"({"message":"busy"})"));
  daemon.push(testing::reply(204, ""));
  const auto rm = run_vorn({"network", "rm", "a", "b", host});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.out, "b\n");

  const std::string body = R"({"Name":"web","Options":{"encrypted":"true"}})";
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                "POST /networks/create HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
                "application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body,
                "GET /networks/a HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /networks/b HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "DELETE /networks/a HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "DELETE /networks/b HTTP/1.1\r\nhost: localhost\r\n\r\n",
            }));
}

}  // namespace
}  // namespace vorn::cli
