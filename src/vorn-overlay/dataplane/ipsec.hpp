// IPsec for encrypted overlay networks: ESP in transport mode with aes-gcm-16 between nodes,
// without key exchange. Every node derives the same SAs from the network's keyring and the two
// nodes' underlay addresses (the SPI is a hash of source, key tag and destination), plans them
// against what the kernel holds, and applies the plan through setkey in an order that never
// sends in the clear. Key material travels only in the plan and on setkey's standard input; every
// script or dump that is shown passes through the key mask.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/network.hpp"
#include "vorn-overlay/dataplane/runner.hpp"

namespace vorn::overlay::ipsec {

using core::Ipv4Addr;
using Key = std::array<std::uint8_t, 16>;

// Desired state towards one peer node on one encrypted network.
struct PeerSecurity {
  Ipv4Addr peer;
  std::uint16_t port = 0;
  std::vector<core::NetworkKey> keys;
};

struct SaId {
  Ipv4Addr src;
  Ipv4Addr dst;
  std::uint32_t spi = 0;
  friend auto operator<=>(const SaId&, const SaId&) = default;
};

struct PortSelector {
  std::optional<std::uint16_t> port;  // none: any
  std::string text() const { return port ? std::to_string(*port) : "any"; }
  friend auto operator<=>(const PortSelector& a, const PortSelector& b) {
    // Any before every port.
    if (a.port.has_value() != b.port.has_value()) return a.port.has_value() <=> b.port.has_value();
    return a.port.value_or(0) <=> b.port.value_or(0);
  }
  friend bool operator==(const PortSelector&, const PortSelector&) = default;
};

enum class Direction { In, Out };
std::string_view direction_text(Direction d);

struct SecurityPolicy {
  Ipv4Addr src;
  PortSelector src_port;
  Ipv4Addr dst;
  PortSelector dst_port;
  std::string proto;
  Direction dir = Direction::Out;
  friend auto operator<=>(const SecurityPolicy&, const SecurityPolicy&) = default;
};

struct PresentSecurity {
  std::vector<SaId> sas;
  std::vector<SecurityPolicy> sps;
};

struct AddSa {
  SaId id;
  Key key;
};
struct AddSp {
  SecurityPolicy policy;
};
struct DeleteSp {
  SecurityPolicy policy;
};
struct DeleteSa {
  SaId id;
};
using SecurityOp = std::variant<AddSa, AddSp, DeleteSp, DeleteSa>;

// The statements of one pass. It owns key bytes: never log or show it unmasked.
struct SecurityPlan {
  std::vector<SecurityOp> ops;
  bool empty() const noexcept { return ops.empty(); }
  // One statement per operation, each followed by a line feed.
  std::string script() const;
};

// 32-bit FNV-1a of the source's octets, the tag (big-endian) and the destination's octets.
std::uint32_t spi(Ipv4Addr src, std::uint32_t tag, Ipv4Addr dst);

SecurityPlan plan_security(Ipv4Addr local, const std::vector<PeerSecurity>& peers,
                           const PresentSecurity& present);

// "0x" + the key's 32 hex digits + the SPI's 8 (the salt).
std::string aead_key_hex(const Key& key, std::uint32_t spi);
// Every key argument after aes-gcm-16 replaced by "0x<redacted>".
std::string redact_script_keys(std::string_view text);
// A SAD dump's key lines ("E:" and "A:") cut to their label and algorithm.
std::string redact_dump_keys(std::string_view text);

tl::expected<std::vector<SaId>, std::string> parse_sad(std::string_view out);
tl::expected<std::vector<SecurityPolicy>, std::string> parse_spd(std::string_view out);
tl::expected<std::pair<Ipv4Addr, PortSelector>, std::string> parse_addr_selector(
    std::string_view word);

class IpsecError : public Error {
 public:
  enum class Kind { Spawn, Failed, UnexpectedOutput };
  static IpsecError spawn(std::string_view op, std::string_view command, std::string_view error);
  static IpsecError failed(std::string_view op, const CommandFailure& failure);
  static IpsecError unexpected_output(std::string_view op, std::string_view command,
                                      std::string_view detail, std::string_view out,
                                      std::string_view err);
  Kind kind() const noexcept { return kind_; }

 private:
  IpsecError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// setkey through a command runner. Every operation throws IpsecError.
class Ipsec {
 public:
  Ipsec(std::shared_ptr<CommandRunner> runner, std::string program)
      : runner_(std::move(runner)), program_(std::move(program)) {}
  // The counted system runner and /sbin/setkey.
  static Ipsec system();

  boost::asio::awaitable<CommandOutput> exec(std::string op, std::vector<std::string> args) const;
  boost::asio::awaitable<std::vector<SaId>> sas() const;
  boost::asio::awaitable<std::vector<SecurityPolicy>> sps() const;
  // Nothing to do starts no process.
  boost::asio::awaitable<void> apply(const SecurityPlan& plan) const;
  boost::asio::awaitable<void> batch(std::string op, std::string script) const;

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::string program_;
};

}  // namespace vorn::overlay::ipsec
