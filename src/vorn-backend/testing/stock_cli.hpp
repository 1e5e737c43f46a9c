// The stock docker CLI against the engine's real routes over a test manager's backend, served
// on a Unix socket in a folder of the test's own, with a client configuration of its own there.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/process/runner.hpp"

namespace vorn::backend::testing {

// The path of an installed program (/usr/local/bin or /usr/bin), or none.
std::optional<std::string> installed_program(std::string_view name);

class StockCli {
 public:
  // Serves `manager`'s backend at `dir`/api.sock (API version 1.43) until destroyed.
  StockCli(SingleManager& manager, const std::filesystem::path& dir, std::string docker);
  StockCli(const StockCli&) = delete;
  StockCli& operator=(const StockCli&) = delete;
  ~StockCli();

  // `args` after the options that point the CLI at this server and its own configuration.
  std::vector<std::string> args_of(std::vector<std::string> args) const;
  // Runs the CLI with `args`, at most `limit`.
  CommandOutput run(std::vector<std::string> args,
                    std::chrono::seconds limit = std::chrono::seconds(60)) const;
  const std::string& program() const noexcept { return docker_; }
  const std::filesystem::path& socket() const noexcept { return socket_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::string docker_;
  CancellationToken stop_;
  std::future<void> served_;
};

}  // namespace vorn::backend::testing
