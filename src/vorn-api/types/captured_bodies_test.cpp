// Bodies captured from the stock docker CLI and python3-docker by tests/capture-client-bodies.
// Every captured file must read cleanly into the record its route reads, and read back the same
// after a write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "vorn-api/server/body.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-api/types/service.hpp"
#include "vorn-api/types/swarm.hpp"

namespace vorn::api::types {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads `body` as T and checks a write reads back into the same bytes; the message on failure.
template <class T>
std::string reads_cleanly(std::string_view body) {
  const auto first = read_body<T>(body, kMaxObjectBodyBytes);
  if (!first) return first.error().message;
  const std::string written = json::to_json(*first);
  const auto again = read_body<T>(written, kMaxObjectBodyBytes);
  if (!again) return "written form does not read back: " + again.error().message;
  if (json::to_json(*again) != written) return "written form changes on a second round";
  return {};
}

TEST(ClientBodies, CapturedBodiesRead) {
  // The record each captured route reads, by the kind of request the file name carries.
  const std::map<std::string, std::function<std::string(std::string_view)>> readers{
      {"create", reads_cleanly<ContainerCreateBody>},
      {"run", reads_cleanly<ContainerCreateBody>},
      {"exec", reads_cleanly<ExecCreateBody>},
      {"network-create", reads_cleanly<NetworkCreateBody>},
      {"service-create", reads_cleanly<ServiceSpecWire>},
      {"swarm-init", reads_cleanly<SwarmInitBody>},
      {"secret-create", reads_cleanly<SecretSpecWire>},
  };
  int seen = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(VORN_API_TESTDATA "/client-bodies")) {
    const std::string stem = entry.path().stem().string();  // "<client>-<request>"
    const std::string request = stem.substr(stem.find('-') + 1);
    const auto reader = readers.find(request);
    ASSERT_NE(reader, readers.end()) << "no record for captured body " << stem;
    EXPECT_EQ(reader->second(slurp(entry.path())), "") << stem;
    ++seen;
  }
  EXPECT_EQ(seen, 11);  // the CLI's seven captures and python3-docker's four
}

}  // namespace
}  // namespace vorn::api::types
