// A cluster runtime is brought up as a list of stages over one context. Each stage starts one
// part and leaves what it started in the runtime (a task, a server, a handle); the runtime's
// shutdown stops all of it again, in its own order. When a stage fails, what the earlier stages
// started is stopped before the error goes on, so a failed bring-up leaves nothing running.
//
//   constexpr std::array<Stage<Start>, 2> kStages{{{"leadership watch", start_leadership},
//                                                  {"role watch", start_role_watch}}};
//   co_await start_stages(kStages, context, runtime);
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "vorn-base/log/log.hpp"
#include "vornd-identity/log_target.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"

namespace vorn::daemon {

template <class Context>
struct Stage {
  std::string_view name;
  boost::asio::awaitable<void> (*start)(Context&);
};

// Runs `stages` in order; `runtime` is the one the context's stages fill. Throws what a stage
// threw, after the runtime was shut down.
template <class Context, std::size_t N>
boost::asio::awaitable<void> start_stages(const std::array<Stage<Context>, N>& stages,
                                          Context& context, ClusterRuntime& runtime) {
  std::exception_ptr failure;
  try {
    for (const auto& stage : stages) {
      co_await stage.start(context);
      VORN_DEBUG(kClusterTarget)
          .field("stage", std::string(stage.name))
          .message("cluster runtime stage started");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await ClusterRuntime::shutdown(std::move(runtime));
  std::rethrow_exception(failure);
}

}  // namespace vorn::daemon
