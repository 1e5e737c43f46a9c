/*
 * Builds each kind of BuildError together with its display text, so the wording is kept in one
 * place. The factories pass their strings on to the private constructor, whose three text slots
 * are shared between kinds; the kind tells which accessors have a meaning. Operating-system errors
 * get their text from os_error_text.
 */
#include "vorn-build/error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vorn-base/text/text.hpp"

namespace vorn::build {

// Keeps the inner text only as part of the message; path() and under() stay empty.
BuildError BuildError::build_file(std::string_view inner) {
  return BuildError(Kind::BuildFile, fmt::format("build file: {}", inner));
}
BuildError BuildError::image(std::string_view inner) {
  return BuildError(Kind::Image, fmt::format("image store: {}", inner));
}
BuildError BuildError::unpack(std::string_view inner) {
  return BuildError(Kind::Unpack, fmt::format("layer unpack: {}", inner));
}
BuildError BuildError::package(std::string_view inner) {
  return BuildError(Kind::Package, fmt::format("packaging: {}", inner));
}
BuildError BuildError::layer(std::string_view inner) {
  return BuildError(Kind::Layer, fmt::format("step layer: {}", inner));
}
BuildError BuildError::copy_read(std::string path, std::string under, std::string_view io) {
  // Formatted in a statement of its own, because the strings are moved into the constructor next
  // and arguments have no fixed order of evaluation.
  auto text = fmt::format("COPY: cannot read {} under {}: {}", vorn::quoted(path), under, io);
  return BuildError(Kind::CopyRead, std::move(text), std::move(path), std::move(under));
}
BuildError BuildError::copy_outside(std::string path, std::string under) {
  auto text = fmt::format("COPY: {} resolves outside {}", vorn::quoted(path), under);
  return BuildError(Kind::CopyOutside, std::move(text), std::move(path), std::move(under));
}
BuildError BuildError::copy_needs_dir(std::string dest) {
  auto text = fmt::format("COPY: {} must name a directory (trailing /) with several sources",
                          vorn::quoted(dest));
  return BuildError(Kind::CopyNeedsDir, std::move(text), std::move(dest));
}
// The command goes into the slot that path() reads and the status into the one of under();
// command_text() and status() are the names to use for this kind.
BuildError BuildError::command(std::string command, std::string status, std::string stderr_text) {
  auto text = fmt::format("`{}` failed with {}; stderr: {}", command, status, stderr_text);
  return BuildError(Kind::Command, std::move(text), std::move(command), std::move(status),
                    std::move(stderr_text));
}
BuildError BuildError::io(std::string_view io) {
  return BuildError(Kind::Io, fmt::format("io: {}", io));
}
BuildError BuildError::io(int error) { return io(os_error_text(error)); }

std::string os_error_text(int error) {
  // Error 2 gives "No such file or directory (os error 2)" on Linux.
  return fmt::format("{} (os error {})", std::error_code(error, std::system_category()).message(),
                     error);
}

// The index is printed as it is, counted from 0 like the span of earlier stages.
std::string stage_place(std::size_t index) { return fmt::format("stage {}", index); }

}  // namespace vorn::build
