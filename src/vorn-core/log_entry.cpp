#include "vorn-core/log_entry.hpp"

#include <array>

namespace vorn::cbor {
namespace {

constexpr std::array<std::string_view, 3> kPayloadNames{"Blank", "Normal", "Membership"};

}  // namespace

void Codec<core::EntryPayload>::write(Writer& w, const core::EntryPayload& payload) {
  if (std::holds_alternative<raft::Blank>(payload)) {
    w.write_text("Blank");
  } else if (const auto* p = std::get_if<core::Proposal>(&payload)) {
    w.write_map(1);
    w.write_text("Normal");
    write_record(w, *p);
  } else {
    w.write_map(1);
    w.write_text("Membership");
    write_record(w, std::get<raft::Membership>(payload));
  }
}

core::EntryPayload Codec<core::EntryPayload>::read(Reader& r) {
  const EnumHead head = read_enum_head(r, kPayloadNames);
  core::EntryPayload out;
  switch (head.index) {
    case 0:
      finish_unit_variant(r, head);
      out = raft::Blank{};
      break;
    case 1:
      if (!head.map_form) fail_missing_variant_data("struct Proposal");
      out = read_record<core::Proposal>(r);
      break;
    default:
      if (!head.map_form) fail_missing_variant_data("struct Membership");
      out = read_record<raft::Membership>(r);
      break;
  }
  r.leave();
  return out;
}

}  // namespace vorn::cbor

VORN_CBOR_INSTANTIATE(vorn::raft::LeaderId);
VORN_CBOR_INSTANTIATE(vorn::raft::LogId);
VORN_CBOR_INSTANTIATE(vorn::raft::Node);
VORN_CBOR_INSTANTIATE(vorn::raft::Membership);
