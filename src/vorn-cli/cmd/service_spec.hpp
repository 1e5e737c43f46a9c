// The service specifications `vorn service` sends: the one `create` builds from its options, the
// merge of `update`'s options into a fetched specification, the update and rollback policy
// flags both share, and the reader of duration texts. Everything here is pure: a bad value
// throws a message-only vorn::Error before anything is sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-cli/api/service.hpp"
#include "vorn-cli/cmd/tree.hpp"

namespace vorn::cli::cmd::service {

// Name-to-ID maps of the secrets and configs a command line references.
using IdMap = std::map<std::string, std::string>;

// The specification of `vorn service create`; `secrets` and `configs` give the IDs of the
// referenced names (an unknown name gets the empty ID).
api::cluster::ServiceSpec create_spec(const CreateArgs& args, const IdMap& secrets,
                                      const IdMap& configs);

// Changes only what the options name, in place. On a throw the copy may be partly changed.
void apply(api::cluster::ServiceSpec& spec, const UpdateArgs& args);

// A duration such as "10s", "1m30s" or "500ms" in nanoseconds (parts add up, in any order).
std::int64_t parse_duration(std::string_view text);

// One part of a duration in nanoseconds: a decimal number and one of h, m, s, ms, us, µs, ns;
// nothing for another unit or beyond the signed 64-bit range.
std::optional<std::int64_t> duration_part(std::string_view number, std::string_view unit);

// The shortest decimal text that reads back as the same value, never in exponent form
// ("1.5", "0.25", "2"); "NaN", "inf" and "-inf" for the values that are not numbers.
std::string plain_decimal(double value);
std::string plain_decimal(float value);

}  // namespace vorn::cli::cmd::service
