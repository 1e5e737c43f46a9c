/*
 * Talks to one repository of an image registry over HTTP: it fetches, checks and pushes manifests
 * and blobs. Registry requests go through send_authorized, which adds credentials, answers a 401
 * through handle_challenge, retries passing failures and turns other refusals into ImageErrors.
 * handle_challenge leaves its result in the token cache or in basic_required_, where
 * authorization_for finds it for the next send. Blob downloads add a retry loop of their own
 * around a staging file, which is written on the blocking pool and renamed into place once its
 * digest and size are right.
 */
#include "vorn-image/client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn::image {

namespace asio = boost::asio;

namespace {

// Failed answers: this much of the body is read, this many characters of it are kept.
constexpr std::size_t kErrorBodyReadLimit = 64 * 1024;
constexpr std::size_t kErrorBodyChars = 300;
// Retries after the first try, so three tries in all. send_authorized and get_blob count
// separately: a blob whose requests keep failing in a transient way can cost three times three
// sends.
constexpr std::uint32_t kMaxRetries = 2;
constexpr std::chrono::milliseconds kFirstPause{250};

// `retries` must be at least 1, as the shift is by one less: 1 gives 250 ms and 2 gives 500 ms.
Clock::duration client_pause(std::uint32_t retries) { return kFirstPause * (1 << (retries - 1)); }

std::string client_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Tab and printable ASCII pass, and so does an empty string. Header values are put through this
// before they are used further.
bool client_plain_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// "scheme://host:port" of a URL, the port filled in; none when it does not parse.
std::optional<std::string> client_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string scheme = client_lower(parsed->scheme());
  std::string port = parsed->port();
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + client_lower(parsed->encoded_host()) + ":" + port;
}

std::string client_base64(std::string_view bytes) {
  // The length macro counts the closing NUL, so three input bytes reserve five characters for four
  // of text; the resize below drops the rest.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string client_basic(const RegistryAuth& auth) {
  return "Basic " + client_base64(auth.username + ":" + auth.password);
}

// The first `count` characters of `bytes` read as UTF-8, invalid sequences replaced.
std::string client_first_chars(std::string_view bytes, std::size_t count) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < bytes.size(); ++n) {
    append_utf8(out, decode_utf8(bytes, pos));
  }
  return out;
}

// Plain HTTP is chosen for this machine's own names, whatever the port: "localhost:5000" and
// "[::1]:5000" give http, "registry.example:5000" gives https.
std::string client_scheme_for(std::string_view host) {
  std::string_view name = host.substr(0, host.rfind(':'));
  while (name.starts_with('[')) name.remove_prefix(1);
  while (name.ends_with(']')) name.remove_suffix(1);
  return name == "localhost" || name == "127.0.0.1" || name == "::1" ? "http" : "https";
}

// The Content-Length of an answer, when it has a plain decimal one.
std::optional<std::uint64_t> client_content_length(const http::Response& answer) {
  const auto header = answer.header("Content-Length");
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
  // from_chars stops at the first character that is not a digit, so "12abc" is caught by the end
  // check and a number beyond 64 bits by the error. Either way the length counts as unknown.
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

// The password goes to a token realm only where nobody on the way can read it: over TLS, or to
// this machine itself.
bool client_realm_may_carry_credentials(const boost::urls::url_view& realm) {
  const std::string scheme = client_lower(realm.scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // The host is judged as written and is not looked up: any 127.x.x.x address, the IPv6 loopback
  // or the name localhost. Another name that happens to resolve to loopback is refused.
  switch (realm.host_type()) {
    case boost::urls::host_type::ipv4:
      return realm.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return realm.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return client_lower(realm.encoded_host()) == "localhost";
    default:
      return false;
  }
}

// Owns the OpenSSL context, hence no copies: two owners would free it twice. finish ends the hash,
// so it is called once, after the last update.
struct Sha256 {
  Sha256() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(context, bytes.data(), bytes.size()); }
  Digest finish() {
    std::array<std::uint8_t, 32> hash{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, hash.data(), &size);
    return Digest::from_sha256_hash(hash);
  }
  EVP_MD_CTX* context;
};

// The staging file of one blob download, written on the blocking pool. Always held by a
// shared_ptr: each job on the pool holds the file too, so a download abandoned while a job runs
// (its coroutine cancelled) frees the file only once the job is done with it.
class BlobFile : public std::enable_shared_from_this<BlobFile> {
 public:
  explicit BlobFile(std::filesystem::path path) : path_(std::move(path)) {}
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;

  // The jobs answer the system error (run_blocking would wrap an exception as a panic); the
  // ImageError is made here, on the coroutine.
  asio::awaitable<void> create() {
    auto job = [this, self = shared_from_this()]() -> int {
      // O_TRUNC empties whatever an earlier attempt left at this path, so a retry starts from byte
      // zero.
      UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!fd) return errno;
      fd_ = std::move(fd);
      return 0;
    };
    check(co_await run_blocking(job, "creating a blob file"));
  }
  // Calls must not overlap: the file position and both counters have no lock, so the caller waits
  // for one write before it starts the next.
  asio::awaitable<void> write(std::string chunk) {
    auto job = [this, self = shared_from_this(), bytes = std::move(chunk)]() -> int {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        // A signal may interrupt the write before any byte is taken; the same bytes are then tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing is reported as EIO, since looping on it might not end.
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
      }
      written_ += bytes.size();
      // Checked after a whole chunk, so the step is a minimum: with chunks of 3 MiB the third
      // brings the total to 9 MiB, the advice covers bytes 0 to 9 MiB, and counting starts again
      // from there.
      if (written_ - flushed_ >= kWritebackStep) {
        // Asks the system to start writing what is there now, so the final fsync waits for the
        // last few megabytes rather than the whole blob. Advice only: its outcome is ignored.
        (void)::posix_fadvise(fd_.get(), static_cast<off_t>(flushed_),
                              static_cast<off_t>(written_ - flushed_), POSIX_FADV_DONTNEED);
        flushed_ = written_;
      }
      return 0;
    };
    check(co_await run_blocking(std::move(job), "writing a blob file"));
  }
  asio::awaitable<void> sync_and_close() {
    auto job = [this, self = shared_from_this()]() -> int {
      const int result = ::fsync(fd_.get());
      // errno is saved before the descriptor is closed, because closing may overwrite it. The file
      // is closed even when the sync failed.
      const int saved = errno;
      fd_.reset();
      return result != 0 ? saved : 0;
    };
    check(co_await run_blocking(job, "syncing a blob file"));
  }

 private:
  void check(int error) const {
    if (error != 0) throw ImageError::io(path_, std::error_code(error, std::system_category()));
  }

  static constexpr std::uint64_t kWritebackStep = 8u << 20;
  std::filesystem::path path_;
  UniqueFd fd_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;
};

// One chunk written by a task of its own, which keeps the file open until it is done.
asio::awaitable<void> client_write_chunk(std::shared_ptr<BlobFile> file, std::string chunk) {
  co_await file->write(std::move(chunk));
}

// The failure a finished write task reports: its own error (an ImageError Io), or none.
std::exception_ptr client_write_failure(const tl::expected<void, JoinError>& outcome) {
  if (outcome) return nullptr;
  if (outcome.error().is_throw() && outcome.error().cause()) return outcome.error().cause();
  return std::make_exception_ptr(outcome.error());
}

asio::awaitable<void> client_remove_quietly(std::filesystem::path path) {
  // The result of unlink is dropped, so a file that was never created is no error here.
  auto job = [p = std::move(path)] { ::unlink(p.c_str()); };
  try {
    co_await run_blocking(std::move(job), "removing a blob file");
  } catch (const std::exception&) {
    // The removal's own outcome does not change the download's.
  }
}

asio::awaitable<void> client_rename(std::filesystem::path from, std::filesystem::path to) {
  // rename replaces an existing target in one step, but works only within one file system; the
  // staging path and the destination have to share one.
  auto job = [from, to]() -> int { return ::rename(from.c_str(), to.c_str()) != 0 ? errno : 0; };
  if (const int error = co_await run_blocking(job, "renaming a blob file"); error != 0) {
    throw ImageError::io(to, std::error_code(error, std::system_category()));
  }
}

}  // namespace

bool is_transient_transport(const http::TransportError& failure) { return failure.transient(); }

// None means that no transport failure lies behind the error, which is different from false, a
// transport failure not worth repeating.
std::optional<bool> transport_transient(const ImageError& error) {
  if (!error.cause()) return std::nullopt;
  try {
    std::rethrow_exception(error.cause());
  } catch (const http::TransportError& failure) {
    return is_transient_transport(failure);
  } catch (...) {
    return std::nullopt;
  }
}

// A registry answer is decided by its status alone: 503 is transient, 404 is not. Anything else
// needs a transient transport failure as its cause, so a digest mismatch, which carries no cause,
// is final.
bool is_transient_error(const ImageError& error) {
  if (const auto* status = error.get<RegistryStatus>()) return status->status >= 500;
  return error.kind() == ImageError::Kind::Http && transport_transient(error).value_or(false);
}

std::unique_ptr<RegistryClient> RegistryClient::build(asio::any_io_executor executor,
                                                      const ImageReference& reference,
                                                      std::optional<RegistryAuth> auth, bool push,
                                                      ClientOptions options) {
  std::unique_ptr<RegistryClient> client(new RegistryClient());
  // The default registry's API lives on another host than its name says. Just the base URL uses
  // that host; errors and the token cache keep the name from the reference.
  const std::string host = reference.registry == kDefaultRegistry
                               ? std::string(kDefaultRegistryApiHost)
                               : reference.registry;
  client->registry_ = reference.registry;
  client->repository_ = reference.repository;
  client->base_url_ = fmt::format("{}://{}/v2", client_scheme_for(host), host);
  // The scope is both what a token is asked for when the challenge names none and the cache key it
  // is stored under. A push client asks for pull as well.
  client->scope_ = push ? fmt::format("repository:{}:pull,push", reference.repository)
                        : fmt::format("repository:{}:pull", reference.repository);
  client->clock_ = options.clock;
  try {
    client->http_ = std::make_unique<http::HttpClient>(std::move(executor), options.clock,
                                                       std::move(options.http));
  } catch (const http::TransportError& failure) {
    throw ImageError(
        Http{reference.registry, reference.repository, "building HTTP client", failure.what()},
        std::make_exception_ptr(failure));
  }
  client->auth_ = std::move(auth);
  return client;
}

std::unique_ptr<RegistryClient> RegistryClient::for_reference(asio::any_io_executor executor,
                                                              const ImageReference& reference,
                                                              std::optional<RegistryAuth> auth,
                                                              ClientOptions options) {
  return build(std::move(executor), reference, std::move(auth), false, std::move(options));
}

std::unique_ptr<RegistryClient> RegistryClient::for_push(asio::any_io_executor executor,
                                                         const ImageReference& reference,
                                                         std::optional<RegistryAuth> auth,
                                                         ClientOptions options) {
  return build(std::move(executor), reference, std::move(auth), true, std::move(options));
}

// The transport failure is kept as the cause because transport_transient looks there when get_blob
// decides on a retry.
ImageError RegistryClient::http_error(std::string_view context,
                                      const http::TransportError& failure) const {
  return ImageError(Http{registry_, repository_, std::string(context), failure.what()},
                    std::make_exception_ptr(failure));
}

ImageError RegistryClient::digest_mismatch(std::string_view context, const Digest& expected,
                                           const Digest& actual) const {
  return ImageError(
      DigestMismatch{registry_, repository_, std::string(context), expected.text(), actual.text()});
}

// The two sizes must differ, as equal ones would be worded "shorter". The error is shaped as a
// transport failure so that it reads like other failed blob requests.
ImageError RegistryClient::size_mismatch(const Digest& digest, std::uint64_t declared,
                                         std::uint64_t actual) const {
  const std::string text = fmt::format("blob {} is {} than its declared {} bytes", digest.text(),
                                       actual > declared ? "longer" : "shorter", declared);
  return http_error(fmt::format("GET blob {}", digest.text()),
                    http::TransportError(http::FailureKind::Other, text));
}

ImageError RegistryClient::declared_too_large(const Digest& digest, std::uint64_t declared,
                                              std::string_view bound) const {
  const std::string text =
      fmt::format("blob {} is declared as {} bytes, more than {}", digest.text(), declared, bound);
  return http_error(fmt::format("GET blob {}", digest.text()),
                    http::TransportError(http::FailureKind::Other, text));
}

// Credentials go only to the registry's own origin: a URL or redirect that leads elsewhere (an
// upload Location, a storage service) must not collect the token or the password.
std::optional<std::string> RegistryClient::authorization_for(std::string_view url) const {
  const auto origin = client_origin(url);
  // A URL that does not parse gets no credentials either. Scheme and port count too: a registry
  // reached over https sends nothing to the same host over http.
  if (!origin || origin != client_origin(base_url_)) return std::nullopt;
  if (auto token = tokens_.get(registry_, scope_)) return "Bearer " + *token;
  // The password is held back until the registry has asked for Basic with a 401. A cached token
  // goes first.
  if (basic_required_.load() && auth_) return client_basic(*auth_);
  return std::nullopt;
}

asio::awaitable<http::Response> RegistryClient::send_authorized(RegistryRequest request) const {
  std::uint32_t retries = 0;
  // Not reset by a retry, so one request answers at most one challenge and a second 401 ends it,
  // even with a 5xx in between.
  bool challenge_answered = false;
  for (;;) {
    // Built anew in each round: the previous one was moved into send, and the Authorization value
    // may have changed since. The body is copied from `request`, not moved, so that it can be sent
    // again.
    http::Request out;
    out.method = request.method;
    out.url = request.url;
    if (request.accept) out.headers.push_back(http::Header{"Accept", *request.accept});
    if (request.extra_header) out.headers.push_back(*request.extra_header);
    out.body = request.body;
    out.body_file = request.body_file;
    if (auto authorization = authorization_for(request.url)) {
      out.headers.push_back(http::Header{"Authorization", std::move(*authorization)});
    }
    std::optional<http::Response> answer;
    std::optional<http::TransportError> failure;
    try {
      answer.emplace(co_await http_->send(std::move(out)));
    } catch (const http::TransportError& e) {
      // Kept for later because co_await is not allowed inside a catch block, and the retry has to
      // sleep.
      failure = e;
    }
    if (failure) {
      ++retries;
      // The count was raised just above, so the first and second failures may be retried and the
      // third is thrown. Failures that are not transient are thrown at once.
      if (retries > kMaxRetries || !is_transient_transport(*failure)) {
        throw http_error(request.context, *failure);
      }
      VORN_WARN(kClientLogTarget)
          .field("url", request.url)
          .field("source", std::string(failure->what()))
          .field("attempt", static_cast<std::uint64_t>(retries))
          .message("retrying after connect error");
      co_await clock_->sleep(client_pause(retries));
      continue;
    }
    const unsigned status = answer->status();
    if (status == 401) {
      std::optional<std::string> challenge = answer->header("WWW-Authenticate");
      // An unprintable challenge is treated as a missing one, which handle_challenge refuses.
      if (challenge && !client_plain_ascii(*challenge)) challenge.reset();
      if (challenge_answered) {
        throw ImageError(Unauthorized{registry_, repository_,
                                      "credentials rejected after auth challenge", challenge});
      }
      // Lets go of the 401 answer before another request goes out for the token. A challenge does
      // not use up a retry.
      answer.reset();
      co_await handle_challenge(std::move(challenge));
      challenge_answered = true;
      continue;
    }
    // Shares its budget with the transport failures above: after one connect error and one 503, a
    // further 503 is not retried but falls through to the RegistryStatus error below.
    if (status >= 500 && status <= 599 && retries + 1 < 3) {
      ++retries;
      VORN_WARN(kClientLogTarget)
          .field("url", request.url)
          .field("status", static_cast<std::uint64_t>(status))
          .field("attempt", static_cast<std::uint64_t>(retries))
          .message("retrying after 5xx");
      answer.reset();
      co_await clock_->sleep(client_pause(retries));
      continue;
    }
    // Just 2xx counts as success, so a redirect that gets this far is an error like any 4xx.
    if (status >= 200 && status <= 299) co_return std::move(*answer);
    std::string body;
    try {
      body = co_await answer->read_all(kErrorBodyReadLimit, true);
    } catch (const http::TransportError&) {
      // Losing the body must not hide the status, so the error is still thrown, with an empty
      // text.
      body.clear();
    }
    throw ImageError(RegistryStatus{registry_, repository_, request.context,
                                    static_cast<std::uint16_t>(status),
                                    client_first_chars(body, kErrorBodyChars)});
  }
}

asio::awaitable<http::Response> RegistryClient::get_authorized(
    std::string url, std::string context, std::optional<std::string> accept) const {
  RegistryRequest request;
  request.url = std::move(url);
  request.context = std::move(context);
  request.accept = std::move(accept);
  co_return co_await send_authorized(std::move(request));
}

// Returns normally only after changing what authorization_for will answer: a Basic flag or a fresh
// token. In the other cases it throws, so the caller can simply send again.
asio::awaitable<void> RegistryClient::handle_challenge(std::optional<std::string> challenge) const {
  const std::optional<Challenge> parsed =
      challenge ? parse_www_authenticate(*challenge) : std::nullopt;
  if (!parsed) {
    throw ImageError(Unauthorized{registry_, repository_,
                                  "registry sent 401 without a usable WWW-Authenticate challenge",
                                  challenge});
  }
  if (std::holds_alternative<BasicChallenge>(*parsed)) {
    if (!auth_) {
      throw ImageError(Unauthorized{registry_, repository_,
                                    "registry requires Basic credentials and none were provided",
                                    challenge});
    }
    // Stays set for later requests, which then carry the password from their first try unless a
    // token is cached.
    basic_required_.store(true);
    co_return;
  }
  const auto& bearer = std::get<BearerChallenge>(*parsed);
  std::string token =
      co_await fetch_token(bearer.realm, bearer.service, bearer.scope.value_or(scope_));
  // Stored under scope_ even when the challenge asked for another scope, since authorization_for
  // looks there. Under the challenge's own scope the token would not be found, and the second 401
  // would end the request.
  tokens_.put(registry_, scope_, std::move(token));
}

asio::awaitable<std::string> RegistryClient::fetch_token(std::string realm,
                                                         std::optional<std::string> service,
                                                         std::string scope) const {
  // Builds the error without throwing it; `realm` and `scope` are captured by reference and so
  // must not be moved from in this method.
  auto fail = [&](std::string reason) {
    return ImageError(TokenFetch{registry_, realm, scope, std::move(reason)});
  };
  http::Request request;
  auto parsed = boost::urls::parse_uri_reference(realm);
  if (!parsed) throw fail("malformed URL");
  boost::urls::url url(*parsed);
  // The realm may be on another host than the registry, so the origin rule of authorization_for
  // cannot serve here. This check stands in for it and runs before the password is added. Without
  // credentials the token is asked for anonymously and any realm will do.
  if (auth_ && !client_realm_may_carry_credentials(url)) {
    throw fail("credentials are sent to a token realm only over https or on a loopback address");
  }
  url.params().append({"scope", scope});
  if (service) url.params().append({"service", *service});
  request.url = std::string(url.buffer());
  if (auth_) request.headers.push_back(http::Header{"Authorization", client_basic(*auth_)});
  std::string body;
  unsigned status = 0;
  try {
    http::Response answer = co_await http_->send(std::move(request));
    status = answer.status();
    if (status >= 200 && status <= 299) body = co_await answer.read_all(kErrorBodyReadLimit);
  } catch (const http::TransportError& failure) {
    // A status still at 0 means that no answer came; otherwise the answer began and its body could
    // not be read.
    if (status == 0) throw fail(failure.what());
    throw fail(fmt::format("invalid token response: {}", failure.what()));
  }
  if (status < 200 || status > 299) throw fail(fmt::format("HTTP {}", status));
  std::optional<std::string> token;
  try {
    token = TokenResponse::from_json(body).into_token();
  } catch (const json::JsonError& e) {
    throw fail(fmt::format("invalid token response: error decoding response body from {}: {}",
                           realm, e.what()));
  }
  // Valid JSON may still hold just empty or null tokens. Caching one of those would lead straight
  // to a second 401.
  if (!token) throw fail("token response had no usable token");
  co_return std::move(*token);
}

asio::awaitable<FetchedManifest> RegistryClient::get_manifest(std::string manifest_ref) const {
  const logging::Span span(
      "image.manifest",
      {{"manifest_ref", manifest_ref}, {"registry", registry_}, {"repository", repository_}});
  const std::string context = fmt::format("GET manifest {}", manifest_ref);
  http::Response answer = co_await get_authorized(
      fmt::format("{}/{}/manifests/{}", base_url_, repository_, manifest_ref), context,
      std::string(kManifestAccept));
  std::string media_type = answer.header("Content-Type").value_or("");
  // An unreadable media type becomes empty rather than failing the fetch; the caller sees that it
  // is unknown.
  if (!client_plain_ascii(media_type)) media_type.clear();
  std::optional<Digest> announced;
  // The announced digest is optional: a missing or malformed header is ignored, and a well-formed
  // one has to match below.
  if (auto header = answer.header("Docker-Content-Digest");
      header && !header->empty() && client_plain_ascii(*header) && !digest_refusal(*header)) {
    announced = Digest::from_str(*header);
  }
  std::string content;
  try {
    while (auto chunk = co_await answer.next_chunk()) {
      // Tested before the chunk is added, so `content` does not grow past the limit; a body of
      // exactly that size is accepted.
      if (content.size() + chunk->size() > kManifestBodyLimit) {
        throw http_error(context, http::TransportError(http::FailureKind::Other,
                                                       fmt::format("manifest body exceeds {} bytes",
                                                                   kManifestBodyLimit)));
      }
      content += *chunk;
    }
  } catch (const http::TransportError& failure) {
    throw http_error(context, failure);
  }
  Digest digest = Digest::sha256_of(std::string_view(content));
  // A reference that is itself a digest must match the bytes received. A tag promises no content,
  // so then the announced digest is the one check left.
  if (!digest_refusal(manifest_ref)) {
    const Digest expected = Digest::from_str(manifest_ref);
    if (expected != digest) throw digest_mismatch("manifest", expected, digest);
  }
  if (announced && *announced != digest) {
    throw digest_mismatch("manifest (Docker-Content-Digest)", *announced, digest);
  }
  VORN_DEBUG(kClientLogTarget)
      .field("digest", digest.text())
      .field("media_type", media_type)
      .field("size", static_cast<std::uint64_t>(content.size()))
      .in(span)
      .message("manifest fetched");
  co_return FetchedManifest{std::move(content), std::move(media_type), std::move(digest)};
}

asio::awaitable<void> RegistryClient::put_manifest(std::string tag, std::string content,
                                                   std::string media_type) const {
  RegistryRequest request;
  request.method = "PUT";
  request.url = fmt::format("{}/{}/manifests/{}", base_url_, repository_, tag);
  request.context = fmt::format("PUT manifest {}", tag);
  // A manifest's type travels in this header, separate from the bytes, so it has to be the type
  // the content was written as.
  request.extra_header = http::Header{"Content-Type", std::move(media_type)};
  request.body = std::move(content);
  co_await send_authorized(std::move(request));
  VORN_DEBUG(kClientLogTarget).field("manifest_ref", tag).message("manifest pushed");
}

asio::awaitable<void> RegistryClient::get_blob(Digest digest, std::uint64_t size,
                                               std::filesystem::path temporary,
                                               std::filesystem::path destination) const {
  const logging::Span span(
      "image.blob",
      {{"digest", digest.text()}, {"registry", registry_}, {"repository", repository_}});
  // Each round downloads from the first byte, with a new hash and an emptied file; nothing is
  // resumed.
  for (std::uint32_t attempt = 0;;) {
    std::optional<ImageError> failure;
    std::exception_ptr stopped;
    try {
      co_await download_blob_once(digest, size, temporary, destination);
      co_return;
    } catch (const ImageError& e) {
      // The error is copied out because the clean-up below needs co_await, which a catch block
      // does not allow.
      failure = e;
    } catch (...) {
      stopped = std::current_exception();
    }
    if (stopped) {
      // The download was stopped (or failed past the registry): the partial file still goes,
      // then the stop goes on.
      co_await asio::this_coro::reset_cancellation_state();
      // The reset above has to come first: in a coroutine still marked as cancelled this co_await
      // would throw, and the partial file would stay.
      co_await client_remove_quietly(temporary);
      std::rethrow_exception(stopped);
    }
    // Removed before the decision to retry, so a final failure leaves no staging file behind
    // either.
    co_await client_remove_quietly(temporary);
    ++attempt;
    // The third failed attempt makes the count 3 and is thrown, so the pauses in between are 250
    // ms and 500 ms.
    if (attempt > kMaxRetries || !is_transient_error(*failure)) throw *failure;
    VORN_WARN(kClientLogTarget)
        .field("digest", digest.text())
        .field("error", std::string(failure->what()))
        .field("attempt", static_cast<std::uint64_t>(attempt))
        .in(span)
        .message("retrying blob download");
    co_await clock_->sleep(client_pause(attempt));
  }
}

asio::awaitable<void> RegistryClient::download_blob_once(
    const Digest& digest, std::uint64_t size, const std::filesystem::path& temporary,
    const std::filesystem::path& destination) const {
  const std::string url = fmt::format("{}/{}/blobs/{}", base_url_, repository_, digest.text());
  const std::string context = fmt::format("GET blob {}", digest.text());
  http::Response answer = co_await get_authorized(url, context, std::nullopt);
  // A length that is already too large is refused before the file is created. A smaller or missing
  // one is let through and settled by the checks after the transfer.
  if (const auto announced = client_content_length(answer); announced && *announced > size) {
    throw size_mismatch(digest, size, *announced);
  }
  auto file = std::make_shared<BlobFile>(temporary);
  co_await file->create();
  Sha256 hash;
  // Each chunk is hashed here while the one before it is written on the blocking pool: one
  // write at a time, so the file's bytes stay in order, and at most two chunks are held besides
  // the one the transfer gathers.
  const auto executor = co_await asio::this_coro::executor;
  std::optional<JoinHandle<void>> writing;
  std::exception_ptr failed;
  bool stopped = false;
  std::uint64_t received = 0;
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await answer.next_chunk();
    } catch (const http::TransportError& failure) {
      failed = std::make_exception_ptr(http_error(context, failure));
    } catch (...) {
      // Stopped while waiting: the write in flight still ends before the file is let go.
      failed = std::current_exception();
      // Just a note of what happened, since the cancellation state can be reset only outside the
      // catch block. The join of the running write further down needs that reset.
      stopped = true;
    }
    if (stopped) co_await asio::this_coro::reset_cancellation_state();
    if (failed || !chunk) break;
    // Not a byte past the declared size reaches the disk: an endless body would fill it.
    if (chunk->size() > size - received) {
      failed = std::make_exception_ptr(size_mismatch(digest, size, received + chunk->size()));
      break;
    }
    // Keeps `received` at or below `size`, so the subtraction in the check above cannot wrap. With
    // size 10 and 8 received, a chunk of 3 is more than the 2 left and is refused unwritten.
    received += chunk->size();
    // The hash has to take the chunk before the write task does, because spawning that task moves
    // the bytes away.
    hash.update(*chunk);
    if (writing) {
      // Waiting here holds the transfer back to the speed of the disk and brings up a failed write
      // before another one starts.
      failed = client_write_failure(co_await writing->join());
      writing.reset();
      if (failed) break;
    }
    writing = spawn(executor, client_write_chunk(file, std::move(*chunk)));
  }
  // A failed attempt's file is removed by the caller: no write may still be running then.
  if (writing) {
    std::exception_ptr last = client_write_failure(co_await writing->join());
    // The first failure wins; an error of the last write is reported only when nothing went wrong
    // before it.
    if (!failed) failed = std::move(last);
  }
  if (failed) std::rethrow_exception(failed);
  // Synced before the rename, so that the final name does not appear for bytes the disk may not
  // have yet.
  co_await file->sync_and_close();
  const Digest actual = hash.finish();
  // The digest is compared first, so a cut-off body normally shows up as a digest mismatch. The
  // size check then catches content that is right but shorter than its declared size.
  if (actual != digest) throw digest_mismatch("blob", digest, actual);
  if (received != size) throw size_mismatch(digest, size, received);
  // The last step that can fail: until here the destination is untouched, and a reader finds
  // either what was there before or the whole checked blob.
  co_await client_rename(temporary, destination);
  VORN_DEBUG(kClientLogTarget)
      .field("digest", digest.text())
      .field("path", destination.string())
      .message("blob stored");
}

asio::awaitable<bool> RegistryClient::blob_exists(Digest digest) const {
  RegistryRequest request;
  request.method = "HEAD";
  request.url = fmt::format("{}/{}/blobs/{}", base_url_, repository_, digest.text());
  request.context = fmt::format("HEAD blob {}", digest.text());
  try {
    co_await send_authorized(std::move(request));
  } catch (const ImageError& e) {
    // A 404 alone means that the blob is absent. Other failures are passed on, as taking them for
    // "no" would make a registry in trouble look empty.
    if (const auto* status = e.get<RegistryStatus>(); status != nullptr && status->status == 404) {
      co_return false;
    }
    throw;
  }
  co_return true;
}

std::string RegistryClient::upload_url(std::string_view location, const Digest& digest) const {
  std::string url;
  if (location.size() >= 4 && location.starts_with("http")) {
    // An absolute location is used as it is and may name another host; authorization_for then
    // leaves the credentials out.
    url = location;
  } else {
    std::string_view origin = base_url_;
    while (origin.ends_with("/v2")) origin.remove_suffix(3);
    while (location.starts_with('/')) location.remove_prefix(1);
    url = fmt::format("{}/{}", origin, location);
  }
  // Registries may put upload state into the location's query, so the digest joins an existing
  // query instead of starting a second one.
  const char separator = url.find('?') == std::string::npos ? '?' : '&';
  return fmt::format("{}{}digest={}", url, separator, digest.text());
}

asio::awaitable<void> RegistryClient::push_blob(Digest digest, std::filesystem::path path) const {
  // Hands the error back as a value, because run_blocking would wrap an exception and lose its
  // kind.
  auto open = [path]() -> std::pair<std::shared_ptr<const http::BodyFile>, std::error_code> {
    std::error_code error;
    auto file = http::BodyFile::open(path, error);
    return {std::move(file), error};
  };
  // The file is opened before the POST, so an unreadable path fails without an upload having been
  // started.
  auto [file, error] = co_await run_blocking(open, "opening a blob to push");
  if (!file) throw ImageError::io(path, error);

  RegistryRequest start;
  start.method = "POST";
  start.url = fmt::format("{}/{}/blobs/uploads/", base_url_, repository_);
  start.context = fmt::format("POST blob upload for {}", digest.text());
  std::optional<std::string> location;
  {
    http::Response answer = co_await send_authorized(std::move(start));
    // The inner scope drops the POST answer before the PUT begins; just the location is carried
    // over.
    location = answer.header("Location");
  }
  // An unprintable location is treated like a missing one, as it could not go into a URL.
  if (!location || !client_plain_ascii(*location)) {
    throw ImageError(MissingUploadLocation{registry_, repository_});
  }
  RegistryRequest put;
  put.method = "PUT";
  put.url = upload_url(*location, digest);
  // The size is read here because `file` is moved into the request on the next line.
  put.context = fmt::format("PUT blob {} ({} bytes)", digest.text(), file->size());
  // Sent from the shared open file, not from memory, so a retry can send the same blob again.
  put.body_file = std::move(file);
  co_await send_authorized(std::move(put));
  VORN_DEBUG(kClientLogTarget).field("digest", digest.text()).message("blob pushed");
}

}  // namespace vorn::image
