// Secret and config records. Both kinds have the same fields and the same CBOR form; they differ
// in their names and in the payload limits of their constructors. A secret's payload never
// appears in diagnostic output.
#pragma once

#include <cstdint>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"

namespace vorn::core {

inline constexpr std::uint64_t kSecretSizeLimit = 500 * 1024;   // exclusive
inline constexpr std::uint64_t kConfigSizeLimit = 1000 * 1024;  // exclusive

struct SecretSpec {
  Annotations annotations;
  std::vector<std::uint8_t> data;

  // Refuses an empty payload and one of 512000 bytes or more.
  static tl::expected<SecretSpec, ValidationError> create(Annotations annotations,
                                                          std::vector<std::uint8_t> data);
  bool operator==(const SecretSpec&) const = default;
};
constexpr auto fields(rec::tag<SecretSpec>) {
  using T = SecretSpec;
  return rec::record("SecretSpec", rec::field("annotations", &T::annotations),
                     rec::field("data", &T::data).redacted());
}

struct ConfigSpec {
  Annotations annotations;
  std::vector<std::uint8_t> data;

  // Refuses an empty payload and one of 1024000 bytes or more.
  static tl::expected<ConfigSpec, ValidationError> create(Annotations annotations,
                                                          std::vector<std::uint8_t> data);
  bool operator==(const ConfigSpec&) const = default;
};
constexpr auto fields(rec::tag<ConfigSpec>) {
  using T = ConfigSpec;
  return rec::record("ConfigSpec", rec::field("annotations", &T::annotations),
                     rec::field("data", &T::data));
}

struct Secret {
  Id id;
  Meta meta;
  SecretSpec spec;
  bool operator==(const Secret&) const = default;
};
constexpr auto fields(rec::tag<Secret>) {
  using T = Secret;
  return rec::record("Secret", rec::field("id", &T::id), rec::field("meta", &T::meta),
                     rec::field("spec", &T::spec));
}

struct Config {
  Id id;
  Meta meta;
  ConfigSpec spec;
  bool operator==(const Config&) const = default;
};
constexpr auto fields(rec::tag<Config>) {
  using T = Config;
  return rec::record("Config", rec::field("id", &T::id), rec::field("meta", &T::meta),
                     rec::field("spec", &T::spec));
}

}  // namespace vorn::core

VORN_CBOR_EXTERN(vorn::core::SecretSpec);
VORN_CBOR_EXTERN(vorn::core::ConfigSpec);
VORN_CBOR_EXTERN(vorn::core::Secret);
VORN_CBOR_EXTERN(vorn::core::Config);
