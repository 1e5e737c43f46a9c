// The service table, the task table and the text view at a fixed time.
#include "vorn-cli/cmd/service_render.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/format.hpp"

namespace vorn::cli {
namespace {

namespace service = cmd::service;

std::vector<api::cluster::Service> services() {
  return decode_json<std::vector<api::cluster::Service>>(
      R"([{"ID":"sha256:0123456789abcdef","Spec":{"Name":"g","Mode":{"Global":{}},)"
      R"("TaskTemplate":{"ContainerSpec":{"Image":"nginx:1"}}}},)"
      R"({"ID":"abcdefghijklmnopqrstuvwxy","Spec":{"Name":"r","Mode":{"Replicated":{}}},)"
      R"("Endpoint":{"Ports":[{"Protocol":"tcp","TargetPort":80,"PublishedPort":8080},)"
      R"({"Protocol":"","TargetPort":9},{"Protocol":"udp","TargetPort":53,"PublishedPort":5353}]}},)"
      R"({"ID":"s3","Spec":{"Name":"web","Mode":{"Replicated":{"Replicas":3}},)"
      R"("TaskTemplate":{"ContainerSpec":{"Image":"alpine"}}},)"
      R"("ServiceStatus":{"RunningTasks":2,"DesiredTasks":3}}])",
      "/services");
}

TEST(ServiceRender, ServiceTable) {
  EXPECT_EQ(service::render_ls(services(), {false}),
            "ID             NAME   MODE         REPLICAS   IMAGE     PORTS\n"
            "0123456789ab   g      global       0/0        nginx:1   \n"
            "abcdefghijkl   r      replicated   0/1                  "
            "*:8080->80/tcp, *:5353->53/udp\n"
            "s3             web    replicated   2/3        alpine    \n");
  EXPECT_EQ(service::render_ls(services(), {true}), "0123456789ab\nabcdefghijkl\ns3\n");
  EXPECT_EQ(service::render_ls({}, {true}), "");
  EXPECT_EQ(service::render_ls({}, {false}), "ID   NAME   MODE   REPLICAS   IMAGE   PORTS\n");
  EXPECT_EQ(service::service_ports({}), "");
}

TEST(ServiceRender, TaskTable) {
  const auto now = parse_rfc3339_seconds("2026-12-19T13:05:00Z");
  ASSERT_TRUE(now);
  const auto tasks = decode_json<std::vector<api::cluster::Task>>(
      R"([{"ID":"sha256:x7kx7kx7kx7kx7kx7k","Name":"web.1.x7k","NodeID":"n1",)"
      R"("DesiredState":"running","Spec":{"ContainerSpec":{"Image":"alpine"}},)"
      R"("Status":{"State":"running","Timestamp":"2026-12-19T13:00:00.123Z",)"
      R"("PortStatus":{"Ports":[{"Protocol":"tcp","TargetPort":80,"PublishedPort":30000}]}}},)"
      R"({"ID":"t2","Name":"web","NodeID":"gone","DesiredState":"shutdown",)"
      R"("Status":{"State":"failed","Timestamp":"yesterday","Err":"exit 1"}},)"
      R"({"ID":"t3","Name":".web","Status":{"State":"pending"}}])",
      "/tasks");
  const service::NodeNames nodes = {{"n1", "host-a"}};
  EXPECT_EQ(service::render_ps(tasks, nodes, false, false, *now),
            "ID             NAME    IMAGE    NODE     DESIRED STATE   CURRENT STATE           "
            "ERROR    PORTS\n"
            "x7kx7kx7kx7k   web.1   alpine   host-a   Running         Running 5 minutes ago   "
            "         *:30000->80/tcp\n"
            "t2             web              gone     Shutdown        Failed                  "
            "exit 1   \n"
            "t3             .web                                      Pending                 "
            "         \n");
  EXPECT_EQ(service::render_ps(tasks, nodes, true, true, *now),
            "sha256:x7kx7kx7kx7kx7kx7k\nt2\nt3\n");
  EXPECT_EQ(service::render_ps(tasks, nodes, false, true, *now), "x7kx7kx7kx7k\nt2\nt3\n");
  EXPECT_NE(service::render_ps(tasks, nodes, true, false, *now)
                .find("sha256:x7kx7kx7kx7kx7kx7k   web.1 "),
            std::string::npos);
}

// The task table lays its rows out as Table does: widths in characters, whichever row brings
// the first non-ASCII cell, node IDs without a name counted too, and the widths of dropped rows
// forgotten.
TEST(ServiceRender, TaskTableWidthsFollowTheTableLayout) {
  const std::string answer =
      R"([{"ID":"a1","Name":"web.1.a","NodeID":"n1","DesiredState":"running",)"
      R"("Spec":{"ContainerSpec":{"Image":"alpine"}},"Status":{"State":"running"}},)"
      R"({"ID":"b2","Name":"web.2.b","NodeID":"nœud-sans-nom","DesiredState":"running",)"
      R"("Spec":{"ContainerSpec":{"Image":"ïmage:été"}},"Status":{"State":"ready","Err":"é"}},)"
      R"({"ID":"c3","Name":"a-much-longer-task-name.3.c","NodeID":"n2","DesiredState":"shutdown",)"
      R"("Spec":{"ContainerSpec":{"Image":"registry.example/very/long/image:tag"}},)"
      R"("Status":{"State":"failed","Err":"exit status 137 and then some"}}])";
  const service::NodeNames nodes = {{"n1", "hôte-un"}, {"n2", "h2"}};
  const auto expected = [&](std::size_t rows) {
    Table table(
        {"ID", "NAME", "IMAGE", "NODE", "DESIRED STATE", "CURRENT STATE", "ERROR", "PORTS"});
    const std::vector<std::vector<std::string>> cells = {
        {"a1", "web.1", "alpine", "hôte-un", "Running", "Running", "", ""},
        {"b2", "web.2", "ïmage:été", "nœud-sans-nom", "Running", "Ready", "é", ""},
        {"c3", "a-much-longer-task-name.3", "registry.example/very/long/image:tag", "h2",
         "Shutdown", "Failed", "exit status 137 and then some", ""}};
    for (std::size_t r = 0; r < rows; ++r) table.push(cells[r]);
    return table.render();
  };
  service::TaskTable table(false, false, 0);
  decode_json_each<api::cluster::TaskLine>(
      answer, "/tasks", [&](const api::cluster::TaskLine& task) { table.add(task); });
  EXPECT_EQ(table.render(nodes), expected(3));
  table.truncate(2);
  EXPECT_EQ(table.render(nodes), expected(2));
  table.truncate(1);
  EXPECT_EQ(table.render(nodes), expected(1));
  table.truncate(0);
  EXPECT_EQ(table.render(nodes), expected(0));
}

// A long table goes out in pieces whose text is the table's, for wide and narrow cells alike,
// the ID list of a quiet table as well.
TEST(ServiceRender, TaskTableInPieces) {
  const service::NodeNames nodes = {{"n1", "h\u00f4te"}, {"n2", "h2"}};
  for (const bool quiet : {false, true}) {
    for (const std::string_view image : {"alpine", "\u00efmage"}) {
      service::TaskTable table(false, quiet, 0);
      std::string answer = "[";
      for (int i = 0; i < 3000; ++i) {
        answer += fmt::format(R"({}{{"ID":"t{}","Name":"web.{}.x","NodeID":"n{}",)"
                              R"("Spec":{{"ContainerSpec":{{"Image":"{}"}}}}}})",
                              i > 0 ? "," : "", i, i, i % 3, image);
      }
      answer += "]";
      decode_json_each<api::cluster::TaskLine>(
          answer, "/tasks", [&](const api::cluster::TaskLine& task) { table.add(task); });
      std::vector<std::string> pieces;
      table.render(nodes, [&](std::string_view piece) { pieces.emplace_back(piece); });
      std::string joined;
      for (const auto& piece : pieces) joined += piece;
      const std::string whole = table.render(nodes);
      EXPECT_EQ(joined, whole);
      EXPECT_GT(pieces.size(), quiet ? 0u : 1u);
      for (const auto& piece : pieces) EXPECT_LT(piece.size(), 128u * 1024);
      // Columns padded by characters: "ïmage" is five wide, as "IMAGE" is.
      if (!quiet) {
        EXPECT_NE(whole.find(fmt::format("\nt0      web.0      {}   n0   ", image)),
                  std::string::npos)
            << whole.substr(0, 300);
      }
    }
  }
}

// Rows built in separate tables and appended, each from some row on, render as the same tasks
// added one by one: the rows left out (here the widest cells) do not widen their columns, and a
// quiet table keeps its IDs alone.
TEST(ServiceRender, TaskTableRowsAppendedFromPartsAsAddedOneByOne) {
  std::vector<std::string> answers;
  for (int i = 0; i < 40; ++i) {
    const bool wide = i % 10 == 0;
    answers.push_back(fmt::format(
        R"([{{"ID":"t{}","Name":"{}.{}.x","NodeID":"n{}","DesiredState":"{}",)"
        R"("Spec":{{"ContainerSpec":{{"Image":"{}"}}}},"Status":{{"State":"{}","Err":"{}",)"
        R"("Timestamp":"2026-01-01T00:00:0{}Z","PortStatus":{{"Ports":[{{"Protocol":"udp",)"
        R"("TargetPort":53,"PublishedPort":{}}}]}}}}}}])",
        i, wide ? "a-name-wider-than-every-other" : "web", i, i % 3,
        i % 4 == 0 ? "shutdown" : "running",
        wide ? "127.0.0.1:5000/a/long/image/path:t" : "127.0.0.1:5000/t/img",
        i % 5 == 0 ? "failed" : "running", wide ? "exit status 137 and then some" : "", i % 3,
        wide ? 65535 : 53));
  }
  const auto add = [&](service::TaskTable& table, int task) {
    decode_json_each<api::cluster::TaskLine>(
        answers[static_cast<std::size_t>(task)], "/tasks",
        [&](const api::cluster::TaskLine& t) { table.add(t); });
  };
  const service::NodeNames nodes = {{"n1", "h\u00f4te"}, {"n2", "h2"}};
  for (const bool quiet : {false, true}) {
    for (const bool no_trunc : {false, true}) {
      // The tasks 1..39 (task 0, the first wide one, is left out of both).
      service::TaskTable one_by_one(no_trunc, quiet, 1'800'000'000);
      for (int i = 1; i < 40; ++i) add(one_by_one, i);
      // Parts [0, 11) from row 1, [9, 25) from row 2 (rows 9 and 10 again, wide row 10 among
      // them), [25, 25) from row 0 (empty), [25, 40) from row 0; one part's rows all left out.
      service::TaskTable appended(no_trunc, quiet, 1'800'000'000);
      for (const auto& [begin, end, from] :
           {std::tuple{0, 11, 1}, std::tuple{9, 25, 2}, std::tuple{25, 25, 0},
            std::tuple{30, 31, 1}, std::tuple{25, 40, 0}}) {
        service::TaskTable part = appended.part();
        for (int i = begin; i < end; ++i) add(part, i);
        appended.append(std::move(part), static_cast<std::size_t>(from));
      }
      EXPECT_EQ(appended.size(), one_by_one.size());
      EXPECT_EQ(appended.render(nodes), one_by_one.render(nodes))
          << "quiet " << quiet << " no_trunc " << no_trunc;
    }
  }
  // A table whose rows all came from parts that left out the wide ones is as narrow as its
  // cells.
  service::TaskTable narrow(false, false, 1'800'000'000);
  service::TaskTable part = narrow.part();
  add(part, 0);
  add(part, 1);
  narrow.append(std::move(part), 1);
  EXPECT_EQ(narrow.render(nodes).find("a-name-wider"), std::string::npos);
  EXPECT_EQ(narrow.render(nodes).substr(0, 8), "ID   NAM");
}

TEST(ServiceRender, PrettyView) {
  const auto all = services();
  EXPECT_EQ(service::pretty(all[2]),
            "ID:\t\ts3\nName:\t\tweb\nService Mode:\treplicated\n Replicas:\t3\nContainerSpec:\n"
            " Image:\t\talpine\n");
  const auto full = decode_json<api::cluster::Service>(
      R"({"ID":"s9","Spec":{"Name":"api","Labels":{"z":"1","a":"x"},"Mode":{"Global":{}},)"
      R"("TaskTemplate":{"ContainerSpec":{"Image":"img","Args":["sleep","1d"]},)"
      R"("Placement":{"Constraints":["node.role==manager","x!=y"]},)"
      R"("Resources":{"Limits":{"NanoCPUs":250000000,"MemoryBytes":536870912}}}},)"
      R"("Endpoint":{"Ports":[{"Protocol":"tcp","TargetPort":80,"PublishedPort":8080}]}})",
      "/services/s9");
  EXPECT_EQ(service::pretty(full),
            "ID:\t\ts9\nName:\t\tapi\nLabels:\n a=x\n z=1\nService Mode:\tglobal\nContainerSpec:\n"
            " Image:\t\timg\n Args:\t\tsleep 1d\nPlacement:\n"
            " Constraints:\tnode.role==manager, x!=y\nResources:\n Limits:\n  CPU:\t\t0.25\n"
            "  Memory:\t536.9MB\nPorts:\n *:8080->80/tcp\n");
  auto zero = all[2];
  zero.spec.task_template.resources.emplace().limits.emplace();
  EXPECT_TRUE(service::pretty(zero).ends_with(" Image:\t\talpine\nResources:\n"));
  zero.spec.task_template.resources->limits->nano_cpus = 2'000'000'000;
  EXPECT_TRUE(service::pretty(zero).ends_with("Resources:\n Limits:\n  CPU:\t\t2\n"));
}

}  // namespace
}  // namespace vorn::cli
