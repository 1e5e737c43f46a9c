// The Vornfile: stages of FROM, PKG, COPY, RUN, ENV, LABEL, WORKDIR, EXPOSE, ENTRYPOINT and CMD
// lines, parsed purely from the text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn::build {

struct Step {
  struct Copy {
    std::optional<std::size_t> from;   // an earlier stage; absent: the build context
    std::vector<std::string> sources;  // as written
    std::string dest;                  // resolved against the WORKDIR in force at the line
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  struct Run {
    std::string command;
    std::optional<std::string> workdir;  // the WORKDIR in force at the line
    friend bool operator==(const Run&, const Run&) = default;
  };
  std::variant<Copy, Run> value;

  // A relative destination joined to `workdir` (or "/"), rebuilt without "." components; any
  // ".." fails with its reason. A trailing "/" or "/." keeps a trailing "/" (a directory).
  static tl::expected<std::string, std::string> resolve_dest(
      std::string_view word, const std::optional<std::string>& workdir);

  friend bool operator==(const Step&, const Step&) = default;
};

struct Stage {
  std::string image;
  std::vector<std::string> packages;
  std::vector<Step> steps;
  std::vector<std::string> expose;
  std::optional<std::string> name;
  std::optional<std::string> workdir;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::vector<std::string>> cmd;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> labels;

  // "scratch" in any ASCII case: the stage starts from an empty root.
  bool is_scratch() const noexcept;
  friend bool operator==(const Stage&, const Stage&) = default;
};

class VornfileError : public Error {
 public:
  VornfileError(std::size_t line, std::string reason);
  std::size_t line() const noexcept { return line_; }
  const std::string& reason() const noexcept { return reason_; }
  // VornfileError { line: 3, reason: "..." }
  std::string debug() const;

 private:
  std::size_t line_;
  std::string reason_;
};

struct Vornfile {
  std::vector<Stage> stages;

  // The whole text, stopping at the first fault (its line counted from 1; 0: no FROM at all).
  static tl::expected<Vornfile, VornfileError> parse(std::string_view text);
  // The stage that becomes the image. Aborts on a value without stages.
  const Stage& last_stage() const;
};

// A CMD or ENTRYPOINT argument: one JSON array of strings.
tl::expected<std::vector<std::string>, std::string> parse_exec_form(std::string_view text);

}  // namespace vorn::build
