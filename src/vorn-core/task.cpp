/*
 * Appends a task template to a CBOR map that the caller has opened, and pins the entry counts of
 * its field tables at compile time.
 */
#include "vorn-core/task.hpp"

namespace vorn::core {

// The template's form is fixed: six entries, and the container specification's 22.
static_assert(decltype(rec::table_of<TaskSpec>())::size == 6);
static_assert(decltype(rec::table_of<ContainerSpec>())::size == 22);

void write_task_template(cbor::Writer& w, std::string_view key, const TaskSpec& spec) {
  // The key must precede its value; the caller's map header has to count this pair.
  w.write_text(key);
  cbor::write_record(w, spec);
}

}  // namespace vorn::core

VORN_CBOR_INSTANTIATE(vorn::core::ResourceRequirements);
VORN_CBOR_INSTANTIATE(vorn::core::RestartPolicy);
VORN_CBOR_INSTANTIATE(vorn::core::NetworkAttachmentConfig);
VORN_CBOR_INSTANTIATE(vorn::core::NetworkAttachment);
VORN_CBOR_INSTANTIATE(vorn::core::TaskSpec);
VORN_CBOR_INSTANTIATE(vorn::core::Task);
