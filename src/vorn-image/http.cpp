#include "vorn-image/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>
#include <mutex>

#include "vorn-base/async/notify.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/spawn_on.hpp"

namespace vorn::image::http {

namespace asio = boost::asio;

namespace {
char http_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool TransportError::transient() const noexcept {
  switch (kind_) {
    case FailureKind::Connect:
    case FailureKind::Timeout:
    case FailureKind::Send:
    case FailureKind::Receive:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<const BodyFile> BodyFile::open(const std::filesystem::path& path,
                                               std::error_code& error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = std::error_code(errno, std::system_category());
    return nullptr;
  }
  error.clear();
  return std::shared_ptr<const BodyFile>(
      new BodyFile(std::move(fd), static_cast<std::uint64_t>(st.st_size), path));
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return http_lower(x) == http_lower(y);
         });
}

std::optional<std::string> header_value_refusal(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "header value holds a control character";
  }
  return std::nullopt;
}

namespace {

FailureKind http_failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_SEND_ERROR:
      return FailureKind::Send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return FailureKind::Receive;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::BadRequest;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::Redirect;
    case CURLE_BAD_CONTENT_ENCODING:
      return FailureKind::Decode;
    default:
      return FailureKind::Other;
  }
}

std::string http_env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  return {};
}

std::string_view http_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

namespace detail {

struct SocketEntry {
  explicit SocketEntry(asio::any_io_executor ex) : descriptor(std::move(ex)) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_*
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// Everything below is touched only with Engine::mutex held; libcurl's callbacks run inside the
// engine's own calls into libcurl, so they find it held.
struct Transfer : std::enable_shared_from_this<Transfer> {
  std::shared_ptr<Engine> engine;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;  // the request body, kept for libcurl while it sends
  std::size_t body_sent = 0;
  // A file body: one chunk read ahead on the blocking pool while libcurl's reading is paused.
  std::shared_ptr<const BodyFile> body_file;
  std::uint64_t file_offset = 0;  // of the next read
  std::optional<std::string> ahead;
  bool file_reading = false;
  bool file_paused = false;
  int file_error = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};

  unsigned status = 0;
  std::vector<Header> headers;
  bool head_done = false;
  std::string pending;  // one chunk waiting for the reader
  bool paused = false;
  bool finished = false;
  std::optional<TransportError> failure;
  Clock::time_point last_activity;
  // The low-speed floor's current window: when it began and the bytes moved since.
  Clock::time_point window_start;
  std::uint64_t window_bytes = 0;

  Notify progress;
  asio::strand<asio::any_io_executor> strand;

  explicit Transfer(std::shared_ptr<Engine> e);
  ~Transfer();
};

struct Engine : std::enable_shared_from_this<Engine> {
  Engine(asio::any_io_executor ex, std::shared_ptr<Clock> c, Settings s)
      : executor(std::move(ex)), clock(std::move(c)), settings(std::move(s)), timer(executor) {}
  ~Engine() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (auto& [fd, entry] : sockets) {
      boost::system::error_code ignored;
      entry->removed = true;
      entry->descriptor.release();
      (void)fd;
      (void)ignored;
    }
  }

  asio::any_io_executor executor;
  std::shared_ptr<Clock> clock;
  Settings settings;
  std::recursive_mutex mutex;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets;

  void start();
  void action(curl_socket_t socket, int flags);
  void collect_done();
  void watch(const std::shared_ptr<SocketEntry>& entry);
  void finish(Transfer& transfer, std::optional<TransportError> failure);
  void detach(Transfer& transfer);

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
};

Transfer::Transfer(std::shared_ptr<Engine> e)
    : engine(std::move(e)), strand(asio::make_strand(engine->executor)) {}

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

void Engine::start() {
  multi = curl_multi_init();
  if (multi == nullptr) throw TransportError(FailureKind::Other, "cannot create a libcurl handle");
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

int Engine::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<Engine*>(userp);
  auto it = self->sockets.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets.end()) {
      it->second->removed = true;
      // libcurl owns and closes the descriptor; Asio only lets go of it.
      it->second->descriptor.release();
      self->sockets.erase(it);
    }
    return 0;
  }
  if (it == self->sockets.end()) {
    auto entry = std::make_shared<SocketEntry>(self->executor);
    boost::system::error_code ec;
    entry->descriptor.assign(s, ec);
    if (ec) return -1;
    it = self->sockets.emplace(s, std::move(entry)).first;
  }
  it->second->wanted = what;
  self->watch(it->second);
  return 0;
}

int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Engine*>(userp);
  self->timer.cancel();
  if (timeout_ms < 0) return 0;
  self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto engine = weak.lock();
    if (!engine) return;
    std::lock_guard lock(engine->mutex);
    engine->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Engine::watch(const std::shared_ptr<SocketEntry>& entry) {
  if (entry->removed) return;
  auto arm = [&](bool want, bool& busy, asio::posix::descriptor_base::wait_type type, int flag) {
    if (!want || busy) return;
    busy = true;
    entry->descriptor.async_wait(
        type, [weak = weak_from_this(), entry, flag](boost::system::error_code ec) {
          auto engine = weak.lock();
          if (!engine) return;
          std::lock_guard lock(engine->mutex);
          (flag == CURL_CSELECT_IN ? entry->reading : entry->writing) = false;
          if (entry->removed) return;
          engine->action(entry->descriptor.native_handle(), ec ? CURL_CSELECT_ERR : flag);
          engine->watch(entry);
        });
  };
  arm((entry->wanted & CURL_POLL_IN) != 0, entry->reading, asio::posix::descriptor_base::wait_read,
      CURL_CSELECT_IN);
  arm((entry->wanted & CURL_POLL_OUT) != 0, entry->writing,
      asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

void Engine::action(curl_socket_t socket, int flags) {
  int running = 0;
  curl_multi_socket_action(multi, socket, flags, &running);
  collect_done();
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    const CURLcode code = message->data.result;
    std::optional<TransportError> failure;
    if (code != CURLE_OK) {
      std::string text = curl_easy_strerror(code);
      if (transfer->error_buffer[0] != '\0') text += fmt::format(": {}", transfer->error_buffer);
      failure.emplace(http_failure_kind(code), std::move(text));
    }
    finish(*transfer, std::move(failure));
  }
}

void Engine::detach(Transfer& transfer) {
  if (transfer.easy != nullptr && !transfer.finished) {
    curl_multi_remove_handle(multi, transfer.easy);
  }
}

void Engine::finish(Transfer& transfer, std::optional<TransportError> failure) {
  if (transfer.finished) return;
  curl_multi_remove_handle(multi, transfer.easy);
  transfer.finished = true;
  transfer.failure = std::move(failure);
  if (!transfer.failure) transfer.head_done = true;
  transfer.progress.notify_one();
}

}  // namespace detail

namespace {

using detail::Transfer;

// The low-speed floor measures afresh: when a transfer starts, when its head is complete (the
// head and the body are judged apart), and after a pause of ours (the reader holds a full chunk,
// the file body is being read), which is no slowness of the peer's.
void http_restart_window(Transfer& t) {
  t.window_start = t.engine->clock->now();
  t.window_bytes = 0;
}

size_t http_on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * count;
  std::string_view line(data, n);
  t->last_activity = t->engine->clock->now();
  t->window_bytes += n;
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): start its head afresh.
    t->headers.clear();
    auto rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    t->status = static_cast<unsigned>(std::atoi(std::string(rest.substr(0, 3)).c_str()));
  } else if (http_trim(line).empty()) {
    const bool interim = t->status / 100 == 1;
    bool followed = false;
    if (t->status == 301 || t->status == 302 || t->status == 303 || t->status == 307 ||
        t->status == 308) {
      followed = std::any_of(t->headers.begin(), t->headers.end(),
                             [](const Header& h) { return ascii_iequals(h.name, "location"); });
    }
    if (!interim && !followed) {
      t->head_done = true;
      http_restart_window(*t);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.push_back(Header{std::string(http_trim(line.substr(0, colon))),
                                std::string(http_trim(line.substr(colon + 1)))});
  }
  t->progress.notify_one();
  return n;
}

size_t http_on_body(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t n = size * count;
  if (!t->pending.empty() && t->pending.size() + n > t->engine->settings.chunk_size) {
    // The reader has a full chunk waiting: libcurl keeps this data until the transfer resumes.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->head_done = true;
  t->last_activity = t->engine->clock->now();
  t->window_bytes += n;
  // Pieces gather while the reader is busy, so a slow reader takes few large chunks rather than
  // many socket-sized ones.
  t->pending.append(data, n);
  t->progress.notify_one();
  return n;
}

void http_start_file_read(Transfer& t);

// Reads the next chunk of the file body on the blocking pool: it becomes the body being sent
// when that is used up, else the chunk read ahead; a paused sending resumes.
asio::awaitable<void> http_read_file_chunk(std::shared_ptr<Transfer> t) {
  const std::shared_ptr<const BodyFile> file = t->body_file;
  const std::uint64_t offset = t->file_offset;
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(t->engine->settings.chunk_size, file->size() - offset));
  auto job = [file, offset, want]() -> std::pair<std::string, int> {
    std::string bytes(want, '\0');
    std::size_t done = 0;
    while (done < want) {
      const ssize_t n = ::pread(file->descriptor(), bytes.data() + done, want - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {std::string(), errno};
      if (n == 0) return {std::string(), EIO};  // the file shrank under the upload
      done += static_cast<std::size_t>(n);
    }
    return {std::move(bytes), 0};
  };
  std::pair<std::string, int> result;
  try {
    result = co_await run_blocking(std::move(job), "reading a request body");
  } catch (const std::exception&) {
    result = {std::string(), EIO};
  }
  std::lock_guard lock(t->engine->mutex);
  t->file_reading = false;
  if (t->finished) co_return;
  if (result.second != 0) {
    t->file_error = result.second;
  } else {
    t->file_offset += result.first.size();
    if (t->body_sent == t->body.size()) {
      t->body = std::move(result.first);
      t->body_sent = 0;
      http_start_file_read(*t);
    } else {
      t->ahead = std::move(result.first);
    }
  }
  if (t->file_paused) {
    t->file_paused = false;
    http_restart_window(*t);
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }
}

// One read at a time, and none when a chunk is already waiting or the file is all read.
void http_start_file_read(Transfer& t) {
  if (t.file_reading || t.ahead || t.file_error != 0 || t.file_offset >= t.body_file->size()) {
    return;
  }
  t.file_reading = true;
  asio::co_spawn(t.engine->executor, http_read_file_chunk(t.shared_from_this()), asio::detached);
}

size_t http_on_read(char* buffer, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->body_sent == t->body.size() && t->body_file) {
    if (t->ahead) {
      t->body = std::move(*t->ahead);
      t->ahead.reset();
      t->body_sent = 0;
      http_start_file_read(*t);
    } else if (t->file_error != 0) {
      return CURL_READFUNC_ABORT;
    } else if (!t->file_reading && t->file_offset >= t->body_file->size()) {
      return 0;
    } else {
      http_start_file_read(*t);
      t->file_paused = true;
      return CURL_READFUNC_PAUSE;
    }
  }
  const size_t n = std::min(size * count, t->body.size() - t->body_sent);
  std::copy_n(t->body.data() + t->body_sent, n, buffer);
  t->body_sent += n;
  t->last_activity = t->engine->clock->now();
  t->window_bytes += n;
  return n;
}

void http_setopt_checked(CURL* easy, CURLoption option, auto value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
    throw TransportError(FailureKind::BadRequest, "libcurl refused a transfer setting");
  }
}

void http_configure(Transfer& t, const Settings& s, const Request& request) {
  CURL* easy = t.easy;
  http_setopt_checked(easy, CURLOPT_PRIVATE, static_cast<void*>(&t));
  http_setopt_checked(easy, CURLOPT_ERRORBUFFER, t.error_buffer);
  http_setopt_checked(easy, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    throw TransportError(FailureKind::BadRequest, "malformed URL");
  }
  http_setopt_checked(easy, CURLOPT_USERAGENT, s.user_agent.c_str());
  http_setopt_checked(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_limit.count()));
  http_setopt_checked(easy, CURLOPT_FOLLOWLOCATION, 1L);
  http_setopt_checked(easy, CURLOPT_MAXREDIRS, s.max_redirects);
  http_setopt_checked(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  http_setopt_checked(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  http_setopt_checked(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  http_setopt_checked(easy, CURLOPT_BUFFERSIZE, static_cast<long>(s.chunk_size));
  // libcurl reads only the lower-case http_proxy; the upper-case spelling counts as well.
  if (request.url.starts_with("http:") && std::getenv("http_proxy") == nullptr) {
    if (std::string proxy = http_env("HTTP_PROXY", "http_proxy"); !proxy.empty()) {
      http_setopt_checked(easy, CURLOPT_PROXY, proxy.c_str());
      const std::string no_proxy = http_env("NO_PROXY", "no_proxy");
      http_setopt_checked(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    }
  }
  http_setopt_checked(easy, CURLOPT_HEADERFUNCTION, &http_on_header);
  http_setopt_checked(easy, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  http_setopt_checked(easy, CURLOPT_WRITEFUNCTION, &http_on_body);
  http_setopt_checked(easy, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (request.method == "GET") {
    http_setopt_checked(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    http_setopt_checked(easy, CURLOPT_NOBODY, 1L);
  } else {
    http_setopt_checked(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body || request.body_file) {
    curl_off_t size = 0;
    if (request.body_file) {
      t.body_file = request.body_file;
      size = static_cast<curl_off_t>(t.body_file->size());
    } else {
      t.body = *request.body;
      size = static_cast<curl_off_t>(t.body.size());
    }
    http_setopt_checked(easy, CURLOPT_UPLOAD, 1L);
    http_setopt_checked(easy, CURLOPT_INFILESIZE_LARGE, size);
    // Fewer, larger reads from the body (libcurl's default is 64 KiB).
    http_setopt_checked(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(512 * 1024));
    http_setopt_checked(easy, CURLOPT_READFUNCTION, &http_on_read);
    http_setopt_checked(easy, CURLOPT_READDATA, static_cast<void*>(&t));
    if (request.method != "PUT") {
      http_setopt_checked(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  // No "Expect: 100-continue" round trip for uploads.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  // Without an Accept of the caller's, none at all (libcurl would send "*/*").
  if (std::none_of(request.headers.begin(), request.headers.end(),
                   [](const Header& h) { return ascii_iequals(h.name, "accept"); })) {
    t.header_list = curl_slist_append(t.header_list, "Accept:");
  }
  for (const Header& h : request.headers) {
    const std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) throw TransportError(FailureKind::Other, "out of memory for headers");
    t.header_list = next;
  }
  http_setopt_checked(easy, CURLOPT_HTTPHEADER, t.header_list);
}

std::int64_t http_milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// With the engine's mutex held, at or after the window's end: a window that moved too little
// ends the transfer; else the next window begins.
void http_check_floor(detail::Engine& engine, Transfer& t) {
  const Settings& s = engine.settings;
  const auto window_ms = static_cast<std::uint64_t>(http_milliseconds(s.low_speed_window));
  // A window in which nothing moved is silence, which the read limit judges.
  if (t.window_bytes > 0 && t.window_bytes * 1000 < s.low_speed_limit * window_ms) {
    engine.finish(t, TransportError(FailureKind::Timeout,
                                    fmt::format("fewer than {} bytes/s moved over {} ms ({} bytes)",
                                                s.low_speed_limit, window_ms, t.window_bytes)));
    return;
  }
  http_restart_window(t);
}

// Waits, on the transfer's strand, until `ready` holds or the transfer ends; ends the transfer as
// a time-out when nothing arrives for the read limit, or when it moves less than the low-speed
// floor over a window.
template <class Ready>
asio::awaitable<void> http_wait(std::shared_ptr<Transfer> t, Ready ready) {
  auto& engine = *t->engine;
  const Settings& settings = engine.settings;
  const bool floor = settings.low_speed_limit > 0 && settings.low_speed_window.count() > 0;
  {
    std::lock_guard lock(engine.mutex);
    t->last_activity = engine.clock->now();
  }
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard lock(engine.mutex);
      if (t->finished || ready(*t)) co_return;
      due = t->last_activity + settings.read_limit;
      if (floor) due = std::min(due, t->window_start + settings.low_speed_window);
    }
    Deadline stall(engine.clock);
    stall.arm_at(due);
    auto woke = co_await select(on_notified(t->progress), on_deadline(stall));
    if (woke.index() == 1) {
      std::lock_guard lock(engine.mutex);
      if (t->finished || ready(*t)) continue;
      const Clock::time_point now = engine.clock->now();
      if (now >= t->last_activity + settings.read_limit) {
        engine.finish(*t, TransportError(FailureKind::Timeout,
                                         fmt::format("no data received for {} ms",
                                                     http_milliseconds(settings.read_limit))));
      } else if (floor && now >= t->window_start + settings.low_speed_window) {
        http_check_floor(engine, *t);
      }
    }
  }
}

template <class Ready>
asio::awaitable<void> http_wait_on_strand(const std::shared_ptr<Transfer>& t, Ready ready) {
  co_await await_on(t->strand, http_wait(t, ready));
}

}  // namespace

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() {
  if (!transfer_) return;
  auto& engine = *transfer_->engine;
  std::lock_guard lock(engine.mutex);
  engine.detach(*transfer_);
  transfer_->finished = true;
}

unsigned Response::status() const { return transfer_->status; }
const std::vector<Header>& Response::headers() const { return transfer_->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : transfer_->headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Response::next_chunk() {
  auto t = transfer_;
  co_await http_wait_on_strand(t, [](const Transfer& x) { return !x.pending.empty(); });
  auto& engine = *t->engine;
  std::lock_guard lock(engine.mutex);
  if (!t->pending.empty()) {
    std::string chunk = std::move(t->pending);
    t->pending.clear();
    if (t->paused && !t->finished) {
      t->paused = false;
      http_restart_window(*t);
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    co_return chunk;
  }
  if (t->failure) throw *t->failure;
  co_return std::nullopt;
}

asio::awaitable<std::string> Response::read_all(std::size_t limit, bool truncate) {
  std::string all;
  while (auto chunk = co_await next_chunk()) {
    if (all.size() + chunk->size() > limit) {
      if (!truncate) {
        throw TransportError(FailureKind::Receive,
                             fmt::format("response body exceeds {} bytes", limit));
      }
      all.append(*chunk, 0, limit - all.size());
      break;
    }
    all += *chunk;
  }
  co_return all;
}

HttpClient::HttpClient(asio::any_io_executor executor, std::shared_ptr<Clock> clock,
                       Settings settings)
    : engine_(std::make_shared<detail::Engine>(std::move(executor), std::move(clock),
                                               std::move(settings))) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) throw TransportError(FailureKind::Other, curl_easy_strerror(global));
  engine_->start();
}

HttpClient::~HttpClient() = default;

const Settings& HttpClient::settings() const noexcept { return engine_->settings; }

asio::awaitable<Response> HttpClient::send(Request request) {
  for (const Header& h : request.headers) {
    if (auto why = header_value_refusal(h.value)) {
      throw TransportError(FailureKind::BadRequest, fmt::format("header {}: {}", h.name, *why));
    }
  }
  auto t = std::make_shared<Transfer>(engine_);
  t->easy = curl_easy_init();
  if (t->easy == nullptr) throw TransportError(FailureKind::Other, "cannot create a transfer");
  http_configure(*t, engine_->settings, request);
  {
    std::lock_guard lock(engine_->mutex);
    http_restart_window(*t);
    if (curl_multi_add_handle(engine_->multi, t->easy) != CURLM_OK) {
      throw TransportError(FailureKind::Other, "cannot start a transfer");
    }
  }
  Response response(t);
  co_await http_wait_on_strand(t, [](const Transfer& x) { return x.head_done; });
  {
    std::lock_guard lock(engine_->mutex);
    // A failure before the head was complete ends the send; a later one is the body's.
    if (t->failure && !t->head_done) throw *t->failure;
  }
  co_return response;
}

}  // namespace vorn::image::http
