// An encrypted overlay network across the three hosts: each pair of hosts holds the same two
// security associations (one each way, with the same SPI and key on both ends), each host the
// outbound policy towards each peer and the cleartext guard, and no key shows in any daemon's
// log, any stand-in's command log or state dump, or what the engine API answers. Linux here has no
// ESP in the form the daemon writes, so the associations live only in the setkey stand-in's
// state and the tasks' traffic crosses the switch in the clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "multihost.hpp"
#include "multihost_tasks.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One security association as the setkey stand-in keeps it.
struct SealedSa {
  std::string src;
  std::string dst;
  std::uint32_t spi = 0;
  std::string key;  // "0x", the 32 hex digits of the key, then the 8 of the salt
  friend auto operator<=>(const SealedSa&, const SealedSa&) = default;
};

class MultiHostSealed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MultiHost::unavailable(); !why.empty()) GTEST_SKIP() << why;
    mh_.emplace("vorn-mh-sealed");
    ASSERT_EQ(mh_->form_cluster(), "");
  }
  void TearDown() override { mh_.reset(); }

  Json ipsec_state(const std::string& host) {
    const auto dump = mh_->host(host).ctl({"dump", "ipsec"});
    const Json state = Json::parse(dump.out, nullptr, false);
    return state.is_object() ? state : Json::object();
  }

  std::set<SealedSa> sas(const std::string& host) {
    std::set<SealedSa> out;
    for (const auto& sa : ipsec_state(host).value("sad", Json::array())) {
      out.insert(SealedSa{sa.value("src", ""), sa.value("dst", ""), sa.value("spi", 0u),
                          sa.value("key", "")});
    }
    return out;
  }

  std::optional<MultiHost> mh_;
};

std::string sealed_address(const std::string& host) { return "192.0.2.1" + host.substr(1); }

// Every text a person or a log collector sees of a host: its daemon's output of every run, the
// stand-ins' command log and state dump, every state file of the simulated host but the SAD
// itself (the kernel's own table, which must hold the keys), and the engine API's answers.
std::string sealed_visible_texts(MultiHost& mh, const std::string& host) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mh.node_dir(host), ec)) {
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || !(file.starts_with("out") || file.starts_with("err"))) {
      continue;
    }
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  out += mh.host(host).ctl({"log"}).out;
  out += mh.host(host).ctl({"dump"}).out;
  for (const auto& entry : fs::directory_iterator(mh.host(host).root(), ec)) {
    if (!entry.is_regular_file() || entry.path().filename() == "ipsec.json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  out += mh.docker(host, "network inspect sealed").second;
  out += mh.docker(host, "network ls").second;
  out += mh.docker(host, "info").second;
  for (const char* target : {"/networks", "/tasks", "/services", "/nodes"}) {
    out += mh.api(host, target).dump();
  }
  return out;
}

std::string sealed_base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

TEST_F(MultiHostSealed, TheHostsAssociationsPairUpTheGuardIsLoadedAndNoKeyIsShown) {
  auto [status, out] = mh_->docker("h1", "network create -d overlay --opt encrypted sealed");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = mh_->docker(
      "h1", "service create -d --endpoint-mode dnsrr --mode global --network sealed --name peer " +
                mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out;
  const auto tasks = wait_host_tasks(*mh_, "peer", "sealed", 3);
  ASSERT_EQ(tasks.size(), 3U) << mh_->docker("h1", "service ps peer").second << mh_->diagnostics();

  // Each host holds, for each peer, the association it sends with and the one it receives with.
  const auto& names = mh_->names();
  const auto paired = [&] {
    for (const auto& a : names) {
      const auto held = sas(a);
      for (const auto& b : names) {
        if (a == b) continue;
        const auto towards = [&](const std::string& src, const std::string& dst) {
          return std::count_if(held.begin(), held.end(), [&](const SealedSa& sa) {
            return sa.src == sealed_address(src) && sa.dst == sealed_address(dst);
          });
        };
        if (towards(a, b) != 1 || towards(b, a) != 1) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(multihost_eventually(paired, 120s))
      << mh_->host("h1").tool("/sbin/setkey", {"-D"}).out << mh_->diagnostics();

  std::set<std::string> keys;
  std::set<std::uint32_t> spis;
  for (const auto& a : names) {
    const auto held = sas(a);
    EXPECT_EQ(held.size(), 2 * (names.size() - 1)) << a;
    for (const auto& sa : held) {
      ASSERT_EQ(sa.key.size(), 42U) << sa.key;
      // The far end holds the very same association: same addresses, SPI and key.
      for (const auto& b : names) {
        if (b == a || (sa.src != sealed_address(b) && sa.dst != sealed_address(b))) continue;
        EXPECT_TRUE(sas(b).contains(sa)) << a << " and " << b << " differ on " << sa.src << " -> "
                                         << sa.dst << " spi " << sa.spi;
      }
      keys.insert(sa.key.substr(2, 32));
      spis.insert(sa.spi);
    }
    // One outbound policy per peer, to the network's VXLAN port in the encrypted range.
    const auto policies = ipsec_state(a).value("spd", Json::array());
    std::set<std::string> towards;
    for (const auto& p : policies) {
      EXPECT_EQ(p.value("dir", ""), "out") << p.dump();
      EXPECT_EQ(p.value("src", ""), sealed_address(a)) << p.dump();
      EXPECT_EQ(p.value("proto", ""), "udp") << p.dump();
      const int port = std::stoi(p.value("dst_port", "0"));
      EXPECT_GE(port, 4790) << p.dump();
      EXPECT_LE(port, 4999) << p.dump();
      towards.insert(p.value("dst", ""));
    }
    std::set<std::string> peers;
    for (const auto& b : names) {
      if (b != a) peers.insert(sealed_address(b));
    }
    EXPECT_EQ(towards, peers) << policies.dump();

    // The guard: pf refuses cleartext VXLAN on the encrypted ports, enc(4) filters what IPsec
    // delivered.
    const auto guard = mh_->host(a).tool("/sbin/pfctl", {"-a", "vorn/guard", "-s", "rules"});
    EXPECT_NE(guard.out.find("block in log quick on em0 proto udp from any to any port 4790:4999"),
              std::string::npos)
        << a << ": " << guard.out << guard.err;
    EXPECT_NE(guard.out.find("block out log quick on em0 proto udp from any to any port 4790:4999"),
              std::string::npos)
        << a << ": " << guard.out;
    const auto mask = mh_->host(a).tool("/sbin/sysctl", {"-n", "net.enc.in.ipsec_filter_mask"});
    EXPECT_EQ(mask.out, "2\n") << a << ": " << mask.err;
  }
  // One key for the network (a single primary so far), a different SPI each way of each pair.
  EXPECT_EQ(keys.size(), 1U);
  EXPECT_EQ(spis.size(), names.size() * (names.size() - 1));

  // The tasks talk across hosts; the packets cross the switch in the clear here (the stand-in
  // keeps the associations as state only).
  for (const auto& far : {tasks[1], tasks[2]}) {
    std::string fetched;
    EXPECT_TRUE(multihost_eventually(
        [&] {
          fetched = busybox_in(*mh_, tasks[0],
                               "timeout 10 /bin/busybox wget -q -O - http://" + far.address + "/" +
                                   image::testing::kWhiteoutUpper)
                        .second;
          return fetched == image::testing::kWhiteoutUpperText;
        },
        90s))
        << far.node << ": " << fetched << mh_->diagnostics();
  }

  // No key in any form anywhere it could be read.
  for (const auto& key : keys) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < key.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(key.substr(i, 2), nullptr, 16)));
    }
    std::string upper = key;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // setkey's own dump shows the key in groups of eight digits.
    const std::string grouped = key.substr(0, 8) + " " + key.substr(8, 8);
    for (const auto& host : names) {
      // The kernel's own table holds it, in both forms searched for below.
      EXPECT_NE(mh_->host(host).ctl({"dump", "ipsec"}).out.find(key), std::string::npos) << host;
      EXPECT_NE(mh_->host(host).tool("/sbin/setkey", {"-D"}).out.find(grouped), std::string::npos)
          << host;
      const std::string seen = sealed_visible_texts(*mh_, host);
      ASSERT_GT(seen.size(), 1000U) << host;
      for (const auto& form : {key, upper, sealed_base64(bytes), grouped}) {
        EXPECT_EQ(seen.find(form), std::string::npos) << host << " shows the key as " << form;
      }
    }
  }
}

// Sends forged VXLAN frames from the switch: argv host, port, VNI, the inner destination address,
// a made-up inner source address, the payload. The inner frame goes to the destination's derived
// MAC, from a made-up MAC, as one UDP datagram to port 9999.
constexpr const char* kForgeScript = R"(import socket, struct, sys
host, port, vni, dst, src, payload = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6].encode()
udp = struct.pack("!HHHH", 40000, 9999, 8 + len(payload), 0) + payload
header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(src), socket.inet_aton(dst))
total = sum(struct.unpack("!10H", header))
total = (total & 0xffff) + (total >> 16)
total = (total & 0xffff) + (total >> 16)
header = header[:10] + struct.pack("!H", ~total & 0xffff) + header[12:]
frame = b"\x02\x42" + socket.inet_aton(dst) + bytes.fromhex("02deadbeef01") + b"\x08\x00" + header + udp
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(3):
    sender.sendto(struct.pack("!II", 0x08000000, vni << 8) + frame, (host, port))
)";

// The VNI and UDP port of the host's VTEP whose port is in [first, last], from the kernel's links.
std::pair<std::uint32_t, std::uint16_t> sealed_vtep(MultiHost& mh, const std::string& host,
                                                    int first, int last) {
  std::istringstream links(
      mh.host(host).exec({"/usr/sbin/ip", "-d", "-o", "link", "show", "type", "vxlan"}).out);
  for (std::string line; std::getline(links, line);) {
    const auto id = line.find("vxlan id "), port = line.find("dstport ");
    if (id == std::string::npos || port == std::string::npos) continue;
    const int dstport = std::stoi(line.substr(port + 8));
    if (dstport >= first && dstport <= last) {
      return {static_cast<std::uint32_t>(std::stoul(line.substr(id + 9))),
              static_cast<std::uint16_t>(dstport)};
    }
  }
  return {0, 0};
}

// The packets to UDP port 9999 that reached the task's network stack from `source`, and from any
// other source, as counted there (a probe table in the task's own namespace).
std::pair<long, long> sealed_probe_counts(const HostTask& task, const std::string& source) {
  const auto listed = in_task_net(task, "nft list chain ip probe seen");
  const auto count = [&](const std::string& match) {
    const auto at = listed.second.find(match + " counter packets ");
    return at == std::string::npos ? -1L : std::stol(listed.second.substr(at + match.size() + 17));
  };
  return {count("ip saddr " + source), count("ip saddr != " + source)};
}

// No forged cleartext frame reaches a task: frames sent from the switch (no member of any
// network, holding no security association) on an encrypted network's port, and on the plain
// port to a plain network, with a made-up inner source, are dropped on every host, while each
// task takes a datagram from a task of its own network on another host.
TEST_F(MultiHostSealed, AForgedCleartextFrameReachesNoTask) {
  for (const char* args :
       {"network create -d overlay --opt encrypted sealed", "network create -d overlay plain"}) {
    const auto [status, out] = mh_->docker("h1", args);
    ASSERT_EQ(status, 0) << out;
  }
  for (const char* network : {"sealed", "plain"}) {
    const auto [status, out] =
        mh_->docker("h1", std::string("service create -d --endpoint-mode dnsrr --mode global "
                                      "--network ") +
                              network + " --name on-" + network + " " + mh_->image() +
                              " /bin/busybox sleep 1d");
    ASSERT_EQ(status, 0) << out;
  }
  const fs::path forge = mh_->base() / "forge.py";
  std::ofstream(forge) << kForgeScript;
  const struct {
    std::string network;
    int first_port, last_port;
  } cases[] = {{"sealed", 4790, 4999}, {"plain", 4789, 4789}};
  for (const auto& c : cases) {
    const auto tasks = wait_host_tasks(*mh_, "on-" + c.network, c.network, 3);
    ASSERT_EQ(tasks.size(), 3U) << mh_->docker("h1", "service ps on-" + c.network).second
                                << mh_->diagnostics();
    const std::string made_up = tasks[0].address.substr(0, tasks[0].address.rfind('.')) + ".250";
    for (const auto& task : tasks) {
      const auto probe = in_task_net(
          task,
          "nft add table ip probe && nft add chain ip probe seen '{ type filter hook "
          "prerouting priority -300; }' && nft add rule ip probe seen udp dport 9999 ip "
          "saddr " +
              made_up + " counter && nft add rule ip probe seen udp dport 9999 ip saddr != " +
              made_up + " counter");
      ASSERT_EQ(probe.first, 0) << probe.second;
      const auto [vni, port] = sealed_vtep(*mh_, task.node, c.first_port, c.last_port);
      ASSERT_NE(vni, 0U) << task.node << " has no VTEP for " << c.network;
      const auto sent =
          mh_->from_switch("/usr/bin/python3 " + forge.string() + " " + sealed_address(task.node) +
                           " " + std::to_string(port) + " " + std::to_string(vni) + " " +
                           task.address + " " + made_up + " forged");
      ASSERT_EQ(sent.first, 0) << sent.second;
    }
    // A datagram from a task of the same network on another host reaches each: the way in works,
    // and a forged frame had it too.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const HostTask& from = tasks[(i + 1) % tasks.size()];
      EXPECT_TRUE(multihost_eventually(
          [&] {
            in_task_net(from, "echo legit | socat -u - UDP:" + tasks[i].address + ":9999");
            return sealed_probe_counts(tasks[i], made_up).second > 0;
          },
          60s))
          << c.network << " " << tasks[i].node << ": "
          << in_task_net(tasks[i], "nft list chain ip probe seen").second
          << mh_->host(tasks[i].node).exec({"/usr/sbin/nft", "list", "ruleset"}).out;
      EXPECT_EQ(sealed_probe_counts(tasks[i], made_up).first, 0)
          << c.network << ": a forged frame reached the task on " << tasks[i].node << "\n"
          << in_task_net(tasks[i], "nft list chain ip probe seen").second;
    }
  }
}

}  // namespace
}  // namespace vorn::e2e
