// What `vorn service` prints of fetched records: the service table, the task table, the text
// view of one service and the published-ports cell they share. Pure: the caller passes the
// current time and writes the text unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vorn-cli/api_service.hpp"
#include "vorn-cli/api_task.hpp"
#include "vorn-cli/tree.hpp"

namespace vorn::cli::cmd::service {

// Node ID to host name.
using NodeNames = std::map<std::string, std::string>;

// "*:8080->80/tcp, *:5353->53/udp": the published ports in list order; "" when none is.
std::string service_ports(std::span<const api::cluster::PortConfig> ports);

// The service table, or the short IDs alone with `quiet`.
std::string render_ls(const std::vector<api::cluster::Service>& services, const LsArgs& args);

// The task table in the given order, or the task IDs alone with `quiet`; `now` in Unix seconds.
std::string render_ps(const std::vector<api::cluster::Task>& tasks, const NodeNames& nodes,
                      bool no_trunc, bool quiet, std::int64_t now);

// The text view of one service.
std::string pretty(const api::cluster::Service& service);

}  // namespace vorn::cli::cmd::service
