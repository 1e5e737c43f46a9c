// Test support: the canned zfs answers and command lines the scripted-runner tests expect.
#pragma once

#include <string>
#include <vector>

#include "vorn-base/runner.hpp"

namespace vorn::storage::zfs_testing {

// A finished run with this exit code and output.
inline CommandOutput exited(int code, std::string out = {}, std::string err = {}) {
  CommandOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// The tool's answer for a dataset that does not exist.
inline CommandOutput missing(const std::string& name) {
  return exited(1, "", "cannot open '" + name + "': dataset does not exist\n");
}

// The full command line: "/sbin/zfs" and the arguments.
inline std::vector<std::string> zfs_argv(std::vector<std::string> args) {
  args.insert(args.begin(), "/sbin/zfs");
  return args;
}

}  // namespace vorn::storage::zfs_testing
