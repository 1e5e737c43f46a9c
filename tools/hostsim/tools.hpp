// The stand-ins: each takes its arguments (without the program) and answers an Outcome.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "state.hpp"

namespace hostsim {

Outcome run_sysctl(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_devfs(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_route(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_zfs(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_ocijail(const std::filesystem::path& root, const std::vector<std::string>& args);
Outcome run_ctl(const std::vector<std::string>& args);

}  // namespace hostsim
