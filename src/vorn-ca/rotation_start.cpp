#include "vorn-ca/rotation_start.hpp"

#include <fmt/format.h>

#include <optional>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/token.hpp"

namespace vorn::ca {

namespace {

std::string rotation_text_of(const std::vector<std::uint8_t>& bytes) {
  return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

RotationError RotationError::already_in_progress(Timestamp started_at,
                                                 std::string_view new_digest) {
  Duration since_epoch;
  if (started_at.seconds >= 0) {
    since_epoch = Duration{static_cast<std::uint64_t>(started_at.seconds), started_at.nanos};
  }
  return RotationError(
      Kind::AlreadyInProgress,
      fmt::format("a root CA rotation is already in progress (started {}, new root digest {}). It "
                  "completes when every node holds a certificate from the new root; 'vorn node "
                  "ls' shows which nodes are still converging, and a node that will never come "
                  "back must be removed ('vorn node rm --force <node>') for the rotation to finish",
                  format_short(since_epoch), new_digest));
}

RotationError RotationError::no_root_ca() {
  return RotationError(Kind::NoRootCa,
                       "this cluster has no root CA on its Cluster object; nothing to rotate");
}

RotationError RotationError::mint(const RootCaError& error) {
  return RotationError(Kind::Mint, fmt::format("cannot mint the new root CA: {}", error.message()),
                       std::make_exception_ptr(error));
}

RotationError RotationError::load(const RootCaError& error) {
  return RotationError(
      Kind::Load,
      fmt::format("cannot load the current root CA: cluster root CA: {}", error.message()),
      std::make_exception_ptr(error));
}

core::Cluster start_rotation(const core::Cluster& current, std::uint64_t force_rotate,
                             const std::shared_ptr<Clock>& clock) {
  if (current.root_rotation) {
    throw RotationError::already_in_progress(
        current.root_rotation->started_at,
        bundle_digest(text_of(current.root_rotation->new_root_cert)));
  }
  if (!current.root_ca_cert || !current.encrypted_root_ca_key) throw RotationError::no_root_ca();
  std::optional<RootCa> old_root;
  try {
    old_root.emplace(RootCa::from_pem(rotation_text_of(*current.root_ca_cert),
                                      rotation_text_of(*current.encrypted_root_ca_key)));
  } catch (const RootCaError& e) {
    throw RotationError::load(e);
  }
  std::optional<RootCa> new_root;
  std::string cross_signed;
  try {
    new_root.emplace(RootCa::generate(current.id.str()));
    cross_signed = old_root->cross_sign(*new_root);
  } catch (const RootCaError& e) {
    throw RotationError::mint(e);
  }
  const std::string bundle = old_root->cert_pem() + new_root->cert_pem();
  const JoinTokens tokens = JoinTokens::generate(bundle);

  core::Cluster next = current;
  next.spec.ca.force_rotate = force_rotate;
  next.join_tokens = tokens.to_stored();
  next.root_ca_cert = bytes_of(bundle);
  next.root_rotation =
      core::RootRotation{bytes_of(new_root->cert_pem()), bytes_of(new_root->key_pem()),
                         bytes_of(cross_signed), Timestamp::from_system_clock(clock->wall_now())};
  VORN_INFO(kRotationTarget)
      .field("old_digest", old_root->cert_digest())
      .field("new_digest", new_root->cert_digest())
      .field("force_rotate", force_rotate)
      .message(
          "root CA rotation prepared: transitional trust bundle (old + new roots), cross-signed "
          "intermediate, join tokens regenerated");
  return next;
}

}  // namespace vorn::ca
