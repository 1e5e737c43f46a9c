// What ocijail answers to "state" and "list", as far as vorn reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/codec/record.hpp"

namespace vorn::runtime {

// A container's lifecycle state in ocijail: "created", "running", "stopped".
enum class RuntimeStatus { Created, Running, Stopped };

constexpr auto enum_table(rec::tag<RuntimeStatus>) {
  return rec::enum_names<RuntimeStatus>("RuntimeStatus",
                                        {{RuntimeStatus::Created, "created", "Created"},
                                         {RuntimeStatus::Running, "running", "Running"},
                                         {RuntimeStatus::Stopped, "stopped", "Stopped"}});
}

// The annotation that carries a jail's numeric id.
inline constexpr std::string_view kJidAnnotation = "org.freebsd.jail.jid";

// One container as `ocijail state` prints it.
struct RuntimeState {
  std::string oci_version;
  std::string id;
  RuntimeStatus status = RuntimeStatus::Created;
  std::optional<std::int32_t> pid;
  std::string bundle;
  std::map<std::string, std::string> annotations;

  // The jail id from its annotation; none when absent or not a signed 32-bit decimal number.
  std::optional<std::int32_t> jid() const;
  friend bool operator==(const RuntimeState&, const RuntimeState&) = default;
};

// One element of `ocijail list -f json`.
struct RawListEntry {
  std::string id;
  std::string bundle;
  std::int32_t pid = 0;  // absent: 0
  RuntimeStatus status = RuntimeStatus::Created;
};

// A listed container as handed on: a raw pid of 0 is none.
struct ListEntry {
  std::string id;
  std::string bundle;
  std::optional<std::int32_t> pid;
  RuntimeStatus status = RuntimeStatus::Created;
  friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

// Reads one state (the whole text, white space around it allowed). Throws json::JsonError.
RuntimeState parse_state_json(std::string_view text);
// Reads a listing: an array of entries, or null for none. Throws json::JsonError.
std::vector<ListEntry> parse_list_json(std::string_view text);

// A signed 32-bit decimal number with an optional leading "+" or "-" and nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text);

constexpr auto fields(rec::tag<RuntimeState>) {
  using T = RuntimeState;
  return rec::record("RuntimeState", rec::field("ociVersion", &T::oci_version),
                     rec::field("id", &T::id).required(),
                     rec::field("status", &T::status).required(), rec::field("pid", &T::pid),
                     rec::field("bundle", &T::bundle).required(),
                     rec::field("annotations", &T::annotations));
}

constexpr auto fields(rec::tag<RawListEntry>) {
  using T = RawListEntry;
  return rec::record("RawListEntry", rec::field("id", &T::id).required(),
                     rec::field("bundle", &T::bundle).required(), rec::field("pid", &T::pid),
                     rec::field("status", &T::status).required());
}

}  // namespace vorn::runtime
