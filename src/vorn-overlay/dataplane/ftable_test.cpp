#include "vorn-overlay/dataplane/ftable.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::overlay {
namespace {

core::Ipv4Addr ft_ip(const char* text) { return *core::Ipv4Addr::parse(text); }
core::MacAddr ft_mac(const char* text) { return *core::MacAddr::parse(text); }

// What one request carried: the request word, the ifdrv fields and a copy of the payload.
struct SeenRequest {
  unsigned long request = 0;
  std::string name;
  std::uint64_t command = 0, length = 0;
  std::vector<std::uint8_t> payload;
};

struct FtableRecorder {
  std::vector<SeenRequest> seen;
  std::error_code answer;
  std::vector<std::uint8_t> fill;  // written into a get's payload
  Ftable ftable() {
    return Ftable([this](unsigned long request, platform::IfdrvBytes& ifdrv) {
      SeenRequest r;
      r.request = request;
      r.name = reinterpret_cast<const char*>(ifdrv.data());
      std::memcpy(&r.command, ifdrv.data() + 16, 8);
      std::memcpy(&r.length, ifdrv.data() + 24, 8);
      std::uint64_t address = 0;
      std::memcpy(&address, ifdrv.data() + 32, 8);
      auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
      if (!fill.empty())
        std::memcpy(data, fill.data(), std::min<std::size_t>(fill.size(), r.length));
      r.payload.assign(data, data + r.length);
      seen.push_back(std::move(r));
      return answer;
    });
  }
};

template <typename F>
FtableError ftable_error(F f) {
  try {
    f();
  } catch (const FtableError& e) {
    return e;
  }
  throw std::runtime_error("no FtableError");
}

TEST(FtableRequests, AddSendsTheEntryCommandWithMacAndSocketAddress) {
  FtableRecorder rec;
  rec.ftable().add("vorn-vx42", FtableEntry{ft_ip("10.0.0.7"), ft_mac("02:42:0a:00:01:07")});
  ASSERT_EQ(rec.seen.size(), 1U);
  const auto& r = rec.seen[0];
  EXPECT_EQ(r.request, 0x8028697BUL);
  EXPECT_EQ(r.name, "vorn-vx42");
  EXPECT_EQ(r.command, 13U);
  EXPECT_EQ(r.length, 76U);
  std::vector<std::uint8_t> want(76, 0);
  const std::uint8_t mac[] = {0x02, 0x42, 0x0a, 0x00, 0x01, 0x07};
  std::memcpy(want.data() + 22, mac, 6);
  want[32] = 16;
  want[33] = 2;
  const std::uint8_t addr[] = {10, 0, 0, 7};
  std::memcpy(want.data() + 36, addr, 4);
  EXPECT_EQ(r.payload, want);
}

TEST(FtableRequests, RemoveAndFlushPayloads) {
  FtableRecorder rec;
  const Ftable ft = rec.ftable();
  ft.remove("v", ft_mac("02:42:0a:00:01:07"));
  ft.flush("v", FlushScope::All);
  ft.flush("v", FlushScope::Dynamic);
  ASSERT_EQ(rec.seen.size(), 3U);
  EXPECT_EQ(rec.seen[0].command, 14U);
  EXPECT_EQ(rec.seen[0].payload[22], 0x02);
  EXPECT_EQ(rec.seen[0].payload[27], 0x07);
  EXPECT_EQ(rec.seen[0].payload[32], 0);
  EXPECT_EQ(rec.seen[1].command, 15U);
  std::uint32_t flags = 0;
  std::memcpy(&flags, rec.seen[1].payload.data(), 4);
  EXPECT_EQ(flags, 1U);
  std::memcpy(&flags, rec.seen[2].payload.data(), 4);
  EXPECT_EQ(flags, 0U);
}

TEST(FtableRequests, ConcreteUnicastOnlyAndNoRequestOtherwise) {
  FtableRecorder rec;
  for (const char* remote : {"0.0.0.0", "255.255.255.255", "239.1.2.3"}) {
    const auto e = ftable_error([&] {
      rec.ftable().add("v", FtableEntry{ft_ip(remote), ft_mac("02:42:0a:00:01:07")});
    });
    EXPECT_EQ(e.kind(), FtableError::Kind::Refused);
    EXPECT_EQ(e.message(), fmt::format("vxlan FDB: refusing to program 02:42:0a:00:01:07 -> {}: "
                                       "the remote VTEP must be a concrete unicast address; the "
                                       "kernel rejects INADDR_ANY and multicast",
                                       remote));
  }
  EXPECT_TRUE(rec.seen.empty());
}

TEST(FtableRequests, ASixteenByteNameFailsBeforeAnyRequest) {
  FtableRecorder rec;
  const auto e = ftable_error([&] { rec.ftable().config("vorn-vx123456789"); });
  EXPECT_EQ(e.code(), std::errc::filename_too_long);
  EXPECT_EQ(
      e.message(),
      fmt::format("vxlan FDB: read configuration on interface 'vorn-vx123456789' failed "
                  "(SIOCGDRVSPEC, VXLAN_CMD_GET_CONFIG = 0): {} (os error {})",
                  std::make_error_code(std::errc::filename_too_long).message(), ENAMETOOLONG));
  EXPECT_TRUE(rec.seen.empty());
}

TEST(FtableRequests, AFilledConfigurationIsDecoded) {
  FtableRecorder rec;
  rec.fill.assign(84, 0);
  const std::uint32_t vni = 4096, mc = 3, cnt = 100, max = 2000, timeout = 1200;
  const std::uint16_t pmin = 49152, pmax = 65535;
  std::memcpy(rec.fill.data() + 0, &vni, 4);
  const std::uint8_t local[] = {16, 2, 0x12, 0xb5, 10, 0, 0, 5};
  const std::uint8_t remote[] = {16, 2, 0x12, 0xb5, 10, 0, 0, 254};
  std::memcpy(rec.fill.data() + 4, local, sizeof local);
  std::memcpy(rec.fill.data() + 32, remote, sizeof remote);
  std::memcpy(rec.fill.data() + 60, &mc, 4);
  std::memcpy(rec.fill.data() + 64, &cnt, 4);
  std::memcpy(rec.fill.data() + 68, &max, 4);
  std::memcpy(rec.fill.data() + 72, &timeout, 4);
  std::memcpy(rec.fill.data() + 76, &pmin, 2);
  std::memcpy(rec.fill.data() + 78, &pmax, 2);
  rec.fill[80] = 0;
  rec.fill[81] = 64;
  const VtepInfo info = rec.ftable().config("vorn-vx4096");
  EXPECT_EQ(rec.seen[0].request, 0xC028697BUL);
  EXPECT_EQ(rec.seen[0].length, 84U);
  EXPECT_EQ(info, (VtepInfo{4096, std::pair{ft_ip("10.0.0.5"), std::uint16_t{4789}},
                            std::pair{ft_ip("10.0.0.254"), std::uint16_t{4789}}, 3, 100, 2000, 1200,
                            49152, 65535, false, 64}));
  rec.fill[33] = 0;  // no remote family
  EXPECT_FALSE(rec.ftable().config("vorn-vx4096").remote);
}

TEST(FtableRequests, KernelRefusalsCarryTheirHints) {
  FtableRecorder rec;
  rec.answer = std::make_error_code(std::errc::invalid_argument);
  auto e = ftable_error([&] { rec.ftable().config("em0"); });
  EXPECT_TRUE(e.message().ends_with("; the interface is not a vxlan(4) interface")) << e.message();
  rec.answer = std::make_error_code(std::errc::file_exists);
  e = ftable_error([&] {
    rec.ftable().add("v", FtableEntry{ft_ip("10.0.0.7"), ft_mac("02:42:0a:00:01:07")});
  });
  EXPECT_TRUE(e.is_already_exists());
  EXPECT_EQ(e.message(),
            "vxlan FDB: add static entry 02:42:0a:00:01:07 -> 10.0.0.7 on interface 'v' failed "
            "(SIOCSDRVSPEC, VXLAN_CMD_FTABLE_ENTRY_ADD = 13): File exists (os error 17); the "
            "entry already exists");
  const std::pair<std::errc, const char*> hints[] = {
      {std::errc::operation_not_permitted, "; the driver gates every setter behind PRIV_NET_VXLAN"},
      {std::errc::no_such_file_or_directory, "; there is no such entry in the forwarding table"},
      {std::errc::no_such_device_or_address, "; no such interface"},
      {std::errc::invalid_argument, "; the kernel rejected the payload"},
      {std::errc::no_space_on_device, "; the driver reported the forwarding table full"},
      {std::errc::address_family_not_supported, "; the entry's address family must equal"},
      {std::errc::filename_too_long, ""},
      {std::errc::io_error, ""},
  };
  for (const auto& [code, hint] : hints) {
    const auto text = ioctl_hint(std::make_error_code(code), "FTABLE_ENTRY_ADD");
    EXPECT_TRUE(text.starts_with(hint) && (*hint != '\0' || text.empty())) << text;
  }
}

TEST(FtableRequests, RemovingAnAbsentEntryIsSuccessAtDebugLevel) {
  logging::ScopedCapture capture;
  FtableRecorder rec;
  rec.answer = std::make_error_code(std::errc::no_such_file_or_directory);
  rec.ftable().remove("v", ft_mac("02:42:0a:00:01:07"));
  EXPECT_EQ(
      capture.count({.level = logging::Level::debug, .message = "FDB entry was already absent"}),
      1U);
  rec.answer = std::make_error_code(std::errc::operation_not_permitted);
  EXPECT_EQ(ftable_error([&] { rec.ftable().remove("v", ft_mac("02:42:0a:00:01:07")); }).kind(),
            FtableError::Kind::Ioctl);
}

TEST(FtableDumpParse, Rows) {
  EXPECT_TRUE(parse_dump("s", "")->empty());
  const auto one = parse_dump("s", "S 0x02 02:42:0A:00:01:07        10.0.0.7 00000000\n");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1U);
  EXPECT_EQ(one->begin()->second,
            (FtableRow{FtableEntry{ft_ip("10.0.0.7"), ft_mac("02:42:0a:00:01:07")}, 2}));
  const auto twice = parse_dump("s",
                                "D 0x00 02:42:0a:00:01:07 10.0.0.7 0\r\n"
                                "S 0x02 02:42:0a:00:01:07 10.0.0.8 0\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->begin()->second.entry.remote, ft_ip("10.0.0.8"));
  const std::pair<const char*, const char*> bad[] = {
      {"S 0x02 02:42:0a:00:01:07 10.0.0.7", "expected 5 whitespace-separated columns"},
      {"X 0x02 02:42:0a:00:01:07 10.0.0.7 0", "first column must be 'S' (static) or 'D'"},
      {"S 0x100 02:42:0a:00:01:07 10.0.0.7 0", "second column must be hex entry flags"},
      {"S 02 02:42:0a:00:01:07 10.0.0.7 0", "second column must be hex entry flags"},
      {"S 0x02 02:42:0a:00:01 10.0.0.7 0", "third column must be a MAC address"},
      {"S 0x02 02:42:0a:00:01:07 10.0.0 0", "fourth column must be an IPv4 VTEP address"},
  };
  for (const auto& [row, why] : bad) {
    const auto parsed = parse_dump("net.link.vxlan.0.ftable.dump", row);
    ASSERT_FALSE(parsed) << row;
    EXPECT_NE(parsed.error().message().find(why), std::string::npos) << parsed.error().message();
    EXPECT_TRUE(parsed.error().message().starts_with(
        "vxlan FDB (read net.link.vxlan.0.ftable.dump): cannot parse forwarding-table row \""));
  }
}

TEST(FtableDumpParse, Units) {
  EXPECT_EQ(parse_units("net.link.vxlan.3.ftable.count\nnet.link.vxlan.1.ftable.count\n"
                        "net.link.vxlan.3.ftable.count\nnet.link.vxlan.2.ftable.dump\n"
                        "net.link.vxlan.-4.ftable.count\nnet.link.vxlan.x.ftable.count\n"
                        "net.link.vxlan.+5.ftable.count\nnet.link.vxlan.legacy_port\n"),
            (std::vector<std::uint32_t>{1, 3, 5}));
}

struct FtableReaderScripted : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<vorn::ScriptedRunner> script = std::make_shared<vorn::ScriptedRunner>();
  FtableReader reader{std::make_shared<vorn::FailureCountingRunner>(script), "/sbin/sysctl"};
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io, std::move(task));
  }
};

TEST_F(FtableReaderScripted, AVanishedUnitDumpsNothing) {
  script->expect({"/sbin/sysctl", "-n", "net.link.vxlan.4.ftable.dump"},
                 CommandOutput{"", "sysctl: unknown oid 'net.link.vxlan.4.ftable.dump'\n", 1, {}});
  EXPECT_FALSE(run(reader.dump(4)));
}

TEST_F(FtableReaderScripted, AnInterfaceWithoutRemoteGetsNoProbe) {
  FtableRecorder rec;  // an all-zero configuration: no remote family
  rec.fill.assign(84, 0);
  const Ftable ft = rec.ftable();
  try {
    run(reader.resolve_unit(ft, "vorn-vx1"));
    FAIL();
  } catch (const FtableError& e) {
    EXPECT_EQ(e.kind(), FtableError::Kind::UnknownUnit);
    EXPECT_NE(e.message().find("(the interface has no remote address, so no probe entry can be "
                               "installed on it)"),
              std::string::npos);
  }
  ASSERT_EQ(rec.seen.size(), 1U);
  EXPECT_EQ(rec.seen[0].command, 0U);
  EXPECT_TRUE(script->calls().empty());
}

}  // namespace
}  // namespace vorn::overlay
