// The Linux stand-in for a FreeBSD routing socket and the link-layer table sysctl: messages in
// FreeBSD amd64's layout (route_layout.hpp) answered from the simulated network of one stack
// (the hostsim root's network state), the attached jail's or the host's. In a root with a network
// namespace of its own, entries are also written to the real Linux neighbour table.
//
// Faults (faults.json rules with tool "route-socket", matched against "<LABEL> <address>" or
// "llinfo"): `foreign` messages sent before the reply, `rtm_errno` in the reply, `expire` stored
// with an added entry, `enomem` refused dump reads, `delay_ms` before the reply.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-platform/route_socket.hpp"
#include "vorn-platform/sim/host_state.hpp"

namespace vorn::platform::sim {

class RouteStack {
 public:
  // The stack of the attached jail (or the host's) in $VORN_HOSTSIM_ROOT; EAFNOSUPPORT without
  // a root, as Linux has no PF_ROUTE.
  static tl::expected<RouteStack, std::error_code> current();

  // `key` is "host" or a jid; `ns` the Linux namespace path of the stack ("" the current one).
  RouteStack(std::filesystem::path root, std::string key, std::string ns, bool real)
      : root_(std::move(root)), key_(std::move(key)), ns_(std::move(ns)), real_(real) {}

  // The messages a write of `msg` produces: foreign ones first, the reply last. A change to the
  // ARP table is in the state files when it returns.
  std::vector<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> msg);
  // The same, a change kept in this process (which sees it at once) until write_back.
  std::vector<std::vector<std::uint8_t>> answer_kept(std::span<const std::uint8_t> msg);
  // Writes the changes this process kept to the stacks' records, read again under the root's lock
  // so that what other stand-ins changed meanwhile stays.
  void write_back() const;
  // sysctl(2) for the llinfo MIB; other MIBs answer ENOENT.
  int sysctl(std::span<const int> mib, void* old, std::size_t* oldlen);
  std::optional<std::string> name_of(unsigned index) const;

 private:
  // The stack's records, read again only when the network changed since this process last read
  // or wrote them (with the changes it kept applied): a helper child sends a few messages per entry
  // and names an interface per dumped row, and parsing the whole simulated network for each made a
  // thousand entries in one jail take longer than the helper may run.
  std::shared_ptr<const nlohmann::json> read_net() const;
  nlohmann::json load() const;
  std::vector<std::uint8_t> dump_records(const nlohmann::json& stack) const;
  // An RTM_GET's answer written into `reply`: the errno and the reply's length.
  struct Answer {
    int code;
    std::size_t length;
  };
  Answer answer_get(std::vector<std::uint8_t>& reply, const nlohmann::json& stack,
                    std::uint32_t dst, std::size_t msg_size) const;
  // The neighbour entry an RTM_ADD makes, none for an RTM_DELETE, or the errno that refuses it;
  // a real stack's kernel table is changed with it.
  tl::expected<std::optional<nlohmann::json>, int> change_neighbour(
      std::span<const std::uint8_t> msg, const nlohmann::json& stack, std::uint32_t dst,
      const std::optional<nlohmann::json>& fault) const;
  unsigned index_of(const std::string& name, const nlohmann::json& iface) const;

  std::filesystem::path root_;
  std::string key_;
  std::string ns_;
  bool real_ = false;
};

// A socket's changes reach the state files together when it is closed.
class EmulatedRouteChannel final : public RouteChannel {
 public:
  explicit EmulatedRouteChannel(RouteStack stack) : stack_(std::move(stack)) {}
  ~EmulatedRouteChannel() override;
  EmulatedRouteChannel(const EmulatedRouteChannel&) = delete;
  EmulatedRouteChannel& operator=(const EmulatedRouteChannel&) = delete;
  tl::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> msg) override;
  tl::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;

 private:
  RouteStack stack_;
  std::deque<std::vector<std::uint8_t>> pending_;
};

// The first active route-socket fault whose pattern is in `subject` (its `times` counted down).
std::optional<nlohmann::json> take_route_fault(const std::filesystem::path& root,
                                               const std::string& subject);

}  // namespace vorn::platform::sim
