/*
 * Drives the emulated routing socket with hand-built binary messages and checks the replies, the
 * neighbour dump and the state files left behind. The fixture writes a one-stack network and a
 * jail table into a temporary root, and a message goes through RouteStack::answer, which saves
 * changes before it returns, or through EmulatedRouteChannel, which saves them when it is
 * destroyed. Stacks in this process share one cache of the network, so several tests rewrite the
 * files mid-way to prove that the cache notices and that kept changes are merged rather than lost.
 * Stacks are built with an explicit key and real off, so no kernel neighbour table is touched.
 */
#include "vorn-platform/sim/route_emulator.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/jail_calls.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-platform/route_layout.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vorn-platform/sim/net_store.hpp"

namespace vorn::platform::sim {
namespace {

namespace fs = std::filesystem;
namespace rt = route;
using Json = nlohmann::json;

// A stack with an epair (10.0.0.2/24), a bridge (10.0.1.1/24), lo0 and a default router.
class RouteStandIn : public ::testing::Test {
 protected:
  // The environment variable serves the jail calls, which take no root argument; the stacks below
  // are handed root_ directly. Interface indexes 4 and 6 are what messages must carry to name
  // epair3b and vorn-br9.
  void SetUp() override {
    auto inet = [](const char* a, int len) { return Json::array({{{"addr", a}, {"len", len}}}); };
    const Json stack{
        {"ifaces",
         {{"lo0", {{"family", "lo"}, {"index", 1}, {"inet", inet("127.0.0.1", 8)}}},
          {"epair3b",
           {{"family", "epair"},
            {"index", 4},
            {"mac", "02:42:0a:00:00:02"},
            {"inet", inet("10.0.0.2", 24)}}},
          {"vorn-br9", {{"family", "bridge"}, {"index", 6}, {"inet", inet("10.0.1.1", 24)}}}}},
        {"neighbours", Json::object()},
        {"default", "10.0.0.1"}};
    write_net_document(root_, Json{{"stacks", {{"host", stack}}}});
    // One jail is live and one is dying, so that name lookup and attach can be checked to refuse
    // the second although its record exists.
    replace_jail_table(root_, Json{{"jails",
                                    {{"live", {{"jid", 3}, {"state", "ACTIVE"}}},
                                     {"gone", {{"jid", 4}, {"state", "DYING"}}}}}});
    ::setenv(kHostsimRootEnv, root_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(kHostsimRootEnv); }
  // A message as the link-layer code builds it: header, destination, optional gateway.
  std::vector<std::uint8_t> message(std::uint8_t type, const char* dst, std::uint16_t index = 0) {
    // A lookup ends after the destination; an add or delete also needs the link-layer gateway,
    // since answer_kept refuses a shorter one with EINVAL.
    const bool gateway = type != rt::kGet;
    std::vector<std::uint8_t> m(gateway ? rt::kWithGatewayLength : rt::kGetLength, 0);
    rt::store<std::uint16_t>(m, rt::kOffMsglen, static_cast<std::uint16_t>(m.size()));
    m[rt::kOffVersion] = rt::kVersion;
    m[rt::kOffType] = type;
    // The emulator copies the request into the reply, so this number must come back unchanged.
    rt::store<std::int32_t>(m, rt::kOffSeq, 9);
    // The destination starts right after the 152-byte header. Its address bytes sit 4 further on,
    // at 156 to 159, highest octet first, which is the order dst_of reads them in.
    m[152] = 16;
    m[153] = rt::kAfInet;
    unsigned a, b, c, d;
    std::sscanf(dst, "%u.%u.%u.%u", &a, &b, &c, &d);
    m[156] = static_cast<std::uint8_t>(a);
    m[157] = static_cast<std::uint8_t>(b);
    m[158] = static_cast<std::uint8_t>(c);
    m[159] = static_cast<std::uint8_t>(d);
    if (gateway) {
      // The gateway follows the 16-byte destination: 152 + 16 = 168. Within it the interface index
      // is at +2, the type at +4, the address length at +6 and the hardware address at +8, so 170,
      // 172, 174 and 176 here.
      m[168] = 54;
      m[169] = rt::kAfLink;
      rt::store<std::uint16_t>(m, 170, index);
      m[172] = rt::kIftEther;
      m[174] = 6;
      const std::uint8_t mac[6] = {2,
                                   0x42,
                                   static_cast<std::uint8_t>(a),
                                   static_cast<std::uint8_t>(b),
                                   static_cast<std::uint8_t>(c),
                                   static_cast<std::uint8_t>(d)};
      std::copy(std::begin(mac), std::end(mac), m.begin() + 176);
    }
    return m;
  }
  // Each call builds a new stack, yet successive calls build on one another because answer writes
  // its change back before returning. With real off, indexes come from the interface records
  // instead of the kernel. Works only while no fault adds foreign messages, as exactly one message
  // is expected.
  std::vector<std::uint8_t> reply(const std::vector<std::uint8_t>& m) {
    RouteStack stack(root_, "host", "", false);
    auto out = stack.answer(m);
    EXPECT_EQ(out.size(), 1u);
    return out.back();
  }
  // Must stay declared before root_, whose initialiser reads its path.
  vorn::testing::TempDir tmp_{"vorn-rtemu"};
  fs::path root_ = tmp_.path();
};

TEST_F(RouteStandIn, ALookUpAnswersTheOnLinkInterfaceOrTheRouter) {
  struct Row {
    const char* dst;
    std::uint8_t family;
    std::uint16_t index;
    std::uint8_t type;
    int errno_value;
  };
  for (const auto& row :
       {Row{"10.0.0.5", rt::kAfLink, 4, rt::kIftEther, 0},
        Row{"10.0.1.7", rt::kAfLink, 6, rt::kIftBridge, 0},
        Row{"127.0.0.9", rt::kAfLink, 1, rt::kIftLoop, 0}, Row{"8.8.8.8", rt::kAfInet, 0, 0, 0}}) {
    const auto r = reply(message(rt::kGet, row.dst));
    EXPECT_EQ(rt::load<std::int32_t>(r, rt::kOffPid), ::getpid());
    EXPECT_EQ(rt::load<std::int32_t>(r, rt::kOffSeq), 9);
    EXPECT_EQ(rt::load<std::int32_t>(r, rt::kOffErrno), row.errno_value) << row.dst;
    EXPECT_EQ(rt::load<std::int32_t>(r, rt::kOffAddrs), rt::kRtaDst | rt::kRtaGateway);
    EXPECT_EQ(r[169], row.family) << row.dst;
    if (row.family == rt::kAfLink) {
      EXPECT_EQ(rt::load<std::uint16_t>(r, 170), row.index) << row.dst;
      EXPECT_EQ(r[172], row.type) << row.dst;
    } else {
      EXPECT_NE(rt::load<std::int32_t>(r, rt::kOffFlags) & rt::kRtfGateway, 0);
      EXPECT_EQ(r[172], 10);  // the router's first octet in its sockaddr_in
    }
  }
  // Without a default route nothing covers a foreign address.
  write_net_document(root_, Json{{"stacks", {{"host", {{"ifaces", Json::object()}}}}}});
  // The rewritten net.json has a new file version, so the cached stack with its default route is
  // dropped before this lookup.
  EXPECT_EQ(rt::load<std::int32_t>(reply(message(rt::kGet, "8.8.8.8")), rt::kOffErrno), ESRCH);
}

TEST_F(RouteStandIn, AddDeleteAndTheDumpShareOneLayout) {
  EXPECT_EQ(rt::load<std::int32_t>(reply(message(rt::kAdd, "10.0.0.5", 4)), rt::kOffErrno), 0);
  EXPECT_EQ(rt::load<std::int32_t>(reply(message(rt::kDelete, "10.0.0.2", 4)), rt::kOffErrno),
            EPERM);
  EXPECT_EQ(rt::load<std::int32_t>(reply(message(rt::kDelete, "10.0.0.77", 4)), rt::kOffErrno),
            ENOENT);
  RouteStack stack(root_, "host", "", false);
  std::size_t size = 0;
  ASSERT_EQ(stack.sysctl(rt::kLlinfoMib, nullptr, &size), 0);
  // The epair's and the bridge's own addresses (pinned) and the entry: 224 bytes each.
  ASSERT_EQ(size, 3u * 224u);
  std::vector<std::uint8_t> dump(size);
  // One byte short, 671 against 672: the dump is refused whole, not truncated.
  std::size_t small = size - 1;
  EXPECT_EQ(stack.sysctl(rt::kLlinfoMib, dump.data(), &small), ENOMEM);
  ASSERT_EQ(stack.sysctl(rt::kLlinfoMib, dump.data(), &size), 0);
  // Own addresses are listed before neighbours and lo0 is skipped, so the added entry is the third
  // record, at 2 * 224 = 448.
  const std::span<const std::uint8_t> last = std::span(dump).subspan(448);
  EXPECT_EQ(rt::load<std::uint16_t>(last, rt::kOffMsglen), 224);
  // Up, host, link-layer and static flags together; the pinned flag is left to an interface's own
  // addresses, as the first record shows below.
  EXPECT_EQ(rt::load<std::int32_t>(last, rt::kOffFlags), 0xc05);
  EXPECT_EQ(rt::load<std::uint64_t>(last, rt::kOffExpire), 0u);
  EXPECT_EQ(last[159], 5);
  EXPECT_EQ(rt::load<std::uint16_t>(last, 170), 4);
  EXPECT_EQ(last[174], 6);
  EXPECT_EQ(last[181], 5);
  EXPECT_EQ(rt::load<std::int32_t>(std::span<const std::uint8_t>(dump), rt::kOffFlags),
            0xc05 | rt::kRtfPinned);
  EXPECT_EQ(stack.name_of(6), "vorn-br9");
  EXPECT_EQ(stack.name_of(99), std::nullopt);
  EXPECT_EQ(rt::load<std::int32_t>(reply(message(rt::kDelete, "10.0.0.5", 4)), rt::kOffErrno), 0);
}

TEST_F(RouteStandIn, FaultsAddForeignMessagesAndErrors) {
  // The pattern is matched against the label and address of the message. The injected error
  // returns before the neighbour table is changed, so the later add does not meet an entry left by
  // this one.
  std::ofstream(root_ / "faults.json") << Json::array({{{"tool", "route-socket"},
                                                        {"args", "RTM_ADD 10.0.0.5"},
                                                        {"times", 1},
                                                        {"foreign", 3},
                                                        {"rtm_errno", EEXIST}}})
                                              .dump();
  RouteStack stack(root_, "host", "", false);
  const auto out = stack.answer(message(rt::kAdd, "10.0.0.5", 4));
  // Three foreign messages and then the reply, which is always last.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_NE(out[0][rt::kOffType], rt::kAdd);
  EXPECT_EQ(rt::load<std::int32_t>(out.back(), rt::kOffErrno), EEXIST);
  // Used up: the next add goes through.
  EXPECT_EQ(
      rt::load<std::int32_t>(stack.answer(message(rt::kAdd, "10.0.0.5", 4)).back(), rt::kOffErrno),
      0);
}

// One stack answers every message of a helper child; a change another stand-in makes to the
// network in between is still seen by the next message.
TEST_F(RouteStandIn, AStackSeesChangesMadeBetweenItsMessages) {
  RouteStack stack(root_, "host", "", false);
  auto index_for = [&](const char* dst) {
    const auto out = stack.answer(message(rt::kGet, dst));
    return rt::load<std::uint16_t>(out.back(), 170);
  };
  EXPECT_EQ(index_for("10.0.0.5"), 4);
  EXPECT_EQ(
      rt::load<std::int32_t>(stack.answer(message(rt::kAdd, "10.0.0.5", 4)).back(), rt::kOffErrno),
      0);
  Json net = read_net_document(root_);
  EXPECT_EQ(net["stacks"]["host"]["neighbours"]["10.0.0.5"]["mac"], "02:42:0a:00:00:05");
  // Renumbered as the stand-ins write: new files renamed over the old ones.
  net["stacks"]["host"]["ifaces"]["epair3b"]["index"] = 7;
  write_net_document(root_, net);
  EXPECT_EQ(index_for("10.0.0.5"), 7);
  // Rewritten in place: the record, and net.json with another generation.
  Json record = net["stacks"]["host"]["ifaces"]["epair3b"];
  record["index"] = 12;
  // The record is changed first and net.json after it. The cache compares only net.json's device,
  // inode, size and modification time, so a changed record alone would go unnoticed.
  std::ofstream(root_ / "net.d" / "host" / "epair3b.json", std::ios::trunc) << record.dump();
  Json meta = read_root_file(root_, "net", Json::object());
  meta["generation"] = meta.value("generation", 0) + 1;
  std::ofstream(root_ / "net.json", std::ios::trunc) << meta.dump(4);
  EXPECT_EQ(index_for("10.0.0.5"), 12);
  // The entry added through this stack survived both.
  EXPECT_EQ(rt::load<std::int32_t>(stack.answer(message(rt::kDelete, "10.0.0.5", 12)).back(),
                                   rt::kOffErrno),
            0);
}

// A helper child's socket: its changes are seen in this process at once and reach net.json
// together when it closes, over what other stand-ins wrote meanwhile.
TEST_F(RouteStandIn, ASocketsChangesReachTheFileWhenItClosesBesideOtherWriters) {
  // One write queues one reply here, and the read takes it off the queue, so results stay paired
  // with their messages. EXPECT is used because ASSERT cannot appear in a lambda that returns a
  // value.
  auto errno_of = [](EmulatedRouteChannel& channel, const std::vector<std::uint8_t>& m) {
    EXPECT_TRUE(channel.write(m));
    std::vector<std::uint8_t> buffer(rt::kMessageBuffer);
    const auto n = channel.read(buffer);
    EXPECT_TRUE(n);
    return rt::load<std::int32_t>(buffer, rt::kOffErrno);
  };
  // Reads the state files anew each time, so it shows what has been saved, not what the process is
  // still holding.
  auto neighbours = [&] { return read_net_document(root_)["stacks"]["host"]["neighbours"]; };
  {
    EmulatedRouteChannel channel(RouteStack(root_, "host", "", false));
    EXPECT_EQ(errno_of(channel, message(rt::kAdd, "10.0.0.5", 4)), 0);
    // A second stack sees the unsaved entry because the cache belongs to the process, not to the
    // channel.
    RouteStack other(root_, "host", "", false);
    std::size_t size = 0;
    ASSERT_EQ(other.sysctl(rt::kLlinfoMib, nullptr, &size), 0);
    EXPECT_EQ(size, 3u * 224u);  // the two own addresses and the entry
    EXPECT_FALSE(neighbours().contains("10.0.0.5"));
    // Another stand-in changes the network while the socket is open.
    Json net = read_net_document(root_);
    net["stacks"]["host"]["ifaces"]["epair3b"]["mtu"] = 9000;
    net["stacks"]["host"]["neighbours"]["10.0.1.9"] = {{"mac", "02:42:0a:00:01:09"},
                                                       {"iface", "vorn-br9"}};
    net["stacks"]["host"]["neighbours"]["10.0.1.8"] = {{"mac", "02:42:0a:00:01:08"},
                                                       {"iface", "vorn-br9"}};
    write_net_document(root_, net);
    EXPECT_EQ(errno_of(channel, message(rt::kAdd, "10.0.0.6", 4)), 0);
    // Withdraws an entry that the other writer made. It is kept as an explicit removal, so that
    // closing erases it from the file's table.
    EXPECT_EQ(errno_of(channel, message(rt::kDelete, "10.0.1.9", 6)), 0);
    EXPECT_EQ(errno_of(channel, message(rt::kDelete, "10.0.0.5", 4)), 0);
    // The first delete already took effect in the shared cache, though nothing has been saved yet.
    EXPECT_EQ(errno_of(channel, message(rt::kDelete, "10.0.0.5", 4)), ENOENT);
    EXPECT_EQ(errno_of(channel, message(rt::kAdd, "10.0.0.7", 4)), 0);
  }
  const Json net = read_net_document(root_);
  const Json& table = net["stacks"]["host"]["neighbours"];
  EXPECT_EQ(table, (Json{{"10.0.0.6", {{"mac", "02:42:0a:00:00:06"}, {"iface", "epair3b"}}},
                         {"10.0.0.7", {{"mac", "02:42:0a:00:00:07"}, {"iface", "epair3b"}}},
                         {"10.0.1.8", {{"mac", "02:42:0a:00:01:08"}, {"iface", "vorn-br9"}}}}));
  EXPECT_EQ(net["stacks"]["host"]["ifaces"]["epair3b"]["mtu"], 9000);
}

// What another stand-in took away while a socket was open is not brought back by its close: the
// entries of an interface destroyed meanwhile, and a jail's stack that went with its jail.
TEST_F(RouteStandIn, AnEntryWhoseInterfaceOrStackWentMeanwhileIsNotWritten) {
  Json net = read_net_document(root_);
  net["stacks"]["3"] = net["stacks"]["host"];
  write_net_document(root_, net);
  {
    EmulatedRouteChannel host(RouteStack(root_, "host", "", false));
    // Destroyed before host, being declared later. Its write-back saves the kept changes of all
    // stacks under this root, host's included, so the second close finds nothing left to do.
    EmulatedRouteChannel jail(RouteStack(root_, "3", "", false));
    for (auto* channel : {&host, &jail}) {
      for (const auto& [dst, index] : {std::pair{"10.0.0.5", 4}, std::pair{"10.0.1.7", 6}}) {
        ASSERT_TRUE(channel->write(message(rt::kAdd, dst, static_cast<std::uint16_t>(index))));
        std::vector<std::uint8_t> buffer(rt::kMessageBuffer);
        ASSERT_TRUE(channel->read(buffer));
        EXPECT_EQ(rt::load<std::int32_t>(buffer, rt::kOffErrno), 0) << dst;
      }
    }
    // As a destroy and a jail's removal write it: the interface and its entries, the stack.
    net = read_net_document(root_);
    net["stacks"]["host"]["ifaces"].erase("vorn-br9");
    Json& table = net["stacks"]["host"]["neighbours"];
    for (auto it = table.begin(); it != table.end();) {
      it = (*it).value("iface", "") == "vorn-br9" ? table.erase(it) : std::next(it);
    }
    net["stacks"].erase("3");
    write_net_document(root_, net);
  }
  net = read_net_document(root_);
  EXPECT_EQ(net["stacks"]["host"]["neighbours"],
            (Json{{"10.0.0.5", {{"mac", "02:42:0a:00:00:05"}, {"iface", "epair3b"}}}}));
  // Write-back skips kept changes for a stack that it cannot find, so the removed jail's stack is
  // not created again.
  EXPECT_FALSE(net["stacks"].contains("3"));
}

TEST_F(RouteStandIn, JailCallsFollowTheJailTable) {
  EXPECT_EQ(jail_id_by_name("live"), 3);
  EXPECT_EQ(jail_id_by_name("nosuch").error().value(), ENOENT);
  EXPECT_EQ(jail_id_by_name("gone").error().value(), ENOENT);
  // The explicit length keeps the embedded null byte in the name; from the bare literal the view
  // would end after the first letter.
  EXPECT_EQ(jail_id_by_name(std::string_view("a\0b", 3)).error().value(), EINVAL);
  EXPECT_EQ(jail_attach(4).value(), EINVAL);
  EXPECT_EQ(jail_attach(99).value(), EINVAL);
  // A false error code means success. RouteStack::current() takes its key from attached_jail(),
  // whereas the other tests name theirs outright and do not depend on this attachment.
  EXPECT_FALSE(jail_attach(3));
  EXPECT_EQ(attached_jail(), 3);
  EXPECT_TRUE(current_exe().has_value());
}

}  // namespace
}  // namespace vorn::platform::sim
