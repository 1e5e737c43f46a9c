/*
 * Carries store objects, actions and proposals to and from CBOR and debug text, and builds the
 * claims. The layers nest: a proposal holds a list of actions, a create or update is a one-entry
 * map around an object, and an object is a one-entry map from its kind's name to its record.
 * Reading turns each name into a position in a name list, so those lists, the enum and the
 * variant's alternatives have to stay in the same order.
 */
#include "vorn-core/store_types.hpp"

#include <fmt/format.h>

#include "vorn-base/assert.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::core {

// The explicit reference return type is needed: without it the lambda would return a copy, and
// id() a reference to a dead temporary. It works for each alternative because all have a member
// named id.
const Id& StoreObject::id() const {
  return std::visit([](const auto& o) -> const Id& { return o.id; }, value);
}

const Meta& StoreObject::meta() const {
  return std::visit([](const auto& o) -> const Meta& { return o.meta; }, value);
}

Meta& StoreObject::meta() {
  return std::visit([](auto& o) -> Meta& { return o.meta; }, value);
}

// A name claim leaves the port at 0 and the protocol at Tcp. Comparison covers these unused fields
// too, so claims by one owner on the same name are equal.
StoreClaim StoreClaim::name(ObjectKind kind, Id owner, std::string name) {
  return StoreClaim{ClaimKind::Name, kind, std::move(owner), std::move(name), 0, PortProtocol::Tcp};
}

StoreClaim StoreClaim::ingress_port(Id service, std::uint16_t port, PortProtocol protocol) {
  VORN_ASSERT(port != 0, "an ingress port claim names port 0, which the allocator chooses");
  return StoreClaim{
      ClaimKind::IngressPort, ObjectKind::Service, std::move(service), {}, port, protocol};
}

StoreClaim StoreClaim::subnet(Id network, const Ipv4Cidr& subnet) {
  return StoreClaim{
      ClaimKind::Subnet, ObjectKind::Network, std::move(network), subnet.canonical().to_string(), 0,
      PortProtocol::Tcp};
}

std::string StoreClaim::subject() const {
  switch (kind) {
    case ClaimKind::Name:
      return fmt::format("name {}", vorn::quoted(value));
    case ClaimKind::IngressPort:
      return fmt::format("ingress port {}/{}", port, to_string(protocol));
    case ClaimKind::Subnet:
      return fmt::format("subnet {}", value);
  }
  // Reached only when kind holds a number that is no enumerator.
  return "claim";
}

}  // namespace vorn::core

namespace vorn::cbor {
namespace {

constexpr auto kKindNames = rec::enum_table_of<core::ObjectKind>().names();
constexpr std::array<std::string_view, 3> kActionNames{"create", "update", "remove"};

// Turns the index known at run time into the variant type needed at compile time by trying I = 0,
// 1, 2 and so on; index 2 stops at the third alternative, Service. An index past the last one
// would leave out unchanged.
template <std::size_t I = 0>
void read_object_at(Reader& r, std::size_t index, core::StoreObject& out) {
  using V = decltype(core::StoreObject::value);
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      out.value.template emplace<I>(read_record<std::variant_alternative_t<I, V>>(r));
      return;
    }
    read_object_at<I + 1>(r, index, out);
  }
}

}  // namespace

void Codec<core::StoreObject>::write(Writer& w, const core::StoreObject& object) {
  w.write_map(1);
  w.write_text(core::to_string(object.kind()));
  std::visit([&](const auto& o) { write_record(w, o); }, object.value);
}

core::StoreObject Codec<core::StoreObject>::read(Reader& r) {
  const EnumHead head = read_enum_head(r, kKindNames);
  // The name alone, such as the bare text "service", is refused because there is no record to
  // read.
  if (!head.map_form) fail_missing_variant_data("enum StoreObject");
  core::StoreObject out;
  read_object_at(r, head.index, out);
  r.leave();
  return out;
}

void Codec<core::StoreAction>::write(Writer& w, const core::StoreAction& action) {
  using A = core::StoreAction;
  w.write_map(1);
  if (const auto* c = std::get_if<A::Create>(&action.value)) {
    w.write_text("create");
    cbor::write(w, c->object);
  } else if (const auto* u = std::get_if<A::Update>(&action.value)) {
    w.write_text("update");
    cbor::write(w, u->object);
  } else {
    w.write_text("remove");
    write_record(w, std::get<A::Remove>(action.value));
  }
}

void Codec<core::Proposal>::write(Writer& w, const core::Proposal& proposal) {
  // The entry count goes ahead of the entries, so it has to agree with the early return below: 1
  // without claims, 2 with them.
  w.write_map(proposal.claims.empty() ? 1 : 2);
  w.write_text("actions");
  cbor::write(w, proposal.actions);
  if (proposal.claims.empty()) return;
  w.write_text("claims");
  cbor::write(w, proposal.claims);
}

// Reading needs no special case: the field table lets claims be missing.
core::Proposal Codec<core::Proposal>::read(Reader& r) { return read_record<core::Proposal>(r); }

core::StoreAction Codec<core::StoreAction>::read(Reader& r) {
  using A = core::StoreAction;
  const EnumHead head = read_enum_head(r, kActionNames);
  core::StoreAction out;
  switch (head.index) {
    case 0:
      if (!head.map_form) fail_missing_variant_data("enum StoreObject");
      out.value = A::Create{cbor::read<core::StoreObject>(r)};
      break;
    case 1:
      if (!head.map_form) fail_missing_variant_data("enum StoreObject");
      out.value = A::Update{cbor::read<core::StoreObject>(r)};
      break;
    // Index 2, "remove". Its data is the two fields themselves and not a nested object, given as a
    // map or as a two-element array.
    default:
      if (!head.map_form) fail_missing_variant_data("struct variant StoreAction::Remove");
      out.value =
          read_variant_fields<A::Remove>(r, "struct variant StoreAction::Remove",
                                         "struct variant StoreAction::Remove with 2 elements");
      break;
  }
  r.leave();
  return out;
}

}  // namespace vorn::cbor

namespace vorn::rec {

void Debug<core::StoreObject>::append(std::string& out, const core::StoreObject& object) {
  out += enum_debug(object.kind());
  out += "(";
  std::visit([&](const auto& o) { debug_append(out, o); }, object.value);
  out += ")";
}

void Debug<core::StoreAction>::append(std::string& out, const core::StoreAction& action) {
  using A = core::StoreAction;
  if (const auto* c = std::get_if<A::Create>(&action.value)) {
    out += "Create(";
    debug_append(out, c->object);
    out += ")";
  } else if (const auto* u = std::get_if<A::Update>(&action.value)) {
    out += "Update(";
    debug_append(out, u->object);
    out += ")";
  } else {
    const auto& rm = std::get<A::Remove>(action.value);
    out += "Remove { kind: ";
    out += enum_debug(rm.kind);
    out += ", id: ";
    debug_append(out, rm.id);
    out += " }";
  }
}

}  // namespace vorn::rec

VORN_CBOR_INSTANTIATE(vorn::core::StoreAction::Remove);
VORN_CBOR_INSTANTIATE(vorn::core::StoreClaim);
VORN_CBOR_INSTANTIATE(vorn::core::Proposal);
