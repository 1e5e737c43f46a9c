// Resolver files: the host's resolver configuration read and parsed (its nameservers become the
// responder's upstreams, its search list and options go into the containers' files), and the
// resolver file a container on an overlay network gets, naming only this node's responder.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-core/container.hpp"
#include "vorn-overlay/dns/address.hpp"

namespace vorn::overlay::dns {

// A failed read of a resolver file: "cannot read <path>: <why>".
struct ResolvConfError {
  std::string path;
  std::string source;  // the I/O error's own text
  std::string text() const { return "cannot read " + path + ": " + source; }
};

struct HostResolvConf {
  std::vector<IpAddress> nameservers;  // every "nameserver" line that parsed, in file order
  std::vector<std::string> search;     // of the last "search" or "domain" line
  std::vector<std::string> options;    // of all "options" lines, in file order

  // Reads the whole file on the blocking pool, then parses it; nothing is cached.
  static boost::asio::awaitable<tl::expected<HostResolvConf, ResolvConfError>> read(
      std::string path);
  // Never fails; a nameserver that does not parse is skipped with a WARN.
  static HostResolvConf parse(std::string_view text);

  bool operator==(const HostResolvConf&) const = default;
};

struct OverlayResolvConf {
  std::vector<IpAddress> nameservers;  // the responder's addresses, in attachment order
  std::vector<std::string> search;
  std::vector<std::string> options;

  // The responder addresses with the host's search list and options; never the host's servers.
  static OverlayResolvConf from_host(std::vector<IpAddress> responders, const HostResolvConf& host);
  // The task's search list and options replace the host's when they are given; the task's own
  // nameservers are not used (INFO when it names any).
  OverlayResolvConf with_task_dns(const core::DnsConfig& dns) &&;
  // The file text: the generated-by line, at most three nameservers, then search and options.
  std::string render() const;

  bool operator==(const OverlayResolvConf&) const = default;
};

}  // namespace vorn::overlay::dns
