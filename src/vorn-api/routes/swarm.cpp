#include "vorn-api/types/swarm.hpp"

#include <fmt/format.h>

#include "vorn-api/convert/cluster.hpp"
#include "vorn-api/render/cluster.hpp"
#include "vorn-api/routes/internal.hpp"

namespace vorn::api::routes::swarm {

namespace {

constexpr std::string_view kSwarmTarget = "vorn_api::routes::swarm";

constexpr std::string_view kNothingToUpdate =
    "updating the cluster spec is not supported by Vorn: POST /swarm/update rotates join tokens "
    "(?rotateWorkerToken / ?rotateManagerToken), the manager unlock key "
    "(?rotateManagerUnlockKey), autolock (EncryptionConfig) and the root CA (a "
    "CAConfig.ForceRotate above the stored counter)";

}  // namespace

boost::asio::awaitable<Answer> inspect(Call& call) {
  const SwarmDetail detail = co_await call.backend().swarm_inspect();
  co_return json_answer(200, render::cluster::swarm(detail));
}

boost::asio::awaitable<Answer> init(Call& call) {
  const auto body = json_body<types::SwarmInitBody>(call.request);
  auto options = converted(convert::cluster::swarm_init_options(body));
  // This node is a cluster already: a setting of the spec is one it keeps, or refused.
  if (const auto spec = converted(convert::cluster::swarm_init_spec(body))) {
    const SwarmDetail current = co_await call.backend().swarm_inspect();
    const auto shown = render::cluster::swarm(current).spec;
    if (auto refused = convert::cluster::swarm_spec_refusal(*spec, shown, false)) throw *refused;
  }
  const std::string node = co_await call.backend().swarm_init(std::move(options));
  VORN_INFO(kSwarmTarget).field("node", logging::display(node)).message("swarm initialized");
  std::string document;
  json::JsonWriter writer(document);
  writer.string_value(node);
  co_return Answer::json(200, std::move(document));
}

boost::asio::awaitable<Answer> join(Call& call) {
  auto body = json_body<types::SwarmJoinBody>(call.request);
  auto options = converted(convert::cluster::swarm_join_options(std::move(body)));
  const std::string managers = fmt::format("{}", fmt::join(options.remote_addrs, ", "));
  co_await call.backend().swarm_join(std::move(options));
  VORN_INFO(kSwarmTarget).field("managers", logging::display(managers)).message("joined the swarm");
  co_return Answer::empty(200);
}

boost::asio::awaitable<Answer> leave(Call& call) {
  const Query query = call.query();
  const bool force = flag(query, "force");
  co_await call.backend().swarm_leave(force);
  VORN_INFO(kSwarmTarget).field("force", force).message("left the swarm");
  co_return Answer::empty(200);
}

boost::asio::awaitable<Answer> update(Call& call) {
  const Query query = call.query();
  const auto body = json_body<types::SwarmSpecBody>(call.request);
  const Backend& backend = call.backend();
  std::optional<SwarmDetail> latest;
  // Nothing is changed when one setting asked for cannot be: the refusal comes first.
  if (convert::cluster::names_swarm_settings(body)) {
    const SwarmDetail current = co_await backend.swarm_inspect();
    const auto shown = render::cluster::swarm(current).spec;
    if (auto refused = convert::cluster::swarm_spec_refusal(body, shown, true)) throw *refused;
  }

  if (flag(query, "rotateManagerUnlockKey")) {
    latest = co_await backend.swarm_rotate_unlock_key();
    VORN_INFO(kSwarmTarget).message("manager unlock key rotated");
  }
  if (body.encryption_config) {
    const bool wanted = body.encryption_config->auto_lock_managers;
    const SwarmDetail current = co_await backend.swarm_inspect();
    if (current.spec.autolock != wanted) {
      latest = co_await backend.swarm_set_autolock(wanted);
      VORN_INFO(kSwarmTarget).field("autolock", wanted).message("manager autolock toggled");
    }
  }
  std::vector<bool> rotations;  // true: the manager token
  if (flag(query, "rotateWorkerToken")) rotations.push_back(false);
  if (flag(query, "rotateManagerToken")) rotations.push_back(true);
  if (body.ca_config) {
    const std::uint64_t requested = body.ca_config->force_rotate;
    const SwarmDetail current = co_await backend.swarm_inspect();
    if (requested > current.spec.ca.force_rotate) {
      latest = co_await backend.swarm_rotate_ca(requested);
      VORN_INFO(kSwarmTarget).field("force_rotate", requested).message("root CA rotation started");
    }
  }
  for (const bool manager : rotations) {
    latest = co_await backend.swarm_rotate_token(manager);
    VORN_INFO(kSwarmTarget)
        .field("role", manager ? "manager" : "worker")
        .message("join token rotated");
  }
  if (!latest) throw BackendError::not_implemented(std::string(kNothingToUpdate));
  co_return json_answer(200, render::cluster::swarm(*latest));
}

boost::asio::awaitable<Answer> unlock(Call& call) {
  // The body is read only to answer a malformed one as such.
  [[maybe_unused]] const auto body = json_body<types::UnlockKeyBody>(call.request);
  co_return BackendError::not_a_swarm_manager(std::string(kSwarmNotLockedMessage)).to_answer();
}

boost::asio::awaitable<Answer> unlock_key(Call& call) {
  const std::string key = co_await call.backend().swarm_unlock_key();
  co_return json_answer(200, types::UnlockKeyResponse{key});
}

}  // namespace vorn::api::routes::swarm
