#include "vorn-cli/compose/refuse.hpp"

#include <fmt/format.h>

#include "vorn-cli/cmd/service_spec.hpp"

namespace vorn::cli::compose::plan {

Error refuse(std::string_view file, std::string_view path, std::string_view reason) {
  return Error(fmt::format("{}: {}: {}", file, path, reason));
}

std::string child(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

void refuse_rest(std::string_view file, std::string_view path, const Rest& rest, const Row& row) {
  // The map is ordered by key, so the first key met is the byte-first.
  for (const auto& [key, value] : rest) {
    if (key.starts_with("x-")) continue;
    for (const KnownKey& known : row.known) {
      if (known.key == key) throw refuse(file, child(path, key), known.reason);
    }
    throw refuse(
        file, child(path, key),
        fmt::format("not supported by vorn compose; supported keys are {}", row.supported));
  }
}

std::vector<std::pair<std::string, std::string>> key_values(std::string_view file,
                                                            std::string_view path,
                                                            const KeyValues& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(pairs.pairs.size());
  for (const auto& [key, value] : pairs.pairs) {
    if (key.empty()) throw refuse(file, path, "empty key");
    out.emplace_back(key, value.value_or(std::string()));
  }
  return out;
}

std::int64_t duration(std::string_view file, std::string_view path, std::string_view text) {
  try {
    return cmd::service::parse_duration(text);
  } catch (const Error& e) {
    throw refuse(file, path, e.message());
  }
}

}  // namespace vorn::cli::compose::plan
