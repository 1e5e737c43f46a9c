// The start of a root CA rotation: the transitional cluster object (new root, cross-signed
// intermediate, a trust bundle of both roots, new join tokens). Reads no store, proposes nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-core/cluster.hpp"

namespace vorn::ca {

inline constexpr std::string_view kRotationTarget = "vornd::rotation";

class RotationError : public Error {
 public:
  enum class Kind { AlreadyInProgress, NoRootCa, Mint, Load };

  // The start time as seconds since the Unix epoch in the short duration form.
  static RotationError already_in_progress(Timestamp started_at, std::string_view new_digest);
  static RotationError no_root_ca();
  // "cannot mint the new root CA: {}"
  static RotationError mint(const RootCaError& error);
  // "cannot load the current root CA: cluster root CA: {}"
  static RotationError load(const RootCaError& error);

  Kind kind() const noexcept { return kind_; }

 private:
  RotationError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// The cluster object to propose for a rotation of `current`'s root: a new root, the new root
// cross-signed by the old, the old and new root certificates as the trust bundle, fresh join
// tokens pinning it, and `force_rotate` in its CA settings. The metadata stays the one read,
// so the store refuses the object when the cluster changed meanwhile. Throws RotationError.
core::Cluster start_rotation(const core::Cluster& current, std::uint64_t force_rotate,
                             const std::shared_ptr<Clock>& clock = Clock::system());

}  // namespace vorn::ca
