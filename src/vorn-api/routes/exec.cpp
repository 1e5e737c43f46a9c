#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn-api/convert/convert.hpp"
#include "vorn-api/render/render.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/server/body.hpp"
#include "vorn-api/server/framing.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-base/async/cancel.hpp"

namespace vorn::api::routes::exec {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kExecTarget = "vorn_api::routes::exec";
constexpr std::string_view kRawStream = "application/vnd.docker.raw-stream";

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads and drops what the client sends until it ends its side (or reading fails).
asio::awaitable<void> drain(std::shared_ptr<RawConnection> connection) {
  std::array<char, 4096> sink;
  try {
    while (co_await connection->read_some(sink) > 0) {
    }
  } catch (const std::exception&) {
    // The client is gone or the drain was stopped: nothing more to read.
  }
}

asio::awaitable<void> drain_until(std::shared_ptr<RawConnection> connection,
                                  CancellationToken stop) {
  co_await (drain(std::move(connection)) || stop.cancelled());
}

// Logs the failed upgrade when the 101 answer never handed the connection over.
struct UpgradeWatch {
  bool started = false;
  ~UpgradeWatch() {
    if (!started) {
      VORN_WARN(kExecTarget)
          .field("error", logging::display("the connection ended before the upgrade completed"))
          .message("exec connection upgrade failed");
    }
  }
};

std::string raw_frame(const LogFrame& frame) { return framing::encode(frame.stream, frame.data); }

}  // namespace

bool wants_upgrade(const HeaderList& headers) {
  const auto connection = first_header(headers, "Connection");
  if (!connection) return false;
  for (const char c : *connection) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  std::string_view rest = *connection;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim_blanks(rest.substr(0, comma));
    std::string lowered(piece);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "upgrade") return has_header(headers, "Upgrade");
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

enum class Forwarded { Exec, Attach };

// Writes each frame of `output` whole until it ends or a write fails.
asio::awaitable<void> write_frames(std::shared_ptr<RawConnection> connection,
                                   AsyncStream<LogFrame>& output, Forwarded what) {
  for (;;) {
    std::optional<LogFrame> item = co_await output.next();
    if (!item) break;
    const std::string frame = framing::encode(item->stream, item->data);
    std::string failure;
    try {
      co_await connection->write(frame);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      if (what == Forwarded::Exec) {
        VORN_DEBUG(kExecTarget)
            .field("error", logging::display(failure))
            .message("exec client went away mid-stream");
      } else {
        VORN_DEBUG(kExecTarget)
            .field("error", logging::display(failure))
            .message("attached client went away mid-stream");
      }
      break;
    }
  }
}

}  // namespace

asio::awaitable<void> pump(std::shared_ptr<RawConnection> connection, ExecStream stream) {
  const auto executor = co_await asio::this_coro::executor;
  CancellationToken stop_drain;
  asio::co_spawn(executor, drain_until(connection, stop_drain), asio::detached);
  co_await write_frames(connection, stream.output, Forwarded::Exec);
  // Writes are not buffered here: each frame was written whole, so there is nothing to flush.
  const std::optional<std::int64_t> code = co_await stream.exit_code.recv();
  if (code) {
    VORN_INFO(kExecTarget).field("exit_code", *code).message("exec instance finished");
  } else {
    VORN_DEBUG(kExecTarget).message("exec exit code was never reported");
  }
  connection->shutdown_send();
  stop_drain.cancel();
  stream.output = AsyncStream<LogFrame>();
}

asio::awaitable<void> pump_output(std::shared_ptr<RawConnection> connection,
                                  AsyncStream<LogFrame> output) {
  const auto executor = co_await asio::this_coro::executor;
  CancellationToken stop_drain;
  asio::co_spawn(executor, drain_until(connection, stop_drain), asio::detached);
  co_await write_frames(connection, output, Forwarded::Attach);
  connection->shutdown_send();
  stop_drain.cancel();
}

boost::asio::awaitable<Answer> create(Call& call) {
  const std::string container = call.path_value();
  auto body = json_body<types::ExecCreateBody>(call.request);
  auto config = converted(convert::exec_config(std::move(body)));
  const ExecId id = co_await call.backend().create_exec(container, std::move(config));
  VORN_INFO(kExecTarget)
      .field("container", logging::display(container))
      .field("exec", logging::display(id.id))
      .message("exec instance created");
  co_return json_answer(201, types::ExecCreateResponse{id.id});
}

boost::asio::awaitable<Answer> start(Call& call) {
  const std::string id = call.path_value();
  const bool upgrade = wants_upgrade(call.headers());
  if (call.request.body_over_limit || call.request.body.size() > kMaxBodyBytes) {
    throw BackendError::invalid(fmt::format(
        "could not read the request body: the body is longer than {} bytes", kMaxBodyBytes));
  }
  const auto body = json_body<types::ExecStartBody>(call.request);
  if (body.tty) throw BackendError::invalid("tty not supported yet");
  if (body.detach) {
    throw BackendError::not_implemented("detached exec (Detach=true) is not supported yet");
  }
  ExecStream started = co_await call.backend().start_exec(id);
  VORN_INFO(kExecTarget)
      .field("exec", logging::display(id))
      .field("hijacked", upgrade)
      .message("exec instance started");
  if (upgrade) {
    auto held = std::make_shared<ExecStream>(std::move(started));
    auto watch = std::make_shared<UpgradeWatch>();
    Answer answer = Answer::upgraded(
        "tcp", [held, watch](std::shared_ptr<RawConnection> connection, std::string) {
          watch->started = true;
          return pump(std::move(connection), std::move(*held));
        });
    answer.headers.insert(answer.headers.begin(), {"Content-Type", std::string(kRawStream)});
    co_return answer;
  }
  // The exit code is held, unread, as long as the body: this form never reports it.
  auto exit_code = std::make_shared<OneShot<std::int64_t>::Receiver>(std::move(started.exit_code));
  co_return Answer::streamed(std::string(kRawStream),
                             lines_of(std::move(started.output), [exit_code](const LogFrame& f) {
                               (void)exit_code;
                               return raw_frame(f);
                             }));
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string id = call.path_value();
  const ExecInspect found = co_await call.backend().inspect_exec(id);
  co_return json_answer(200, render::exec_inspect(found));
}

}  // namespace vorn::api::routes::exec
