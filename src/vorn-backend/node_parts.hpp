// What the engine backend reaches of its node (vorn-node): the node-local parts and the slot of
// the cluster role that serves now (vorn-role), and the node's values in the engine API's types.
#pragma once

#include <string_view>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/backend/model.hpp"
#include "vorn-base/async/async_stream.hpp"
#include "vorn-node/exec.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-role/cluster_slot.hpp"

namespace vorn::backend {

using vorn::image::ImageError;
using vorn::image::ImageReference;
using vorn::image::ImageSeam;
using vorn::image::PlatformPolicy;
using vorn::image::PulledImage;
using vorn::image::PullProgress;
using vorn::node::DatasetSpace;
using vorn::node::ExecRegistry;
using vorn::node::Executor;
using vorn::node::FinishedProbe;
using vorn::node::HealthRegistry;
using vorn::node::LocalIpam;
using vorn::node::LogStreamer;
using vorn::node::SpaceListing;
using vorn::node::VolumeEntry;
using vorn::node::VolumeStore;
using vorn::node::VolumeStoreError;
using vorn::role::ClusterCore;
using vorn::role::ClusterSlot;
using vorn::role::ControlReceiver;
using vorn::role::ControlRequest;
using vorn::role::JoinRequest;
using vorn::role::LeaveRequest;
using vorn::role::ManagerCore;

// The node's values as the engine API answers them, and a log or exec request as the node reads
// it; field for field. A stream of frames is mapped frame by frame as its reader pulls it (nothing
// is buffered) and keeps its source's ending: dropping it drops the source, which a running exec
// sees as its reader gone.
api::ContainerHealth to_api(node::HealthReport health);
api::LogFrame to_api(node::LogFrame frame);
AsyncStream<api::LogFrame> to_api(AsyncStream<node::LogFrame> frames);
node::LogOptions to_node(const api::LogOptions& options);
node::ExecSpec to_node(api::ExecConfig config);
api::ExecInspect to_api(node::ExecInstance instance);
api::ExecStream to_api(node::ExecStream run);
// The same text, with the status of its kind: 400, 404, 409 or 500.
api::BackendError to_api(const node::ExecError& error);

}  // namespace vorn::backend
