// One node's overlay manager for one daemon run, driven from a JSON description inside a
// simulated host (`vorn-hostsim ctl exec -- vornd-overlay-node DESCRIPTION`): it adopts the
// node's identity, hands the recorded assignment snapshot to the assignment sink as the session
// would (each network, then the snapshot's end), records the local tasks in the task database,
// attaches and detaches the listed tasks, and rebuilds the DNS tables. It prints one JSON object
// (each attached task's epairs) and, with "serve_ms", keeps the responder up that long. Every run
// is a new manager over the same host: what a restarted daemon finds.
// Run as `vornd-overlay-node __jail-arp` it is the ARP helper child, as the daemon is.
//
// The description:
//   {"node_id": "<id>", "address": "192.0.2.2", "state_dir": "/tmp/x",
//    "networks": [{"id": "<id>", "name": "blue", "vni": 4100, "subnet": "10.0.9.0/24",
//                  "gateways": {"<node id>": "10.0.9.2"},
//                  "endpoints": [{"task_id": "<id>", "node_id": "<id>", "addr": "10.0.9.5",
//                                 "vtep": "192.0.2.2", "service_name": "web"}]}],
//    "local": [{"task_id": "<id>", "jail": "c1", "network_id": "<id>", "address": "10.0.9.5/24"}],
//    "detach": ["<id>"], "serve_ms": 0}
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/error.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vornd-overlay/feed.hpp"
#include "vornd-overlay/manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace ovl = vorn::daemon::overlay_manager;
namespace dispatcher = vorn::dispatcher;
using Json = nlohmann::json;
using vorn::core::Id;

vorn::core::Ipv4Addr mn_addr(const Json& text) {
  const auto addr = vorn::core::Ipv4Addr::parse(text.get<std::string>());
  if (!addr) throw std::runtime_error("not an IPv4 address: " + text.dump());
  return *addr;
}

dispatcher::NetworkAssignment mn_assignment(const Json& doc) {
  dispatcher::NetworkAssignment a;
  a.network.id = Id::checked(doc.at("id").get<std::string>());
  a.network.spec.annotations.name = doc.at("name").get<std::string>();
  a.network.spec.driver = vorn::core::NetworkDriver::Overlay;
  a.network.vni = doc.at("vni").get<std::uint32_t>();
  a.network.vxlan_port = 4789;
  a.network.subnet = doc.at("subnet").get<std::string>();
  for (const auto& [node, gateway] : doc.at("gateways").items()) {
    a.network.node_gateways.emplace(Id::checked(node), gateway.get<std::string>());
  }
  for (const auto& e : doc.at("endpoints")) {
    dispatcher::NetworkEndpoint endpoint;
    endpoint.task_id = Id::checked(e.at("task_id").get<std::string>());
    endpoint.node_id = Id::checked(e.at("node_id").get<std::string>());
    endpoint.addr = mn_addr(e.at("addr"));
    endpoint.vtep = mn_addr(e.at("vtep"));
    endpoint.service_name = e.value("service_name", "");
    endpoint.task_name = e.value("task_name", "");
    endpoint.state = vorn::core::TaskState::Running;
    a.endpoints.emplace(endpoint.task_id, endpoint);
  }
  return a;
}

// The run's manager, kept past the run while the responder serves.
std::shared_ptr<ovl::OverlayManager> mn_kept;

boost::asio::awaitable<Json> mn_run(Json doc, vorn::CancellationToken shutdown) {
  const fs::path state_dir = doc.at("state_dir").get<std::string>();
  fs::create_directories(state_dir / "net");
  auto net = vorn::net::NetworkManager::open(
      vorn::net::NetworkManagerConfig{.network_name = "vorn",
                                      .bridge = "vorn0",
                                      .group = "vorn",
                                      .ipam_dir = state_dir / "net",
                                      .egress_if = std::nullopt,
                                      .pf_mode = vorn::net::PfMode::Disabled,
                                      .pool = *vorn::net::parse_subnet("10.88.0.0/16")});
  const boost::asio::any_io_executor io = co_await boost::asio::this_coro::executor;
  ovl::OverlaySettings settings{"vorn", std::nullopt, net, shutdown, io};
  auto manager = ovl::OverlayManager::create(std::move(settings));
  mn_kept = manager;
  const Id me = Id::checked(doc.at("node_id").get<std::string>());
  co_await manager->adopt_identity(me, doc.at("address").get<std::string>());

  // The networks as the node's sink hands them over: each assignment, then the snapshot.
  std::vector<dispatcher::NetworkAssignment> snapshot;
  for (const auto& network : doc.at("networks")) snapshot.push_back(mn_assignment(network));
  for (const auto& assignment : snapshot) co_await manager->on_network_assigned(assignment);
  co_await manager->sweep_after_snapshot(snapshot);

  const vorn::agent::TaskDb db = vorn::agent::TaskDb::open(state_dir);
  Json epairs = Json::object();
  for (const auto& local : doc.value("local", Json::array())) {
    vorn::core::Task task;
    task.id = Id::checked(local.at("task_id").get<std::string>());
    task.networks.push_back(
        vorn::core::NetworkAttachment{Id::checked(local.at("network_id").get<std::string>()),
                                      {local.at("address").get<std::string>()},
                                      {}});
    task.status.state = vorn::core::TaskState::Running;
    // Named: GCC 12 miscompiles a braced temporary inside a co_await expression.
    vorn::agent::TaskRecord record{task, task.status};
    co_await db.put(std::move(record));
    co_await manager->attachments().attach(task, local.at("jail").get<std::string>());
  }
  for (const auto& id : doc.value("detach", Json::array())) {
    const Id task_id = Id::checked(id.get<std::string>());
    co_await manager->attachments().detach(task_id);
    co_await db.remove(task_id);
  }
  co_await manager->dns().rebuild_dns_tables(db);
  {
    auto held = co_await manager->records().lock();
    for (const auto& [id, state] : manager->records().get(held).networks) {
      for (const auto& [task, attached] : state.attached) epairs[task.str()] = attached.epairs;
    }
  }
  co_return Json{{"epairs", epairs}};
}

std::string mn_file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == vorn::overlay::arphelper::kChildArg) {
    return vorn::overlay::arphelper::child_main();
  }
  if (argc != 2) {
    std::fputs("usage: vornd-overlay-node DESCRIPTION.json\n", stderr);
    return 2;
  }
  Json doc;
  try {
    doc = Json::parse(mn_file_text(argv[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vornd-overlay-node: %s\n", e.what());
    return 2;
  }
  vorn::Runtime rt(vorn::Runtime::Options{.worker_threads = 1, .blocking_threads = 4});
  vorn::CancellationToken shutdown;
  try {
    auto done =
        boost::asio::co_spawn(rt.executor(), mn_run(doc, shutdown), boost::asio::use_future);
    std::cout << done.get().dump() << std::endl;
  } catch (const std::exception& e) {
    std::string text;
    for (const auto& part : vorn::error_chain(e)) text += (text.empty() ? "" : ": ") + part;
    std::fprintf(stderr, "vornd-overlay-node: %s\n", text.c_str());
    return 1;
  }
  // The responder keeps answering from the tables just built until the time is up.
  const auto serve = doc.value("serve_ms", 0);
  if (serve > 0) std::this_thread::sleep_for(std::chrono::milliseconds(serve));
  shutdown.cancel();
  mn_kept.reset();
  return 0;
}
