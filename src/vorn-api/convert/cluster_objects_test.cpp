// Conversions of config, secret, network, node, version, task-filter and swarm requests.
#include <gtest/gtest.h>

#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/server/body.hpp"

namespace vorn::api::convert::cluster {
namespace {

// Reads a body through read_body under the object size limit, so the tests see the same wire
// structs that request parsing yields. A body that does not parse records a non-fatal failure and
// comes back as a default T, so the caller runs on; a mismatch reported straight after such a
// failure is usually its consequence. T must be default-constructible and movable.
template <class T>
T wire(std::string_view json) {
  auto w = read_body<T>(json, kMaxObjectBodyBytes);
  EXPECT_TRUE(w) << json;
  return w ? std::move(*w) : T{};
}

// Reduces a conversion to one string that a table can compare: the empty string means the
// conversion succeeded, so an accepted row expects "". The kind check runs on each refusal that
// passes through here, so callers need not repeat it. It is an EXPECT because gtest's ASSERT
// macros need a function returning void.
template <class T>
std::string refusal(const Converted<T>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), BackendError::Kind::Invalid);
  return r.error().message();
}

TEST(ConvertConfigSecret, Refusals) {
  // Rows that break more than one rule fix the order of checks: the third has neither a valid
  // template nor Data, and the template is reported. The driver name is trimmed in the message and
  // is found under the lower-case key too, but an exact "Name" wins even when empty. A Templating
  // that names no driver, or is not an object, is let through. "YR==" fails where "YQ==" passes
  // because one byte uses 8 of the 12 bits in two characters: Q is 010000 and leaves four zero
  // bits, R is 010001 and leaves a set bit.
  const std::vector<std::pair<std::string, std::string>> configs = {
      {R"({"Data":"YQ=="})",
       "invalid config name: invalid name \"\": must match "
       "^[a-zA-Z0-9]+(?:[a-zA-Z0-9-_.]*[a-zA-Z0-9])?$ and be at most 64 characters"},
      {R"({"Name":"c","Templating":{"Name":" golang "},"Data":"YQ=="})",
       "Templating is not supported by Vorn: config templating is not supported (driver "
       "\"golang\"); render the payload before creating the config"},
      {R"({"Name":"c","Templating":{"name":"golang"}})",
       "Templating is not supported by Vorn: config templating is not supported (driver "
       "\"golang\"); render the payload before creating the config"},
      {R"({"Name":"c","Templating":{"Name":"","name":"x"},"Data":"YQ=="})", ""},
      {R"({"Name":"c","Templating":{"Options":{}},"Data":"YQ=="})", ""},
      {R"({"Name":"c","Templating":"golang","Data":"YQ=="})", ""},
      {R"({"Name":"c"})", "config data is required and must be base64"},
      {R"({"Name":"c","Data":"  "})", "config data is required and must be base64"},
      {R"({"Name":"c","Data":"YR=="})", "invalid config data: expected a base64-encoded payload"},
      {R"({"Name":"c","Data":"YQ=="})", ""},
  };
  for (const auto& [json, error] : configs) {
    // The body is streamed into the failure because the rows have no names; without it a mismatch
    // would not show which row it came from.
    EXPECT_EQ(refusal(config_spec(wire<types::ConfigSpecWire>(json))), error) << json;
  }
  // A secret is refused for a driver that has a name. An empty object and null both count as no
  // driver, so a client that sends the member unfilled still gets through.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {R"({"Name":"s","Driver":{"Name":"vault"},"Data":"YQ=="})",
       "SecretSpec.Driver is not supported by Vorn: secret drivers are not supported; Vorn keeps "
       "every payload in its own store"},
      {R"({"Name":"s","Driver":{},"Data":"YQ=="})", ""},
      {R"({"Name":"s","Driver":null,"Data":"YQ=="})", ""},
      {R"({"Name":"s"})", "secret data is required and must be base64"},
  };
  for (const auto& [json, error] : secrets) {
    EXPECT_EQ(refusal(secret_spec(wire<types::SecretSpecWire>(json))), error) << json;
  }
  // Covers two tolerances: blanks around the name are cut, and base64 without padding is accepted.
  // Three characters carry 18 bits, which make two bytes with two bits left over.
  auto s =
      secret_spec(wire<types::SecretSpecWire>(R"({"Name":" s ","Labels":{"a":"b"},"Data":"cHc"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->annotations.name, "s");
  EXPECT_EQ(s->data, (std::vector<std::uint8_t>{'p', 'w'}));
  // 512000 bytes is over the secret limit; the model's text is embedded.
  const std::string big(512000 / 3 * 4 + 4, 'A');
  // The division truncates to 170666, so the text has 682668 characters, which decode to 512001
  // bytes. The length is a multiple of four, so the text is valid base64 and the refusal is about
  // size. The body must also stay under the limit in wire, or parsing would fail first. The braces
  // are doubled because the raw string is a fmt pattern. The check stops at the prefix, since the
  // rest is the model's wording.
  const auto r = refusal(
      secret_spec(wire<types::SecretSpecWire>(fmt::format(R"({{"Name":"s","Data":"{}"}})", big))));
  EXPECT_TRUE(r.starts_with("invalid secret s: ")) << r;
}

// Apart from the first row these bodies carry no Name, and some of them are accepted, so a network
// may be converted unnamed where a config may not. A body without Driver is treated as a bridge,
// which is why several rows are refused for bridge reasons without naming one.
TEST(ConvertNetwork, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Name":"-n"})",
       "invalid network name \"-n\": invalid name \"-n\": must match "
       "^[a-zA-Z0-9](?:[-_]*[A-Za-z0-9]+)*$ and be at most 63 characters"},
      {R"({"EnableIPv6":true,"Internal":true})",
       "EnableIPv6 is not supported by Vorn: Vorn's IPAM and overlay data plane are IPv4-only "
       "in v1"},
      {R"({"Internal":true})",
       "Internal is not supported by Vorn: every Vorn network has egress through the node's pf "
       "NAT anchor; an internal network would need a rule set Vorn does not write yet"},
      {R"({"Attachable":true})",
       "Attachable is not supported by Vorn: standalone containers cannot attach to a Vorn "
       "network: every container is a task of a service, and the attachment API is deferred"},
      {R"({"ConfigOnly":true})",
       "ConfigOnly is not supported by Vorn: Vorn has no configuration-only networks"},
      {R"({"ConfigFrom":{"Network":"x"}})",
       "ConfigFrom is not supported by Vorn: Vorn has no configuration-only networks to inherit "
       "from"},
      {R"({"ConfigFrom":{"Network":""}})", ""},
      {R"({"Driver":""})",
       "invalid driver \"\": Vorn has two network drivers, bridge (node-local) and overlay "
       "(cluster-wide)"},
      {R"({"Driver":"Overlay"})",
       "invalid driver \"Overlay\": Vorn has two network drivers, bridge (node-local) and "
       "overlay (cluster-wide)"},
      {R"({"Options":{"z":"1","a":"2","encrypted":"true"}})",
       "driver options are not supported by Vorn: a, z would be stored and never read (the only "
       "driver option Vorn reads is \"encrypted\")"},
      {R"({"Options":{"encrypted":"true"}})",
       "driver option \"encrypted\" requires the overlay driver: encryption wraps the VXLAN "
       "datagrams between nodes; a bridge network never leaves its node"},
      {R"({"Driver":"overlay","Options":{"encrypted":"TRUE"}})",
       "invalid driver option \"encrypted\"=\"TRUE\": expected \"true\" or \"false\""},
      {R"({"Driver":"overlay","Ingress":true,"Options":{"encrypted":"true"}})",
       "driver option \"encrypted\" cannot be set on the ingress network: ingress assignments "
       "go to every node, so the network's keyring would be shipped cluster-wide instead of to "
       "participants only"},
      {R"({"Ingress":true})", ""},
      {R"({"Scope":"swarm"})",
       "invalid scope \"swarm\": the scope follows the driver, which implies \"local\""},
      {R"({"Scope":"  "})", ""},
      {R"({"IPAM":{"Driver":"dhcp"}})",
       "invalid IPAM driver \"dhcp\": Vorn has one address allocator, in the Raft store"},
      {R"({"IPAM":{"Options":{"a":"b"}}})",
       "IPAM.Options is not supported by Vorn: Vorn's allocator reads no driver options"},
      {R"({"IPAM":{"Config":[{},{}]}})",
       "IPAM.Config has 2 entries: a Vorn network has exactly one subnet"},
      {R"({"IPAM":{"Config":[{"Subnet":"fd00::/64"}]}})",
       "invalid IPAM.Config.Subnet \"fd00::/64\": Vorn's IPAM and overlay data plane are "
       "IPv4-only in v1"},
      {R"({"IPAM":{"Config":[{"Subnet":"10.0.0.0/24","Gateway":"10.0.0.256"}]}})",
       "invalid IPAM.Config.Gateway \"10.0.0.256\": expected an IPv4 address"},
      {R"({"IPAM":{"Driver":"default","Config":[{"Subnet":"10.99.0.0/24"}]}})",
       "a bridge network is node-local: its addresses come from network_pool; use --driver "
       "overlay for a subnet of its own"},
      {R"({"Driver":"bridge","IPAM":{"Config":[{"Subnet":"10.99.0.0/24","Gateway":"10.99.0.1"}]}})",
       "a bridge network is node-local: its addresses come from network_pool; use --driver "
       "overlay for a subnet of its own"},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"0.0.0.0/0"}]}})",
       "invalid IPAM.Config.Subnet \"0.0.0.0/0\": it overlaps the \"this network\" addresses "
       "0.0.0.0/8"},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"127.0.0.0/8"}]}})",
       "invalid IPAM.Config.Subnet \"127.0.0.0/8\": it overlaps the loopback addresses "
       "127.0.0.0/8"},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"64.0.0.0/2"}]}})",
       "invalid IPAM.Config.Subnet \"64.0.0.0/2\": it overlaps the loopback addresses "
       "127.0.0.0/8"},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"169.254.3.0/24"}]}})",
       "invalid IPAM.Config.Subnet \"169.254.3.0/24\": it overlaps the link-local addresses "
       "169.254.0.0/16"},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"239.1.0.0/16"}]}})",
       "invalid IPAM.Config.Subnet \"239.1.0.0/16\": it overlaps the multicast addresses "
       "224.0.0.0/4"},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"10.0.0.7/32"}]}})",
       "invalid IPAM.Config.Subnet \"10.0.0.7/32\": a /32 has no room for a gateway and a task "
       "address; use a prefix of /30 or shorter"},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"10.0.0.6/31"}]}})",
       "invalid IPAM.Config.Subnet \"10.0.0.6/31\": a /31 has no room for a gateway and a task "
       "address; use a prefix of /30 or shorter"},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"10.0.0.4/30"}]}})", ""},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"10.0.0.0/8"}]}})", ""},
      {R"({"Driver":"overlay","IPAM":{"Config":[{"Subnet":"126.255.0.0/16"}]}})", ""},
      {R"({"IPAM":{"Config":[{"Gateway":"10.0.0.1"}]}})",
       "invalid IPAM.Config: an IPRange or a Gateway without a Subnet has nothing to be inside "
       "of"},
  };
  // Several expectations depend on the order of checks. EnableIPv6 is reported before Internal.
  // Unknown driver options are reported, sorted and without "encrypted", before the rule that
  // encryption needs an overlay. A malformed subnet or gateway, or a gateway without a subnet, is
  // reported before the rule that a bridge takes no subnet. Moving a check changes which message a
  // client sees.
  for (const auto& [json, error] : cases) {
    EXPECT_EQ(refusal(network_spec(wire<types::NetworkCreateBody>(json))), error) << json;
  }
  // The prefix length 33 exceeds the 32 bits of an IPv4 address. What follows the colon is left
  // unchecked, so the test does not depend on the wording of that detail.
  EXPECT_TRUE(refusal(network_spec(wire<types::NetworkCreateBody>(
                          R"({"IPAM":{"Config":[{"Subnet":"10.0.0.0/33"}]}})")))
                  .starts_with("invalid IPAM.Config.Subnet \"10.0.0.0/33\": "));
}

TEST(ConvertNetwork, Values) {
  auto empty = network_spec(wire<types::NetworkCreateBody>("{}"));
  ASSERT_TRUE(empty);
  // Compares the whole spec, so a field that the conversion starts to fill for an empty body fails
  // here even if no other test looks at it.
  EXPECT_EQ(*empty, (core::NetworkSpec{{}, core::NetworkDriver::Bridge, std::nullopt}));
  // Scope "swarm" is accepted here because the overlay driver implies it; the refusal table shows
  // the same value turned down for the default bridge. The name and the subnet are padded with
  // blanks to show that both are trimmed before they are stored.
  auto n = network_spec(wire<types::NetworkCreateBody>(
      R"({"Name":" front ","Driver":"overlay","Scope":"swarm","Options":{"encrypted":"true"},
          "IPAM":{"Driver":"default","Config":[{"Subnet":" 10.1.0.0/16 ","Gateway":"10.1.0.1"}]}})"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->annotations.name, "front");
  EXPECT_EQ(n->driver, core::NetworkDriver::Overlay);
  EXPECT_TRUE(n->encrypted);
  // An option given without a value, as an empty string, turns encryption on. This differs from
  // "TRUE", which is refused, so the empty case must be handled apart from the comparison with
  // "true" and "false".
  const auto bare = network_spec(
      wire<types::NetworkCreateBody>(R"({"Driver":"overlay","Options":{"encrypted":""}})"));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(bare->encrypted);
  ASSERT_TRUE(n->ipam);
  EXPECT_EQ(n->ipam->subnet, "10.1.0.0/16");
  EXPECT_EQ(n->ipam->gateway, "10.1.0.1");
  // An absent range stays absent; it is not filled in from the subnet.
  EXPECT_EQ(n->ipam->ip_range, std::nullopt);
  // "local" is taken as another name for the bridge driver. An empty driver string is refused all
  // the same, so leaving the member out and sending it empty are different requests.
  auto local = network_spec(wire<types::NetworkCreateBody>(R"({"Driver":"local"})"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->driver, core::NetworkDriver::Bridge);
}

// An update must state a role: leaving it out is an error and does not mean that the role stays as
// it is.
TEST(ConvertNode, Update) {
  EXPECT_EQ(refusal(node_spec_update(wire<types::NodeSpecWire>(R"({"Availability":"active"})"))),
            "invalid role \"\": must be one of worker, manager");
  // The role is valid here so that the check reaches the availability. Matching is case-sensitive,
  // so "Drain" fails where "drain" passes below.
  EXPECT_EQ(refusal(node_spec_update(
                wire<types::NodeSpecWire>(R"({"Role":"worker","Availability":"Drain"})"))),
            "invalid availability \"Drain\": must be one of active, pause, drain");
  // Role is trimmed before it is matched. A blank name becomes no name at all, so an update can
  // tell it from a name that was given.
  auto u = node_spec_update(wire<types::NodeSpecWire>(
      R"({"Name":" ","Role":" manager ","Availability":"drain","Labels":{"a":"b"}})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, std::nullopt);
  EXPECT_EQ(u->role, core::NodeRole::Manager);
  EXPECT_EQ(u->availability, core::Availability::Drain);
  EXPECT_EQ(u->labels.at("a"), "b");
}

TEST(ConvertVersion, Table) {
  using O = std::optional<std::string>;
  // A leading plus sign is accepted, although the digits are otherwise read strictly.
  EXPECT_EQ(object_version(O("+12")), 12u);
  // This is 2^64 - 1, the largest version that fits. The value one higher is in the refused list
  // below, so overflow must be detected and must not wrap to 0.
  EXPECT_EQ(object_version(O("18446744073709551615")), UINT64_MAX);
  // A missing parameter has its own message; one that is present but empty is reported as an
  // invalid version instead.
  EXPECT_EQ(refusal(object_version(std::nullopt)),
            "invalid parameter: version is required for this update");
  // The text is not trimmed, unlike names and addresses in the other conversions, so "12 " is
  // refused. The message quotes the input unchanged, which keeps the trailing blank visible.
  for (const char* bad : {"-1", "18446744073709551616", "", "12 "}) {
    EXPECT_EQ(refusal(object_version(O(bad))),
              fmt::format("invalid version \"{}\": expected the object's version index", bad));
  }
}

TEST(ConvertTaskFilters, Table) {
  using O = std::optional<std::string>;
  // No filter parameter and an empty object both succeed and filter nothing.
  EXPECT_TRUE(task_filters(std::nullopt)->ids.empty());
  EXPECT_TRUE(task_filters(O("{}"))->labels.empty());
  // Both accepted shapes appear in one body: a list of values and a map of value to flag. A value
  // flagged false is dropped, so n1 stays and n2 goes. A label is split at the equals sign: "a=1"
  // gives key a with value 1, while "b" gives a key without a value.
  auto f = task_filters(O(
      R"({"service":["web"],"node":{"n1":true,"n2":false},"label":["a=1","b"],"desired-state":["running"]})"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->services, std::vector<std::string>{"web"});
  EXPECT_EQ(f->nodes, std::vector<std::string>{"n1"});
  EXPECT_EQ(f->desired_states, std::vector<core::DesiredState>{core::DesiredState::Running});
  EXPECT_EQ(f->labels.at("a"), "1");
  // The key is present but holds nullopt, which keeps a label named alone distinct from one that
  // must equal a given value.
  EXPECT_EQ(f->labels.at("b"), std::nullopt);
  EXPECT_FALSE(f->up_to_date);
  // Here the flag decides: true sets the filter and false leaves it off, the same as when the key
  // is absent.
  EXPECT_TRUE(task_filters(O(R"({"_up-to-date":{"true":true}})"))->up_to_date);
  EXPECT_FALSE(task_filters(O(R"({"_up-to-date":{"true":false}})"))->up_to_date);
  // State names are matched by exact case; "running" is accepted above.
  EXPECT_EQ(refusal(task_filters(O(R"({"desired-state":["Running"]})"))),
            "invalid desired-state filter \"Running\": must be one of ready, running, complete, "
            "shutdown, remove");
  // An unknown key is an error and is not ignored, since a dropped filter would quietly return
  // more tasks than the client asked for.
  EXPECT_EQ(refusal(task_filters(O(R"({"up":["x"]})"))),
            "invalid filter \"up\": Vorn supports id, name, service, node, desired-state and "
            "label on tasks");
  // The shape is checked in two places: the elements of a list must be strings, and a bare string
  // is not taken as a list of one.
  EXPECT_EQ(refusal(task_filters(O(R"({"id":[1]})"))),
            "invalid filter \"id\": expected a list of values or a value/flag map");
  EXPECT_EQ(refusal(task_filters(O(R"({"id":"x"})"))),
            "invalid filter \"id\": expected a list of values or a value/flag map");
  // Text that is not JSON is quoted back in the message. The parser's own explanation follows and
  // is not compared.
  EXPECT_TRUE(refusal(task_filters(O("{nope"))).starts_with("invalid filters \"{nope\": "));
}

TEST(ConvertNetworkAttach, ConnectAndDisconnect) {
  // A container of blanks counts as missing, because the value is trimmed before the check.
  EXPECT_EQ(refusal(network_connect(wire<types::NetworkConnectBody>(R"({"Container":"  "})"))),
            "invalid parameter: Container is required to attach to a network");
  // Sending IPAMConfig is enough to be refused, even as an empty object. This is stricter than the
  // secret driver, where an empty object passes.
  EXPECT_EQ(refusal(network_connect(wire<types::NetworkConnectBody>(
                R"({"Container":"c","EndpointConfig":{"IPAMConfig":{}}})"))),
            "EndpointConfig.IPAMConfig is not supported by Vorn: addresses on a Vorn network "
            "come from the cluster allocator, not from the client");
  EXPECT_EQ(refusal(network_connect(wire<types::NetworkConnectBody>(
                R"({"Container":"c","EndpointConfig":{"Links":["x"]}})"))),
            "EndpointConfig.Links is not supported by Vorn: Vorn has no container links");
  EXPECT_EQ(refusal(network_connect(wire<types::NetworkConnectBody>(
                R"({"Container":"c","EndpointConfig":{"DriverOpts":{"a":"b"}}})"))),
            "EndpointConfig.DriverOpts is not supported by Vorn: Vorn reads no per-endpoint "
            "driver options");
  auto c = network_connect(wire<types::NetworkConnectBody>(
      R"({"Container":" c ","EndpointConfig":{"Aliases":["web"]}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->container, "c");
  EXPECT_EQ(c->aliases, std::vector<std::string>{"web"});
  EXPECT_EQ(refusal(network_disconnect(wire<types::NetworkDisconnectBody>("{}"))),
            "invalid parameter: Container is required to detach from a network");
  // The pair holds the trimmed container and the force flag, in that order.
  EXPECT_EQ(*network_disconnect(
                wire<types::NetworkDisconnectBody>(R"({"Container":" c ","Force":true})")),
            (std::pair<std::string, bool>{"c", true}));
}

TEST(ConvertSwarm, InitAndJoin) {
  EXPECT_EQ(refusal(swarm_init_options(wire<types::SwarmInitBody>(R"({"Availability":"off"})"))),
            "invalid availability \"off\": must be one of active, pause, drain");
  // The listen address is trimmed, and an advertise address of blanks becomes nullopt, so the
  // blank text is not kept as an address.
  auto init = swarm_init_options(wire<types::SwarmInitBody>(
      R"({"Availability":"drain","ListenAddr":" 0.0.0.0:2377 ","AdvertiseAddr":" ","ForceNewCluster":true})"));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->listen_addr, "0.0.0.0:2377");
  EXPECT_EQ(init->advertise_addr, std::nullopt);
  EXPECT_TRUE(init->force_new_cluster);
  // Blank addresses are dropped before the list is tested for being empty, so two blanks fail just
  // as an empty list would. The token is valid, which leaves the addresses as the one fault.
  EXPECT_EQ(refusal(swarm_join_options(
                wire<types::SwarmJoinBody>(R"({"RemoteAddrs":[""," "],"JoinToken":"t"})"))),
            "invalid parameter: RemoteAddrs must name at least one manager address");
  EXPECT_EQ(refusal(swarm_join_options(wire<types::SwarmJoinBody>(R"({"RemoteAddrs":["m"]})"))),
            "invalid parameter: JoinToken is required (run `vorn swarm join-token` on a manager)");
  // The blank entry is removed and the good one kept, so one usable address is enough. The token
  // is trimmed as well.
  auto join = swarm_join_options(
      wire<types::SwarmJoinBody>(R"({"RemoteAddrs":[" m:2377 ",""],"JoinToken":" t "})"));
  ASSERT_TRUE(join);
  EXPECT_EQ(join->remote_addrs, std::vector<std::string>{"m:2377"});
  EXPECT_EQ(join->join_token, "t");
}

TEST(ConvertSwarm, AManagerAddressWithoutAPortIsTheSwarmPort) {
  // A port is added when none is given, and an existing one is kept, even if it is not 2377. An
  // IPv6 address without brackets needs care: the last group of "fd00::1" looks like a port after
  // a colon, so the text is taken as a whole address and bracketed before the port is added.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.1", "10.0.0.1:2377"},   {"10.0.0.1:4000", "10.0.0.1:4000"},
      {"manager", "manager:2377"},     {"manager:2377", "manager:2377"},
      {"[fd00::1]", "[fd00::1]:2377"}, {"[fd00::1]:4000", "[fd00::1]:4000"},
      {"fd00::1", "[fd00::1]:2377"},
  };
  for (const auto& [given, dialed] : cases) EXPECT_EQ(with_swarm_port(given), dialed) << given;
  // Shows that a join applies the default port itself and does so after trimming; a port added
  // first would end up behind the blank.
  auto join = swarm_join_options(
      wire<types::SwarmJoinBody>(R"({"RemoteAddrs":[" 10.0.0.1 "],"JoinToken":"t"})"));
  ASSERT_TRUE(join);
  EXPECT_EQ(join->remote_addrs, std::vector<std::string>{"10.0.0.1:2377"});
}

TEST(ConvertSwarm, InitTakesAutolockFromTheSpec) {
  // Autolock can be set at the top level or inside Spec.EncryptionConfig, and true in one place is
  // enough. Member names inside Spec also match in lower case. A null Spec or ListenAddr reads as
  // absent and is not an error.
  const std::pair<std::string, bool> cases[] = {
      {R"({})", false},
      {R"({"AutoLockManagers":true})", true},
      {R"({"Spec":{"EncryptionConfig":{"AutoLockManagers":true}}})", true},
      {R"({"Spec":{"encryptionconfig":{"autolockmanagers":true}}})", true},
      {R"({"Spec":{"EncryptionConfig":{"AutoLockManagers":false}}})", false},
      {R"({"Spec":null,"ListenAddr":null})", false},
  };
  for (const auto& [body, autolock] : cases) {
    const auto init = swarm_init_options(wire<types::SwarmInitBody>(body));
    ASSERT_TRUE(init) << body;
    EXPECT_EQ(init->autolock, autolock) << body;
  }
  // The body itself parses, as wire expects, and the bad member is reported by the conversion. The
  // column is counted from the start of the Spec value: in {"Raft":5} the 5 is the ninth
  // character, while in the whole body it would be the seventeenth.
  EXPECT_EQ(refusal(swarm_init_options(wire<types::SwarmInitBody>(R"({"Spec":{"Raft":5}})"))),
            "invalid Spec: invalid type: integer `5`, expected struct RaftBody at line 1 column 9");
}

// The settings a swarm shows: a client that sends them back unchanged asks for nothing.
types::SwarmSpecWire shown_spec() {
  types::SwarmSpecWire spec;
  spec.name = "default";
  spec.labels = {{"team", "a"}};
  spec.orchestration.task_history_retention_limit = 5;
  // Filled by position: snapshot interval, log entries for slow followers, election tick,
  // heartbeat tick. KeepOldSnapshots is not set, and the table expects it to stay 0. The numbers
  // in this function reappear in the expected messages, so both must change together.
  spec.raft = {10000, 500, 10, 1};
  spec.dispatcher.heartbeat_period = 5'000'000'000;
  spec.ca_config.node_cert_expiry = 7'776'000'000'000'000;
  // Not zero, so that a body with 3 asks for a change from a counter that has already moved.
  spec.ca_config.force_rotate = 2;
  return spec;
}

TEST(ConvertSwarm, SettingsTheNodeKeepsAreRefusedByNameUnlessUnchanged) {
  // The middle part shared by the messages for settings that must keep their value. ExternalCAs,
  // SigningCACert and LogDriver do not use it, because they are refused with a reason of their
  // own.
  const std::string kept =
      ": a swarm update changes only autolock (EncryptionConfig), the root CA "
      "(CAConfig.ForceRotate) and, by its query flags, the join tokens and the unlock key; ";
  // A member that is absent or null asks for nothing, and one that equals the shown value is
  // accepted. An empty value is still a value: null Labels pass, but {} differs from the swarm's
  // one label and is refused. EncryptionConfig passes although it changes autolock, as an update
  // may do that.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", ""},
      // What the stock CLI sends back for `swarm update --autolock`: the swarm's own settings.
      {R"({"Name":"default","Labels":{"team":"a"},"Orchestration":{"TaskHistoryRetentionLimit":5},)"
       R"("Raft":{"SnapshotInterval":10000,"LogEntriesForSlowFollowers":500,"ElectionTick":10,)"
       R"("HeartbeatTick":1},"Dispatcher":{"HeartbeatPeriod":5000000000},"CAConfig":)"
       R"({"NodeCertExpiry":7776000000000000,"ForceRotate":2},"TaskDefaults":{},)"
       R"("EncryptionConfig":{"AutoLockManagers":true}})",
       ""},
      // python3-docker's create_swarm_spec: every member it was not given is null.
      {R"({"Raft":{"SnapshotInterval":null,"KeepOldSnapshots":null,"ElectionTick":null},)"
       R"("CAConfig":{"NodeCertExpiry":null},"Labels":null,"TaskDefaults":{"LogDriver":null}})",
       ""},
      {R"({"Raft":{"SnapshotInterval":5000}})", "Raft.SnapshotInterval is not supported by Vorn" +
                                                    kept + "Raft.SnapshotInterval stays 10000"},
      {R"({"Raft":{"KeepOldSnapshots":2}})",
       "Raft.KeepOldSnapshots is not supported by Vorn" + kept + "Raft.KeepOldSnapshots stays 0"},
      {R"({"Raft":{"ElectionTick":20}})",
       "Raft.ElectionTick is not supported by Vorn" + kept + "Raft.ElectionTick stays 10"},
      {R"({"Orchestration":{"TaskHistoryRetentionLimit":10}})",
       "Orchestration.TaskHistoryRetentionLimit is not supported by Vorn" + kept +
           "Orchestration.TaskHistoryRetentionLimit stays 5"},
      {R"({"Dispatcher":{"HeartbeatPeriod":1000000000}})",
       "Dispatcher.HeartbeatPeriod is not supported by Vorn" + kept +
           "Dispatcher.HeartbeatPeriod stays 5000000000"},
      {R"({"CAConfig":{"NodeCertExpiry":3600000000000}})",
       "CAConfig.NodeCertExpiry is not supported by Vorn" + kept +
           "CAConfig.NodeCertExpiry stays 7776000000000000"},
      {R"({"CAConfig":{"ExternalCAs":[{"Protocol":"cfssl","URL":"https://ca"}]}})",
       "CAConfig.ExternalCAs is not supported by Vorn: the cluster's root CA signs every "
       "certificate"},
      {R"({"CAConfig":{"SigningCACert":"-----BEGIN CERTIFICATE-----"}})",
       "CAConfig.SigningCACert/SigningCAKey is not supported by Vorn: a root CA rotation makes "
       "its own key and certificate (raise CAConfig.ForceRotate)"},
      {R"({"Name":"other"})", "Name is not supported by Vorn" + kept + "Name stays \"default\""},
      {R"({"Labels":{}})", "Labels is not supported by Vorn" + kept + "Labels stays as it is"},
      {R"({"TaskDefaults":{"LogDriver":{"Name":"syslog"}}})",
       "TaskDefaults.LogDriver is not supported by Vorn: a task's output is always kept in its "
       "log files (the json-file driver)"},
      // The first refused setting is named, in the table's order.
      {R"({"Raft":{"SnapshotInterval":1,"HeartbeatTick":9},"Orchestration":)"
       R"({"TaskHistoryRetentionLimit":1}})",
       "Orchestration.TaskHistoryRetentionLimit is not supported by Vorn" + kept +
           "Orchestration.TaskHistoryRetentionLimit stays 5"},
      // A raised rotation counter is applied by an update.
      {R"({"CAConfig":{"ForceRotate":3}})", ""},
  };
  for (const auto& [body, refused] : cases) {
    // The last argument is true for an update, which permits a raised ForceRotate. The result is
    // empty when nothing is refused, and the loop maps that to the empty string the table uses.
    const auto found = swarm_spec_refusal(wire<types::SwarmSpecBody>(body), shown_spec(), true);
    EXPECT_EQ(found ? found->message() : "", refused) << body;
    if (found) {
      EXPECT_EQ(found->kind(), BackendError::Kind::Invalid) << body;
    }
  }
  // An init does not rotate the CA: a counter other than the swarm's is refused there.
  const auto init = swarm_spec_refusal(
      wire<types::SwarmSpecBody>(R"({"CAConfig":{"ForceRotate":3}})"), shown_spec(), false);
  // Stops the test here if nothing was refused, since the next line reads the message through the
  // optional.
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->message(), "CAConfig.ForceRotate is not supported by Vorn" + kept +
                                 "CAConfig.ForceRotate stays 2");
}

}  // namespace
}  // namespace vorn::api::convert::cluster
