// Cluster records of secrets and configs.
#pragma once

#include <map>
#include <string>

#include "vorn-cli/api/common.hpp"

namespace vorn::cli::api::cluster {

// The specification of a secret: its member of Secret and the body of POST /secrets/create.
// The payload is never shown in a reader's error.
struct SecretSpec {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string data;
  bool operator==(const SecretSpec&) const = default;
};

constexpr auto fields(rec::tag<SecretSpec>) {
  using T = SecretSpec;
  return rec::record(
      "SecretSpec", rec::field("Name", &T::name),
      rec::field("Labels", &T::labels).write_rule(rec::WriteRule::OmitWhenEmpty),
      rec::field("Data", &T::data).write_rule(rec::WriteRule::OmitWhenEmpty).redacted());
}

// The same shape for configs.
struct ConfigSpec {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string data;
  bool operator==(const ConfigSpec&) const = default;
};

constexpr auto fields(rec::tag<ConfigSpec>) {
  using T = ConfigSpec;
  return rec::record(
      "ConfigSpec", rec::field("Name", &T::name),
      rec::field("Labels", &T::labels).write_rule(rec::WriteRule::OmitWhenEmpty),
      rec::field("Data", &T::data).write_rule(rec::WriteRule::OmitWhenEmpty).redacted());
}

// One element of GET /secrets.
struct Secret {
  std::string id;
  ObjectVersion version;
  std::string created_at;
  std::string updated_at;
  SecretSpec spec;
  bool operator==(const Secret&) const = default;
};

constexpr auto fields(rec::tag<Secret>) {
  using T = Secret;
  return rec::record("Secret", rec::field("ID", &T::id).alias("Id"),
                     rec::field("Version", &T::version), rec::field("CreatedAt", &T::created_at),
                     rec::field("UpdatedAt", &T::updated_at), rec::field("Spec", &T::spec));
}

// One element of GET /configs.
struct Config {
  std::string id;
  ObjectVersion version;
  std::string created_at;
  std::string updated_at;
  ConfigSpec spec;
  bool operator==(const Config&) const = default;
};

constexpr auto fields(rec::tag<Config>) {
  using T = Config;
  return rec::record("Config", rec::field("ID", &T::id).alias("Id"),
                     rec::field("Version", &T::version), rec::field("CreatedAt", &T::created_at),
                     rec::field("UpdatedAt", &T::updated_at), rec::field("Spec", &T::spec));
}

// The answer of POST /secrets/create and POST /configs/create.
struct IdResponse {
  std::string id;
  bool operator==(const IdResponse&) const = default;
};

constexpr auto fields(rec::tag<IdResponse>) {
  return rec::record("IdResponse", rec::field("ID", &IdResponse::id).alias("Id"));
}

}  // namespace vorn::cli::api::cluster
