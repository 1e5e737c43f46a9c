// Conversions of container-side requests into the argument records of the Backend operations.
// Each function is pure: a wire record or query text in, the finished argument record or one
// BackendError of kind Invalid out. They stop at the first refusal and log nothing.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/backend/model.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-api/types/image.hpp"

namespace vorn::api::convert {

template <class T>
using Converted = tl::expected<T, BackendError>;

Converted<CreateContainerOptions> create_container_options(
    types::ContainerCreateBody body, const std::optional<std::string>& name,
    const std::optional<std::string>& platform);

// "src:dst" or "src:dst:opts"; a source starting with "/" or "." is a bind, any other a named
// volume.
// One ExtraHosts entry ("name:address") as a hosts-file line ("address name").
Converted<std::string> extra_host(std::string_view entry);
Converted<core::Mount> parse_bind(std::string_view bind);
// One anonymous volume per key of `volumes`, but for the keys that are the target of a mount of
// `covered`.
Converted<std::vector<core::Mount>> anonymous_volumes(
    const std::map<std::string, nlohmann::json>& volumes,
    const std::vector<core::Mount>& covered = {});
// One tmpfs mount per key; an option other than ro and rw is refused by name.
Converted<std::vector<core::Mount>> tmpfs_mounts(const std::map<std::string, std::string>& tmpfs);
// Supplementary groups as decimal group ids; a name, or a number no group can have, is refused
// naming `path`.
Converted<std::vector<std::string>> group_ids(std::vector<std::string> groups,
                                              std::string_view path);
Converted<std::vector<PortMapping>> port_bindings(
    const std::map<std::string, std::optional<std::vector<types::PortBindingBody>>>& bindings);
Converted<std::pair<std::uint16_t, core::PortProtocol>> parse_port_key(std::string_view key);

// A CPU limit (nano CPUs) beyond the host's `host_cpus`, or below a hundredth of one, refused as
// an engine refuses it; none for an unknown host count (0).
std::optional<BackendError> check_cpus(std::optional<std::int64_t> nano_cpus,
                                       std::int64_t host_cpus);

// "{path} is not supported by Vorn: {reason}".
BackendError reject_unsupported_host_config(std::string_view path, std::string_view reason);

Converted<ExecConfig> exec_config(types::ExecCreateBody body);
Converted<LogOptions> log_options(bool follow, bool std_out, bool std_err,
                                  const std::optional<std::string>& tail, bool timestamps,
                                  const std::optional<std::string>& since,
                                  const std::optional<std::string>& until);
Converted<WaitCondition> wait_condition(const std::optional<std::string>& condition);
Converted<CreateVolumeOptions> volume_options(types::VolumeCreateBody body);

// The trimmed text decoded by the first of: URL-safe padded, URL-safe unpadded, standard padded,
// standard unpadded. Nothing when none fits.
std::optional<std::string> decode_base64(std::string_view text);
Converted<RegistryAuth> decode_registry_auth(std::string_view header);

// An image that names no tag or digest gets the tag ("{}:{}", or "{}@{}" for a digest).
std::string join_reference(std::string_view image, const std::optional<std::string>& tag);
// A reference without its tag: cut at the last ":" unless a "/" follows it (a registry's port).
std::string repository_of(std::string_view reference);
Converted<core::Platform> parse_platform(std::string_view text);

}  // namespace vorn::api::convert
