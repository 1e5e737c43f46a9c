// The error of every overlay manager operation, and the log target its parts write under.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-base/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"

namespace vorn::daemon::overlay_manager {

inline constexpr std::string_view kOverlayTarget = "vornd::overlay";

// The wrapping kinds show the wrapped error's text and cause unchanged.
class OverlayError : public Error {
 public:
  enum class Kind {
    Underlay,
    Vxlan,
    Net,
    Program,
    Ftable,
    NoIdentity,
    NotReady,
    UnknownNetwork,
    BlackholeIsAPeer,
    Partial
  };
  // Underlay, Vxlan, Net, Program or Ftable around `inner`.
  static OverlayError wrap(Kind kind, const Error& inner);
  static OverlayError no_identity();
  static OverlayError not_ready(std::string network, std::string reason);
  static OverlayError unknown_network(const core::Id& task_id, const core::Id& network_id);
  static OverlayError blackhole_is_a_peer(core::Ipv4Addr blackhole, const core::Id& node_id);
  static OverlayError partial(std::string network, std::string failures);

  Kind kind() const noexcept { return kind_; }
  // "NotReady { network: \"blue\", reason: \"…\" }"; a wrapping kind shows its inner error.
  const std::string& debug() const noexcept { return debug_; }

 private:
  OverlayError(Kind kind, std::string message, std::string debug,
               std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind), debug_(std::move(debug)) {}
  Kind kind_;
  std::string debug_;
};

}  // namespace vorn::daemon::overlay_manager
