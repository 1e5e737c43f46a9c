// Rendering of the container-side results into the engine API's documents: container inspect
// and list rows, exec inspect, image rows, the prune answer, pull progress lines, events and
// volumes. Pure and infallible; values the FreeBSD engine lacks get fixed values.
#pragma once

#include <string>
#include <vector>

#include "vorn-api/backend/model.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-api/types/image.hpp"
#include "vorn-api/types/system.hpp"

namespace vorn::api::render {

// The Docker state word of a container's task state: created, running, exited, dead, removing.
std::string state_word(core::TaskState state);

types::ContainerInspectResponse container_inspect(const ContainerInspect& inspect);
// `now` is read once by the list route and shared by every row.
types::ContainerSummaryResponse container_summary(const ContainerSummary& summary, Time now);
// The row container_summary makes, appended to `out` as the compact JSON writer writes it, without
// the document in between.
void append_container_summary(std::string& out, const ContainerSummary& summary, Time now);
// The text of each row of `list` around its status, made on the first call and kept in the list.
const std::vector<ContainerList::RowText>& listed_rows(const ContainerList& list);
// A row's `Status` value at `now`, as JSON.
void append_container_status(std::string& out, const ContainerSummary& summary, Time now);
types::PortSummary port_summary(const PortMapping& mapping);
types::PortBindingMap port_bindings_map(const std::vector<PortMapping>& mappings);
types::MountPoint mount_point(const core::Mount& mount);
types::ExecInspectResponse exec_inspect(const ExecInspect& inspect);
types::ImageSummaryResponse image_summary(const ImageSummary& image);
types::ImagesPruneResponse pruned_images(const PrunedImages& pruned);
types::JsonMessage pull_progress(const PullProgressLine& line);
types::EventResponse event(const EventMessage& message);
types::VolumeResponse volume(const VolumeInfo& info);

}  // namespace vorn::api::render
