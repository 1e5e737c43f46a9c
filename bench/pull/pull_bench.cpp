// Image pull and push against a local docker-registry, a four-layer image of about 200 MB
// (busybox and three layers of incompressible bytes), each beside skopeo in the same run:
//   - pull (layers one at a time, each synced) against `skopeo copy docker://... oci:DIR`
//     (counter "ratio": vorn's rate over skopeo's, goal 0.75);
//   - eight concurrent pulls of the image into one fresh store against one pull ("ratio": eight
//     pulls' time over one pull's, goal 1.2; "served_ratio": the bytes the registry served for
//     the eight over the image's size, goal 1);
//   - push to a fresh registry against `skopeo copy oci:DIR docker://...` to another fresh one
//     (goal 0.8; fresh registries, so that skopeo's blob cache cannot mount blobs it saw).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLayerBytes = 66u << 20;

double pull_seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PullSetup {
  PullSetup() {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    layout = testing::build_busybox_layout(dir.path() / "layout", kLayerBytes, 2);
    for (const std::string& layer : layout.freebsd_layers) image_bytes += layer.size();
    layout.freebsd_layers.clear();
    testing::copy_layout_to(layout, "bsd", registry.host() + "/p/img:1");
  }
  std::string reference() const { return registry.host() + "/p/img:1"; }

  std::shared_ptr<ImageStore> fresh_store(const std::string& name) {
    fs::remove_all(dir.path() / name);
    return vorn::testing::run_on(rt, ImageStore::open(dir.path() / name));
  }

  testing::ScratchDir dir;
  testing::DockerRegistry registry;
  testing::BusyboxLayout layout;
  std::uint64_t image_bytes = 0;
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 4}};
};

PullSetup& pull_setup() {
  static PullSetup s;
  return s;
}

// `count` concurrent pulls of the image into one fresh store.
double timed_pulls(PullSetup& s, int count) {
  const std::vector<std::shared_ptr<ImageStore>> stores(count, s.fresh_store("store"));
  auto all = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto one = [&](std::shared_ptr<ImageStore> store) -> asio::awaitable<void> {
      (void)co_await store->pull(ImageReference::parse(s.reference()), {},
                                 PlatformPolicy::for_host(false));
    };
    std::vector<decltype(asio::co_spawn(ex, one(stores[0]), asio::use_awaitable))> pulls;
    for (auto& store : stores) pulls.push_back(asio::co_spawn(ex, one(store), asio::use_awaitable));
    for (auto& p : pulls) co_await std::move(p);
  };
  const auto start = Clock::now();
  vorn::testing::run_on(s.rt, all());
  return pull_seconds_since(start);
}

void BM_PullBesideSkopeo(benchmark::State& state) {
  PullSetup& s = pull_setup();
  double vorn = 0;
  double skopeo = 0;
  for (auto _ : state) {
    const double took = timed_pulls(s, 1);
    vorn += took;
    state.SetIterationTime(took);
    const fs::path oci = s.dir.path() / "skopeo-oci";
    fs::remove_all(oci);
    const auto start = Clock::now();
    testing::skopeo({"copy", "--src-tls-verify=false", "docker://" + s.reference(),
                     "oci:" + oci.string() + ":1"});
    skopeo += pull_seconds_since(start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.image_bytes));
  state.counters["ratio"] = skopeo / vorn;
}
BENCHMARK(BM_PullBesideSkopeo)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EightPullsBesideOne(benchmark::State& state) {
  PullSetup& s = pull_setup();
  double one = 0;
  double eight = 0;
  double served = 0;
  for (auto _ : state) {
    one += timed_pulls(s, 1);
    const std::uint64_t before = s.registry.bytes_served("/v2/p/img/blobs/");
    const double took = timed_pulls(s, 8);
    served += static_cast<double>(s.registry.bytes_served("/v2/p/img/blobs/") - before);
    eight += took;
    state.SetIterationTime(took);
  }
  state.counters["ratio"] = eight / one;
  state.counters["served_ratio"] =
      served / static_cast<double>(state.iterations()) / static_cast<double>(s.image_bytes);
}
BENCHMARK(BM_EightPullsBesideOne)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PushBesideSkopeo(benchmark::State& state) {
  PullSetup& s = pull_setup();
  auto store = s.fresh_store("push-store");
  (void)vorn::testing::run_on(
      s.rt, store->pull(ImageReference::parse(s.reference()), {}, PlatformPolicy::for_host(false)));
  double vorn = 0;
  double skopeo = 0;
  for (auto _ : state) {
    testing::DockerRegistry to_vorn;
    testing::DockerRegistry to_skopeo;
    const auto target = ImageReference::parse(to_vorn.host() + "/p/push:1");
    vorn::testing::run_on(s.rt, store->tag(ImageReference::parse(s.reference()), target));
    const auto start = Clock::now();
    (void)vorn::testing::run_on(s.rt, store->push(target, std::nullopt));
    const double took = pull_seconds_since(start);
    vorn += took;
    state.SetIterationTime(took);
    const auto skopeo_start = Clock::now();
    testing::skopeo({"copy", "--dest-tls-verify=false", "oci:" + s.layout.dir.string() + ":bsd",
                     "docker://" + to_skopeo.host() + "/p/push:1"});
    skopeo += pull_seconds_since(skopeo_start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.image_bytes));
  state.counters["ratio"] = skopeo / vorn;
}
BENCHMARK(BM_PushBesideSkopeo)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::image
