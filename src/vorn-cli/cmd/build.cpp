#include "vorn-cli/cmd/build.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <variant>

#include "vorn-base/error.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log_filter.hpp"
#include "vorn-base/log/log_sink.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-build/build.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/vornfile.hpp"
#include "vorn-cli/api/swarm.hpp"
#include "vorn-cli/cmd/push.hpp"
#include "vorn-image/error.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::cli::cmd::build {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRootHint = "(vorn build needs root — re-run with sudo)";

// A build file, or the build's options file; read with a bound of 64 MiB.
std::string read_build_file(const std::string& path) {
  auto read = read_file(path, 64 * 1024 * 1024);
  if (!read) throw Error::format("cannot read {}: {}", path, read.error().message());
  std::string bytes = std::move(*read);
  if (!is_valid_utf8(bytes))
    throw Error::format("cannot read {}: stream did not contain valid UTF-8", path);
  return bytes;
}

// Whether a step of the file runs a host tool (a RUN step, or PKG packages).
bool runs_host_tools(const vorn::build::Vornfile& file) {
  for (const auto& stage : file.stages) {
    if (!stage.packages.empty()) return true;
    for (const auto& step : stage.steps) {
      if (std::holds_alternative<vorn::build::Step::Run>(step.value)) return true;
    }
  }
  return false;
}

std::string environment_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Where the build registers and caches. On a Linux machine the FreeBSD tools run through their
// stand-ins, which act on a simulated host only: a daemon started by scripts/run-dev names its
// host beside its socket, and the build joins it (a variable the user set stays as it is); with
// no simulated host at all, a file that would run a host tool is refused before anything starts.
struct Placement {
  std::string store;
  std::string cache_dir;
};

Placement place_build(const Host& host, const BuildArgs& args, const vorn::build::Vornfile& file) {
  Placement out{args.store.value_or(std::string(kDefaultStore)),
                args.cache_dir.value_or(std::string(kDefaultCacheDir))};
#if !defined(VORN_HOST_FREEBSD)
  if (const auto sim = simulated_host_beside(host.path)) {
    ::setenv(platform::kHostsimRootEnv, sim->hostsim_root.c_str(), 0);
    ::setenv(platform::kToolPrefixEnv, sim->tool_prefix.c_str(), 0);
    if (!args.store) out.store = sim->image_store;
    if (!args.cache_dir) out.cache_dir = sim->build_cache;
  }
  if (environment_or_empty(platform::kHostsimRootEnv).empty() && runs_host_tools(file)) {
    throw Error::format(
        "this Linux build of vorn runs RUN and PKG steps through the FreeBSD tools' stand-ins, "
        "which need a simulated host, and none is known: point --host (or DOCKER_HOST) at the "
        "socket of a daemon started by `make run` (unix://…/.run/vorn.sock), or set {} to a "
        "simulated host made with `vorn-hostsim ctl init` (and {} to the stand-ins' directory)",
        platform::kHostsimRootEnv, platform::kToolPrefixEnv);
  }
#else
  (void)host;
  (void)file;
#endif
  return out;
}

}  // namespace

std::optional<SimulatedHost> simulated_host_beside(const std::string& socket) {
  const std::filesystem::path path =
      std::filesystem::path(socket).parent_path() / std::string(kSimulatedHostFile);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(read_build_file(path.string()), nullptr, false);
  if (!doc.is_object()) {
    throw Error::format("{} does not name the daemon's simulated host: it is not a JSON object",
                        path.string());
  }
  SimulatedHost out;
  const std::pair<const char*, std::string*> members[] = {{"hostsim_root", &out.hostsim_root},
                                                          {"tool_prefix", &out.tool_prefix},
                                                          {"image_store", &out.image_store},
                                                          {"build_cache", &out.build_cache}};
  for (const auto& [name, target] : members) {
    if (!doc.contains(name) || !doc[name].is_string() || doc[name].get<std::string>().empty()) {
      throw Error::format("{} does not name the daemon's simulated host: no text member \"{}\"",
                          path.string(), name);
    }
    *target = doc[name].get<std::string>();
  }
  return out;
}

std::string with_root_hint(std::string message, std::string_view hint, bool own_line,
                           bool is_root) {
  const bool refused = message.find("Permission denied") != std::string::npos ||
                       message.find("Operation not permitted") != std::string::npos;
  if (!refused || is_root) return message;
  message += own_line ? '\n' : ' ';
  message += hint;
  return message;
}

std::string context_of(const std::string& file) {
  const auto slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

std::optional<std::string> node_local_store_warning(const api::cluster::SystemInfo& info,
                                                    const std::string& name) {
  const auto& swarm = info.swarm;
  if (swarm.local_node_state != "active") return std::nullopt;
  if (swarm.control_available && swarm.nodes < 2) return std::nullopt;
  return fmt::format(
      "image {} exists only in this node's local store; other nodes cannot run it until it is "
      "pushed (`vorn push {}`) or the service is constrained to this node",
      name, name);
}

asio::awaitable<void> warn_local_only_if_multi_node(const Host& host, Streams& streams,
                                                    const std::string& name) {
  std::optional<api::cluster::SystemInfo> info;
  try {
    info = co_await get_json<api::cluster::SystemInfo>(host, "/info");
  } catch (...) {
    co_return;
  }
  if (auto warning = node_local_store_warning(*info, name)) streams.warn(*warning);
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams, const BuildArgs& args) {
  const std::string file = args.file.value_or("Vornfile");
  const std::string text = read_build_file(file);
  auto parsed = vorn::build::Vornfile::parse(text);
  if (!parsed) throw Error(parsed.error().what());
  std::optional<image::ImageReference> reference;
  try {
    reference = image::ImageReference::parse(args.tag);
  } catch (const image::ImageError& e) {
    throw Error::format("invalid -t/--tag value: {}", e.what());
  }
  const Placement placement = place_build(host, args, *parsed);
  std::shared_ptr<image::ImageStore> store;
  try {
    store = co_await image::ImageStore::open(placement.store);
  } catch (const std::exception& e) {
    throw Error(with_root_hint(
        fmt::format("cannot open the image store at {}: {}", placement.store, e.what()), kRootHint,
        false, ::geteuid() == 0));
  }
  std::optional<vorn::build::BuiltImage> built;
  try {
    vorn::build::BuildRequest request{
        *store,
        *parsed,
        *reference,
        args.pkg_abi,
        context_of(file),
        args.no_cache ? std::nullopt : std::optional<std::string>(placement.cache_dir),
        nullptr};
    built = co_await vorn::build::build(std::move(request));
  } catch (const vorn::build::BuildError& e) {
    throw Error(with_root_hint(e.what(), kRootHint, true, ::geteuid() == 0));
  }
  streams.out(fmt::format("Built and registered {} (manifest {})\n", built->name,
                          built->image.manifest_digest.text()));
  if (!args.push) {
    co_await warn_local_only_if_multi_node(host, streams, built->name);
    co_return 0;
  }
  if (args.username.has_value() != args.password_stdin) {
    throw Error("--username and --password-stdin go together");
  }
  std::optional<image::RegistryAuth> auth;
  if (args.username) {
    auth = image::RegistryAuth{*args.username, push::password_from(push::read_all_stdin())};
  }
  const image::Digest digest = co_await store->push(*reference, std::move(auth));
  streams.out(fmt::format("{}: pushed (manifest {})\n", built->name, digest.text()));
  co_return 0;
}

asio::awaitable<std::uint8_t> execute_logged(const Host& host, Streams& streams,
                                             const BuildArgs& args) {
  auto filter = logging::Filter::parse("vorn_build=info");
  auto sink = std::make_shared<logging::FormatSink>(
      logging::LogFormat::text, false, std::make_shared<logging::FdWriter>(STDERR_FILENO));
  logging::ScopedDispatch scope(std::move(*filter), std::move(sink));
  co_return co_await execute(host, streams, args);
}

}  // namespace vorn::cli::cmd::build
