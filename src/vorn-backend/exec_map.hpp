// The engine API's exec requests over the node's exec registry: the request's configuration in
// the registry's terms, and its instances, output and errors in the API's.
#pragma once

#include "vorn-api/backend_error.hpp"
#include "vorn-api/backend_model.hpp"
#include "vorn-node/exec.hpp"

namespace vorn::backend::exec_map {

node::ExecSpec exec_spec(api::ExecConfig config);
api::ExecInspect exec_inspect(node::ExecInstance instance);
// The output goes on frame by frame as the reader pulls it: nothing is buffered here.
api::ExecStream exec_stream(node::ExecStream run);
// The same text, with the status of its kind: 400, 404, 409 or 500.
api::BackendError exec_error(const node::ExecError& error);

}  // namespace vorn::backend::exec_map
