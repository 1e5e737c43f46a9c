// Node certificates per second. End to end: a joining node sends its request with the worker
// token to the NodeCA bootstrap endpoint of a one-manager cluster over TLS (the bundle pinned),
// then polls until its certificate is there; each join records the new node in the store before
// signing and its certificate's issuer when it is fetched (two committed writes). 1 and 32
// joiners at once, each on its own connection. And the signing step alone (request checks,
// certificate built and signed).
#include <benchmark/benchmark.h>
#include <grpcpp/channel.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <vector>

#include "vorn-ca/csr.hpp"
#include "vornd-identity/testing/fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace vorn::daemon;

struct Bench {
  Bench()
      : rt(Runtime::Options{4, 16}),
        cluster(rt),
        service(cluster.slot(cluster.leader())),
        manager(ca::LiveIdentity::create(cluster.manager_identity())),
        endpoint(rt, manager, service, false),
        token(cluster.tokens().worker().text()) {
    const core::Cluster c = cluster.cluster();
    bundle.assign(c.root_ca_cert->begin(), c.root_ca_cert->end());
  }
  Runtime rt;
  daemon::testing::CaCluster cluster;
  NodeCaService service;
  std::shared_ptr<ca::LiveIdentity> manager;
  daemon::testing::BareEndpoint endpoint;
  std::string token;
  std::string bundle;
};

Bench& bench() {
  static Bench b;
  return b;
}

// Joins once per request; the number of joins that failed.
asio::awaitable<std::uint64_t> joiner(std::shared_ptr<proto::v1::NodeCaClient> client,
                                      std::vector<std::string> csrs, std::string token) {
  std::uint64_t failed = 0;
  for (std::string& csr : csrs) {
    proto::v1::IssueNodeCertificateRequest request;
    request.set_csr(std::move(csr));
    request.set_token(token);
    auto admitted = co_await client->issue_node_certificate(request);
    if (!admitted) {
      if (failed++ == 0) fmt::print(stderr, "join refused: {}\n", admitted.error().to_string());
      continue;
    }
    proto::v1::NodeCertificateStatusRequest status;
    status.set_node_id(admitted->message.node_id());
    bool issued = false;
    for (int attempt = 0; attempt < 50 && !issued; ++attempt) {
      auto polled = co_await client->node_certificate_status(status);
      issued = polled && polled->message.status() == kStatusIssued;
    }
    if (!issued && failed++ == 0) fmt::print(stderr, "no certificate after 50 polls\n");
  }
  co_return failed;
}

void BM_JoinEndToEnd(benchmark::State& state) {
  auto& b = bench();
  const auto joiners = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t per_joiner = joiners == 1 ? 200 : 20;
  std::vector<std::shared_ptr<proto::v1::NodeCaClient>> clients;
  std::vector<std::vector<std::string>> requests(joiners);
  for (std::uint64_t j = 0; j < joiners; ++j) {
    // Connected one after the other, outside the timing: the listener closes handshakes beyond
    // 16 at once from one address.
    auto channel = daemon::testing::pinned_channel(b.endpoint.target(), b.bundle);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      state.SkipWithError("a joiner could not connect");
      return;
    }
    clients.push_back(std::make_shared<proto::v1::NodeCaClient>(std::move(channel)));
    for (std::uint64_t i = 0; i < per_joiner; ++i) {
      requests[j].push_back(ca::NodeKeyPair::generate().csr_pem());
    }
  }
  for (auto _ : state) {
    std::vector<std::future<std::uint64_t>> running;
    for (std::uint64_t j = 0; j < joiners; ++j) {
      running.push_back(asio::co_spawn(
          b.rt.executor(), joiner(clients[j], std::move(requests[j]), b.token), asio::use_future));
    }
    std::uint64_t failed = 0;
    for (auto& f : running) failed += f.get();
    if (failed != 0) state.SkipWithError("a join failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * joiners * per_joiner));
}

BENCHMARK(BM_JoinEndToEnd)
    ->Arg(1)
    ->Arg(32)
    ->ArgNames({"joiners"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SignNodeCsr(benchmark::State& state) {
  const std::string cluster_id = core::Id::generate().str();
  const ca::RootCa root = ca::RootCa::generate(cluster_id);
  const ClusterSigner signer{root, std::nullopt};
  const std::string csr = ca::NodeKeyPair::generate().csr_der();
  const core::Id node = core::Id::generate();
  const Duration validity = Duration::from_seconds(ca::kDefaultNodeValiditySecs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        signer.sign_node_csr(csr, node, core::NodeRole::Worker, cluster_id, validity));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_SignNodeCsr)->Unit(benchmark::kMicrosecond);

}  // namespace
