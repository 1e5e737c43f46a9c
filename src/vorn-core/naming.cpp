/*
 * Checks names byte by byte and builds the dotted names of tasks. Config and network names share
 * one validator and differ in length limit, dots and rule text; identifiers take a looser check
 * with no length limit, which lets them end in punctuation. Broken rules come back as values, not
 * exceptions.
 */
#include "vorn-core/naming.hpp"

#include <fmt/format.h>

#include "vorn-core/task.hpp"

namespace vorn::core::naming {
namespace {

// Plain range tests keep the locale out of it, and bytes of non-ASCII UTF-8 text fail them.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

tl::expected<void, InvalidName> validate(std::string_view name, std::size_t max_len, bool allow_dot,
                                         std::string_view rule) {
  auto fail = [&] { return tl::unexpected(InvalidName(std::string(name), rule)); };
  // Must come first: front() and back() are undefined on an empty view.
  if (name.empty() || name.size() > max_len) return fail();
  if (!alnum(name.front()) || !alnum(name.back())) return fail();
  for (char c : name) {
    if (!(alnum(c) || c == '-' || c == '_' || (allow_dot && c == '.'))) return fail();
  }
  return {};
}

tl::expected<void, InvalidName> validate_config_name(std::string_view name) {
  return validate(name, 64, true, kConfigNameRule);
}

tl::expected<void, InvalidName> validate_network_name(std::string_view name) {
  return validate(name, 63, false, kNetworkNameRule);
}

std::optional<std::string> identifier_rule_violation(std::string_view id, std::string_view empty) {
  if (id.empty()) return std::string(empty);
  if (!alnum(id.front())) return "must start with an ASCII letter or digit";
  for (const char c : id.substr(1)) {
    if (!alnum(c) && c != '-' && c != '_' && c != '.') {
      return "may only contain ASCII letters, digits, '-', '_', and '.'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> volume_name_violation(std::string_view name) {
  return identifier_rule_violation(name, "volume name is empty");
}

std::string task_name(std::string_view service_name, std::string_view second, const Id& task_id) {
  return fmt::format("{}.{}.{}", service_name, second, task_id.str());
}

std::uint64_t shown_slot(const Task& task) {
  // A job's stored slot 1 becomes 0; testing slot > 0 keeps an unsigned 0 from wrapping to a huge
  // number.
  return task.job_iteration && task.slot > 0 ? task.slot - 1 : task.slot;
}

std::string shown_slot_part(const Task& task) {
  const std::uint64_t slot = shown_slot(task);
  if (slot == 0 && task.node_id) return task.node_id->str();
  return std::to_string(slot);
}

}  // namespace vorn::core::naming
