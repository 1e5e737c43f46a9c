#include "vorn-overlay/dataplane/lltable.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-overlay/dataplane/arp.hpp"
#include "vorn-overlay/testing/addresses.hpp"

namespace vorn::overlay::lltable {
namespace {

namespace rt = platform::route;

using fixtures::ip;
using fixtures::mac;

// Bytes written at offsets of a zeroed message, as the offset tables give them.
std::vector<std::uint8_t> fixture(std::size_t length,
                                  std::initializer_list<std::pair<std::size_t, std::uint8_t>> at) {
  std::vector<std::uint8_t> bytes(length, 0);
  for (const auto& [offset, value] : at) bytes[offset] = value;
  return bytes;
}

// A routing socket whose replies a test writes: `reply` sees each message sent and answers the
// messages to read, in order.
class ScriptedChannel final : public platform::RouteChannel {
 public:
  using Reply = std::function<std::vector<std::vector<std::uint8_t>>(std::vector<std::uint8_t>)>;
  explicit ScriptedChannel(Reply reply, std::vector<std::vector<std::uint8_t>>* sent)
      : reply_(std::move(reply)), sent_(sent) {}
  tl::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> msg) override {
    std::vector<std::uint8_t> bytes(msg.begin(), msg.end());
    sent_->push_back(bytes);
    for (auto& m : reply_(bytes)) pending_.push_back(std::move(m));
    return msg.size();
  }
  tl::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override {
    if (pending_.empty()) return 0;
    auto m = std::move(pending_.front());
    pending_.pop_front();
    std::copy(m.begin(), m.end(), buffer.begin());
    return m.size();
  }

 private:
  Reply reply_;
  std::vector<std::vector<std::uint8_t>>* sent_;
  std::deque<std::vector<std::uint8_t>> pending_;
};

constexpr std::int32_t kPid = 4242;
using Msgs = std::vector<std::vector<std::uint8_t>>;

// The kernel's answer to `msg`: the message itself with the pid and errno filled in.
std::vector<std::uint8_t> echo(std::vector<std::uint8_t> msg, std::int32_t errno_value = 0) {
  msg.resize(rt::kMessageBuffer, 0);
  rt::store<std::int32_t>(msg, rt::kOffPid, kPid);
  rt::store<std::int32_t>(msg, rt::kOffErrno, errno_value);
  return msg;
}

// A look-up reply naming gateway family, index and type.
std::vector<std::uint8_t> link_reply(std::vector<std::uint8_t> msg, std::uint8_t family,
                                     std::uint16_t index, std::uint8_t type,
                                     std::int32_t flags = 0) {
  auto r = echo(std::move(msg));
  rt::store<std::int32_t>(r, rt::kOffAddrs, rt::kRtaDst | rt::kRtaGateway);
  rt::store<std::int32_t>(r, rt::kOffFlags, flags);
  r[168] = 54;
  r[169] = family;
  rt::store<std::uint16_t>(r, 168 + 2, index);
  r[168 + 4] = type;
  return r;
}

struct Harness {
  std::vector<std::vector<std::uint8_t>> sent;
  RouteSocket socket(ScriptedChannel::Reply reply) {
    return RouteSocket(std::make_unique<ScriptedChannel>(std::move(reply), &sent), kPid);
  }
};

TEST(RouteMessages, TheLookUpIs168BytesWithTheDestinationOnly) {
  Harness h;
  auto socket = h.socket([](auto m) { return Msgs{link_reply(m, 18, 4, 6)}; });
  EXPECT_EQ(socket.resolve_link(ip("10.0.0.5")), (std::pair<std::uint16_t, std::uint8_t>{4, 6}));
  ASSERT_EQ(h.sent.size(), 1u);
  EXPECT_EQ(h.sent[0], fixture(168, {{0, 168},
                                     {2, 5},
                                     {3, 4},
                                     {12, 1},
                                     {20, 1},
                                     {152, 16},
                                     {153, 2},
                                     {156, 10},
                                     {157, 0},
                                     {158, 0},
                                     {159, 5}}));
}

TEST(RouteMessages, TheAddIs222BytesWithFlags0xc04InitsAndTheMac) {
  Harness h;
  auto socket =
      h.socket([](auto m) { return Msgs{m[3] == rt::kGet ? link_reply(m, 18, 4, 209) : echo(m)}; });
  socket.add(ip("10.0.0.5"), mac("02:42:0a:00:00:05"));
  ASSERT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(
      h.sent[1],
      fixture(222, {{0, 222}, {2, 5},     {3, 1},   {8, 0x04}, {9, 0x0c},   {12, 3},   {20, 2},
                    {32, 4},  {152, 16},  {153, 2}, {156, 10}, {159, 5},    {168, 54}, {169, 18},
                    {170, 4}, {172, 209}, {174, 6}, {176, 2},  {177, 0x42}, {178, 10}, {181, 5}}));
}

TEST(RouteMessages, TheDeleteIs222BytesWithoutAHardwareAddress) {
  Harness h;
  auto socket = h.socket([](auto m) { return Msgs{echo(m)}; });
  EXPECT_TRUE(socket.delete_on(ip("10.0.0.9"), 4, 6));
  EXPECT_EQ(h.sent[0], fixture(222, {{0, 222},
                                     {2, 5},
                                     {3, 2},
                                     {8, 0x04},
                                     {9, 0x0c},
                                     {12, 3},
                                     {20, 1},
                                     {152, 16},
                                     {153, 2},
                                     {156, 10},
                                     {159, 9},
                                     {168, 54},
                                     {169, 18},
                                     {170, 4},
                                     {172, 6}}));
}

TEST(RouteMessages, RepliesOfOthersAreSkippedUpTo255) {
  auto foreign = [](std::size_t n) {
    return [n](std::vector<std::uint8_t> m) {
      std::vector<std::vector<std::uint8_t>> out(n, echo(m));
      for (auto& f : out) rt::store<std::int32_t>(f, rt::kOffSeq, 99);  // another sender's
      out.push_back(echo(m));
      return out;
    };
  };
  Harness ok;
  EXPECT_TRUE(ok.socket(foreign(255)).delete_on(ip("10.0.0.9"), 4, 6));
  Harness h;
  auto socket = h.socket(foreign(256));
  EXPECT_EQ(testing::error_of([&] { socket.delete_on(ip("10.0.0.9"), 4, 6); }),
            "withdraw ARP entry 10.0.0.9 failed (RTM_DELETE on a PF_ROUTE socket): "
            "Connection timed out (os error 110)");
}

TEST(RouteMessages, AReplyOfAnotherPidOrTypeIsNotOurs) {
  Harness h;
  auto socket = h.socket([](auto m) {
    auto other_pid = echo(m);
    rt::store<std::int32_t>(other_pid, rt::kOffPid, 1);
    auto other_type = echo(m);
    other_type[3] = rt::kAdd;
    return Msgs{other_pid, other_type, echo(m, EEXIST)};
  });
  try {
    socket.delete_on(ip("10.0.0.9"), 4, 6);
    FAIL() << "no error";
  } catch (const LlError& e) {
    EXPECT_EQ(e.os_errno(), EEXIST);
  }
}

TEST(RouteMessages, AnAbsentEntryIsFalseAndLogged) {
  vorn::logging::ScopedCapture capture;
  Harness h;
  auto socket = h.socket([](auto m) { return Msgs{echo(m, ENOENT)}; });
  EXPECT_FALSE(socket.delete_on(ip("10.0.0.9"), 4, 6));
  EXPECT_TRUE(capture.contains({.message = "link-layer entry was already absent"}));
}

TEST(RouteMessages, KernelRefusalsCarryTheirHints) {
  struct Row {
    int code;
    std::string label;
    std::string hint;
  };
  const std::vector<Row> rows{
      {EPERM, "RTM_DELETE",
       "; the kernel refuses to delete an interface's own address (LLE_IFADDR is immutable); "
       "this entry was never VorN's"},
      {EPERM, "RTM_ADD", "; writing to a routing socket needs root"},
      {ESRCH, "RTM_GET",
       "; no route in this stack covers that address; from inside a task jail that means the "
       "address is on no configured subnet"},
      {EINVAL, "RTM_ADD",
       "; the kernel rejected the message: a link-layer entry needs RTA_GATEWAY to be an AF_LINK "
       "sockaddr with a non-zero sdl_index"},
      {EHOSTUNREACH, "RTM_GET",
       "; the address resolved through a gateway, so it is not on-link here"},
      {EEXIST, "RTM_ADD", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(kernel_hint(row.code, row.label), row.hint) << row.code;
  Harness h;
  auto socket = h.socket([](auto m) { return Msgs{echo(m, EPERM)}; });
  EXPECT_EQ(testing::error_of([&] { socket.delete_on(ip("10.0.0.1"), 4, 6); }),
            "withdraw ARP entry 10.0.0.1 failed (RTM_DELETE on a PF_ROUTE socket): "
            "Operation not permitted (os error 1); " +
                rows[0].hint.substr(2));
}

// Each refusal names its address once, in the words of the step that failed.
TEST(RouteMessages, AKernelRefusalNamesTheAddressOnce) {
  Harness lookup;
  auto looked = lookup.socket([](auto m) { return Msgs{echo(m, ESRCH)}; });
  EXPECT_EQ(testing::error_of([&] { looked.add(ip("10.99.0.9"), mac("02:42:0a:63:00:09")); }),
            "look up the on-link interface for 10.99.0.9 failed (RTM_GET on a PF_ROUTE socket): "
            "No such process (os error 3); no route in this stack covers that address; from "
            "inside a task jail that means the address is on no configured subnet");
}

TEST(RouteMessages, TheLookUpRefusesWhatIsNotOnLink) {
  struct Row {
    std::uint8_t family;
    std::uint16_t index;
    std::uint8_t type;
    std::int32_t flags;
    std::string reason;  // empty: accepted
  };
  const std::vector<Row> rows{
      {2, 4, 6, 0,
       "the route to it has an address-family-2 gateway rather than an AF_LINK one, i.e. it "
       "resolves through a router (often the task's default route)"},
      {18, 4, 6, rt::kRtfGateway, "the matching route is indirect (RTF_GATEWAY)"},
      {18, 0, 6, 0, "the gateway sockaddr has no interface index, which lla_rt_output() requires"},
      {18, 4, 24, 0, "it is on interface type 24 (IFT_*), which has no ARP"},
      {18, 4, 209, 0, ""},
      {18, 4, 135, 0, ""},
  };
  for (const auto& row : rows) {
    Harness h;
    auto socket = h.socket(
        [&](auto m) { return Msgs{link_reply(m, row.family, row.index, row.type, row.flags)}; });
    const auto text = testing::error_of([&] { socket.resolve_link(ip("10.0.0.5")); });
    if (row.reason.empty()) {
      EXPECT_EQ(text, "ok");
    } else {
      EXPECT_EQ(text, "10.0.0.5 is not on-link in this network stack (" + row.reason +
                          "); a static ARP entry needs the address to be covered by a directly "
                          "attached prefix on an Ethernet-like interface. Check that the task's "
                          "epair holds an address in the same subnet and is up");
    }
  }
  Harness h;
  auto socket = h.socket([](auto m) { return Msgs{echo(m)}; });
  EXPECT_NE(testing::error_of([&] {
              socket.resolve_link(ip("10.0.0.5"));
            }).find("(the RTM_GET reply carried no RTA_GATEWAY sockaddr (rtm_addrs = 0x1))"),
            std::string::npos);
}

// One dump record: header, destination, link-layer gateway with `alen` address bytes.
std::vector<std::uint8_t> record(const char* addr, std::uint16_t index, std::uint8_t alen,
                                 std::int32_t flags, std::uint64_t expire,
                                 std::size_t length = 224) {
  std::vector<std::uint8_t> r(224, 0);
  rt::store<std::uint16_t>(r, 0, static_cast<std::uint16_t>(length));
  rt::store<std::int32_t>(r, rt::kOffFlags, flags);
  rt::store<std::uint64_t>(r, rt::kOffExpire, expire);
  r[152] = 16;
  r[153] = 2;
  const auto a = ip(addr);
  std::copy(a.octets.begin(), a.octets.end(), r.begin() + 156);
  r[168] = 54;
  r[169] = 18;
  rt::store<std::uint16_t>(r, 170, index);
  r[172] = 6;
  r[174] = alen;
  const std::uint8_t m[6] = {2, 0x42, a.octets[0], a.octets[1], a.octets[2], a.octets[3]};
  std::copy(std::begin(m), std::end(m), r.begin() + 176);
  r.resize(length);
  return r;
}

std::optional<std::string> names(std::uint32_t index) {
  if (index == 4) return "epair3b";
  return std::nullopt;
}

TEST(LinkLayerDump, RecordsBecomeRowsInOrder) {
  auto dump = record("10.0.0.5", 4, 6, 0xc05, 0);
  const auto incomplete = record("10.0.0.6", 4, 0, 0x405, 30);
  const auto pinned = record("10.0.0.2", 9, 6, 0xc05 | rt::kRtfPinned, 0);
  dump.insert(dump.end(), incomplete.begin(), incomplete.end());
  dump.insert(dump.end(), pinned.begin(), pinned.end());
  const auto rows = parse_table(dump, names);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (LlEntry{ip("10.0.0.5"), mac("02:42:0a:00:00:05"), 4, "epair3b", 0xc05, 0}));
  EXPECT_EQ(rows[1], (LlEntry{ip("10.0.0.6"), std::nullopt, 4, "epair3b", 0x405, 30}));
  const auto entries = std::vector{arp::ArpEntry::from_ll(rows[0]), arp::ArpEntry::from_ll(rows[1]),
                                   arp::ArpEntry::from_ll(rows[2])};
  EXPECT_EQ(entries[0].text,
            "10.0.0.5 at 02:42:0a:00:00:05 on epair3b ifindex 4 flags 0xc05 expire 0");
  EXPECT_TRUE(entries[0].permanent);
  EXPECT_EQ(entries[1].text, "10.0.0.6 at (incomplete) on epair3b ifindex 4 flags 0x405 expire 30");
  EXPECT_FALSE(entries[1].permanent);
  EXPECT_TRUE(entries[2].pinned);
  EXPECT_EQ(entries[2].text,
            "10.0.0.2 at 02:42:0a:00:00:02 on ? ifindex 9 flags 0x100c05 expire 0");
  EXPECT_EQ(arp::owned_entries(entries, {}), std::vector{entries[0]});
  EXPECT_TRUE(arp::owned_entries(entries, {ip("10.0.0.5")}).empty());
}

TEST(LinkLayerDump, AShortGatewayReadsAsZeros) {
  const auto rows = parse_table(record("10.0.0.5", 4, 6, 0xc05, 0, 176), names);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ifindex, 4u);
  EXPECT_EQ(rows[0].mac, mac("00:00:00:00:00:00"));  // sdl_data lies past the end
}

TEST(LinkLayerDump, MalformedRecordsAreRefusedWhole) {
  struct Row {
    std::vector<std::uint8_t> dump;
    std::string error;
  };
  auto prefix = "the link-layer table dump is malformed at byte ";
  const std::vector<Row> rows{
      {std::vector<std::uint8_t>(100, 0),
       "0 of 100: fewer bytes left than one rt_msghdr; the header layout must have drifted from "
       "the kernel's"},
      {record("10.0.0.5", 4, 6, 0, 0, 224).size() ? [] {
         auto r = record("10.0.0.5", 4, 6, 0, 0);
         rt::store<std::uint16_t>(r, 0, 300);
         return r;
       }()
                                                  : std::vector<std::uint8_t>{},
       "0 of 224: rtm_msglen is 300, which is not a whole record"},
      {record("10.0.0.5", 4, 6, 0, 0, 152), "0 of 152: record has no RTA_DST sockaddr"},
      {record("10.0.0.5", 4, 6, 0, 0, 158), "0 of 158: RTA_DST sockaddr is truncated"},
      {record("10.0.0.5", 4, 6, 0, 0, 170), "0 of 170: record has no RTA_GATEWAY sockaddr"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::error_of([&] { parse_table(row.dump, names); }), prefix + row.error);
  }
}

TEST(LinkLayerDump, TheReadGrowsByAnEighthOnEnomemAtMostEightTimes) {
  std::vector<std::size_t> sizes;
  auto always_grown = [&](std::span<const int> mib, void* old, std::size_t* len) {
    EXPECT_EQ(std::vector<int>(mib.begin(), mib.end()), (std::vector<int>{4, 17, 0, 2, 2, 0x400}));
    if (old == nullptr) {
      *len = 800;
      return 0;
    }
    sizes.push_back(*len);
    return ENOMEM;
  };
  EXPECT_EQ(sys::lltable_dump(always_grown), tl::unexpected(ENOMEM));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{800, 901, 1014, 1141, 1284, 1445, 1626, 1830}));

  int reads = 0;
  auto grows_once = [&](std::span<const int>, void* old, std::size_t* len) {
    if (old == nullptr) {
      *len = 8;
      return 0;
    }
    if (++reads == 1) return ENOMEM;
    *len = 3;
    return 0;
  };
  EXPECT_EQ(sys::lltable_dump(grows_once)->size(), 3u);

  int calls = 0;
  auto empty = [&](std::span<const int>, void*, std::size_t* len) {
    ++calls;
    *len = 0;
    return 0;
  };
  EXPECT_TRUE(sys::lltable_dump(empty)->empty());
  EXPECT_EQ(calls, 1);
}

TEST(JailIds, ANumberIsTheJidAndAnythingElseANameToLookUp) {
  EXPECT_EQ(resolve_jid("17"), 17);
  EXPECT_EQ(resolve_jid("-3"), -3);
  try {
    resolve_jid(std::string_view("we\0b", 4));
    FAIL() << "no error";
  } catch (const LlError& e) {
    EXPECT_EQ(e.kind(), LlError::Kind::no_such_jail);
    EXPECT_EQ(e.os_errno(), EINVAL);
  }
}

}  // namespace
}  // namespace vorn::overlay::lltable
