// Fuzz target for compose file reading: any input either reads as a compose file or fails with
// one rendered error; nothing else may escape, and the reader's budgets must keep every input
// small and quick (libFuzzer's own memory and time limits catch an expansion that slips by).
// The same bytes read as an env_file give at most one entry or refusal per line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-cli/compose/env_file.hpp"
#include "vorn-cli/compose/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const vorn::cli::compose::ComposeFile file = vorn::cli::compose::plan::parse(text, "fuzz.yaml");
    // Walk what was read, so that shared subtrees are really visited.
    std::size_t total = file.rest.size();
    for (const auto& [name, service] : file.services) total += name.size() + service.rest.size();
    if (total == static_cast<std::size_t>(-1)) std::abort();
  } catch (const vorn::Error& e) {
    if (e.message().empty()) std::abort();
  }
  const auto env = vorn::cli::compose::plan::read_env_file(text);
  const std::size_t lines =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (env.entries.size() + env.refused.size() > lines) std::abort();
  return 0;
}
