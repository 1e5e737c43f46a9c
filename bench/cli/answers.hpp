// The daemon answers bench/cli reads: GET /services?status=true with `n` services, GET /tasks
// with `n` tasks of one service on 50 nodes, and GET /nodes of those 50 nodes.
#pragma once

#include <fmt/format.h>

#include <string>

namespace vorn::cli::bench {

inline std::string many_services(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"ID":"{:025}","Version":{{"Index":{}}},"Spec":{{"Name":"svc{}","Labels":{{"team":"a"}},)"
        R"("TaskTemplate":{{"ContainerSpec":{{"Image":"registry.local/app:{}","Args":["serve"]}}}},)"
        R"("Mode":{{"Replicated":{{"Replicas":3}}}}}},"Endpoint":{{"Ports":[{{"Protocol":"tcp",)"
        R"("TargetPort":80,"PublishedPort":{}}}]}},"ServiceStatus":{{"RunningTasks":3,)"
        R"("DesiredTasks":3}}}})",
        i, i + 1, i, i % 7, 30000 + i % 2000);
  }
  return out + "]";
}

inline std::string many_tasks(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"ID":"{:025}","Name":"web.{}.{:x}","NodeID":"node{}","DesiredState":"running",)"
        R"("Spec":{{"ContainerSpec":{{"Image":"registry.local/app:1"}}}},"Status":{{)"
        R"("Timestamp":"2026-12-19T13:00:00.123456789Z","State":"running","Err":"",)"
        R"("PortStatus":{{"Ports":[{{"Protocol":"tcp","TargetPort":80,"PublishedPort":{}}}]}}}}}})",
        i, i + 1, i * 7919, i % 50, 30000 + i % 2000);
  }
  return out + "]";
}

inline std::string node_list() {
  std::string out = "[";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"ID":"node{}","Description":{{"Hostname":"host-{}"}}}})", i, i);
  }
  return out + "]";
}

}  // namespace vorn::cli::bench
