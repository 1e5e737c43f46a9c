// Fuzzes the engine API body readers: the first byte picks a body record, the rest is the body.
// A body that reads must write bytes that read back into a record writing the same bytes (a
// float beyond single precision is the one exception: it is written as null).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn-api/server/body.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-api/types/image.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-api/types/service.hpp"
#include "vorn-api/types/swarm.hpp"

namespace {

using namespace vorn::api;

template <class T>
void round_trip(std::string_view body) {
  const auto first = read_body<T>(body, kMaxObjectBodyBytes);
  if (!first) return;
  const std::string written = vorn::json::to_json(*first);
  const auto second = read_body<T>(written, written.size());
  if (!second) {
    // A float beyond single precision reads as an infinity, which is written as null.
    if (second.error().message.find("invalid type: null, expected f32") != std::string::npos) {
      return;
    }
    std::abort();
  }
  if (vorn::json::to_json(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace vorn::api::types;
  switch (data[0] % 17) {
    case 0:
      round_trip<ContainerCreateBody>(body);
      break;
    case 1:
      round_trip<ExecCreateBody>(body);
      break;
    case 2:
      round_trip<ExecStartBody>(body);
      break;
    case 3:
      round_trip<VolumeCreateBody>(body);
      break;
    case 4:
      round_trip<NetworkCreateBody>(body);
      break;
    case 5:
      round_trip<NetworkConnectBody>(body);
      break;
    case 6:
      round_trip<NetworkDisconnectBody>(body);
      break;
    case 7:
      round_trip<SwarmInitBody>(body);
      break;
    case 8:
      round_trip<SwarmJoinBody>(body);
      break;
    case 9:
      round_trip<SwarmSpecBody>(body);
      break;
    case 10:
      round_trip<UnlockKeyBody>(body);
      break;
    case 11:
      round_trip<NodeSpecWire>(body);
      break;
    case 12:
      round_trip<ServiceSpecWire>(body);
      break;
    case 13:
      round_trip<SecretSpecWire>(body);
      break;
    case 14:
      round_trip<ConfigSpecWire>(body);
      break;
    case 15:
      round_trip<AuthConfigBody>(body);
      break;
    default:
      round_trip<ContainerInspectResponse>(body);
      break;
  }
  return 0;
}
