// Throughput of the engine API's JSON engine: reading a 1 MiB service specification and a
// container create body into their records, beside nlohmann::json::parse of the same bytes, and
// writing 10,000 container list rows.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "vorn-api/types/container.hpp"
#include "vorn-api/types/service.hpp"

namespace {

using namespace vorn::api::types;

// Grows the spec by 256 entries a round until its JSON reaches 1 MiB (1 << 20 = 1,048,576 bytes).
// The size is checked only after a whole round, so the result is at least that long and can
// overshoot by up to one batch.
std::string large_service_spec() {
  ServiceSpecWire spec;
  spec.name = "web";
  auto& container = spec.task_template.container_spec;
  container.image = "registry.example.com/team/web:1.2.3";
  int i = 0;
  std::string json;
  do {
    // The counter i runs on across rounds while k restarts at 0. Building the label keys from k
    // would write the same 256 labels again in each round instead of adding new ones.
    for (int k = 0; k < 256; ++k, ++i) {
      const std::string n = std::to_string(i);
      // The quotes and the backslash must be escaped in JSON, so reading this body also exercises
      // unescaping and not just plain string copies.
      container.env.push_back("VARIABLE_" + n + "=some value with \"quotes\" and \\ " + n);
      spec.labels["com.example.label." + n] = "value-" + n;
      MountWire mount;
      mount.type = "bind";
      mount.source = "/srv/data/" + n;
      mount.target = "/data/" + n;
      mount.read_only = i % 2 == 0;
      container.mounts.push_back(mount);
    }
    // The whole spec is written again each round because its encoded size, escapes included, is
    // known only after writing. The last result is returned as it stands.
    json = vorn::json::to_json(spec);
  } while (json.size() < (1U << 20));
  return json;
}

// Adjacent raw literals join into one document without whitespace. A split may fall between a key
// and its value, as after "RestartPolicy":, but the sequence )" inside the JSON would end a
// literal early.
constexpr std::string_view kCreateBody =
    R"({"Hostname":"","Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,)"
    R"("AttachStderr":false,"ExposedPorts":{"80/tcp":{}},"Tty":false,"OpenStdin":false,)"
    R"("StdinOnce":false,"Env":["PATH=/usr/bin","LANG=C.UTF-8"],"Cmd":["nginx","-g",)"
    R"("daemon off;"],"Image":"nginx","Volumes":{},"WorkingDir":"","Entrypoint":null,)"
    R"("OnBuild":null,"Labels":{"app":"web"},"HostConfig":{"Binds":["/a:/b"],)"
    R"("ContainerIDFile":"","LogConfig":{"Type":"","Config":{}},"NetworkMode":"default",)"
    R"("PortBindings":{"80/tcp":[{"HostIp":"","HostPort":"8080"}]},"RestartPolicy":)"
    R"({"Name":"no","MaximumRetryCount":0},"AutoRemove":false,"VolumeDriver":"",)"
    R"("VolumesFrom":null,"ConsoleSize":[0,0],"CapAdd":null,"CapDrop":null,)"
    R"("CgroupnsMode":"","Dns":[],"DnsOptions":[],"DnsSearch":[],"ExtraHosts":null,)"
    R"("GroupAdd":null,"IpcMode":"","Cgroup":"","Links":null,"OomScoreAdj":0,"PidMode":"",)"
    R"("Privileged":false,"PublishAllPorts":false,"ReadonlyRootfs":false,"SecurityOpt":null,)"
    R"("UTSMode":"","UsernsMode":"","ShmSize":0,"Isolation":"","CpuShares":0,"Memory":0,)"
    R"("NanoCpus":0,"CgroupParent":"","BlkioWeight":0,"BlkioWeightDevice":[],)"
    R"("CpuPeriod":0,"CpuQuota":0,"CpusetCpus":"","CpusetMems":"","Devices":[],)"
    R"("MemorySwap":0,"MemorySwappiness":null,"OomKillDisable":null,"PidsLimit":null,)"
    R"("Ulimits":[],"MaskedPaths":null,"ReadonlyPaths":null},"NetworkingConfig":)"
    R"({"EndpointsConfig":{}}})";

// T appears only in the body, so callers must name it. The record is built and destroyed inside
// the loop, so both costs are timed, and the byte count is the input's size times the iterations.
template <class T>
void read_bench(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    T value = vorn::json::from_json<T>(body);
    benchmark::DoNotOptimize(&value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// Keeps the same loop and byte accounting as read_bench, so the two rates compare directly. Here
// the result is a generic value tree instead of a typed record.
void parse_bench(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(&value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

// The body is built on the first call and shared by both service spec benchmarks. That call is
// evaluated as an argument, before the timed loop starts, so building is not measured.
const std::string& service_body() {
  static const std::string body = large_service_spec();
  return body;
}

void BM_ReadServiceSpec1MiB(benchmark::State& s) { read_bench<ServiceSpecWire>(s, service_body()); }
void BM_NlohmannParseServiceSpec1MiB(benchmark::State& s) { parse_bench(s, service_body()); }
void BM_ReadCreateBody(benchmark::State& s) {
  // The temporary string lives until read_bench returns, so the reference stays valid for the
  // whole loop.
  read_bench<ContainerCreateBody>(s, std::string(kCreateBody));
}
void BM_NlohmannParseCreateBody(benchmark::State& s) { parse_bench(s, std::string(kCreateBody)); }

void BM_WriteContainerList10k(benchmark::State& state) {
  std::vector<ContainerSummaryResponse> rows(10000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    // Ids cycle through 26 letters: row 27 gives 27 % 26 = 1, hence 64 times 'b', the same as row
    // 1.
    r.id = std::string(64, 'a' + static_cast<char>(i % 26));
    r.names = {"/web-" + std::to_string(i)};
    r.image = "nginx:latest";
    r.image_id = "sha256:" + std::string(64, 'f');
    r.command = "nginx -g 'daemon off;'";
    r.created = 1700000000 + static_cast<std::int64_t>(i);
    // These braces fill the record by position, so reordering its fields would change what the row
    // holds.
    r.ports = {{"0.0.0.0", 80, 8080, "tcp"}};
    r.labels = {{"app", "web"}, {"tier", "frontend"}};
    r.state = "running";
    r.status = "Up 2 hours";
    r.host_config.network_mode = "bridge";
    r.network_settings.networks["bridge"] = {"n1", "172.17.0.2", 16, "172.17.0.1", ""};
    r.mounts = {{"bind", {}, "/a", "/b", "", true, "rprivate"}};
  }
  // Declared outside the loop because each output string dies with its iteration. The rows never
  // change, so the last size times the iterations gives the total written.
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = vorn::json::to_json(rows);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}

}  // namespace

BENCHMARK(BM_ReadServiceSpec1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseServiceSpec1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCreateBody);
BENCHMARK(BM_NlohmannParseCreateBody);
BENCHMARK(BM_WriteContainerList10k)->Unit(benchmark::kMillisecond);
