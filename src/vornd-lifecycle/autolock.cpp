#include "vornd-lifecycle/autolock.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"

namespace vorn::daemon::autolock {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string_view action_text(Action action) noexcept {
  switch (action) {
    case Action::sealed:
      return "sealed";
    case Action::resealed:
      return "resealed";
    case Action::unsealed:
      return "unsealed";
  }
  return "";
}

namespace {

bool present(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec && fs::exists(fs::status(path, ec));
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    throw Error(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  }
}

std::string error_chain(const std::exception& e) {
  std::string text = e.what();
  if (const auto* error = dynamic_cast<const Error*>(&e)) {
    std::exception_ptr cause = error->cause();
    while (cause) {
      try {
        std::rethrow_exception(cause);
      } catch (const Error& inner) {
        text += ": " + inner.message();
        cause = inner.cause();
      } catch (const std::exception& inner) {
        text += ": ";
        text += inner.what();
        cause = nullptr;
      }
    }
  }
  return text;
}

}  // namespace

std::optional<Action> reconcile_files(const fs::path& raft_dir, const cluster::Dek& dek,
                                      bool autolock, const std::optional<std::string>& unlock_key) {
  const fs::path plain = raft_dir / "dek";
  const fs::path sealed = raft_dir / "dek.sealed";
  if (autolock) {
    if (!unlock_key) {
      VORN_WARN(kTarget).message("autolock is on but the store holds no unlock key; not sealing");
      return std::nullopt;
    }
    auto kek = cluster::kek_from_unlock_key(*unlock_key);
    if (!kek) {
      throw Error(fmt::format("the stored unlock key is unusable: {}", kek.error().message()));
    }
    if (present(plain)) {
      dek.seal_to(*kek, sealed);
      remove_file(plain);
      return Action::sealed;
    }
    if (present(sealed)) {
      if (cluster::Dek::open_sealed(*kek, sealed)) return std::nullopt;
    }
    dek.seal_to(*kek, sealed);
    return Action::resealed;
  }
  if (present(sealed)) {
    dek.store_to(plain);
    remove_file(sealed);
    return Action::unsealed;
  }
  return std::nullopt;
}

asio::awaitable<void> reconcile(const cluster::ClusterStore& store, const fs::path& raft_dir,
                                const cluster::Dek& dek) {
  bool autolock = false;
  std::optional<std::string> unlock_key;
  {
    const cluster::StoreView view = store.view();
    auto cluster = view.cluster();
    if (!cluster) co_return;
    autolock = cluster->spec.autolock;
    unlock_key = cluster->spec.unlock_key;
  }
  using Outcome = std::pair<std::optional<Action>, std::string>;
  std::function<Outcome()> job = [raft_dir, dek, autolock, unlock_key]() -> Outcome {
    try {
      return {reconcile_files(raft_dir, dek, autolock, unlock_key), std::string()};
    } catch (const std::exception& e) {
      return {std::nullopt, error_chain(e)};
    }
  };
  std::string what = "autolock reconcile";
  Outcome outcome;
  try {
    outcome = co_await run_blocking(std::move(job), std::move(what));
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", std::string(e.what()))
        .message("autolock reconcile task failed");
    co_return;
  }
  if (!outcome.second.empty()) {
    VORN_WARN(kTarget).field("error", outcome.second).message("autolock reconcile failed");
  } else if (outcome.first) {
    VORN_INFO(kTarget)
        .field("action", std::string(action_text(*outcome.first)))
        .message("autolock: this manager's DEK now matches the cluster");
  }
}

namespace {

bool is_cluster_change(const core::StoreEvent& event) {
  if (const auto* created = std::get_if<core::CreatedEvent>(&event.value)) {
    return created->object.kind() == core::ObjectKind::Cluster;
  }
  if (const auto* updated = std::get_if<core::UpdatedEvent>(&event.value)) {
    return updated->object.kind() == core::ObjectKind::Cluster;
  }
  return false;
}

asio::awaitable<void> watch_loop(cluster::ClusterStore store, CancellationToken token,
                                 fs::path raft_dir, cluster::Dek dek) {
  cluster::StoreWatcher watcher = store.watch();
  co_await reconcile(store, raft_dir, dek);
  while (true) {
    tl::expected<cluster::SharedEvent, RecvError> item;
    try {
      auto next = watcher.recv();
      item = co_await with_cancellation(token, std::move(next));
    } catch (const boost::system::system_error&) {
      break;
    }
    if (!item) {
      if (item.error().kind == RecvError::Kind::closed) break;
      VORN_WARN(kTarget)
          .field("missed", item.error().missed)
          .message("watch feed lagged; reconciling the autolock state");
      co_await reconcile(store, raft_dir, dek);
      continue;
    }
    if (*item && is_cluster_change(**item)) co_await reconcile(store, raft_dir, dek);
  }
  VORN_DEBUG(kTarget).message("autolock watcher stopped");
}

}  // namespace

JoinHandle<void> spawn(asio::any_io_executor executor, cluster::ClusterStore store,
                       CancellationToken token, fs::path raft_dir, cluster::Dek dek) {
  return vorn::spawn<void>(executor, watch_loop(std::move(store), std::move(token),
                                                std::move(raft_dir), std::move(dek)));
}

}  // namespace vorn::daemon::autolock
