// The image builder's one error type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"

namespace vorn::build {

class BuildError : public Error {
 public:
  // In the order of the variants.
  enum class Kind : std::uint8_t {
    BuildFile,
    Image,
    Unpack,
    Package,
    Layer,
    CopyRead,
    CopyOutside,
    CopyNeedsDir,
    Command,
    Io,
  };

  // "build file: {}" and friends: `inner` is the wrapped error's display text.
  static BuildError build_file(std::string_view inner);
  static BuildError image(std::string_view inner);
  static BuildError unpack(std::string_view inner);
  static BuildError package(std::string_view inner);
  static BuildError layer(std::string_view inner);
  // "COPY: cannot read {path} under {under}: {io}", the path quoted.
  static BuildError copy_read(std::string path, std::string under, std::string_view io);
  // "COPY: {path} resolves outside {under}", the path quoted.
  static BuildError copy_outside(std::string path, std::string under);
  // "COPY: {dest} must name a directory (trailing /) with several sources", the path quoted.
  static BuildError copy_needs_dir(std::string dest);
  // "`{command}` failed with {status}; stderr: {stderr}"
  static BuildError command(std::string command, std::string status, std::string stderr_text);
  // "io: {}"
  static BuildError io(std::string_view io);
  static BuildError io(int error);

  Kind kind() const noexcept { return kind_; }
  // CopyRead and CopyOutside: the path and its place; CopyNeedsDir: the destination.
  const std::string& path() const noexcept { return path_; }
  const std::string& under() const noexcept { return under_; }
  // Command: the command text, its status text and its standard error.
  const std::string& command_text() const noexcept { return path_; }
  const std::string& status() const noexcept { return under_; }
  const std::string& stderr_text() const noexcept { return stderr_; }

 private:
  BuildError(Kind kind, std::string message, std::string a = {}, std::string b = {},
             std::string c = {})
      : Error(std::move(message)),
        kind_(kind),
        path_(std::move(a)),
        under_(std::move(b)),
        stderr_(std::move(c)) {}
  Kind kind_;
  std::string path_;
  std::string under_;
  std::string stderr_;
};

// An operating-system error as the builder shows it: "<description> (os error <n>)".
std::string os_error_text(int error);

// The place texts of a COPY source: "the build context" and "stage {index}".
inline constexpr std::string_view kBuildContext = "the build context";
std::string stage_place(std::size_t index);

}  // namespace vorn::build
