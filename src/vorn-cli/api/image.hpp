// Engine API records of images, volumes and networks that the command-line program exchanges
// with the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-cli/api/common.hpp"

namespace vorn::cli::api {

// One image of the answer of GET /images/json.
struct ImageSummary {
  std::string id;
  // Not strict in the record below: a null `RepoTags`, as well as a list of no tags, ends up as an
  // empty vector, so readers of this member need no null case.
  std::vector<std::string> repo_tags;
  std::int64_t created = 0;
  std::int64_t size = 0;
  std::string platform;
  bool operator==(const ImageSummary&) const = default;
};

// The tag carries only a type, so this overload is picked for ImageSummary without an object of
// it. Each record in this header has such an overload beside it; a new member needs an entry there
// too, or it keeps its default when read and is left out when written.
constexpr auto fields(rec::tag<ImageSummary>) {
  using T = ImageSummary;
  // A plain field accepts null or a missing key and leaves the member empty or at its initial
  // value: `{"Id":"sha256:1","RepoTags":null,"Size":5}` gives no tags, `created` 0 and an empty
  // platform.
  return rec::record("ImageSummary", rec::field("Id", &T::id),
                     rec::field("RepoTags", &T::repo_tags), rec::field("Created", &T::created),
                     rec::field("Size", &T::size), rec::field("Platform", &T::platform));
}

// One entry of an image prune's ImagesDeleted.
struct ImageDeleteItem {
  // Optional rather than an empty string, so that a key that was not sent stays distinct from one
  // sent with an empty value; `{}` reads as an item with neither set.
  std::optional<std::string> untagged;
  std::optional<std::string> deleted;
  bool operator==(const ImageDeleteItem&) const = default;
};

constexpr auto fields(rec::tag<ImageDeleteItem>) {
  using T = ImageDeleteItem;
  // The order of the entries matters: an item that arrives as an array is filled by position, so
  // `["x","y"]` sets `untagged` to x and `deleted` to y.
  return rec::record("ImageDeleteItem", optional("Untagged", &T::untagged),
                     optional("Deleted", &T::deleted));
}

// The answer of POST /images/prune. Every value is strict: null is refused.
struct ImagesPruneResponse {
  std::vector<ImageDeleteItem> images_deleted;
  std::uint64_t space_reclaimed = 0;
  std::vector<std::string> deferred;
  bool operator==(const ImagesPruneResponse&) const = default;
};

constexpr auto fields(rec::tag<ImagesPruneResponse>) {
  using T = ImagesPruneResponse;
  return rec::record("ImagesPruneResponse",
                     rec::field("ImagesDeleted", &T::images_deleted).strict(),
                     rec::field("SpaceReclaimed", &T::space_reclaimed).strict(),
                     rec::field("Deferred", &T::deferred).strict());
}

struct Volume {
  std::string name;
  std::string driver;
  bool operator==(const Volume&) const = default;
};

constexpr auto fields(rec::tag<Volume>) {
  return rec::record("Volume", rec::field("Name", &Volume::name),
                     rec::field("Driver", &Volume::driver));
}

// The answer of GET /volumes.
struct VolumeListResponse {
  // A null `Volumes` reads as an empty list, and other keys of the answer, such as `Warnings`, are
  // passed over.
  std::vector<Volume> volumes;
  bool operator==(const VolumeListResponse&) const = default;
};

constexpr auto fields(rec::tag<VolumeListResponse>) {
  return rec::record("VolumeListResponse", rec::field("Volumes", &VolumeListResponse::volumes));
}

// The answer of POST /volumes/prune. Both values are strict.
struct VolumesPruneResponse {
  std::vector<std::string> volumes_deleted;
  std::uint64_t space_reclaimed = 0;
  bool operator==(const VolumesPruneResponse&) const = default;
};

constexpr auto fields(rec::tag<VolumesPruneResponse>) {
  using T = VolumesPruneResponse;
  return rec::record("VolumesPruneResponse",
                     rec::field("VolumesDeleted", &T::volumes_deleted).strict(),
                     rec::field("SpaceReclaimed", &T::space_reclaimed).strict());
}

// One network of the answer of GET /networks.
struct Network {
  std::string id;
  std::string name;
  std::string driver;
  std::string scope;
  // Of a repeated key the last value stays: `{"a":"1","a":"2"}` gives a=2. A null value inside the
  // map fails the whole decode, although a plain field takes null for itself.
  std::map<std::string, std::string> labels;
  bool operator==(const Network&) const = default;
};

constexpr auto fields(rec::tag<Network>) {
  using T = Network;
  return rec::record("Network", rec::field("Id", &T::id), rec::field("Name", &T::name),
                     rec::field("Driver", &T::driver), rec::field("Scope", &T::scope),
                     rec::field("Labels", &T::labels));
}

// The answer of POST /networks/create (the warning key is singular).
struct CreateNetworkResponse {
  std::string id;
  // Null and an empty string both end up empty here, so a caller can test for a warning with
  // empty() alone.
  std::string warning;
  bool operator==(const CreateNetworkResponse&) const = default;
};

constexpr auto fields(rec::tag<CreateNetworkResponse>) {
  using T = CreateNetworkResponse;
  return rec::record("CreateNetworkResponse", rec::field("Id", &T::id),
                     rec::field("Warning", &T::warning));
}

// The answer of POST /networks/prune (strict).
struct NetworksPruneResponse {
  std::vector<std::string> networks_deleted;
  bool operator==(const NetworksPruneResponse&) const = default;
};

constexpr auto fields(rec::tag<NetworksPruneResponse>) {
  return rec::record(
      "NetworksPruneResponse",
      rec::field("NetworksDeleted", &NetworksPruneResponse::networks_deleted).strict());
}

// The body of POST /volumes/create.
struct CreateVolumeBody {
  std::string name;
  std::string driver;
  std::map<std::string, std::string> labels;
  bool operator==(const CreateVolumeBody&) const = default;
};

constexpr auto fields(rec::tag<CreateVolumeBody>) {
  using T = CreateVolumeBody;
  // An empty member leaves its key out instead of sending an empty value, so a body with nothing
  // set is `{}` and one with only a driver is `{"Driver":"local"}`.
  return rec::record("CreateVolumeBody", when_not_empty("Name", &T::name),
                     when_not_empty("Driver", &T::driver), when_not_empty("Labels", &T::labels));
}

struct IpamConfig {
  std::string subnet;
  std::string gateway;
  bool operator==(const IpamConfig&) const = default;
};

constexpr auto fields(rec::tag<IpamConfig>) {
  using T = IpamConfig;
  return rec::record("IpamConfig", when_not_empty("Subnet", &T::subnet),
                     when_not_empty("Gateway", &T::gateway));
}

struct Ipam {
  // Entries are kept even when both of their members are empty; such an entry is written as `{}`.
  std::vector<IpamConfig> config;
  bool operator==(const Ipam&) const = default;
};

constexpr auto fields(rec::tag<Ipam>) {
  // A plain field, so `Config` is written for an empty list too: `{"Config":[]}`.
  return rec::record("Ipam", rec::field("Config", &Ipam::config));
}

// The body of POST /networks/create.
struct CreateNetworkBody {
  std::string name;
  std::string driver;
  // Without a value the `IPAM` key is left out; an Ipam that is present but empty still sends
  // `{"Config":[]}`. Leave it unset when no address settings are meant.
  std::optional<Ipam> ipam;
  // Only an empty map drops the key. An option with an empty value is still sent, as in
  // `{"encrypted":""}`.
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> labels;
  bool operator==(const CreateNetworkBody&) const = default;
};

constexpr auto fields(rec::tag<CreateNetworkBody>) {
  using T = CreateNetworkBody;
  // `Name` is a plain field, unlike in CreateVolumeBody: an empty name is sent as `"Name":""`. The
  // keys are written in the order of these entries.
  return rec::record("CreateNetworkBody", rec::field("Name", &T::name),
                     when_not_empty("Driver", &T::driver), optional("IPAM", &T::ipam),
                     when_not_empty("Options", &T::options), when_not_empty("Labels", &T::labels));
}

}  // namespace vorn::cli::api
