// Image platforms and the policy that chooses the one this host takes: a FreeBSD image for amd64,
// Linux images for amd64 as a fallback when the host runs them through its Linux compatibility
// layer, or exactly the platform a request names.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/codec/json_record.hpp"
#include "vorn-image/error.hpp"

namespace vorn::image {

struct Platform {
  std::string os;
  std::string architecture;
  std::optional<std::string> variant;
  std::optional<std::string> os_version;

  static Platform make(std::string_view os, std::string_view architecture) {
    return Platform{std::string(os), std::string(architecture), std::nullopt, std::nullopt};
  }
  // "{os}/{architecture}", then "/{variant}" when there is one; the os version is never shown.
  std::string display() const;

  bool operator==(const Platform&) const = default;
};

// Written only inside the repository index: "variant" and "os.version" only when present.
constexpr auto fields(rec::tag<Platform>) {
  using T = Platform;
  return rec::record(
      "Platform", rec::field("os", &T::os).required(),
      rec::field("architecture", &T::architecture).required(),
      rec::field("variant", &T::variant).write_rule(rec::WriteRule::OmitWhenAbsent),
      rec::field("os.version", &T::os_version).write_rule(rec::WriteRule::OmitWhenAbsent));
}

struct PlatformPolicy {
  std::string os;
  std::string architecture;
  // A platform the caller insists on; the host platform and the fallback are then not considered.
  std::optional<Platform> requested;
  bool linux_emulation = false;

  // freebsd/amd64 without a requested platform.
  static PlatformPolicy for_host(bool linux_emulation);

  // The chosen candidate (an element of `candidates`); throws PlatformNotFound naming `reference`.
  const Platform& select(std::span<const Platform> candidates, std::string_view reference) const;
  // Succeeds when select would choose `platform` from a list holding only it.
  void validate(const Platform& platform, std::string_view reference) const;
};

// The candidate that matches `wanted` by os and architecture, the variant deciding between
// several; none when nothing matches.
const Platform* pick(std::span<const Platform> candidates, const Platform& wanted);

// PlatformNotFound listing the display form of every candidate, in order.
ImageError not_found(std::string requested, std::span<const Platform> candidates,
                     std::string_view reference);

}  // namespace vorn::image
