// Naming rules for objects and local resources, and the names of tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-core/error.hpp"
#include "vorn-core/id.hpp"

namespace vorn::core {
struct Task;
}  // namespace vorn::core

namespace vorn::core::naming {

inline constexpr std::string_view kConfigNameRule =
    "must match ^[a-zA-Z0-9]+(?:[a-zA-Z0-9-_.]*[a-zA-Z0-9])?$ and be at most 64 characters";
inline constexpr std::string_view kNetworkNameRule =
    "must match ^[a-zA-Z0-9](?:[-_]*[A-Za-z0-9]+)*$ and be at most 63 characters";

// Non-empty, at most `max_len` bytes, first and last byte an ASCII letter or digit, every byte
// an ASCII letter, digit, '-', '_' (or '.' when allowed). Fails with `rule` as the reason.
tl::expected<void, InvalidName> validate(std::string_view name, std::size_t max_len, bool allow_dot,
                                         std::string_view rule);

// Secret and config names: at most 64 bytes, dots allowed.
tl::expected<void, InvalidName> validate_config_name(std::string_view name);
// Network, service and container names: at most 63 bytes, no dots.
tl::expected<void, InvalidName> validate_network_name(std::string_view name);

// Why `id` breaks the identifier rule of task ids and volume names (a first character that is an
// ASCII letter or digit, then ASCII letters, digits, '-', '_' and '.'), with `empty` as the
// reason for an empty id; none when it keeps it.
std::optional<std::string> identifier_rule_violation(std::string_view id, std::string_view empty);
// The same for a volume name.
std::optional<std::string> volume_name_violation(std::string_view name);

// "{service}.{second}.{task id}": the second part is the slot number of a replicated task or the
// node id of a global one.
std::string task_name(std::string_view service_name, std::string_view second, const Id& task_id);

// The slot a task is shown under, the one numbering of every listing and name: the engine API
// numbers a replicated job's completions from 0 (clients draw one bar per completion and place
// each run by its slot), vorn's store from 1; every other task's slot as stored.
std::uint64_t shown_slot(const Task& task);
// The second part of a task's shown name: its shown slot, or its node's id when that is 0 (a
// global task, a replicated job's first completion) and it has a node, as the stock client names
// a task.
std::string shown_slot_part(const Task& task);

}  // namespace vorn::core::naming
