// Why a store transaction proposed through the leader has no applied version: the error every
// proposer answers, with nothing of the transport or the wire code behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "vorn-base/error.hpp"
#include "vorn-cluster/store/proposal.hpp"

namespace vorn::cluster {

class ProposeError;
namespace transport {
class CodecError;
}  // namespace transport

class ForwardError : public Error {
 public:
  enum class Kind { Rejected, NoLeader, TooManyRedirects, Rpc, Codec, Propose, Storage, Lagging };

  static ForwardError rejected(ProposalRejection rejection);
  static ForwardError no_leader();
  static ForwardError too_many_redirects(std::string leader, std::uint64_t attempts);
  // `outcome_unknown`: the call broke off after the request may have reached the leader.
  static ForwardError rpc(std::string leader, std::string reason, bool outcome_unknown = false);
  static ForwardError codec(const transport::CodecError& error);
  // Storage when this node's log cannot be written, else Propose.
  static ForwardError propose(const ProposeError& error);
  // Storage: the leader at `leader` refused the write because its own log cannot be written.
  static ForwardError leader_storage(std::string leader, std::string reason);
  // Storage: this node's own log cannot be written (`failure`), so a write through it would not
  // show here; nothing was sent.
  static ForwardError local_storage(const std::string& failure);
  // Storage: the leader at `leader` applied the write as `version`, but this node cannot apply
  // it, its log failing with `failure`.
  static ForwardError unapplied(std::string leader, std::uint64_t version,
                                const std::string& failure);
  // Lagging: the leader at `leader` applied the write as `version`, but this node had applied
  // only up to `applied` when the forwarding deadline passed; a read here would not show it.
  static ForwardError lagging(std::string leader, std::uint64_t version, std::uint64_t applied);
  // NoLeader: this node stopped hearing from the leader at `leader` while the write was with it;
  // the outcome is unknown.
  static ForwardError leader_lost(std::string leader);
  // NoLeader: no connection to the leader at `leader` could be made (`reason`), so the write was
  // never sent; nothing was applied.
  static ForwardError unsent(std::string leader, std::string reason);
  // Storage: this node cannot install the snapshot its leader sent it (`failure`), so it does
  // not apply what the leader commits and a write through it would not show here; nothing was
  // sent.
  static ForwardError not_applying(const std::string& failure);

  Kind kind() const noexcept { return kind_; }
  // TooManyRedirects, Rpc, a leader's Storage: the address last tried.
  const std::string& leader() const noexcept { return leader_; }
  std::uint64_t attempts() const noexcept { return attempts_; }
  const std::string& reason() const noexcept { return reason_; }
  // The transaction may have been applied although no version came back: the call broke off
  // after it was sent, or the leader it was proposed on lost its leadership meanwhile.
  bool outcome_unknown() const noexcept { return outcome_unknown_; }
  const ProposalRejection* rejection() const noexcept {
    return rejection_ ? &*rejection_ : nullptr;
  }

 private:
  ForwardError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::string leader_;
  std::uint64_t attempts_ = 0;
  std::string reason_;
  bool outcome_unknown_ = false;
  std::optional<ProposalRejection> rejection_;
};

using ForwardResult = tl::expected<std::uint64_t, ForwardError>;

}  // namespace vorn::cluster
