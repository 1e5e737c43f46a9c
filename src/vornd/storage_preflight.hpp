// The storage gate of the start: the ZFS layout the daemon relies on, or an error that says what
// to create.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "vorn-storage/zfs.hpp"
#include "vornd/cli.hpp"
#include "vornd/config.hpp"

namespace vorn::daemon {

// Whether two paths name the same place component by component (a trailing or doubled '/'
// makes no difference).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Throws vorn::Error "storage preflight failed" over the preflight error.
boost::asio::awaitable<void> storage_preflight(const Cli& cli, const Config& config,
                                               const storage::Zfs& zfs);
// With Zfs::system().
boost::asio::awaitable<void> storage_preflight(const Cli& cli, const Config& config);

}  // namespace vorn::daemon
