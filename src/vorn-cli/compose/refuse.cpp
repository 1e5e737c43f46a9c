/*
 * Builds the one-line refusals and key paths the plan's mappings report with, and checks leftover
 * keys, key-value pairs and durations. refuse_rest only records what it finds in Refusals, so its
 * caller goes on, while key_values and duration throw at the first bad input and leave it to the
 * caller to keep the refusal, as Refusals::check does. Recorded refusals stop nothing until raise
 * is called.
 */
#include "vorn-cli/compose/refuse.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorn-cli/cmd/service_spec.hpp"

namespace vorn::cli::compose::plan {

Error refuse(std::string_view file, std::string_view path, std::string_view reason) {
  return Error(fmt::format("{}: {}: {}", file, path, reason));
}

std::string child(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

void Refusals::raise() const {
  if (!lines_.empty()) throw Error(fmt::format("{}", fmt::join(lines_, "\n")));
}

void refuse_rest(Refusals& refusals, std::string_view file, std::string_view path, const Rest& rest,
                 const Row& row) {
  for (const auto& [key, value] : rest) {
    if (key.starts_with("x-")) continue;
    // Only a real boolean passes here: for a service `tty: false` is skipped, while `tty: true` or
    // the text "false" is refused with the key's known reason.
    if (value.is_boolean() && !value.get<bool>() &&
        std::find(row.harmless_when_false.begin(), row.harmless_when_false.end(), key) !=
            row.harmless_when_false.end()) {
      continue;
    }
    const auto known = std::find_if(row.known.begin(), row.known.end(),
                                    [&](const KnownKey& k) { return k.key == key; });
    refusals.add(refuse(
        file, child(path, key),
        known != row.known.end()
            ? std::string(known->reason)
            : fmt::format("not supported by vorn compose; supported keys are {}", row.supported)));
  }
}

std::vector<std::pair<std::string, std::string>> key_values(std::string_view file,
                                                            std::string_view path,
                                                            const KeyValues& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(pairs.pairs.size());
  for (const auto& [key, value] : pairs.pairs) {
    // The throw drops the pairs gathered so far, so a caller gets all of them or none.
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
