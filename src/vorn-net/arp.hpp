// The wrapper around /usr/sbin/arp: set a permanent host ARP entry and prove that it took, set
// many in one run, read one entry, delete one entry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-core/net.hpp"

namespace vorn::net {

inline constexpr std::string_view kArpTarget = "vorn_net::arp";

class ArpError : public Error {
 public:
  enum class Kind { Spawn, Failed, ReadBack };
  // "arp (<context>): failed to spawn `<argv>`: <error>"
  static ArpError spawn(std::string_view context, std::string_view argv, std::error_code error);
  // "arp (<context>): <failure>"
  static ArpError failed(std::string_view context, CommandFailure failure);
  // "arp (<context>): `arp -s <ip>` exited 0 but the entry reads back as: "<got>""
  static ArpError read_back(std::string_view context, core::Ipv4Addr ip, std::string_view got);

  Kind kind() const noexcept { return kind_; }
  const std::optional<CommandFailure>& failure() const noexcept { return failure_; }
  const std::string& got() const noexcept { return got_; }

 private:
  ArpError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
  std::optional<CommandFailure> failure_;
  std::string got_;
};

std::vector<std::string> args_set(core::Ipv4Addr ip, const core::MacAddr& mac);
std::vector<std::string> args_show(core::Ipv4Addr ip);
std::vector<std::string> args_delete(core::Ipv4Addr ip);
// "-f" "/dev/stdin": the entries to set as the lines of standard input.
std::vector<std::string> args_set_file();
// "-an": every entry of the host's table.
std::vector<std::string> args_list();

// One entry to set.
struct ArpEntry {
  core::Ipv4Addr ip;
  core::MacAddr mac;
};
// The lines `arp -f` reads for `entries`: "<ip> <mac>" each (a permanent entry).
std::string set_file_text(const std::vector<ArpEntry>& entries);

// The link-layer address of the first line when it names "(<ip>)" and reads "at <mac>"; none for
// "no entry" and "(incomplete)" lines.
std::optional<core::MacAddr> parse_show(core::Ipv4Addr ip, std::string_view out);
// Every line of a listing that names "(<ip>)" and reads "at <mac>", by address.
std::map<core::Ipv4Addr, core::MacAddr> parse_list(std::string_view out);

class Arp {
 public:
  Arp(std::string path, std::shared_ptr<CommandRunner> runner)
      : path_(std::move(path)), runner_(std::move(runner)) {}
  // /usr/sbin/arp (through platform::tool_path) over counted_system_runner().
  static Arp system();

  // Sets the entry, then reads it back; a read-back that differs is ReadBack. Throws ArpError.
  boost::asio::awaitable<void> set(core::Ipv4Addr ip, core::MacAddr mac) const;
  // Sets every entry with one run of `arp -f` per kSetBatch of them. A run that exits 0 set them
  // all; after one that did not, one listing tells which of its entries took. Answers, in the
  // order of `entries`, none for an entry that was set, or its error (the run's failure); a run
  // or a listing that cannot start makes the error of each of its entries (Spawn).
  boost::asio::awaitable<std::vector<std::optional<ArpError>>> set_all(
      std::vector<ArpEntry> entries) const;
  static constexpr std::size_t kSetBatch = 1000;
  // The entry's link-layer address, whatever the exit status. Throws ArpError (Spawn).
  boost::asio::awaitable<std::optional<core::MacAddr>> get(core::Ipv4Addr ip) const;
  // Deletes the entry; an entry already gone is a success. Throws ArpError.
  boost::asio::awaitable<void> remove(core::Ipv4Addr ip) const;

 private:
  struct ArpRun {
    std::string argv;
    CommandOutput output;
  };
  boost::asio::awaitable<ArpRun> exec(std::string_view context, std::vector<std::string> args,
                                      std::optional<std::string> input = std::nullopt) const;
  std::string path_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::net
