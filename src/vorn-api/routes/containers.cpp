#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "vorn-api/convert/convert.hpp"
#include "vorn-api/filters/container.hpp"
#include "vorn-api/render/render.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/server/framing.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::api::routes::containers {

namespace {

constexpr std::string_view kContainersTarget = "vorn_api::routes::containers";

// About what one row of the list takes as JSON: the answer's buffer is sized from it.
constexpr std::size_t kRowBytesHint = 700;

// `t` of a stop: a signed decimal number of seconds; a negative one means no timeout. Seconds
// beyond what nanoseconds can hold are held at the largest timeout.
std::optional<std::chrono::nanoseconds> stop_timeout(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto refuse = [&] {
    return BackendError::invalid(
        fmt::format("invalid stop timeout {}: expected a number of seconds", vorn::quoted(*text)));
  };
  std::string_view digits = *text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw refuse();
  // Counted as a negative number, so that the smallest signed value fits.
  std::int64_t value = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : digits) {
    if (c < '0' || c > '9') throw refuse();
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) throw refuse();
    value = value * 10 - digit;
  }
  if (!negative && value == kMin) throw refuse();
  if (negative) return value == 0 ? std::optional(std::chrono::nanoseconds(0)) : std::nullopt;
  const std::int64_t seconds = -value;
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

std::string log_frame(const LogFrame& frame, bool timestamps) {
  return framing::encode_log_frame(frame, timestamps);
}

// The one item of a wait's body: the result as JSON with a line feed, as Docker writes it.
boost::asio::awaitable<std::optional<std::string>> wait_body(ApiState state, std::string id,
                                                             WaitCondition condition,
                                                             std::shared_ptr<bool> pending) {
  if (!*pending) co_return std::nullopt;
  *pending = false;
  types::WaitResponse out;
  try {
    const WaitResult result = co_await state.backend().wait_container(id, condition);
    out.status_code = result.status_code;
    if (result.error) out.error = types::WaitError{*result.error};
  } catch (const BackendError& e) {
    out.status_code = -1;
    out.error = types::WaitError{e.message()};
  }
  co_return json::to_json(out) + "\n";
}

}  // namespace

boost::asio::awaitable<Answer> create(Call& call) {
  const Query query = call.query();
  auto body = json_body<types::ContainerCreateBody>(call.request);
  auto options = converted(convert::create_container_options(std::move(body), param(query, "name"),
                                                             param(query, "platform")));
  if (auto refused = convert::check_cpus(options.nano_cpus, call.state.system().ncpu)) {
    throw std::move(*refused);
  }
  const CreatedWithWarnings created = co_await call.backend().create_container(std::move(options));
  VORN_INFO(kContainersTarget)
      .field("container", logging::display(created.id))
      .message("container created");
  co_return json_answer(201, types::ContainerCreateResponse{created.id, created.warnings});
}

boost::asio::awaitable<Answer> list(Call& call) {
  const Query query = call.query();
  const ContainerFilters filters = container_filters(param(query, "filters"));
  const std::optional<std::size_t> limit = container_limit(param(query, "limit"));
  // A limit counts the newest containers of every state, as a status filter looks at all.
  const bool all = flag(query, "all") || filters.wants_all() || limit.has_value();
  const SharedContainerList list = co_await call.backend().list_containers(all);
  const Time now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The rows' text is made once per list; only each row's status is written now.
  const std::vector<ContainerList::RowText>& texts = render::listed_rows(*list);
  std::string document;
  document.reserve(2 + list->rows.size() * kRowBytesHint);
  document += '[';
  std::size_t answered = 0;
  for (std::size_t i = 0; i < list->rows.size(); ++i) {
    if (limit && answered == *limit) break;
    if (!filters.matches(list->rows[i])) continue;
    if (answered++ > 0) document += ',';
    document += texts[i].before_status;
    render::append_container_status(document, list->rows[i], now);
    document += texts[i].after_status;
  }
  document += ']';
  co_return Answer::json(200, std::move(document));
}

boost::asio::awaitable<Answer> inspect(Call& call) {
  const std::string id = call.path_value();
  const ContainerInspect found = co_await call.backend().inspect_container(id);
  co_return json_answer(200, render::container_inspect(found));
}

boost::asio::awaitable<Answer> start(Call& call) {
  const std::string id = call.path_value();
  const StateChange change = co_await call.backend().start_container(id);
  co_return Answer::empty(change == StateChange::Unchanged ? 304 : 204);
}

boost::asio::awaitable<Answer> stop(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  const auto timeout = stop_timeout(param(query, "t"));
  const StateChange change = co_await call.backend().stop_container(id, timeout);
  co_return Answer::empty(change == StateChange::Unchanged ? 304 : 204);
}

boost::asio::awaitable<Answer> kill(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  const std::string signal = param(query, "signal").value_or("SIGKILL");
  co_await call.backend().kill_container(id, signal);
  co_return Answer::empty(204);
}

// The stock docker client reads the answer's head before it starts the container it waits for
// (docker run sends the wait first), so the head goes out at once and the result follows as the
// body once the wait ends. A missing container is still answered 404: it is looked up before the
// head is sent. A wait that fails after the head carries its message in `Error`.
boost::asio::awaitable<Answer> wait(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  const WaitCondition condition = converted(convert::wait_condition(param(query, "condition")));
  co_await call.backend().inspect_container(id);
  auto pending = std::make_shared<bool>(true);
  AsyncStream<std::string> body([state = call.state, id, condition, pending] {
    return wait_body(state, id, condition, pending);
  });
  co_return Answer::streamed("application/json", std::move(body));
}

boost::asio::awaitable<Answer> logs(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  const bool timestamps = flag(query, "timestamps");
  auto options = converted(convert::log_options(
      flag(query, "follow"), flag(query, "stdout"), flag(query, "stderr"), param(query, "tail"),
      timestamps, param(query, "since"), param(query, "until")));
  AsyncStream<LogFrame> frames = co_await call.backend().container_logs(id, std::move(options));
  co_return Answer::streamed("application/vnd.docker.multiplexed-stream",
                             lines_of(std::move(frames), [timestamps](const LogFrame& frame) {
                               return log_frame(frame, timestamps);
                             }));
}

// The output of a container as the docker client's attach reads it (docker run without -d
// attaches before it starts the container): the frames written from now on (with logs=1, from
// the start), until the container has ended. Input is not carried: stdin=1 is refused.
boost::asio::awaitable<Answer> attach(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  if (flag(query, "stdin")) throw BackendError::invalid("stdin not supported yet");
  const bool replay = flag(query, "logs");
  const bool follow = flag(query, "stream");
  auto options = converted(convert::log_options(
      follow, flag(query, "stdout"), flag(query, "stderr"),
      replay ? std::nullopt : std::optional<std::string>("0"), false, std::nullopt, std::nullopt));
  AsyncStream<LogFrame> frames = co_await call.backend().container_logs(id, std::move(options));
  VORN_INFO(kContainersTarget)
      .field("container", logging::display(id))
      .field("hijacked", exec::wants_upgrade(call.headers()))
      .message("container attached");
  if (exec::wants_upgrade(call.headers())) {
    auto held = std::make_shared<AsyncStream<LogFrame>>(std::move(frames));
    Answer answer =
        Answer::upgraded("tcp", [held](std::shared_ptr<RawConnection> connection, std::string) {
          return exec::pump_output(std::move(connection), std::move(*held));
        });
    answer.headers.insert(answer.headers.begin(),
                          {"Content-Type", "application/vnd.docker.multiplexed-stream"});
    co_return answer;
  }
  co_return Answer::streamed(
      "application/vnd.docker.multiplexed-stream",
      lines_of(std::move(frames), [](const LogFrame& frame) { return log_frame(frame, false); }));
}

boost::asio::awaitable<Answer> remove(Call& call) {
  const std::string id = call.path_value();
  const Query query = call.query();
  if (flag(query, "link")) throw BackendError::invalid("container links are not supported by Vorn");
  const bool force = flag(query, "force");
  const bool volumes = flag(query, "v");
  co_await call.backend().remove_container(id, force, volumes);
  VORN_INFO(kContainersTarget)
      .field("container", logging::display(id))
      .message("container removed");
  co_return Answer::empty(204);
}

}  // namespace vorn::api::routes::containers
