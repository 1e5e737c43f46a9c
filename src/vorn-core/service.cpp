#include "vorn-core/service.hpp"

#include <array>

namespace vorn::cbor {
namespace {

constexpr std::array<std::string_view, 4> kModeNames{"replicated", "global", "replicated_job",
                                                     "global_job"};

}  // namespace

void Codec<core::ServiceMode>::write(Writer& w, const core::ServiceMode& mode) {
  using M = core::ServiceMode;
  if (const auto* r = std::get_if<M::Replicated>(&mode.value)) {
    w.write_map(1);
    w.write_text("replicated");
    write_record(w, *r);
  } else if (std::holds_alternative<M::Global>(mode.value)) {
    w.write_text("global");
  } else if (const auto* j = std::get_if<M::ReplicatedJob>(&mode.value)) {
    w.write_map(1);
    w.write_text("replicated_job");
    write_record(w, *j);
  } else {
    w.write_text("global_job");
  }
}

core::ServiceMode Codec<core::ServiceMode>::read(Reader& r) {
  using M = core::ServiceMode;
  static constexpr std::string_view kReplicated = "struct variant ServiceMode::Replicated";
  static constexpr std::string_view kReplicatedJob = "struct variant ServiceMode::ReplicatedJob";
  const EnumHead head = read_enum_head(r, kModeNames);
  M out;
  switch (head.index) {
    case 0:
      if (!head.map_form) fail_missing_variant_data(kReplicated);
      out.value = read_variant_fields<M::Replicated>(
          r, kReplicated, "struct variant ServiceMode::Replicated with 1 element");
      break;
    case 1:
      finish_unit_variant(r, head);
      out.value = M::Global{};
      break;
    case 2:
      if (!head.map_form) fail_missing_variant_data(kReplicatedJob);
      out.value = read_variant_fields<M::ReplicatedJob>(
          r, kReplicatedJob, "struct variant ServiceMode::ReplicatedJob with 2 elements");
      break;
    default:
      finish_unit_variant(r, head);
      out.value = M::GlobalJob{};
      break;
  }
  r.leave();
  return out;
}

}  // namespace vorn::cbor

namespace vorn::rec {

void Debug<core::ServiceMode>::append(std::string& out, const core::ServiceMode& mode) {
  using M = core::ServiceMode;
  if (const auto* r = std::get_if<M::Replicated>(&mode.value)) {
    out += fmt::format("Replicated {{ replicas: {} }}", r->replicas);
  } else if (std::holds_alternative<M::Global>(mode.value)) {
    out += "Global";
  } else if (const auto* j = std::get_if<M::ReplicatedJob>(&mode.value)) {
    out += "ReplicatedJob { max_concurrent: ";
    debug_append(out, j->max_concurrent);
    out += ", total_completions: ";
    debug_append(out, j->total_completions);
    out += " }";
  } else {
    out += "GlobalJob";
  }
}

}  // namespace vorn::rec

VORN_CBOR_INSTANTIATE(vorn::core::ServiceMode::Replicated);
VORN_CBOR_INSTANTIATE(vorn::core::ServiceMode::ReplicatedJob);
VORN_CBOR_INSTANTIATE(vorn::core::UpdateConfig);
VORN_CBOR_INSTANTIATE(vorn::core::UpdateStatus);
VORN_CBOR_INSTANTIATE(vorn::core::ServiceSpec);
VORN_CBOR_INSTANTIATE(vorn::core::Service);
