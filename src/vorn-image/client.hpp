// RegistryClient: the OCI distribution API for one repository at one registry, made for one pull
// or one push. Every request goes through send_authorized, which adds the credentials held,
// answers one authentication challenge, repeats transient failures and 5xx answers, and turns
// every other failure into an ImageError.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/async/clock.hpp"
#include "vorn-image/auth.hpp"
#include "vorn-image/error.hpp"
#include "vorn-image/http.hpp"
#include "vorn-image/reference.hpp"

namespace vorn::image {

inline constexpr std::string_view kClientLogTarget = "vorn_image::client";

// The Accept value of every manifest fetch.
inline constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

// Manifests are read whole into memory; a larger body is refused.
inline constexpr std::size_t kManifestBodyLimit = 4 * 1024 * 1024;
// Image configurations are read whole into memory too, under the same bound: one whose
// descriptor declares more is refused before it is fetched.
inline constexpr std::size_t kConfigBodyLimit = kManifestBodyLimit;

struct RegistryRequest {
  std::string method = "GET";
  std::string url;
  std::string context;  // names the request in error values ("GET blob sha256:...")
  std::optional<std::string> accept;
  std::optional<http::Header> extra_header;
  std::optional<std::string> body;
  std::shared_ptr<const http::BodyFile> body_file;  // instead of `body`, read for every attempt
};

struct FetchedManifest {
  std::string content;
  std::string media_type;  // Content-Type as received, or empty
  Digest digest;           // of the content
};

struct ClientOptions {
  std::shared_ptr<Clock> clock = Clock::system();
  http::Settings http{};
};

class RegistryClient {
 public:
  // A pull client (scope "repository:<name>:pull") or a push client (":pull,push"). Throws
  // ImageError Http ("building HTTP client").
  static std::unique_ptr<RegistryClient> build(boost::asio::any_io_executor executor,
                                               const ImageReference& reference,
                                               std::optional<RegistryAuth> auth, bool push,
                                               ClientOptions options = {});
  static std::unique_ptr<RegistryClient> for_reference(boost::asio::any_io_executor executor,
                                                       const ImageReference& reference,
                                                       std::optional<RegistryAuth> auth,
                                                       ClientOptions options = {});
  static std::unique_ptr<RegistryClient> for_push(boost::asio::any_io_executor executor,
                                                  const ImageReference& reference,
                                                  std::optional<RegistryAuth> auth,
                                                  ClientOptions options = {});

  const std::string& registry() const noexcept { return registry_; }
  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& repository() const noexcept { return repository_; }
  const std::string& scope() const noexcept { return scope_; }

  // The answer of a 2xx status with its body unread, or an ImageError.
  boost::asio::awaitable<http::Response> send_authorized(RegistryRequest request) const;
  boost::asio::awaitable<http::Response> get_authorized(std::string url, std::string context,
                                                        std::optional<std::string> accept) const;

  // Answers one 401: a Bearer challenge fetches and keeps a token, a Basic one makes later
  // requests carry the credentials.
  boost::asio::awaitable<void> handle_challenge(std::optional<std::string> challenge) const;
  boost::asio::awaitable<std::string> fetch_token(std::string realm,
                                                  std::optional<std::string> service,
                                                  std::string scope) const;

  boost::asio::awaitable<FetchedManifest> get_manifest(std::string manifest_ref) const;
  boost::asio::awaitable<void> put_manifest(std::string tag, std::string content,
                                            std::string media_type) const;
  // Whether the registry holds the blob (HEAD: 2xx yes, 404 no, anything else an error).
  boost::asio::awaitable<bool> blob_exists(Digest digest) const;
  // Uploads the file at `path` as the blob `digest` in one PUT, streamed from the file. The file
  // is opened before the upload starts, so an unreadable one fails before any request.
  boost::asio::awaitable<void> push_blob(Digest digest, std::filesystem::path path) const;
  // The URL a blob upload is completed at, from the Location of the POST's answer.
  std::string upload_url(std::string_view location, const Digest& digest) const;

  // Streams the blob into `temporary` while hashing it, checks the digest, syncs the file and
  // renames it to `destination`; up to three attempts for transient failures. Reading stops at
  // `size`, the length its descriptor declares: a longer blob is refused before anything past
  // it is written, and so is one whose bytes are right but fewer.
  boost::asio::awaitable<void> get_blob(Digest digest, std::uint64_t size,
                                        std::filesystem::path temporary,
                                        std::filesystem::path destination) const;

  ImageError http_error(std::string_view context, const http::TransportError& failure) const;
  ImageError digest_mismatch(std::string_view context, const Digest& expected,
                             const Digest& actual) const;
  // Http for a blob of `actual` bytes (or more) whose descriptor declares `declared`: "blob
  // <digest> is longer than its declared <n> bytes" (or shorter). Not transient.
  ImageError size_mismatch(const Digest& digest, std::uint64_t declared,
                           std::uint64_t actual) const;
  // Http for a blob whose descriptor declares more than may be fetched: "blob <digest> is
  // declared as <n> bytes, more than <bound>". Not transient.
  ImageError declared_too_large(const Digest& digest, std::uint64_t declared,
                                std::string_view bound) const;

 private:
  RegistryClient() = default;
  boost::asio::awaitable<void> download_blob_once(const Digest& digest, std::uint64_t size,
                                                  const std::filesystem::path& temporary,
                                                  const std::filesystem::path& destination) const;
  std::optional<std::string> authorization_for(std::string_view url) const;

  std::unique_ptr<http::HttpClient> http_;
  std::shared_ptr<Clock> clock_;
  std::string registry_;
  std::string base_url_;
  std::string repository_;
  std::string scope_;
  std::optional<RegistryAuth> auth_;
  mutable TokenCache tokens_;
  mutable std::atomic<bool> basic_required_{false};
};

// RegistryStatus with a status of 500 or more, or Http caused by a transient transport failure.
bool is_transient_error(const ImageError& error);
// Whether the transport failure behind an Http error is transient; none when the error has no
// transport failure as its cause.
std::optional<bool> transport_transient(const ImageError& error);
bool is_transient_transport(const http::TransportError& failure);

}  // namespace vorn::image
