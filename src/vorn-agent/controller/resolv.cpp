/*
 * Builds the container's resolv.conf and hosts file and writes them into its rootfs. The resolver
 * text comes from the first source that has one: the task's own nameservers, the overlay, then the
 * host's file adjusted to the task's search list and options. Both files go through write_etc,
 * which hands the file work to run_blocking and turns a reported write failure into a warning, so
 * a container can start without them. write_hosts needs rootfs_ to be set and takes the address
 * that the network attach gave.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "vorn-agent/controller/controller.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/in_root.hpp"

namespace vorn::agent {

namespace {

constexpr const char* kHostResolvConf = "/etc/resolv.conf";

struct ResolvWriteFailure {
  std::string message;
  std::filesystem::path path;
  std::string error;
};

// Writes etc/<name> inside `rootfs`, links resolved within it; the failure, when one.
std::optional<ResolvWriteFailure> write_etc_in_root(const std::filesystem::path& rootfs,
                                                    const std::string& name,
                                                    const std::string& text) {
  // The directory comes first, as an image may have no etc and opening the file would then fail.
  try {
    platform::create_directories_in_root(rootfs, "etc");
  } catch (const std::system_error& e) {
    return ResolvWriteFailure{
        fmt::format("cannot create /etc in the container rootfs; skipping {}", name),
        rootfs / "etc", e.code().message()};
  }
  const std::filesystem::path file = rootfs / "etc" / name;
  try {
    // In place and unflushed: the file is written again for every start.
    const UniqueFd fd(
        platform::open_in_root(rootfs, "etc/" + name, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    // write_all returns its error instead of throwing; throwing it here sends open and write
    // failures through the same handler.
    if (const auto error = write_all(fd.get(), text)) throw std::system_error(error);
  } catch (const std::system_error& e) {
    return ResolvWriteFailure{
        name == "hosts" ? std::string("cannot write the container /etc/hosts")
                        : std::string("cannot write the container resolv.conf; container will "
                                      "not resolve names"),
        file, e.code().message()};
  }
  return std::nullopt;
}

// The host's file with the task's search list and options in place of the host's own, when the
// task gives them.
std::string host_resolv_conf_with_task_dns(std::string_view host, const core::DnsConfig& dns) {
  std::string out;
  for (const std::string_view line : split_lines(host)) {
    // The first word decides: "search lan" gives "search". A line without blanks is taken whole,
    // and an indented one gives an empty word and is kept.
    const auto word = line.substr(0, line.find_first_of(" \t"));
    if (!dns.search.empty() && (word == "search" || word == "domain")) continue;
    if (!dns.options.empty() && word == "options") continue;
    out.append(line);
    out.push_back('\n');
  }
  // Nameservers are cleared so that only the task's search list and options are added and the
  // host's nameserver lines stay in force. With a search list but no options, the host's search
  // and domain lines go and its options line stays.
  core::DnsConfig extra = dns;
  extra.nameservers.clear();
  out += render_resolv_conf(extra);
  return out;
}

}  // namespace

// An empty result means that there is no overlay or that it has nothing for this task;
// write_resolv_conf then turns to the host's file. The locked pointer keeps the overlay alive
// across the await.
boost::asio::awaitable<std::optional<std::string>> Controller::overlay_resolv_conf() {
  auto overlay = executor_->parts().overlay.lock();
  if (!overlay) co_return std::nullopt;
  auto text = co_await overlay->resolv_conf(task_);
  if (!text) co_return std::nullopt;
  VORN_DEBUG(kControllerTarget)
      .in(step_span_)
      .field("task_id", task_id_.str())
      .message("container resolv.conf points at this node's overlay responder");
  co_return text;
}

boost::asio::awaitable<void> Controller::write_resolv_conf(std::filesystem::path rootfs) {
  std::optional<std::string> text;
  const auto& dns = task_.spec.container.dns_config;
  // A dns_config without nameservers is not enough to resolve names, so it falls through and is
  // merged into the host's file below.
  if (dns && !dns->nameservers.empty()) {
    text = render_resolv_conf(*dns);
  } else {
    std::optional<std::string> from_overlay;
    try {
      from_overlay = co_await overlay_resolv_conf();
    } catch (const std::exception& e) {
      VORN_WARN(kControllerTarget)
          .in(step_span_)
          .field("task_id", task_id_.str())
          .field("error", std::string(e.what()))
          .message("the overlay gave no resolver configuration; using the host's");
    }
    // Still empty when the overlay threw, which leads to the host's file just as having no overlay
    // does.
    text = std::move(from_overlay);
  }
  if (!text) {
    auto read_host = []() -> std::pair<std::optional<std::string>, std::string> {
      // A resolver configuration of more than 1 MiB is no resolver configuration.
      auto text = read_file(kHostResolvConf, 1024 * 1024);
      if (!text) return {std::nullopt, text.error().message()};
      return {std::move(*text), ""};
    };
    auto host = co_await run_blocking(std::move(read_host), "reading the host resolv.conf");
    if (!host.first) {
      VORN_WARN(kControllerTarget)
          .in(step_span_)
          .field("task_id", task_id_.str())
          .field("error", host.second)
          .message("cannot read the host /etc/resolv.conf; container will not resolve names");
      // Returns before write_etc, so whatever resolv.conf the image carries is left as it is.
      co_return;
    }
    text = dns ? host_resolv_conf_with_task_dns(*host.first, *dns) : std::move(*host.first);
  }
  co_await write_etc(std::move(rootfs), "resolv.conf", std::move(*text),
                     "writing the container resolv.conf");
}

boost::asio::awaitable<void> Controller::write_etc(std::filesystem::path rootfs, std::string name,
                                                   std::string content, const char* what) {
  // The job owns the strings it works on, so it does not refer back to this coroutine's
  // parameters.
  auto write = [rootfs = std::move(rootfs), name = std::move(name), content = std::move(content)] {
    return write_etc_in_root(rootfs, name, content);
  };
  auto failure = co_await run_blocking(std::move(write), what);
  if (failure) {
    VORN_WARN(kControllerTarget)
        .in(step_span_)
        .field("task_id", task_id_.str())
        .field("error", failure->error)
        .field("path", failure->path.string())
        .message("{}", failure->message);
  }
}

std::string hosts_file(const core::Task& task, const core::Ipv4Addr& address) {
  const auto& spec = task.spec.container;
  std::string text = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  // A default address means the task has none, and the line that maps its names is left out.
  if (address != core::Ipv4Addr{}) {
    const std::string id = task.id.str();
    // Without a hostname the first 12 characters of the id are used: id 0123456789abcdef and
    // service name web give "0123456789ab web". A service name equal to the hostname is not
    // repeated.
    std::string names = spec.hostname ? *spec.hostname : id.substr(0, 12);
    const std::string& own = task.service_annotations.name;
    if (!own.empty() && own != names) names += " " + own;
    text += fmt::format("{}\t{}\n", address.to_string(), names);
  }
  // The task's own entries are copied as given, after the generated ones.
  for (const auto& line : spec.hosts) text += line + "\n";
  return text;
}

boost::asio::awaitable<void> Controller::write_hosts(core::Ipv4Addr address) {
  if (!rootfs_) co_return;
  co_await write_etc(*rootfs_, "hosts", hosts_file(task_, address),
                     "writing the container /etc/hosts");
}

}  // namespace vorn::agent
