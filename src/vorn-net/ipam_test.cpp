/*
 * Runs the address plan against real files in a temporary directory and checks the addresses, the
 * error texts and the bytes on disk. Stored state is planted as JSON before the plan is opened,
 * and what was persisted is proved by opening a second plan on the same directory. An open plan
 * answers from memory, so deleting its file behind its back shows whether a later call wrote
 * again. Messages and file texts are mostly compared whole, so a change of wording or layout has
 * to be made here too.
 */
#include "vorn-net/ipam.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/killed_child.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::net {
namespace {

namespace fs = std::filesystem;

// The fixture does not make `dir_` itself: it appears with the first write() or successful open,
// which lets tests check who creates it.
class IpamDir : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next open reads it. An existing file is replaced.
  void write(std::string_view name, std::string_view text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, not as a failure.
  std::string read(std::string_view name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The result is dereferenced unchecked, so `text` has to be a valid subnet, with no host bits
  // set.
  static core::Ipv4Cidr pool(std::string_view text = "10.88.0.0/16") { return *parse_subnet(text); }
  LocalIpam open() {
    auto ipam = LocalIpam::open_with_pool(dir_, pool());
    EXPECT_TRUE(ipam) << (ipam ? "" : ipam.error().message());
    return std::move(*ipam);
  }
  // A successful open yields "opened", so a comparison with the expected message fails readably
  // when no error came.
  std::string open_error() {
    auto ipam = LocalIpam::open_with_pool(dir_, pool());
    return ipam ? "opened" : ipam.error().message();
  }

  vorn::testing::TempDir root_{"vorn-ipam"};
  // Built from `root_`, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path dir_ = root_ / "net";
};

// Doubled braces are literal ones to fmt. `allocs` is pasted in raw as ready-made "task":"address"
// pairs, and an empty string gives an empty object. It is not escaped, which lets a test plant
// duplicates or bad addresses.
std::string net_file(std::string_view name, std::string_view subnet, std::string_view allocs) {
  return fmt::format(R"({{"name":"{}","subnet":"{}","allocations":{{{}}}}})", name, subnet, allocs);
}

TEST(ParseSubnet, ParsesEdgeFormsWithTheInputAsSubnet) {
  struct Case {
    std::string text;
    std::string result;
  };
  // `result` is either the subnet as printed again or the whole error message. The last row is the
  // accepted one: a plus sign before the prefix is read and dropped in the output.
  const Case cases[] = {
      {"10.88.0.1/24",
       "invalid subnet '10.88.0.1/24': host bits set (network address is 10.88.0.0)"},
      {"10.88.0.0/300", "invalid subnet '10.88.0.0/300': invalid prefix length"},
      {"10.88.0.0/24/1", "invalid subnet '10.88.0.0/24/1': invalid prefix length"},
      {"10.88.0.0/-24", "invalid subnet '10.88.0.0/-24': invalid prefix length"},
      {"10.088.0.0/16", "invalid subnet '10.088.0.0/16': invalid IPv4 address"},
      {"10.88.0.0/+24", "10.88.0.0/24"},
  };
  for (const auto& c : cases) {
    auto got = parse_subnet(c.text);
    EXPECT_EQ(got ? got->to_string() : got.error().message(), c.result) << c.text;
    if (!got) {
      EXPECT_EQ(got.error().subnet(), c.text);
      EXPECT_EQ(got.error().kind(), IpamError::Kind::InvalidSubnet);
    }
  }
}

TEST_F(IpamDir, EveryLocalNetworkAndPoolHasAGateway) {
  // The gateway is the first address after the network address, whatever the prefix.
  EXPECT_EQ(local_gateway(pool("10.88.0.0/24")).to_string(), "10.88.0.1");
  EXPECT_EQ(local_gateway(pool("10.88.0.0/16")).to_string(), "10.88.0.1");
  // A pool too narrow for one /24 is refused, whatever width of network its owner asks for.
  for (const char* narrow : {"10.88.0.6/31", "10.88.0.7/32"}) {
    // Asking for /32 networks would make these pools wide enough by size alone, so the refusal has
    // to come from the /24 limit.
    EXPECT_FALSE(LocalIpam::open_with_pool(dir_, pool(narrow), 32)) << narrow;
    // The death test runs the call in a child process, so its abort does not end the test run, and
    // matches the text against the child's stderr.
    EXPECT_DEATH(local_gateway(pool(narrow)), "has no room for a gateway") << narrow;
  }
}

TEST(IpamErrorText, DebugNamesTheKindAndFieldsInOrder) {
  EXPECT_EQ(IpamError::corrupt("/x/a.json", "bad").debug(),
            R"(Corrupt { file: "/x/a.json", reason: "bad" })");
  EXPECT_EQ(
      IpamError::subnet_exhausted(*parse_subnet("10.88.0.0/24"), "vorn", 253, "t").debug(),
      R"(SubnetExhausted { subnet: 10.88.0.0/24, network: "vorn", capacity: 253, task_id: "t" })");
  EXPECT_EQ(IpamError::io("/x", std::error_code(ENOENT, std::system_category())).message(),
            "IPAM I/O on /x: No such file or directory (os error 2)");
}

TEST_F(IpamDir, PoolSmallerThanASlash24IsRefusedBeforeAnyDirectoryIsMade) {
  auto got = LocalIpam::open_with_pool(dir_, pool("10.88.0.0/25"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "invalid subnet '10.88.0.0/25': pool prefix must be <= /24 to carve /24 networks");
  // The pool is checked before the directory is created, so a refused configuration leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(IpamDir, MissingDirectoryIsCreatedEmpty) {
  auto ipam = open();
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(ipam.networks().empty());
}

TEST_F(IpamDir, EachCorruptFileReasonFailsTheOpen) {
  struct Case {
    std::string file;
    std::string text;
    std::string reason;
  };
  // Each row breaks one rule and keeps the others. Lab.json, for example, holds the name "Lab", so
  // the stem matches and only the name rule can object. Columns count to the end of the offending
  // token: the second "name" key ends at character 18, the /33 subnet string at character 35.
  const Case cases[] = {
      {"a.json", "{", "invalid JSON: EOF while parsing an object at line 1 column 1"},
      {"a.json", net_file("b", "10.88.0.0/24", ""),
       "network name 'b' does not match file stem 'a'"},
      {"Lab.json", net_file("Lab", "10.88.0.0/24", ""), "invalid network name 'Lab'"},
      {"a.json", net_file("a", "10.88.0.0/23", ""), "subnet 10.88.0.0/23 is not a /24"},
      {"a.json", net_file("a", "10.89.0.0/24", ""),
       "subnet 10.89.0.0/24 is outside the pool 10.88.0.0/16"},
      {"a.json", net_file("a", "10.88.0.0/24", R"("t1":"10.88.1.5")"),
       "allocation 10.88.1.5 for task t1 is outside subnet 10.88.0.0/24"},
      {"a.json", net_file("a", "10.88.0.0/24", R"("t1":"10.88.0.1")"),
       "allocation 10.88.0.1 for task t1 is a reserved address"},
      {"a.json", net_file("a", "10.88.0.0/24", R"("t1":"10.88.0.255")"),
       "allocation 10.88.0.255 for task t1 is a reserved address"},
      {"a.json", net_file("a", "10.88.0.0/24", R"("t1":"10.88.0.9","t2":"10.88.0.9")"),
       "address 10.88.0.9 allocated to both task t1 and task t2"},
      {"a.json", R"({"name":"a","name":"a","subnet":"10.88.0.0/24","allocations":{}})",
       "invalid JSON: duplicate field `name` at line 1 column 18"},
      {"a.json", R"({"name":"a","allocations":{}})",
       "invalid JSON: missing field `subnet` at line 1 column 28"},
      {"a.json", R"({"name":"a","subnet":"10.88.0.0/33","allocations":{}})",
       "invalid JSON: invalid subnet '10.88.0.0/33': prefix length exceeds 32 at line 1 column "
       "35"},
  };
  for (const auto& c : cases) {
    // A bad file left from the row before would fail this open too, and possibly be the one
    // reported.
    fs::remove_all(dir_);
    write(c.file, c.text);
    auto got = LocalIpam::open_with_pool(dir_, pool());
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind(), IpamError::Kind::Corrupt);
    EXPECT_EQ(got.error().reason(), c.reason) << c.text;
    EXPECT_EQ(got.error().path(), dir_ / c.file);
  }
}

// Directory listings come in no fixed order, but the report may not depend on that: it blames
// b.json, the later name, and lists the owners as a, then b.
TEST_F(IpamDir, TwoFilesOwningOneSubnetNameTheLaterFile) {
  write("a.json", net_file("a", "10.88.3.0/24", ""));
  write("b.json", net_file("b", "10.88.3.0/24", ""));
  EXPECT_EQ(open_error(), fmt::format("corrupt IPAM state file {}: subnet 10.88.3.0/24 is owned "
                                      "by both 'a' and 'b'",
                                      (dir_ / "b.json").string()));
}

// A task id given twice takes its later address, unlike a repeated top-level field, which is
// refused as corrupt. The array form gives name, subnet and allocations by position. c.txt would
// not parse, so the open succeeds only because other extensions are skipped.
TEST_F(IpamDir, LenientReaderTakesAnyOrderExtraKeysArrayFormAndTheLaterTaskId) {
  write("a.json", R"({"x":[1,{"y":null}],"allocations":{"t1":"10.88.0.5","t1":"10.88.0.6"},)"
                  R"("subnet":"10.88.0.0/24","name":"a"})");
  write("b.json", R"(["b","10.88.1.0/24",{"t2":"10.88.1.2"}])");
  write("c.txt", "not json");
  auto ipam = open();
  EXPECT_EQ(ipam.address_of("a", "t1")->to_string(), "10.88.0.6");
  EXPECT_EQ(ipam.address_of("b", "t2")->to_string(), "10.88.1.2");
  EXPECT_EQ(ipam.subnet("b")->to_string(), "10.88.1.0/24");
  EXPECT_FALSE(ipam.address_of("b", "t1"));
  EXPECT_FALSE(ipam.subnet("c"));
}

TEST_F(IpamDir, GoldenFileForOneTask) {
  auto ipam = open();
  // In place before the allocation, since that one call logs both the new network and the new
  // address.
  logging::ScopedCapture capture;
  const std::string task = "abcdefghijklmnopqrstuvwxy";
  ASSERT_EQ(task.size(), 25U);
  // The network did not exist: allocate carves it first. The task gets .2 because .0 is the
  // network address and .1 the gateway.
  ASSERT_EQ(ipam.allocate("vorn", task)->to_string(), "10.88.0.2");
  EXPECT_EQ(read("vorn.json"),
            "{\n"
            "  \"name\": \"vorn\",\n"
            "  \"subnet\": \"10.88.0.0/24\",\n"
            "  \"allocations\": {\n"
            "    \"abcdefghijklmnopqrstuvwxy\": \"10.88.0.2\"\n"
            "  }\n"
            "}");
  EXPECT_FALSE(fs::exists(dir_ / "vorn.json.tmp"));
  EXPECT_EQ(capture.count({.target = "vorn_net::ipam",
                           .message = "created local network",
                           .fields = {{"network", "vorn"}, {"subnet", "10.88.0.0/24"}}}),
            1U);
  EXPECT_EQ(
      capture.count({.target = "vorn_net::ipam",
                     .message = "allocated task address",
                     .fields = {{"network", "vorn"}, {"task_id", task}, {"ip", "10.88.0.2"}}}),
      1U);
  // Releasing the last task keeps the network and its subnet, and only empties its allocations.
  ASSERT_TRUE(ipam.release(task));
  EXPECT_EQ(read("vorn.json"),
            "{\n  \"name\": \"vorn\",\n  \"subnet\": \"10.88.0.0/24\",\n  \"allocations\": {}\n}");
  auto again = parse_network_file(read("vorn.json"));
  EXPECT_EQ(again, (NetworkState{"vorn", *parse_subnet("10.88.0.0/24"), {}}));
}

TEST_F(IpamDir, NetworksAreCarvedInOrderUntilThePoolIsFull) {
  // This pool is exactly one /24, so the first network uses it up.
  auto small = LocalIpam::open_with_pool(dir_, pool("10.88.0.0/24"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->ensure_network("a")->to_string(), "10.88.0.0/24");
  auto full = small->ensure_network("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "local bridge pool 10.88.0.0/24 exhausted: all 1 /24 subnets are in use, cannot "
            "create network 'b'");
  EXPECT_EQ(full.error().capacity(), 1U);
  EXPECT_EQ(full.error().prefix(), 24);
  // A network that could not be carved leaves no file, which the next open would otherwise load.
  EXPECT_FALSE(fs::exists(dir_ / "b.json"));

  fs::remove_all(dir_);
  auto ipam = open();
  EXPECT_EQ(ipam.ensure_network("a")->to_string(), "10.88.0.0/24");
  EXPECT_EQ(ipam.ensure_network("b")->to_string(), "10.88.1.0/24");
  // The plan still knows "a", so it answers from memory and the deleted file stays away.
  fs::remove(dir_ / "a.json");
  EXPECT_EQ(ipam.ensure_network("a")->to_string(), "10.88.0.0/24");
  EXPECT_FALSE(fs::exists(dir_ / "a.json")) << "an existing network is not written again";
}

// A network carved at the pool's size holds more tasks than a /24; a stored /24 network grows to
// it with its addresses kept, and the widened file reads back.
TEST_F(IpamDir, ANetworkSizedFromThePoolHoldsMoreThanASlashTwentyFour) {
  {
    // Carving at the pool's own prefix leaves room for exactly one network.
    auto wide = LocalIpam::open_with_pool(dir_, pool(), 16);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->ensure_network("vorn")->to_string(), "10.88.0.0/16");
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(wide->allocate("vorn", fmt::format("t{:03}", i))) << i;
    }
    // Task number i gets the pool's base plus i + 2. For 253 that is 255, an ordinary host address
    // in a /16 though it would be the broadcast address of a /24. For 299 it is 301 = 256 + 45,
    // hence 10.88.1.45.
    EXPECT_EQ(wide->address_of("vorn", "t253")->to_string(), "10.88.0.255");
    EXPECT_EQ(wide->address_of("vorn", "t299")->to_string(), "10.88.1.45");
    auto other = wide->ensure_network("other");
    ASSERT_FALSE(other);
    // Capacity counts networks here, not addresses: one /16 fits in the pool.
    EXPECT_EQ(other.error().capacity(), 1U);
    EXPECT_EQ(other.error().prefix(), 16);
  }
  fs::remove_all(dir_);
  write("vorn.json", net_file("vorn", "10.88.0.0/24",
                              R"("a0000000000000000000000a0":"10.88.0.2",)"
                              R"("b0000000000000000000000b0":"10.88.0.254")"));
  auto grown = LocalIpam::open_with_pool(dir_, pool(), 16);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_TRUE(grown->widened("vorn"));
  EXPECT_EQ(grown->subnet("vorn")->to_string(), "10.88.0.0/16");
  EXPECT_EQ(grown->address_of("vorn", "b0000000000000000000000b0")->to_string(), "10.88.0.254");
  // The search takes the lowest free address, .3, and does not continue after the highest one in
  // use, .254. This allocation is also the first change since the open, so it is what writes the
  // /16 to the file.
  EXPECT_EQ(grown->allocate("vorn", "c0000000000000000000000c0")->to_string(), "10.88.0.3");
  EXPECT_NE(read("vorn.json").find("\"10.88.0.0/16\""), std::string::npos) << read("vorn.json");
  auto reopened = LocalIpam::open_with_pool(dir_, pool(), 16);
  ASSERT_TRUE(reopened);
  // The file already says /16, so there is nothing left to grow.
  EXPECT_FALSE(reopened->widened("vorn"));
  EXPECT_EQ(reopened->networks().at("vorn").allocations.size(), 3U);
  // The default carve still reads the stored /24 as it is.
  fs::remove_all(dir_);
  write("vorn.json", net_file("vorn", "10.88.0.0/24", ""));
  auto narrow = open();
  EXPECT_FALSE(narrow.widened("vorn"));
  EXPECT_EQ(narrow.subnet("vorn")->to_string(), "10.88.0.0/24");
  // Two stored /24 networks in one block keep their size.
  write("b.json", net_file("b", "10.88.1.0/24", ""));
  auto shared = LocalIpam::open_with_pool(dir_, pool(), 16);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->widened("vorn"));
  EXPECT_EQ(shared->subnet("vorn")->to_string(), "10.88.0.0/24");
}

TEST_F(IpamDir, NetworkNameRule) {
  auto ipam = open();
  // The 65 characters are one over the limit; the 64 accepted further down are the limit itself.
  const std::string names[] = {"Lab", ".x", "", std::string(65, 'a'), "a b", "a:b"};
  for (const auto& name : names) {
    auto got = ipam.ensure_network(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(),
              fmt::format("invalid network name '{}': only [a-z0-9._-] (max 64 chars, no leading "
                          "dot) are allowed",
                          name));
    // allocate creates missing networks, so it has to apply the name rule as well.
    EXPECT_FALSE(ipam.allocate(name, "t"));
  }
  EXPECT_TRUE(ipam.ensure_network(std::string(64, 'a')));
  EXPECT_TRUE(ipam.ensure_network("a.b_c-9"));
}

TEST_F(IpamDir, ExhaustionAfter253TasksAndAReleasedMiddleAddressIsReused) {
  auto ipam = open();
  // A /24 has 256 addresses; less the network address, the gateway and the broadcast address, 253
  // remain, .2 to .254.
  for (int i = 0; i < 253; ++i) {
    auto addr = ipam.allocate("vorn", fmt::format("task{:03}", i));
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->to_string(), fmt::format("10.88.0.{}", i + 2));
  }
  auto full = ipam.allocate("vorn", "late");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "subnet 10.88.0.0/24 of network 'vorn' exhausted: all 253 host addresses are "
            "allocated, cannot allocate for task late");
  EXPECT_EQ(full.error().capacity(), 253U);

  // A task that already has an address gets it again even when the subnet is full: 100 + 2 = 102.
  EXPECT_EQ(ipam.allocate("vorn", "task100")->to_string(), "10.88.0.102");
  auto freed = ipam.release("task100");
  ASSERT_TRUE(freed);
  ASSERT_EQ(freed->size(), 1U);
  EXPECT_EQ((*freed)[0].first, "vorn");
  EXPECT_EQ((*freed)[0].second.to_string(), "10.88.0.102");
  // The freed .102 is the only gap, so the task refused before now gets it.
  EXPECT_EQ(ipam.allocate("vorn", "late")->to_string(), "10.88.0.102");

  auto reopened = open();
  EXPECT_EQ(reopened.address_of("vorn", "late")->to_string(), "10.88.0.102");
  EXPECT_FALSE(reopened.address_of("vorn", "task100"));
}

TEST_F(IpamDir, RepeatedAllocateAndEmptyReleaseWriteNothing) {
  auto ipam = open();
  ASSERT_EQ(ipam.allocate("vorn", "t1")->to_string(), "10.88.0.2");
  // With the file gone, any write by the calls below would bring it back.
  fs::remove(dir_ / "vorn.json");
  EXPECT_EQ(ipam.allocate("vorn", "t1")->to_string(), "10.88.0.2");
  auto none = ipam.release("nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(dir_ / "vorn.json"));
}

TEST_F(IpamDir, ReleaseCoversEveryNetworkInNameOrder) {
  auto ipam = open();
  // Created in reverse order, so the result shows sorting by name and not by creation.
  ASSERT_TRUE(ipam.allocate("zeta", "t1"));
  ASSERT_TRUE(ipam.allocate("alpha", "t1"));
  auto freed = ipam.release("t1");
  ASSERT_TRUE(freed);
  ASSERT_EQ(freed->size(), 2U);
  EXPECT_EQ((*freed)[0].first, "alpha");
  EXPECT_EQ((*freed)[1].first, "zeta");
  EXPECT_TRUE(ipam.release("t1")->empty());
}

TEST_F(IpamDir, AFailedWriteKeepsTheChangeInMemoryAndTheOldFile) {
  auto ipam = open();
  ASSERT_TRUE(ipam.allocate("vorn", "t1"));
  const std::string before = read("vorn.json");
  // A directory in the temporary file's place makes its creation fail, even for root.
  fs::create_directory(dir_ / "vorn.json.tmp");
  // The address is recorded in memory before the write fails, so the caller gets an error while
  // the plan already holds t2 at .3.
  auto got = ipam.allocate("vorn", "t2");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IpamError::Kind::Io);
  EXPECT_EQ(got.error().path(), dir_ / "vorn.json.tmp");
  EXPECT_EQ(read("vorn.json"), before);
  EXPECT_EQ(ipam.address_of("vorn", "t2")->to_string(), "10.88.0.3");
  // The repeat finds t2 in memory and returns without writing, so it succeeds although the
  // directory still blocks the temporary file.
  EXPECT_EQ(ipam.allocate("vorn", "t2")->to_string(), "10.88.0.3");
  fs::remove(dir_ / "vorn.json.tmp");
  // Each write renders the whole network, so storing t3 also brings t2 to disk.
  ASSERT_TRUE(ipam.allocate("vorn", "t3"));
  EXPECT_EQ(open().address_of("vorn", "t2")->to_string(), "10.88.0.3");
}

TEST_F(IpamDir, ALeftoverTemporaryFileIsIgnored) {
  write("vorn.json", net_file("vorn", "10.88.0.0/24", R"("t1":"10.88.0.2")"));
  // Cut off in mid-string, so reading it would fail the open; its extension is .tmp, not .json.
  write("vorn.json.tmp", "{\"name\": \"vo");
  auto ipam = open();
  EXPECT_EQ(ipam.address_of("vorn", "t1")->to_string(), "10.88.0.2");
}

TEST_F(IpamDir, KilledWhileAllocatingLeavesEveryFileValid) {
  { auto ipam = open(); }
  ASSERT_TRUE(vorn::testing::killed_once_ready([&](int ready) {
    auto ipam = LocalIpam::open_with_pool(dir_, pool());
    if (!ipam) return;
    // The loop has no end of its own while the plan opens: the process has to be killed out of it.
    for (unsigned i = 0;; ++i) {
      // 300 is a multiple of 3, so a task number always meets the same network: t4 goes to n1.
      // Each network thus holds at most 100 tasks, well below its 253.
      const std::string task = fmt::format("t{}", i % 300);
      if (!ipam->allocate(fmt::format("n{}", i % 3), task)) (void)ipam->release(task);
      // Signals only after 201 rounds, when n0, n1 and n2 have long been stored; the count of
      // three networks below relies on that.
      if (i == 200) (void)!::write(ready, "x", 1);
    }
  }));
  auto ipam = open();
  EXPECT_EQ(ipam.networks().size(), 3U);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // The kill may leave a half-written .tmp file, which is allowed; the files under their final
    // names must be whole.
    if (entry.path().extension() != ".json") continue;
    EXPECT_TRUE(load_network_file(entry.path(), pool())) << entry.path();
  }
}

}  // namespace
}  // namespace vorn::net
