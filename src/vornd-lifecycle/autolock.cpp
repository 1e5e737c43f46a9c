#include "vornd-lifecycle/autolock.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-core/state_layout.hpp"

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

// How often a lagging feed is warned of at most.
constexpr std::chrono::seconds kLagWarnEvery{10};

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

// Each record is one base64 line between the marker lines.
class KekSeal final : public ca::KeySeal {
 public:
  explicit KekSeal(std::vector<cluster::Dek> keks) : keks_(std::move(keks)) {}

  std::string seal(std::string_view key_pem) const override {
    std::string text = fmt::format("{}\n", ca::kSealedKeyBegin);
    for (const cluster::Dek& kek : keks_) {
      const cluster::Bytes record = kek.seal(key_pem);
      std::string line(sodium_base64_ENCODED_LEN(record.size(), sodium_base64_VARIANT_ORIGINAL),
                       '\0');
      sodium_bin2base64(line.data(), line.size(), record.data(), record.size(),
                        sodium_base64_VARIANT_ORIGINAL);
      line.resize(line.size() - 1);  // the terminating NUL
      text += line + "\n";
    }
    return text + fmt::format("{}\n", ca::kSealedKeyEnd);
  }

  std::optional<std::string> open(std::string_view sealed) const override {
    for (const cluster::Dek& kek : keks_) {
      for (const cluster::Bytes& record : records(sealed)) {
        if (auto pem = kek.open(record)) return std::string(pem->begin(), pem->end());
      }
    }
    return std::nullopt;
  }

  bool matches(std::string_view sealed) const override {
    const std::vector<cluster::Bytes> held = records(sealed);
    if (held.size() != keks_.size()) return false;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (!keks_[i].open(held[i])) return false;
    }
    return true;
  }

  const std::vector<cluster::Dek>& keks() const noexcept { return keks_; }

 private:
  static std::vector<cluster::Bytes> records(std::string_view sealed) {
    std::vector<cluster::Bytes> out;
    std::size_t at = 0;
    while (at < sealed.size()) {
      std::size_t end = sealed.find('\n', at);
      if (end == std::string_view::npos) end = sealed.size();
      const std::string_view line = sealed.substr(at, end - at);
      at = end + 1;
      if (line.empty() || line == ca::kSealedKeyBegin || line == ca::kSealedKeyEnd) continue;
      cluster::Bytes record(line.size());
      std::size_t length = 0;
      if (sodium_base642bin(record.data(), record.size(), line.data(), line.size(), nullptr,
                            &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        continue;
      }
      record.resize(length);
      out.push_back(std::move(record));
    }
    return out;
  }

  std::vector<cluster::Dek> keks_;
};

// Sets the directory's seal and rewrites the node key into its form (a missing directory holds
// no key: nothing to do).
void node_key_follows(const std::optional<fs::path>& certs_dir,
                      std::shared_ptr<const ca::KeySeal> seal, const ca::KeySeal* previous) {
  if (!certs_dir) return;
  ca::set_key_seal(*certs_dir, seal);
  if (!present(*certs_dir)) return;
  if (ca::rewrite_key_form(ca::CertStore::open(*certs_dir), previous)) {
    VORN_INFO(kTarget)
        .field("form", seal ? "sealed" : "clear")
        .message("autolock: this manager's node key now matches the cluster");
  }
}

}  // namespace

std::shared_ptr<const ca::KeySeal> node_key_seal(std::vector<cluster::Dek> keks) {
  return std::make_shared<const KekSeal>(std::move(keks));
}

void release_node_key(const fs::path& state_dir) {
  const fs::path certs_dir = core::StateLayout(state_dir).certs();
  const std::shared_ptr<const ca::KeySeal> previous = ca::key_seal(certs_dir);
  if (previous) node_key_follows(certs_dir, nullptr, previous.get());
}

std::optional<Action> reconcile_files(const fs::path& raft_dir, const cluster::Dek& dek,
                                      bool autolock, const std::optional<std::string>& unlock_key,
                                      const std::optional<fs::path>& certs_dir) {
  const fs::path plain = raft_dir / "dek";
  const fs::path sealed = raft_dir / "dek.sealed";
  const std::shared_ptr<const ca::KeySeal> previous =
      certs_dir ? ca::key_seal(*certs_dir) : nullptr;
  if (autolock) {
    if (!unlock_key) {
      VORN_WARN(kTarget).message("autolock is on but the store holds no unlock key; not sealing");
      return std::nullopt;
    }
    auto kek = cluster::kek_from_unlock_key(*unlock_key);
    if (!kek) {
      throw Error(fmt::format("the stored unlock key is unusable: {}", kek.error().message()));
    }
    const auto current = node_key_seal({*kek});
    if (present(plain)) {
      dek.seal_to(*kek, sealed);
      remove_file(plain);
      node_key_follows(certs_dir, current, previous.get());
      return Action::sealed;
    }
    if (present(sealed) && cluster::Dek::open_sealed(*kek, sealed)) {
      node_key_follows(certs_dir, current, previous.get());
      return std::nullopt;
    }
    // A new unlock key: until the DEK is sealed under it, the node key opens with either.
    std::vector<cluster::Dek> both{*kek};
    if (const auto* held = dynamic_cast<const KekSeal*>(previous.get())) {
      both.insert(both.end(), held->keks().begin(), held->keks().end());
    }
    const auto rotating = node_key_seal(std::move(both));
    node_key_follows(certs_dir, rotating, previous.get());
    dek.seal_to(*kek, sealed);
    node_key_follows(certs_dir, current, rotating.get());
    return Action::resealed;
  }
  node_key_follows(certs_dir, nullptr, previous.get());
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
  const fs::path certs_dir = core::StateLayout::of_raft_dir(raft_dir).certs();
  std::function<Outcome()> job = [raft_dir, dek, autolock, unlock_key, certs_dir]() -> Outcome {
    try {
      return {reconcile_files(raft_dir, dek, autolock, unlock_key, certs_dir), std::string()};
    } catch (const std::exception& e) {
      return {std::nullopt, fmt::format("{}", fmt::join(error_chain(e), ": "))};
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

// Whether this manager's store shows everything it had acknowledged before it last stopped: a
// restarted manager rebuilds its state up to the commit index it saved, which may lag the log (it
// is saved at most once per heartbeat), and a pass on that older view could write the key back in
// a form a later setting replaced (unsealing a key that autolock had sealed). Every entry this
// node acknowledged is in its log, so the view is current once the entries up to the log's last
// one at the start are applied; when a leader cut the log back meanwhile, up to what is left.
bool view_is_current(const cluster::RaftStatus& status,
                     const std::optional<std::uint64_t>& last_at_start) {
  std::optional<std::uint64_t> target = last_at_start;
  if (target && status.last_log_index) target = std::min(*target, *status.last_log_index);
  if (!target || *target == 0) return true;
  return status.last_applied && *status.last_applied >= *target;
}

// Waits until view_is_current holds, looking every kViewPoll; false when `token` ends the wait.
asio::awaitable<bool> wait_for_current_view(const cluster::ClusterStore& store,
                                            const CancellationToken& token) {
  const std::optional<std::uint64_t> last_at_start = store.metrics().last_log_index;
  if (view_is_current(store.metrics(), last_at_start)) co_return true;
  VORN_DEBUG(kTarget)
      .field("last_log_index", last_at_start.value_or(0))
      .message("autolock waits until this manager has applied its log");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!view_is_current(store.metrics(), last_at_start)) {
    timer.expires_after(kViewPoll);
    try {
      auto wait = timer.async_wait(asio::use_awaitable);
      co_await with_cancellation(token, std::move(wait));
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> watch_loop(cluster::ClusterStore store, CancellationToken token,
                                 fs::path raft_dir, cluster::Dek dek) {
  cluster::StoreWatcher watcher = store.watch();
  // Changes applied while the view catches up are covered by the first pass, which reads the
  // store after them.
  if (!co_await wait_for_current_view(store, token)) {
    VORN_DEBUG(kTarget).message("autolock watcher stopped");
    co_return;
  }
  co_await reconcile(store, raft_dir, dek);
  // Under a burst of changes (a service of many tasks made or removed) the feed can lag again and
  // again: one warning in kLagWarnEvery tells the events lost since the last one, the lags
  // between are told at debug level. Every lag is still followed by a pass.
  std::optional<std::chrono::steady_clock::time_point> last_warned;
  std::uint64_t missed_unwarned = 0;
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
      missed_unwarned += item.error().missed;
      const auto now = std::chrono::steady_clock::now();
      const bool warn = !last_warned || now - *last_warned >= kLagWarnEvery;
      VORN_LOG_EVENT(warn ? logging::Level::warn : logging::Level::debug, kTarget)
          .field("missed", warn ? missed_unwarned : item.error().missed)
          .message("watch feed lagged; reconciling the autolock state");
      if (warn) {
        last_warned = now;
        missed_unwarned = 0;
      }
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
