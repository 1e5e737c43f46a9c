#include "vorn-node/node_runtime.hpp"

namespace vorn::node {

NodeRuntime::~NodeRuntime() {
  executor.reset();
  worker.reset();
  overlay.reset();
  task_db.reset();
  proxy.reset();
  health.reset();
  images.reset();
  image_collector.reset();
  layer_store.reset();
  container_fs.reset();
  volumes.reset();
  space.reset();
  addresses.reset();
  execs.reset();
  logs.reset();
}

}  // namespace vorn::node
