// Fuzz target for the CLI's API records: every input is read as lists of services and tasks, a
// node and a swarm; whatever reads is written and read again and must come back equal, and the
// value path must give the same record as the text path wherever both can read the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vorn-base/codec/json.hpp"
#include "vorn-cli/api/node.hpp"
#include "vorn-cli/api/service.hpp"
#include "vorn-cli/api/swarm.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/api/value.hpp"

namespace {

using namespace vorn::cli::api;

template <class T>
void check(std::string_view text) {
  T first;
  try {
    first = vorn::json::from_json<T, vorn::json::Cli>(text);
  } catch (const vorn::json::JsonError&) {
    return;
  }
  const std::string written = vorn::json::to_json(first);
  const T again = vorn::json::from_json<T, vorn::json::Cli>(written);
  if (!(again == first)) std::abort();

  nlohmann::json value;
  try {
    vorn::json::JsonReader r(text);
    value = r.read_any();
    r.finish();
  } catch (const vorn::json::JsonError&) {
    // Deeper than the value reader takes (skipped members are not depth-limited).
    return;
  }
  if (!(from_value<T>(std::move(value)) == first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<std::vector<cluster::Service>>(text);
  check<std::vector<cluster::Task>>(text);
  check<cluster::Service>(text);
  check<cluster::Node>(text);
  check<cluster::Swarm>(text);
  return 0;
}
