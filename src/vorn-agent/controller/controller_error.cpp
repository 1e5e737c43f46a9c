/*
 * Composes the text and the kind of each controller error when the error is made, so that what()
 * can be shown as it stands. Most texts start with the task id; the registry and cancellation
 * texts do not name the task. The kind alone decides whether a failure is tried again, and a final
 * error becomes transient by being put inside a Retryable one.
 */
#include "vorn-agent/controller/controller_error.hpp"

#include <fmt/format.h>

#include "vorn-base/assert.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::agent {

// Relies on the order of the enumerators: those up to Rctl (value 9) wrap an error, Io (10) and
// its followers do not, and Health (13) is the exception named here. A new kind placed before Rctl
// is accepted without a change to this line.
void ControllerError::check_wrapping(Kind kind) {
  VORN_ASSERT(kind <= Kind::Rctl || kind == Kind::Health, "kind {} does not wrap an error",
              static_cast<int>(kind));
}

// Does the formatting for the payload template, which hands over the wrapped error's what() and
// keeps the error itself as the cause.
std::string ControllerError::payload_text(std::string_view task, std::string_view error) {
  return fmt::format("task {}: {}", task, error);
}

ControllerError ControllerError::io(std::string_view task, std::string_view step,
                                    const std::filesystem::path& path, std::error_code error) {
  // Only the message of the system code survives, as in "opening the task log sink failed at
  // <path>: Is a directory"; the error has no cause to take the code from.
  return {Kind::Io,
          fmt::format("task {}: {} failed at {}: {}", task, step, path.string(), error.message())};
}

ControllerError ControllerError::io_text(std::string_view task, std::string_view step,
                                         const std::filesystem::path& path,
                                         std::string_view error) {
  return {Kind::Io, fmt::format("task {}: {} failed at {}: {}", task, step, path.string(), error)};
}

ControllerError ControllerError::bind_source_missing(std::string_view task, std::string_view source,
                                                     std::string_view target) {
  // Both paths are quoted, so one with a space, such as "/nonexistent/src dir", can be told from
  // the words around it.
  return {Kind::BindSourceMissing,
          fmt::format("task {}: bind mount source {} (for {}) does not exist on this node. Create "
                      "it or use a named volume",
                      task, quoted(source), quoted(target))};
}

ControllerError ControllerError::linux_unavailable(std::string_view task, std::string_view image) {
  return {Kind::LinuxUnavailable,
          fmt::format("task {}: image {} resolved to a linux platform but this node has no "
                      "linuxulator. Load the linux kernel modules (linux_enable=\"YES\") or "
                      "schedule the task on a linux-capable node",
                      task, image)};
}

ControllerError ControllerError::unhealthy(std::string_view task, std::uint32_t streak,
                                           std::int32_t exit_code) {
  return {Kind::Unhealthy,
          fmt::format("task {}: the container is unhealthy after {} consecutive healthcheck "
                      "failures (last probe exit code {}); see the health log in `vorn inspect`",
                      task, streak, exit_code)};
}

// The exit text must be a clause that reads on after the task id, since it is inserted without a
// verb of its own.
ControllerError ControllerError::exited_before_healthy(std::string_view task,
                                                       std::string_view exit) {
  return {Kind::ExitedBeforeHealthy,
          fmt::format("task {}: {}, before its healthcheck first succeeded", task, exit)};
}

ControllerError ControllerError::prober_stopped(std::string_view task) {
  return {Kind::ProberStopped,
          fmt::format("task {}: the health prober stopped without a verdict (agent bug)", task)};
}

ControllerError ControllerError::no_exit_watch(std::string_view task) {
  return {Kind::NoExitWatch,
          fmt::format("task {}: no exit watch is armed; the container is not running on this node",
                      task)};
}

// The last argument is printed as given; the controller passes the reference's name, not its id,
// so a message reads "secret s has not been delivered".
ControllerError ControllerError::dependency_not_delivered(std::string_view task,
                                                          std::string_view kind,
                                                          std::string_view id) {
  return {Kind::DependencyNotDelivered,
          fmt::format("task {}: {} {} has not been delivered to this node yet; waiting for the "
                      "dispatcher stream",
                      task, kind, id)};
}

// A final kind: a manifest the registry does not have is not asked for again.
ControllerError ControllerError::no_such_manifest(std::string_view registry,
                                                  std::string_view repository,
                                                  std::string_view reference) {
  return {
      Kind::NoSuchManifest,
      fmt::format("registry {}: no such manifest for {} ({}); the image may exist only in "
                  "another node's local store - push it to a registry the nodes can reach "
                  "(`vorn tag` + `vorn push`), or constrain the service to the node that has it",
                  registry, repository, reference)};
}

ControllerError ControllerError::cancelled() {
  return {Kind::Cancelled, "task operation cancelled"};
}

ControllerError ControllerError::retryable(ControllerError inner) {
  // Text and cause are copied out before the next line moves the inner error away; swapping the
  // two would read a moved-from object.
  ControllerError error(Kind::Retryable, inner.what(), inner.cause());
  // Held by shared pointer, so copies of the error, as throwing and catching make them, share one
  // inner error.
  error.inner_ = std::make_shared<const ControllerError>(std::move(inner));
  return error;
}

// A Retryable error counts whatever it wraps, so the inner kind is not looked at.
bool ControllerError::is_retryable() const noexcept {
  return kind_ == Kind::DependencyNotDelivered || kind_ == Kind::Cancelled ||
         kind_ == Kind::Retryable;
}

}  // namespace vorn::agent
