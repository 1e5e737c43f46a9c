// Seeded random values of every object-model record, walking the field tables: integers at and
// around their width's edges, texts with multi-byte characters, absent and present optional
// values, empty and filled lists and maps, every enumeration value and every variant.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-core/objects.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::core::testing {

// All values come from one engine, and each draw moves it on. The same seed with the same calls
// repeats the same records, but adding or removing a draw anywhere changes everything made after
// it.
class RandomRecords {
 public:
  explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

  // Returns 0 to n - 1. For n == 0 it returns 0 without drawing, which avoids a division by zero.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // below(100) gives 0 to 99, so 0 percent is never true and 100 percent is always true.
  bool coin(unsigned percent = 50) { return below(100) < percent; }

  // The first matching branch wins, so special types must stay ahead of the general tests they
  // would also pass: bool before the unsigned integers, and a byte vector before other vectors.
  // Containers, optionals and records call make() again for their parts.
  template <class T>
  T make() {
    if constexpr (std::is_same_v<T, Duration>) {
      // The braces evaluate left to right, so the seconds are drawn before the nanoseconds, and
      // the latter stay below one full second.
      return Duration{unsigned_value<std::uint64_t>(),
                      static_cast<std::uint32_t>(below(kNanosPerSecond))};
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      // Any point the codec can write: from the epoch on, up to 2^63 - 1 seconds after it.
      const auto secs = unsigned_value<std::uint64_t>() >> 1;
      // The shift above clears the top bit, so the cast cannot turn negative: 2^64 - 1 becomes
      // 2^63 - 1.
      return Timestamp{static_cast<std::int64_t>(secs),
                       static_cast<std::uint32_t>(below(kNanosPerSecond))};
    } else if constexpr (std::is_same_v<T, Id>) {
      std::array<std::uint8_t, 17> bytes{};
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
      return Id::from_random_bytes(bytes);
    } else if constexpr (std::is_same_v<T, Version>) {
      return Version{unsigned_value<std::uint64_t>()};
    } else if constexpr (std::is_same_v<T, ServiceMode>) {
      switch (below(4)) {
        case 0:
          return ServiceMode::replicated(unsigned_value<std::uint64_t>());
        case 1:
          return ServiceMode::global();
        case 2:
          return ServiceMode::replicated_job(make<std::optional<std::uint64_t>>(),
                                             make<std::optional<std::uint64_t>>());
        default:
          return ServiceMode::global_job();
      }
    } else if constexpr (std::is_same_v<T, StoreObject>) {
      return object_at(below(7));
    } else if constexpr (std::is_same_v<T, StoreAction>) {
      switch (below(3)) {
        case 0:
          return StoreAction::create(make<StoreObject>());
        case 1:
          return StoreAction::update(make<StoreObject>());
        default:
          // Kind and id are drawn independently, so the removal is well formed but names no object
          // made earlier.
          return StoreAction::remove(make<ObjectKind>(), make<Id>());
      }
    } else if constexpr (requires { random_value(*this, std::type_identity<T>{}); }) {
      // A type of a library above this one, which brings its generator along (found by
      // argument-dependent lookup).
      return random_value(*this, std::type_identity<T>{});
    } else if constexpr (std::is_same_v<T, bool>) {
      return coin();
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      return unsigned_value<T>();
    } else if constexpr (std::is_integral_v<T>) {
      return signed_value<T>();
    } else if constexpr (std::is_same_v<T, float>) {
      return float_value();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return text();
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      // Up to 39 bytes, so lengths fall on both sides of 24, where a CBOR length no longer fits in
      // the head byte.
      std::vector<std::uint8_t> out(below(40));
      for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
      return out;
    } else if constexpr (cbor::is_byte_array<T>::value) {
      T out{};
      for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
      return out;
    } else if constexpr (rec::is_optional_v<T>) {
      if (coin(35)) return std::nullopt;
      return make<typename T::value_type>();
    } else if constexpr (cbor::is_vector<T>::value) {
      T out;
      const auto n = below(4);
      for (std::uint64_t i = 0; i < n; ++i) out.push_back(make<typename T::value_type>());
      return out;
    } else if constexpr (cbor::is_set<T>::value || cbor::is_map<T>::value) {
      T out;
      const auto n = below(4);
      // The result may hold fewer than n entries, because equal keys fall together: a set keeps
      // the first, a map the last value.
      for (std::uint64_t i = 0; i < n; ++i) {
        if constexpr (cbor::is_set<T>::value) {
          out.insert(make<typename T::value_type>());
        } else {
          out.insert_or_assign(make<typename T::key_type>(), make<typename T::mapped_type>());
        }
      }
      return out;
    } else if constexpr (rec::NamedEnum<T>) {
      static constexpr auto table = rec::enum_table_of<T>();
      return table.entries[below(table.entries.size())].value;
    } else if constexpr (rec::Described<T>) {
      // Only fields listed in the table are drawn; anything else in the record keeps its initial
      // value.
      T out{};
      rec::for_each_field(rec::table_of<T>(), [&](const auto& f, auto) {
        f.get(out) = make<typename std::decay_t<decltype(f)>::Member>();
      });
      return out;
    } else {
      // The condition depends on T, so it fails only when a type really reaches this branch.
      static_assert(sizeof(T) == 0, "no random form for this type");
    }
  }

 private:
  // Zero, the maximum and the two edge ranges each come up one time in six; the other two in six
  // are spread over the whole width.
  template <class T>
  T unsigned_value() {
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    switch (below(6)) {
      case 0:
        return 0;
      case 1:
        return static_cast<T>(max);
      case 2:  // around the one-byte and two-byte heads
        // Gives 20 to 259, across the steps at 24 and 256. For an 8-bit type anything above 255 is
        // held at 255 instead of wrapping to a small number.
        return static_cast<T>(std::min<std::uint64_t>(max, 20 + below(240)));
      case 3:
        // Gives 65534, 65535 or 65536; a 16-bit type gets 65535 for the last.
        return static_cast<T>(std::min<std::uint64_t>(max, 0xffff + below(3) - 1));
      default:
        return static_cast<T>(rng_() & max);
    }
  }

  template <class T>
  T signed_value() {
    switch (below(6)) {
      case 0:
        return std::numeric_limits<T>::min();
      case 1:
        return std::numeric_limits<T>::max();
      case 2:
        // Gives -30 to 29, across 23/24 and -24/-25, where CBOR integers grow from one byte to
        // two. The cast comes before the subtraction so that the result can go below zero.
        return static_cast<T>(static_cast<std::int64_t>(below(60)) - 30);
      case 3:
        return -1;
      default:
        return static_cast<T>(rng_());
    }
  }

  float float_value() {
    // 65504 is the largest finite half-precision value, and 1e-45f rounds to the smallest
    // single-precision one above zero. -0.0f equals 0.0f, so a plain comparison does not notice a
    // lost sign.
    static constexpr float kEdges[] = {0.0f,  -0.0f, 0.1f,    1.5f,  65504.0f,
                                       1e-8f, -2.5f, 3.4e38f, 1e-45f};
    switch (below(4)) {
      case 0:
        return kEdges[below(std::size(kEdges))];
      case 1:
        return coin() ? std::numeric_limits<float>::infinity()
                      : -std::numeric_limits<float>::infinity();
      default: {
        // Any bit pattern but NaN, which equals nothing and so cannot be compared back.
        float f;
        // About one bit pattern in 256 is a NaN, so the loop seldom runs twice. memcpy reads the
        // bits as a float without breaking the aliasing rules.
        do {
          const auto bits = static_cast<std::uint32_t>(rng_());
          std::memcpy(&f, &bits, sizeof f);
        } while (std::isnan(f));
        return f;
      }
    }
  }

  std::string text() {
    // Each piece is complete UTF-8 by itself, up to a four-byte character, so any joining of them
    // is valid too. A new piece must keep to that.
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "_",
                                                   "-",
                                                   ".",
                                                   "/",
                                                   ":",
                                                   "=",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   "\t",
                                                   "\x01",
                                                   "\x7f",
                                                   "\xc3\xa9",
                                                   "\xe6\xbc\xa2",
                                                   "\xf0\x9f\x99\x82",
                                                   "node",
                                                   "web",
                                                   "10.0.0.1"};
    std::string out;
    // Empty in 5 of 16 cases: 1/4 from the first draw, plus 3/4 * 1/12 when the second gives 0.
    // Otherwise 1 to 11 pieces, at most 11 * 8 = 88 bytes.
    const auto n = below(4) == 0 ? 0 : below(12);
    for (std::uint64_t i = 0; i < n; ++i) out += kPieces[below(std::size(kPieces))];
    return out;
  }

  // Takes 0 to 6, with 6 handled by the default. A new kind needs a case here and a higher bound
  // in the below(7) of make(), or it is never drawn.
  StoreObject object_at(std::uint64_t kind) {
    switch (kind) {
      case 0:
        return StoreObject{make<Cluster>()};
      case 1:
        return StoreObject{make<Node>()};
      case 2:
        return StoreObject{make<Service>()};
      case 3:
        return StoreObject{make<Task>()};
      case 4:
        return StoreObject{make<Network>()};
      case 5:
        return StoreObject{make<Secret>()};
      default:
        return StoreObject{make<Config>()};
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace vorn::core::testing
