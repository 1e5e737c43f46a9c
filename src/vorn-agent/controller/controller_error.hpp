// The error of every task controller operation. A wrapping kind shows the wrapped error's own
// text and keeps it as the cause; the others carry their own text. DependencyNotDelivered,
// Cancelled and Retryable are transient (the task step tries again), every other kind is final.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "vorn-base/error.hpp"

namespace vorn::agent {

class ControllerError : public Error {
 public:
  enum class Kind {
    BundlePlan,
    Image,
    LayerStore,
    ContainerFs,
    VolumeStore,
    Zfs,
    Net,
    Overlay,
    Runtime,
    Rctl,
    Io,
    BindSourceMissing,
    LinuxUnavailable,
    Health,
    Unhealthy,
    ExitedBeforeHealthy,
    ProberStopped,
    NoExitWatch,
    DependencyNotDelivered,
    Payload,
    NoSuchManifest,
    Cancelled,
    Retryable,
  };

  // One of the wrapping kinds (BundlePlan ... Rctl, Health) around `error`, shown as its text.
  template <typename E>
  static ControllerError wrap(Kind kind, const E& error) {
    check_wrapping(kind);
    return ControllerError(kind, error.what(), std::make_exception_ptr(error));
  }
  static ControllerError io(std::string_view task, std::string_view step,
                            const std::filesystem::path& path, std::error_code error);
  // The same text around an error that has no system code (a failed blocking job).
  static ControllerError io_text(std::string_view task, std::string_view step,
                                 const std::filesystem::path& path, std::string_view error);
  static ControllerError bind_source_missing(std::string_view task, std::string_view source,
                                             std::string_view target);
  static ControllerError linux_unavailable(std::string_view task, std::string_view image);
  static ControllerError unhealthy(std::string_view task, std::uint32_t streak,
                                   std::int32_t exit_code);
  static ControllerError exited_before_healthy(std::string_view task, std::string_view exit);
  static ControllerError prober_stopped(std::string_view task);
  static ControllerError no_exit_watch(std::string_view task);
  static ControllerError dependency_not_delivered(std::string_view task, std::string_view kind,
                                                  std::string_view id);
  // "task {}: {}" around a PayloadWriteError's text.
  template <typename E>
  static ControllerError payload(std::string_view task, const E& error) {
    return ControllerError(Kind::Payload, payload_text(task, error.what()),
                           std::make_exception_ptr(error));
  }
  static ControllerError no_such_manifest(std::string_view registry, std::string_view repository,
                                          std::string_view reference);
  static ControllerError cancelled();
  static ControllerError retryable(ControllerError inner);

  Kind kind() const noexcept { return kind_; }
  // The task step tries a transient failure again.
  bool is_retryable() const noexcept;
  // Retryable: the wrapped controller error.
  const ControllerError* inner() const noexcept { return inner_.get(); }

 private:
  static void check_wrapping(Kind kind);
  static std::string payload_text(std::string_view task, std::string_view error);
  ControllerError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const ControllerError> inner_;
};

}  // namespace vorn::agent
