// The records of a task's attachment to the node-local network: the step an attachment failed
// at, and what a successful one leaves for the detach.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-core/net.hpp"

namespace vorn::net {

// The steps of an attachment in the order they run; overlay attachments use all of them but
// PinGateway (the overlay's table programmer pins theirs), the node-local one skips SetMtu and
// Verify.
enum class AttachStep : std::uint8_t {
  AllocateAddress,
  CreateEpair,
  TagInterfaces,
  SetMac,
  FilterPort,
  SetMtu,
  JoinBridge,
  HostSideUp,
  MoveToJail,
  AssignAddress,
  BringUp,
  DefaultRoute,
  PinGateway,
  Verify,
};

// "allocate-address", "create-epair", ...: the word error texts show.
std::string_view step_word(AttachStep step);
// "AllocateAddress", "CreateEpair", ...
std::string_view step_name(AttachStep step);

// What the caller keeps from a successful attach and hands back to detach_task.
struct TaskAttachment {
  std::string epair_a;  // host end, member of the node-local bridge
  std::string epair_b;  // jail end, inside the task's jail under this name
  core::Ipv4Addr ip;
  core::Ipv4Addr gateway;
  friend bool operator==(const TaskAttachment&, const TaskAttachment&) = default;
};

}  // namespace vorn::net
