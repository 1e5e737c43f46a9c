// Engine API image and volume records: the image list and prune answers, the image-pull
// progress line, the registry credentials of the X-Registry-Auth header, and the volume create
// body and volume answers.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/types/common.hpp"

namespace vorn::api::types {

using TextMap = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Images

struct ImageSummaryResponse {
  std::string id;
  std::string parent_id;
  // Plain lists, so an image without tags holds an empty list and not null.
  Strings repo_tags;
  Strings repo_digests;
  std::int64_t created = 0;
  std::int64_t size = 0;
  // Signed because this API uses -1 for a size that was not calculated; the initialiser 0 tells a
  // client that nothing is shared. The containers count follows the same convention.
  std::int64_t shared_size = 0;
  std::int64_t virtual_size = 0;
  // Unset is written as null and an empty map as {}.
  std::optional<TextMap> labels;
  std::int64_t containers = 0;
  std::optional<std::string> platform;
};
constexpr auto fields(rec::tag<ImageSummaryResponse>) {
  using T = ImageSummaryResponse;
  return record("ImageSummaryResponse", field("Id", &T::id), field("ParentId", &T::parent_id),
                field("RepoTags", &T::repo_tags), field("RepoDigests", &T::repo_digests),
                field("Created", &T::created), field("Size", &T::size),
                field("SharedSize", &T::shared_size), field("VirtualSize", &T::virtual_size),
                field("Labels", &T::labels).write_rule(Rule::NullWhenAbsent),
                field("Containers", &T::containers),
                field("Platform", &T::platform).write_rule(Rule::NullWhenAbsent));
}

struct ImageDeleteResponseItem {
  // An item reports what happened to one reference or image. Just the members that are set are
  // written, so an item with deleted alone has no Untagged key, and one with neither is {}.
  std::optional<std::string> untagged;
  std::optional<std::string> deleted;
};
constexpr auto fields(rec::tag<ImageDeleteResponseItem>) {
  using T = ImageDeleteResponseItem;
  return record("ImageDeleteResponseItem",
                field("Untagged", &T::untagged).write_rule(Rule::OmitWhenAbsent),
                field("Deleted", &T::deleted).write_rule(Rule::OmitWhenAbsent));
}

struct ImagesPruneResponse {
  std::vector<ImageDeleteResponseItem> images_deleted;
  std::uint64_t space_reclaimed = 0;
  // Left out when empty, so the key appears just when there is something to report; the two
  // members above have no such rule.
  Strings deferred;
};
constexpr auto fields(rec::tag<ImagesPruneResponse>) {
  using T = ImagesPruneResponse;
  return record("ImagesPruneResponse", field("ImagesDeleted", &T::images_deleted),
                field("SpaceReclaimed", &T::space_reclaimed),
                field("Deferred", &T::deferred).write_rule(Rule::OmitWhenEmpty));
}

struct JsonProgressDetail {
  // Optional so that a real 0 is still written: current 0 and total 100 give
  // {"current":0,"total":100}, while a value with neither set gives {}.
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> total;
};
constexpr auto fields(rec::tag<JsonProgressDetail>) {
  using T = JsonProgressDetail;
  return record("JsonProgressDetail",
                field("current", &T::current).write_rule(Rule::OmitWhenAbsent),
                field("total", &T::total).write_rule(Rule::OmitWhenAbsent));
}

struct JsonErrorDetail {
  std::string message;
};
constexpr auto fields(rec::tag<JsonErrorDetail>) {
  return record("JsonErrorDetail", field("message", &JsonErrorDetail::message));
}

// One progress line of POST /images/create.
struct JsonMessage {
  std::optional<std::string> status;
  std::optional<std::string> id;
  // Leaving this unset drops the key, but a set value with no numbers in it writes
  // "progressDetail":{}. The two look different to a client.
  std::optional<JsonProgressDetail> progress_detail;
  std::optional<std::string> progress;
  // The error text has two places, here and in error_detail. Nothing links them, so a failure line
  // has to fill both for clients that read either one.
  std::optional<std::string> error;
  std::optional<JsonErrorDetail> error_detail;
};
constexpr auto fields(rec::tag<JsonMessage>) {
  using T = JsonMessage;
  // Each member is left out when unset, which keeps a line small: a status alone gives
  // {"status":"Pulling"}. The keys are camel case, unlike the capitalised ones of the image list.
  return record("JsonMessage", field("status", &T::status).write_rule(Rule::OmitWhenAbsent),
                field("id", &T::id).write_rule(Rule::OmitWhenAbsent),
                field("progressDetail", &T::progress_detail).write_rule(Rule::OmitWhenAbsent),
                field("progress", &T::progress).write_rule(Rule::OmitWhenAbsent),
                field("error", &T::error).write_rule(Rule::OmitWhenAbsent),
                field("errorDetail", &T::error_detail).write_rule(Rule::OmitWhenAbsent));
}

// The JSON document of the X-Registry-Auth header. Every key is an optional text (null reads as
// absent); being credentials, no reader message ever shows one of its values.
struct AuthConfigBody {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> auth;
  std::optional<std::string> email;
  std::optional<std::string> serveraddress;
  std::optional<std::string> identitytoken;
  std::optional<std::string> registrytoken;
};
constexpr auto fields(rec::tag<AuthConfigBody>) {
  using T = AuthConfigBody;
  // Each field carries redacted(), in addition to the mark on the whole record further down. A new
  // key needs it too, or its value would not be covered by the field-level mark.
  return record("AuthConfigBody", field("username", &T::username).redacted(),
                field("password", &T::password).redacted(), field("auth", &T::auth).redacted(),
                field("email", &T::email).redacted(),
                field("serveraddress", &T::serveraddress).redacted(),
                field("identitytoken", &T::identitytoken).redacted(),
                field("registrytoken", &T::registrytoken).redacted());
}

// ---------------------------------------------------------------------------------------------
// Volumes

// The body of POST /volumes/create.
struct VolumeCreateBody {
  // Plain text, so a missing name and a sent "" both end as "" and have to be treated alike;
  // driver, being optional, keeps the two apart.
  std::string name;
  std::optional<std::string> driver;
  TextMap driver_opts;
  TextMap labels;
};
constexpr auto fields(rec::tag<VolumeCreateBody>) {
  using T = VolumeCreateBody;
  return record("VolumeCreateBody", field("Name", &T::name), field("Driver", &T::driver),
                field("DriverOpts", &T::driver_opts), field("Labels", &T::labels));
}

struct VolumeResponse {
  std::string name;
  std::string driver;
  std::string mountpoint;
  // Text formatted by the code that fills the record; it is not checked here.
  std::string created_at;
  // Values are raw JSON, so they may be of any type and are written as they are.
  std::map<std::string, nlohmann::json> status;
  TextMap labels;
  std::string scope;
  // The create body calls these DriverOpts, the answer Options, so the two tables cannot share a
  // key name.
  TextMap options;
};
constexpr auto fields(rec::tag<VolumeResponse>) {
  using T = VolumeResponse;
  return record("VolumeResponse", field("Name", &T::name), field("Driver", &T::driver),
                field("Mountpoint", &T::mountpoint), field("CreatedAt", &T::created_at),
                field("Status", &T::status), field("Labels", &T::labels), field("Scope", &T::scope),
                field("Options", &T::options));
}

struct VolumeListResponse {
  // Each volume is written through the table of VolumeResponse, so a list entry and a single
  // volume answer have the same keys.
  std::vector<VolumeResponse> volumes;
  Strings warnings;
};
constexpr auto fields(rec::tag<VolumeListResponse>) {
  using T = VolumeListResponse;
  return record("VolumeListResponse", field("Volumes", &T::volumes),
                field("Warnings", &T::warnings));
}

struct VolumesPruneResponse {
  // A plain list with no omit rule, so a prune that removed nothing still shows the key, with a
  // space_reclaimed of 0.
  Strings volumes_deleted;
  std::uint64_t space_reclaimed = 0;
};
constexpr auto fields(rec::tag<VolumesPruneResponse>) {
  using T = VolumesPruneResponse;
  return record("VolumesPruneResponse", field("VolumesDeleted", &T::volumes_deleted),
                field("SpaceReclaimed", &T::space_reclaimed));
}

}  // namespace vorn::api::types

// Marks the whole record as redacted. The specialisation has to be visible before anything uses
// the variable for this type, so it stands in the header and ahead of the declarations below;
// inline lets several translation units include it.
template <>
inline constexpr bool vorn::json::redacted_record<vorn::api::types::AuthConfigBody> = true;

// Keep these lines in step with image.cpp: a type declared here but not instantiated there fails
// at link time.
VORN_API_JSON_RECORD(std::vector<vorn::api::types::ImageSummaryResponse>);
VORN_API_JSON_RECORD(vorn::api::types::ImagesPruneResponse);
VORN_API_JSON_RECORD(vorn::api::types::JsonMessage);
VORN_API_JSON_RECORD(vorn::api::types::AuthConfigBody);
VORN_API_JSON_RECORD(vorn::api::types::VolumeCreateBody);
VORN_API_JSON_RECORD(vorn::api::types::VolumeResponse);
VORN_API_JSON_RECORD(vorn::api::types::VolumeListResponse);
VORN_API_JSON_RECORD(vorn::api::types::VolumesPruneResponse);
