// The daemon answers bench/cli reads: GET /services?status=true with `n` services, GET /tasks
// with `n` tasks of one service on 50 nodes, and GET /nodes of those 50 nodes. The slim forms
// hold only what the tables read; the vornd forms repeat the documents the daemon's own
// renderer writes (its golden files, 1.5 to 1.8 KB a service or task), each with its own
// identity.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::cli::bench {

// One golden document of the daemon's renderer, without its final line feed.
inline std::string vornd_document(const std::string& name) {
  std::ifstream in(std::string(VORN_BENCH_API_GOLDEN) + "/" + name + ".json", std::ios::binary);
  if (!in) throw std::runtime_error("missing golden document " + name);
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// `text` with its first `from` replaced by `to`; the document must hold it.
inline std::string with(std::string text, std::string_view from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos)
    throw std::runtime_error("golden document lacks " + std::string(from));
  return text.replace(at, from.size(), to);
}

inline std::string vornd_id(char kind, int i) { return fmt::format("{}{:024}", kind, i); }

inline std::string vornd_services(int n) {
  const std::string doc = vornd_document("service-endpoint");
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    std::string one = with(doc, R"("ID":"vvvvvvvvvvvvvvvvvvvvvvvvv")",
                           fmt::format(R"("ID":"{}")", vornd_id('v', i)));
    one = with(std::move(one), R"("Spec":{"Name":"web")",
               fmt::format(R"("Spec":{{"Name":"svc{}")", i));
    out += with(std::move(one), R"("PublishedPort":8080)",
                fmt::format(R"("PublishedPort":{})", 30000 + i % 2000));
  }
  return out + "]";
}

// Tasks of the service `web` spread over the 50 nodes of `vornd_nodes`.
inline std::string vornd_tasks(int n) {
  const std::string doc = vornd_document("task");
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    const std::string id = vornd_id('t', i);
    std::string one =
        with(doc, R"("ID":"ttttttttttttttttttttttttt")", fmt::format(R"("ID":"{}")", id));
    one = with(std::move(one), R"("Name":"web.2.ttttttttttttttttttttttttt")",
               fmt::format(R"("Name":"web.{}.{}")", i + 1, id));
    one = with(std::move(one), R"("Slot":2)", fmt::format(R"("Slot":{})", i + 1));
    out += with(std::move(one), R"("NodeID":"nnnnnnnnnnnnnnnnnnnnnnnnn")",
                fmt::format(R"("NodeID":"{}")", vornd_id('n', i % 50)));
  }
  return out + "]";
}

inline std::string vornd_nodes() {
  const std::string doc = vornd_document("node-worker");
  std::string out = "[";
  for (int i = 0; i < 50; ++i) {
    if (i > 0) out += ',';
    std::string one = with(doc, R"("ID":"nnnnnnnnnnnnnnnnnnnnnnnnn")",
                           fmt::format(R"("ID":"{}")", vornd_id('n', i)));
    out += with(std::move(one), R"("Hostname":"")", fmt::format(R"("Hostname":"host-{}")", i));
  }
  return out + "]";
}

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
