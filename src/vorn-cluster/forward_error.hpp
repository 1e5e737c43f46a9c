// Why a store transaction proposed through the leader has no applied version: the error every
// proposer answers, with nothing of the transport or the wire code behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "vorn-base/error.hpp"
#include "vorn-cluster/proposal.hpp"

namespace vorn::cluster {

class ProposeError;
namespace transport {
class CodecError;
}  // namespace transport

class ForwardError : public Error {
 public:
  enum class Kind { Rejected, NoLeader, TooManyRedirects, Rpc, Codec, Propose, Storage };

  static ForwardError rejected(ProposalRejection rejection);
  static ForwardError no_leader();
  static ForwardError too_many_redirects(std::string leader, std::uint64_t attempts);
  static ForwardError rpc(std::string leader, std::string reason);
  static ForwardError codec(const transport::CodecError& error);
  // Storage when this node's log cannot be written, else Propose.
  static ForwardError propose(const ProposeError& error);
  // Storage: the leader at `leader` refused the write because its own log cannot be written.
  static ForwardError leader_storage(std::string leader, std::string reason);

  Kind kind() const noexcept { return kind_; }
  // TooManyRedirects, Rpc, a leader's Storage: the address last tried.
  const std::string& leader() const noexcept { return leader_; }
  std::uint64_t attempts() const noexcept { return attempts_; }
  const std::string& reason() const noexcept { return reason_; }
  const ProposalRejection* rejection() const noexcept {
    return rejection_ ? &*rejection_ : nullptr;
  }

 private:
  ForwardError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::string leader_;
  std::uint64_t attempts_ = 0;
  std::string reason_;
  std::optional<ProposalRejection> rejection_;
};

using ForwardResult = tl::expected<std::uint64_t, ForwardError>;

}  // namespace vorn::cluster
