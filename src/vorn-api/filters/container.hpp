// The `filters` and `limit` of a container list: the keys scripts use (id, name, label, status)
// are applied to the rows; any other key is refused as not supported, a malformed value as bad
// input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorn-api/backend/model.hpp"

namespace vorn::api {

struct ContainerFilters {
  // Values of one key match when any of them does; every key given must match.
  std::vector<std::string> ids;       // id prefixes
  std::vector<std::string> names;     // patterns searched in "/<name>"
  std::vector<std::string> labels;    // "key" (present) or "key=value"
  std::vector<std::string> statuses;  // state words

  // A status filter looks at every container, not only the running ones.
  bool wants_all() const { return !statuses.empty(); }
  bool matches(const ContainerSummary& row) const;
};

// The `filters` query value. Throws BackendError: invalid for malformed JSON, a value that is not
// a list or set of texts, an unknown status or a bad name pattern; not implemented for a key
// other than id, name, label and status.
ContainerFilters container_filters(const std::optional<std::string>& text);

// The `limit` query value: the number of newest rows to answer, none for no limit (absent, empty,
// zero or negative). Throws BackendError invalid for a text that is not a whole number.
std::optional<std::size_t> container_limit(const std::optional<std::string>& text);

}  // namespace vorn::api
