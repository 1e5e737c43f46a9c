#include "vorn-cli/cmd/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include "vorn-base/async/async_queue.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/cmd/each.hpp"
#include "vorn-cli/cmd/logs.hpp"
#include "vorn-cli/cmd/pull.hpp"

namespace vorn::cli::cmd::run {

namespace asio = boost::asio;

namespace {

// What the attached phase waits for: the output pump ending, the wait answer, a Ctrl-C.
struct OutputEnded {
  std::exception_ptr error;
};
struct WaitEnded {
  std::exception_ptr error;
  api::WaitResponse reply;
};
struct Interrupted {
  boost::system::error_code error;
};
using Event = std::variant<OutputEnded, WaitEnded, Interrupted>;

// A select branch that is ready once the clock reaches `at`.
struct UntilBranch {
  using output_type = std::monostate;
  Clock* clock;
  Clock::time_point at;
  std::optional<output_type> try_take() {
    if (clock->now() >= at) return std::monostate{};
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return clock->sleep_until(at); }
};

std::string container_path(const std::string& id) { return each::object_path("/containers", id); }

// The wait's answer: its head came before the start, its body comes once the container ended.
asio::awaitable<api::WaitResponse> wait_answer(BodyStream body, std::string path) {
  std::string text;
  while (auto chunk = co_await body.next_chunk()) text += *chunk;
  co_return decode_json<api::WaitResponse>(text, path);
}

// An environment file: lines of NAME=value, far below the bound it is read with.
std::string read_text_file(const std::string& path) {
  auto text = read_file(path, 64 * 1024 * 1024);
  if (!text) throw Error(text.error().message());
  if (!is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
  return std::move(*text);
}

asio::awaitable<api::CreateContainerResponse> create_once(const Host& host, const std::string& path,
                                                          const api::CreateContainerBody& body) {
  co_return co_await post_json<api::CreateContainerResponse>(host, path, &body);
}

// Creates the container, pulling first with `always`, or after a 404 with `missing` (then the
// second answer is final).
asio::awaitable<api::CreateContainerResponse> create(const Host& host, Streams& streams,
                                                     const RunArgs& args, const ImageRef& image,
                                                     const api::CreateContainerBody& body) {
  const std::string path = create_path(args);
  if (args.pull == PullPolicy::Always)
    co_await pull::pull(host, image, args.platform, streams, true);
  std::exception_ptr failure;
  try {
    co_return co_await create_once(host, path, body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (args.pull != PullPolicy::Missing || !is_missing_image(failure))
    std::rethrow_exception(failure);
  streams.err(fmt::format("Unable to find image '{}' locally\n", image.canonical()));
  co_await pull::pull(host, image, args.platform, streams, true);
  co_return co_await create_once(host, path, body);
}

// Opens the output and the wait, starts the container, and follows the output until the wait
// answer arrives; the first Ctrl-C sends one kill. The output and the wait are both open before
// the start, as the stock client does: a container that ends at once and is removed by the
// daemon (`--rm`) is then still followed and waited for, instead of being looked up once it is
// gone. Runs on a strand: the pump and the wait are child tasks on it that report to this loop,
// which alone touches the error slots. `interrupts` is created here and kept by the caller until
// the verb ends: Asio restores Ctrl-C's default action (ending the program) when the last set
// goes.
asio::awaitable<std::int64_t> attach(const Host& host, Streams& streams, const std::string& id,
                                     Clock& clock, std::optional<asio::signal_set>& interrupts) {
  auto executor = co_await asio::this_coro::executor;
  auto queue = AsyncQueue<Event>::unbounded();
  AsyncQueue<Event>::Sender events = queue.first;
  AsyncQueue<Event>::Receiver inbox = std::move(queue.second);

  bool listening = false;
  {
    boost::system::error_code ec;
    interrupts.emplace(executor);
    interrupts->add(SIGINT, ec);
    // Without a handler there is simply no Ctrl-C branch.
    listening = !ec;
  }

  const std::string output_path = logs::logs_path(id, true, "all", false);
  BodyStream output = co_await stream(host, Method::Get, output_path, std::nullopt);
  // The head answers once the daemon has found the container; the body waits for its end. A
  // container not yet started is not running already, so the wait asks for the next exit.
  const std::string wait_path = container_path(id) + "/wait?condition=next-exit";
  BodyStream wait = co_await stream(host, Method::Post, wait_path, std::nullopt);
  // A failed start leaves the container as it is: both streams are dropped, closing them.
  co_await post_empty_ok(host, container_path(id) + "/start");

  asio::cancellation_signal stop_output;
  asio::co_spawn(executor, logs::pump_body(std::move(output), streams),
                 asio::bind_cancellation_slot(stop_output.slot(), [events](std::exception_ptr e) {
                   events.push(OutputEnded{std::move(e)});
                 }));
  asio::co_spawn(executor, wait_answer(std::move(wait), wait_path),
                 [events](std::exception_ptr e, api::WaitResponse reply) {
                   events.push(WaitEnded{std::move(e), std::move(reply)});
                 });
  if (listening) {
    interrupts->async_wait(
        [events](const boost::system::error_code& ec, int) { events.push(Interrupted{ec}); });
  }

  bool output_ended = false;
  std::exception_ptr output_error;
  std::exception_ptr kill_error;
  std::optional<WaitEnded> waited;
  while (!waited) {
    std::optional<Event> event = co_await inbox.recv();
    if (auto* ended = std::get_if<OutputEnded>(&*event)) {
      output_error = ended->error;
      output_ended = true;
    } else if (auto* interrupt = std::get_if<Interrupted>(&*event)) {
      // Only the first Ctrl-C counts; later ones are absorbed by the set, never re-armed.
      if (!listening) continue;
      listening = false;
      if (interrupt->error) continue;
      const std::string kill_path = container_path(id) + "/kill";
      try {
        co_await post_empty_ok(host, kill_path);
      } catch (...) {
        kill_error = std::current_exception();
      }
    } else {
      waited = std::move(std::get<WaitEnded>(*event));
    }
  }

  if (!output_ended && !waited->error) {
    // The container has exited: what it wrote last may still be on its way.
    const Clock::time_point until = clock.now() + kDrain;
    while (!output_ended) {
      auto next = co_await select(on_recv(inbox), UntilBranch{&clock, until});
      if (next.index() == 1) break;
      if (auto* ended = std::get_if<OutputEnded>(&*std::get<0>(next))) {
        output_error = ended->error;
        output_ended = true;
      }
    }
  }
  if (!output_ended) {
    // Abandon the rest; the pump owns the stream, so wait for it to let go.
    stop_output.emit(asio::cancellation_type::terminal);
    for (;;) {
      std::optional<Event> event = co_await inbox.recv();
      if (std::holds_alternative<OutputEnded>(*event)) break;
    }
  }

  if (waited->error) std::rethrow_exception(waited->error);
  if (output_error) streams.error(one_line(output_error));
  if (kill_error) streams.error(one_line(kill_error));
  const api::WaitResponse& reply = waited->reply;
  if (reply.error && !reply.error->message.empty())
    throw Error::format("Error response from daemon: {}", reply.error->message);
  co_return reply.status_code;
}

}  // namespace

api::CreateContainerBody build_create_body(const RunArgs& args,
                                           const std::vector<std::string>& env_files,
                                           const EnvLookup& lookup) {
  api::CreateContainerBody body;
  std::vector<PortSpec> ports;
  for (const auto& value : args.publish) {
    ports.push_back(parse_publish(value));
    if (const auto refusal = specific_address_refusal(ports.back().host_ip.value_or("")))
      throw Error(*refusal);
  }
  PortMaps maps = port_maps(ports);
  for (const auto& key : maps.exposed) body.exposed_ports.emplace(key, api::EmptyObject{});
  body.host_config.port_bindings = std::move(maps.bindings);
  for (const auto& value : args.volume) {
    const VolumeSpec volume = parse_volume(value);
    // An anonymous volume is named by its target alone, as the engine API takes it.
    if (volume.source) {
      body.host_config.binds.push_back(volume.bind());
    } else {
      body.volumes.emplace(volume.target, api::EmptyObject{});
    }
  }
  for (const auto& value : args.tmpfs) {
    TmpfsSpec spec = parse_tmpfs(value);
    body.host_config.tmpfs[spec.mount_point] = spec.options;
  }
  for (const auto& text : env_files) {
    for (auto& entry : parse_env_file(text, lookup)) body.env.push_back(std::move(entry));
  }
  for (const auto& entry : args.env) {
    if (auto kept = parse_env(entry, lookup)) body.env.push_back(std::move(*kept));
  }
  for (const auto& value : args.label) {
    auto [key, label] = parse_label(value);
    body.labels[key] = std::move(label);
  }
  if (args.restart) body.host_config.restart_policy = parse_restart(*args.restart);
  if (args.memory) body.host_config.memory = parse_memory(*args.memory);
  if (args.cpus) body.host_config.nano_cpus = parse_nano_cpus(*args.cpus);
  body.image = args.image;
  if (!args.command.empty()) body.cmd = args.command;
  if (args.entrypoint) body.entrypoint = std::vector<std::string>{*args.entrypoint};
  body.working_dir = args.workdir.value_or("");
  body.user = args.user.value_or("");
  body.hostname = args.hostname.value_or("");
  body.open_stdin = args.interactive;
  body.tty = false;
  body.host_config.auto_remove = args.rm;
  return body;
}

std::vector<std::string> read_env_files(const std::vector<std::string>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) {
    try {
      texts.push_back(read_text_file(path));
    } catch (const Error& e) {
      throw Error::format("could not read env file {}: {}", path, e.what());
    }
  }
  return texts;
}

std::string create_path(const RunArgs& args) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (args.name) pairs.emplace_back("name", *args.name);
  if (args.platform) pairs.emplace_back("platform", *args.platform);
  return "/containers/create" + query(pairs);
}

bool is_missing_image(const std::exception_ptr& error) {
  const DaemonError* daemon = find_daemon_error(error);
  return daemon != nullptr && daemon->status() == 404;
}

std::optional<std::string> lookup_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

asio::awaitable<void> remove_quietly(const Host& host, Streams& streams, const std::string& id) {
  const std::string path = container_path(id) + "?v=true";
  try {
    co_await delete_ok(host, path);
  } catch (...) {
    const DaemonError* daemon = find_daemon_error(std::current_exception());
    // Already gone (the daemon's own auto-removal may have won): nothing to say.
    if (daemon == nullptr || daemon->status() != 404)
      streams.error(one_line(std::current_exception()));
  }
}

asio::awaitable<std::uint8_t> run(const Host& host, Streams& streams, const RunArgs& args,
                                  Clock& clock) {
  if (args.tty) throw Error(std::string(kTtyRefused));
  const ImageRef image = parse_image_ref(args.image);
  const std::vector<std::string> env_files = read_env_files(args.env_file);
  const api::CreateContainerBody body = build_create_body(args, env_files, lookup_env);

  const api::CreateContainerResponse created = co_await create(host, streams, args, image, body);
  for (const auto& warning : created.warnings) streams.warn(warning);
  if (args.detach) {
    co_await post_empty_ok(host, container_path(created.id) + "/start");
    streams.out(created.id + "\n");
    co_return 0;
  }

  // Kept until the verb ends: from the attach on, Ctrl-C no longer ends the program, also while
  // the container is removed.
  std::optional<asio::signal_set> interrupts;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::awaitable<std::int64_t> attached = asio::co_spawn(
      strand, attach(host, streams, created.id, clock, interrupts), asio::use_awaitable);
  const std::int64_t status = co_await std::move(attached);
  if (args.rm) co_await remove_quietly(host, streams, created.id);
  co_return exit_code(status);
}

}  // namespace vorn::cli::cmd::run
