#include "vorn-platform/sim/net_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/sim/host_state.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace vorn::platform::sim {
namespace {

namespace fs = std::filesystem;

Json epair_end(std::uint32_t unit, int index) {
  return Json{{"family", "epair"},
              {"local", false},
              {"unit", unit},
              {"index", index},
              {"up", false},
              {"mtu", 1500},
              {"mac", "58:9c:fc:00:00:01"},
              {"inet", Json::array()},
              {"groups", Json::array()},
              {"members", Json::array()}};
}

class NetStore : public ::testing::Test {
 protected:
  void SetUp() override {
    replace_jail_table(root_, Json{{"jails", {{"j", {{"jid", 3}, {"state", "ACTIVE"}}}}}});
  }

  void put(const fs::path& file, const Json& value) {
    fs::create_directories((root_ / file).parent_path());
    std::ofstream(root_ / file, std::ios::trunc) << value.dump();
  }
  std::optional<Json> unit_record(const std::string& key) {
    return read_record(root_, "units.d", key);
  }
  // One stand-in run over the root's files: `args` to ifconfig, what it changed stored.
  NetAnswer ifconfig(const std::vector<std::string>& args) {
    RootLock lock(root_);
    NetFiles files(root_);
    NetModel model(files, nullptr);
    const NetAnswer answer = model.ifconfig(args);
    files.store(model);
    return answer;
  }

  vorn::testing::TempDir tmp_{"vorn-netstore"};
  fs::path root_ = tmp_.path();
};

// epair0 with one end in the host and one in jail 3, epair2 in the host, epair1 free.
const Json kIndex = Json::parse(R"({"epair": {"0": [["host", "epair0a"], ["3", "epair0b"]],
                                              "2": [["host", "epair2a"], ["host", "epair2b"]]}})");

TEST_F(NetStore, AnIndexKeptInNetJsonMovesToARecordAUnitAndRunsUseIt) {
  // A root of the previous layout: records for stacks and jails, the unit index in net.json.
  put("net.json",
      Json{{"next_index", 5}, {"next_local_index", 2}, {"generation", 7}, {"units", kIndex}});
  put("net.d/host.json", Json{{"neighbours", Json::object()}, {"default", nullptr}});
  put("net.d/3.json", Json{{"neighbours", Json::object()}, {"default", nullptr}});
  put("net.d/host/epair0a.json", epair_end(0, 1));
  put("net.d/3/epair0b.json", epair_end(0, 2));
  put("net.d/host/epair2a.json", epair_end(2, 3));
  put("net.d/host/epair2b.json", epair_end(2, 4));
  std::ofstream(root_ / ".layout") << "2\n";

  { RootLock lock(root_); }
  const Json meta = read_root_file_strict(root_, "net", nullptr);
  EXPECT_FALSE(meta.contains("units")) << meta.dump();
  EXPECT_EQ(meta.value("next_index", 0), 5);
  EXPECT_EQ(unit_record("epair.0"), kIndex["epair"]["0"]);
  EXPECT_EQ(unit_record("epair.2"), kIndex["epair"]["2"]);
  EXPECT_EQ(read_net_document(root_)["units"], kIndex);

  // The lowest free unit, found from the records.
  EXPECT_EQ(ifconfig({"epair", "create"}).out, "epair1a\n");
  EXPECT_EQ(unit_record("epair.1"), Json::parse(R"([["host","epair1a"],["host","epair1b"]])"));
  // An end destroyed takes its other end in the jail's stack and the unit's record with it.
  ASSERT_EQ(ifconfig({"epair0a", "destroy"}).exit, 0);
  EXPECT_FALSE(unit_record("epair.0"));
  EXPECT_FALSE(fs::exists(root_ / "net.d/3/epair0b.json"));
  EXPECT_EQ(ifconfig({"epair", "create"}).out, "epair0a\n");
  EXPECT_EQ(ifconfig({"epair", "create"}).out, "epair3a\n");
  EXPECT_FALSE(read_root_file_strict(root_, "net", nullptr).contains("units"));
}

TEST_F(NetStore, ARootWithoutAnIndexGetsOneMadeFromItsStacksAndARemovedJailFreesItsUnits) {
  // The oldest layout: the whole network in net.json, no index, no marker.
  Json host{{"ifaces", {{"epair0a", epair_end(0, 1)}}},
            {"neighbours", Json::object()},
            {"default", nullptr}};
  Json jail{{"ifaces", {{"epair0b", epair_end(0, 2)}}},
            {"neighbours", Json::object()},
            {"default", nullptr}};
  Json gone{{"ifaces", {{"epair1b", epair_end(1, 3)}}},
            {"neighbours", Json::object()},
            {"default", nullptr}};
  put("net.json", Json{{"next_index", 4}, {"stacks", {{"host", host}, {"3", jail}, {"9", gone}}}});

  { RootLock lock(root_); }
  EXPECT_EQ(unit_record("epair.0"), Json::parse(R"([["3","epair0b"],["host","epair0a"]])"));
  EXPECT_EQ(unit_record("epair.1"), Json::parse(R"([["9","epair1b"]])"));
  EXPECT_EQ(ifconfig({"epair", "create"}).out, "epair2a\n") << "unit 1 is held in stack 9";
  // Jail 9's removal drops its stack, and the units its interfaces held are free again.
  {
    RootLock lock(root_);
    NetFiles files(root_);
    NetModel model(files, nullptr);
    model.return_jail_interfaces(9);
    files.store(model);
  }
  EXPECT_FALSE(fs::exists(root_ / "net.d/9.json"));
  EXPECT_FALSE(unit_record("epair.1"));
  EXPECT_EQ(ifconfig({"epair", "create"}).out, "epair1a\n");
  EXPECT_EQ(ifconfig({"-j", "3", "epair0b", "up"}).exit, 0);
}

}  // namespace
}  // namespace vorn::platform::sim
