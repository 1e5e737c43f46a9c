// Image pull, listing and tagging. A pull runs in a task of the node's request work that owns
// every handle it needs: a client that goes away stops nothing, and the pull always ends with its
// final record, unless the daemon's stop ends it first.
#include "vorn-backend/images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "vorn-api/convert/convert.hpp"
#include "vorn-backend/events.hpp"
#include "vorn-backend/image_backend.hpp"
#include "vorn-backend/prune_images.hpp"
#include "vorn-base/assert.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

namespace images {

ImageReference parse_reference(std::string_view text) {
  try {
    return ImageReference::parse(text);
  } catch (const ImageError& e) {
    throw BackendError::invalid(fmt::format("invalid reference {}: {}", text, e.message()));
  }
}

std::optional<std::string> canonical_text(std::string_view text) {
  try {
    return ImageReference::parse(text).canonical();
  } catch (const ImageError&) {
    return std::nullopt;
  }
}

std::string short_layer_id(std::string_view digest) {
  const auto colon = digest.rfind(':');
  const std::string_view rest = colon == std::string_view::npos ? digest : digest.substr(colon + 1);
  return std::string(rest.substr(0, 12));
}

api::PullProgressLine pull_line(const PullProgress& progress) {
  using P = PullProgress;
  api::PullProgressLine line;
  std::visit(
      Overloaded{
          [&](const P::Resolving& e) { line.status = fmt::format("Pulling from {}", e.reference); },
          [&](const P::Resolved& e) {
            line.status =
                fmt::format("Digest: {} ({})", e.manifest_digest.text(), e.platform.display());
          },
          [&](const P::LayerDownloading& e) {
            line.status = "Downloading";
            line.id = short_layer_id(e.digest.text());
            line.progress_detail =
                api::ProgressDetail{0, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                           e.size, std::numeric_limits<std::int64_t>::max()))};
          },
          [&](const P::LayerPresent& e) {
            line.status = "Already exists";
            line.id = short_layer_id(e.digest.text());
          },
          [&](const P::LayerDownloaded& e) {
            line.status = "Download complete";
            line.id = short_layer_id(e.digest.text());
          },
          [&](const P::Stored& e) {
            line.status = fmt::format("Digest: {}", e.manifest_digest.text());
          },
      },
      progress.event);
  return line;
}

std::vector<ImageRecords> group_by_image(const std::vector<PulledImage>& stored) {
  std::vector<ImageRecords> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const PulledImage& image : stored) {
    const auto [it, fresh] = at.try_emplace(image.manifest_digest.text(), out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(&image);
  }
  return out;
}

api::ImageSummary image_summary(const ImageRecords& records, std::int64_t containers) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  VORN_ASSERT(!records.empty(), "an image has at least one stored reference");
  const PulledImage& image = *records.front();
  api::ImageSummary out;
  out.id = image.manifest_digest.text();
  // Every name in the short form users type (no default registry, no "library/"): a tag as
  // "repository:tag", a digest as "repository@digest", each repository's digest once.
  for (const PulledImage* record : records) {
    std::string shown = record->reference;
    bool by_digest = false;
    try {
      const ImageReference parsed = ImageReference::parse(record->reference);
      shown = parsed.display();
      by_digest = parsed.digest.has_value();
    } catch (const ImageError&) {
      // A key that does not parse is shown as it is stored.
    }
    std::string digest =
        by_digest ? shown : fmt::format("{}@{}", api::convert::repository_of(shown), out.id);
    if (!by_digest) out.repo_tags.push_back(std::move(shown));
    if (std::find(out.repo_digests.begin(), out.repo_digests.end(), digest) ==
        out.repo_digests.end()) {
      out.repo_digests.push_back(std::move(digest));
    }
  }
  if (image.created) out.created = to_api_time(*image.created);
  std::uint64_t size = 0;
  for (const auto& layer : image.layers) {
    size = std::min(kMax, size + std::min(kMax, layer.size));
  }
  out.size = static_cast<std::int64_t>(size);
  out.containers = containers;
  out.platform = core::Platform{image.platform.os, image.platform.architecture};
  return out;
}

}  // namespace images

namespace {

using LineQueue = AsyncQueue<api::PullProgressLine>;
using ProgressQueue = image::ProgressQueue;

// The store's side of a pull: its image, or the image error's text. Anything else it throws
// ends the task abnormally.
asio::awaitable<tl::expected<PulledImage, std::string>> store_pull(
    std::shared_ptr<const ImageSeam> store, ImageReference reference, PlatformPolicy policy,
    std::optional<image::RegistryAuth> credentials, std::optional<ProgressQueue::Sender> progress) {
  try {
    co_return co_await store->pull_with_progress(std::move(reference), std::move(credentials),
                                                 std::move(policy), std::move(progress));
  } catch (const ImageError& e) {
    co_return tl::unexpected(e.message());
  }
}

struct PullJob {
  std::shared_ptr<TaskGroup> requests;
  std::shared_ptr<const ImageSeam> store;
  ImageReference reference;
  PlatformPolicy policy;
  std::optional<image::RegistryAuth> credentials;
  std::string canonical;
  EventSender events;
};

asio::awaitable<void> pull_task(PullJob job, ProgressQueue::Sender progress_tx,
                                ProgressQueue::Receiver progress_rx, LineQueue::Sender lines) {
  // The store task belongs to the same work, so the daemon's stop ends it too.
  JoinHandle<tl::expected<PulledImage, std::string>> store_task = spawn_until_stopped(
      *job.requests, store_pull(job.store, job.reference, job.policy, std::move(job.credentials),
                                std::move(progress_tx)));
  // The progress channel closes when the store task ends, whatever its outcome, so every record
  // is forwarded before the outcome is looked at. A record for a client that went away is
  // dropped.
  for (;;) {
    std::optional<PullProgress> progress = co_await progress_rx.recv();
    if (!progress) break;
    api::PullProgressLine line = images::pull_line(*progress);
    co_await lines.send(std::move(line));
  }
  auto outcome = co_await store_task.join();
  // Only the daemon's stop cancels the store task; its abort of this task may come too late to
  // end it at a wait (the store task can end first and close the channel), and then the pull
  // ends here, as stopped, without a record.
  if (!outcome && outcome.error().is_cancelled()) co_return;
  api::PullProgressLine final_line;
  if (!outcome) {
    VORN_ERROR(kTarget)
        .field("image", job.canonical)
        .field("error", outcome.error().message())
        .message("the image pull task failed");
    final_line.status = outcome.error().message();
    final_line.error = outcome.error().message();
  } else if (!*outcome) {
    VORN_WARN(kTarget)
        .field("image", job.canonical)
        .field("error", outcome->error())
        .message("image pull failed");
    final_line.status = outcome->error();
    final_line.error = outcome->error();
  } else {
    const PulledImage& image = **outcome;
    VORN_INFO(kTarget)
        .field("image", image.reference)
        .field("platform", image.platform.display())
        .field("layers", static_cast<std::uint64_t>(image.layers.size()))
        .message("image pulled");
    job.events.send(events::image_event("pull", image.reference));
    final_line.status = fmt::format("Status: Downloaded newer image for {}", image.reference);
  }
  co_await lines.send(std::move(final_line));
}

std::string platform_text(const std::optional<core::Platform>& platform) {
  return text_or_none(platform, [](const core::Platform& p) { return p.os + "/" + p.arch; });
}

}  // namespace

ImageBackend::Op<AsyncStream<api::PullProgressLine>> ImageBackend::pull_image(
    std::string_view image, std::optional<api::RegistryAuth> auth,
    std::optional<core::Platform> platform) const {
  const std::string text(image);
  const logging::Span span(
      "pull_image", {{"image", text}, {"platform", logging::display(platform_text(platform))}});
  ImageReference parsed = images::parse_reference(text);
  std::optional<image::RegistryAuth> credentials;
  if (auth) {
    credentials = image::RegistryAuth{auth->username.value_or(""), auth->password.value_or("")};
  }
  std::string canonical = parsed.canonical();
  PullJob job{access_.node().requests, access_.node().images,
              std::move(parsed),       access_.node().executor->platform_policy(platform),
              std::move(credentials),  std::move(canonical),
              access_.event_sender()};
  auto [progress_tx, progress_rx] = ProgressQueue::unbounded();
  auto [lines_tx, lines_rx] = LineQueue::unbounded();
  // The request does not wait for the pull; the daemon's stop ends it.
  spawn_until_stopped(*access_.node().requests,
                      pull_task(std::move(job), std::move(progress_tx), std::move(progress_rx),
                                std::move(lines_tx)));
  auto receiver = std::make_shared<LineQueue::Receiver>(std::move(lines_rx));
  co_return AsyncStream<api::PullProgressLine>([receiver]() { return receiver->recv(); });
}

ImageBackend::Op<std::vector<api::ImageSummary>> ImageBackend::list_images() const {
  std::vector<api::ImageSummary> out;
  std::vector<PulledImage> stored;
  try {
    stored = co_await access_.node().images->list();
  } catch (const std::exception& e) {
    throw BackendError::internal(fmt::format("cannot list images: {}", e.what()));
  }
  // Containers by the canonical text of the image they name, each distinct text read once.
  std::unordered_map<std::string, std::int64_t> by_text;
  const auto cluster_now = access_.cluster();
  if (cluster_now->manager) {
    const cluster::StoreView view = cluster_now->manager->store.view();
    for (const auto& task : view.tasks()) ++by_text[task->spec.container.image];
  } else {
    for (const auto& task : co_await access_.local_tasks()) ++by_text[task.spec.container.image];
  }
  std::unordered_map<std::string, std::int64_t> counts;
  for (const auto& [text, count] : by_text) {
    counts[images::canonical_text(text).value_or(text)] += count;
  }
  for (const images::ImageRecords& records : images::group_by_image(stored)) {
    std::int64_t containers = 0;
    for (const PulledImage* record : records) {
      const std::string key = images::canonical_text(record->reference).value_or(record->reference);
      if (const auto it = counts.find(key); it != counts.end()) {
        containers += it->second;
      }
    }
    out.push_back(images::image_summary(records, containers));
  }
  co_return out;
}

ImageBackend::Op<void> ImageBackend::tag_image(std::string_view source,
                                               std::string_view target) const {
  const std::string source_text(source);
  const std::string target_text(target);
  const logging::Span span("tag_image", {{"source", source_text}, {"target", target_text}});
  ImageReference parsed_source = images::parse_reference(source_text);
  ImageReference parsed_target = images::parse_reference(target_text);
  const std::string source_canonical = parsed_source.canonical();
  const std::string target_canonical = parsed_target.canonical();
  std::optional<BackendError> failed;
  try {
    co_await access_.node().images->tag(std::move(parsed_source), std::move(parsed_target));
  } catch (const ImageError& e) {
    failed = e.kind() == ImageError::Kind::NotFound
                 ? BackendError::not_found(e.message())
                 : BackendError::internal(
                       fmt::format("cannot tag {}: {}", source_canonical, e.message()));
  }
  if (failed) throw *failed;
  access_.event_sender().send(events::image_event("tag", target_canonical));
}

// ---- prune ----

ImageBackend::Op<api::PrunedImages> ImageBackend::prune_images(bool all) const {
  const logging::Span span("prune_images", {{"all", all}});
  const image_prune::ImagePrune pruner(image_prune::cluster_image_claims(access_),
                                       access_.node().images, access_.node().layers,
                                       access_.clock());
  co_return co_await pruner.prune_images_impl(all);
}

}  // namespace vorn::backend
