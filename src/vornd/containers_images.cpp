#include "vornd/containers_images.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include "vorn-image/error.hpp"

namespace vorn::daemon {

namespace {

// The backend's error for one of the image library's: NotFound is the missing image the
// backend answers 404 for; every other kind keeps its text.
node::ImageError node_error(const image::ImageError& error) {
  const auto kind = error.kind() == image::ImageError::Kind::NotFound
                        ? node::ImageError::Kind::NoSuchImage
                        : node::ImageError::Kind::Other;
  return node::ImageError(kind, error.message());
}

}  // namespace

node::PulledImage node_image(const image::PulledImage& image) {
  node::PulledImage out;
  out.reference = image.reference;
  out.manifest_digest = image.manifest_digest.text();
  out.platform = image.platform;
  out.layer_sizes.reserve(image.layers.size());
  for (const auto& layer : image.layers) out.layer_sizes.push_back(layer.size);
  out.diff_ids.reserve(image.layers.size());
  for (const auto& layer : image.layers) out.diff_ids.push_back(layer.diff_id.text());
  out.created = image.created;
  return out;
}

tl::expected<node::ImageReference, std::string> LocalImages::parse(std::string_view text) const {
  try {
    return node::ImageReference{image::ImageReference::parse(text).canonical()};
  } catch (const image::ImageError& e) {
    return tl::unexpected(e.message());
  }
}

namespace {

// A version written this long ago cannot share its time stamp with a later write.
constexpr std::int64_t kSettledNs = 1'000'000'000;

LocalImages::IndexVersion index_version(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return LocalImages::IndexVersion{
      true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool settled(const LocalImages::IndexVersion& version) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return now_ns - version.modified_ns > kSettledNs;
}

}  // namespace

boost::asio::awaitable<std::vector<node::PulledImage>> LocalImages::list() const {
  const IndexVersion before = index_version(store_->repositories_path());
  {
    const std::lock_guard lock(listed_mutex_);
    if (listed_ && listed_->first == before) co_return listed_->second;
  }
  std::vector<image::PulledImage> stored;
  std::optional<node::ImageError> failed;
  try {
    stored = co_await store_->list();
  } catch (const image::ImageError& e) {
    failed = node_error(e);
  }
  if (failed) throw *failed;
  std::vector<node::PulledImage> out;
  out.reserve(stored.size());
  for (const auto& image : stored) out.push_back(node_image(image));
  if (settled(before) && index_version(store_->repositories_path()) == before) {
    const std::lock_guard lock(listed_mutex_);
    listed_.emplace(before, out);
  }
  co_return out;
}

boost::asio::awaitable<node::PulledImage> LocalImages::pull_with_progress(
    node::ImageReference reference, image::PlatformPolicy policy,
    std::optional<node::RegistryCredentials> credentials, image::ProgressSender progress) const {
  // The canonical text parses back to the same reference.
  image::ImageReference parsed = image::ImageReference::parse(reference.canonical);
  std::optional<image::RegistryAuth> auth;
  if (credentials) auth = image::RegistryAuth{credentials->username, credentials->password};
  std::optional<image::PulledImage> pulled;
  std::optional<node::ImageError> failed;
  try {
    pulled.emplace(co_await store_->pull_with_progress(std::move(parsed), std::move(auth),
                                                       std::move(policy), std::move(progress)));
  } catch (const image::ImageError& e) {
    failed = node_error(e);
  }
  if (failed) throw *failed;
  co_return node_image(*pulled);
}

boost::asio::awaitable<void> LocalImages::tag(node::ImageReference source,
                                              node::ImageReference target) const {
  std::optional<node::ImageError> failed;
  try {
    co_await store_->tag(image::ImageReference::parse(source.canonical),
                         image::ImageReference::parse(target.canonical));
  } catch (const image::ImageError& e) {
    failed = node_error(e);
  }
  if (failed) throw *failed;
}

boost::asio::awaitable<bool> LocalImages::remove(std::string reference) const {
  std::optional<node::ImageError> failed;
  bool removed = false;
  try {
    removed = co_await store_->remove(std::move(reference));
  } catch (const image::ImageError& e) {
    failed = node_error(e);
  }
  if (failed) throw *failed;
  co_return removed;
}

std::uint64_t LocalImages::pulls_in_flight() const { return store_->pulls_in_flight(); }

node::ContentHold LocalImages::try_hold_content() const {
  auto held = store_->content_gate().try_exclusive();
  if (!held) return nullptr;
  return std::make_shared<AsyncMutex::Guard>(std::move(*held));
}

boost::asio::awaitable<std::vector<node::ContentFile>> LocalImages::audit_content() const {
  image::ContentAudit audit;
  std::optional<node::ImageError> failed;
  try {
    audit = co_await store_->audit_content();
  } catch (const image::ImageError& e) {
    failed = node_error(e);
  }
  if (failed) throw *failed;
  std::vector<node::ContentFile> out;
  out.reserve(audit.files.size());
  for (const auto& file : audit.files) {
    out.push_back(node::ContentFile{std::string(image::content_kind_name(file.kind)), file.hex,
                                    file.size, file.path.string()});
  }
  co_return out;
}

boost::asio::awaitable<void> LocalImages::remove_content(node::ContentFile file) const {
  image::ContentFile target;
  target.path = file.path;
  target.hex = file.hex;
  target.size = file.size;
  std::optional<node::ImageError> failed;
  try {
    co_await store_->remove_content(std::move(target));
  } catch (const image::ImageError& e) {
    failed = node_error(e);
  }
  if (failed) throw *failed;
}

boost::asio::awaitable<std::shared_ptr<image::ImageStore>> open_image_store(
    node::NodeRuntime& node) {
  const std::filesystem::path root = node.state_dir / "images";
  std::shared_ptr<image::ImageStore> store;
  std::exception_ptr failed;
  try {
    store = co_await image::ImageStore::open(root);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  if (failed) {
    throw Error(fmt::format("failed to open the image store at {}", root.string()), failed);
  }
  node.images = std::make_shared<const LocalImages>(store);
  co_return store;
}

}  // namespace vorn::daemon
