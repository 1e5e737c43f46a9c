/*
 * Translates between the engine API's exec types and those of the node's exec registry, field by
 * field and without state of its own. A request passes through exec_spec on its way in; instances,
 * running output and failures come back through the other three functions. Arguments taken by
 * value are moved from, so a caller should hand over what it no longer needs.
 */
#include "vorn-backend/exec_map.hpp"

#include <memory>
#include <utility>

namespace vorn::backend::exec_map {

namespace asio = boost::asio;

node::ExecSpec exec_spec(api::ExecConfig config) {
  node::ExecSpec out;
  out.cmd = std::move(config.cmd);
  out.env = std::move(config.env);
  out.working_dir = std::move(config.working_dir);
  out.user = std::move(config.user);
  out.attach_stdin = config.attach_stdin;
  out.attach_stdout = config.attach_stdout;
  out.attach_stderr = config.attach_stderr;
  return out;
}

api::ExecInspect exec_inspect(node::ExecInstance instance) {
  api::ExecInspect out;
  out.id = std::move(instance.id);
  out.container_id = std::move(instance.container_id);
  out.command = std::move(instance.command);
  out.running = instance.running;
  out.exit_code = instance.exit_code;
  // An exec runs without a terminal, and its process id is not kept.
  out.tty = false;
  out.pid = std::nullopt;
  out.attach_stdin = instance.attach_stdin;
  out.attach_stdout = instance.attach_stdout;
  out.attach_stderr = instance.attach_stderr;
  return out;
}

api::ExecStream exec_stream(node::ExecStream run) {
  // Dropping the API's stream drops the registry's with it, which the run sees as its reader
  // gone.
  auto output = std::make_shared<AsyncStream<node::ExecFrame>>(std::move(run.output));
  // The coroutine reaches output through the closure and not through its own frame, so the closure
  // must outlive each pull.
  AsyncStream<api::LogFrame> frames(
      [output = std::move(output)]() -> asio::awaitable<std::optional<api::LogFrame>> {
        auto frame = co_await output->next();
        // The end of the registry's output is passed on as the end of the API's stream.
        if (!frame) co_return std::nullopt;
        api::LogFrame out;
        out.timestamp = frame->timestamp;
        out.data = std::move(frame->data);
        out.stream = frame->stream;
        co_return out;
      });
  return api::ExecStream{std::move(frames), std::move(run.exit_code)};
}

api::BackendError exec_error(const node::ExecError& error) {
  using Kind = node::ExecError::Kind;
  // There is no default, so a compiler that checks enum switches can point out a new kind. Until
  // it is handled, it ends as an internal error.
  switch (error.kind()) {
    case Kind::Invalid:
      return api::BackendError::invalid(error.message());
    case Kind::NotFound:
      return api::BackendError::not_found(error.message());
    case Kind::Conflict:
      return api::BackendError::conflict(error.message());
    case Kind::Internal:
      return api::BackendError::internal(error.message());
  }
  return api::BackendError::internal(error.message());
}

}  // namespace vorn::backend::exec_map
