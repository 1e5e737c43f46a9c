// An `env_file` as compose reads it: blank lines and lines that begin with "#" are passed over;
// a line is NAME=value, optionally after "export "; a value in single quotes is taken as written
// (\' is a quote), one in double quotes takes the escapes \n, \r, \t, \\ and \" and may span
// lines; an unquoted value ends before a " #" comment and loses its trailing blanks. A line with
// a name alone takes the caller's value. Compose would expand a variable reference in an
// unquoted or double-quoted value; vorn expands none, so such a line is refused, as is every
// line that reads as nothing compose reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli::compose::plan {

struct EnvFileEntry {
  std::string name;
  std::optional<std::string> value;  // none for a name alone
};

struct EnvFileRefusal {
  std::size_t line;  // where the entry begins, from 1
  std::string reason;
};

struct EnvFileText {
  std::vector<EnvFileEntry> entries;  // in file order
  std::vector<EnvFileRefusal> refused;
};

EnvFileText read_env_file(std::string_view text);

}  // namespace vorn::cli::compose::plan
