#include "vorn-overlay/dns/resolv.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::overlay::dns {

namespace {

constexpr std::string_view kResolvTarget = "vorn_overlay::resolv";
// A stub resolver reads at most this many nameserver lines.
constexpr std::size_t kStubNameservers = 3;
// ... and at most this many search domains.
constexpr std::size_t kStubSearchDomains = 6;

// The words of a line, split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const bool space = is_whitespace(decode_utf8(line, pos));
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

std::vector<std::string> rest_of(const std::vector<std::string_view>& words) {
  return std::vector<std::string>(words.begin() + 1, words.end());
}

void parse_line(HostResolvConf& conf, std::string_view raw) {
  const std::string_view line = trim_whitespace(raw);
  if (line.empty() || line.front() == '#' || line.front() == ';') return;
  const auto words = words_of(line);
  const std::string_view keyword = words.front();
  if (keyword == "nameserver") {
    if (words.size() < 2) return;
    if (auto address = parse_ip_address(words[1])) {
      conf.nameservers.push_back(*address);
    } else {
      VORN_WARN(kResolvTarget)
          .field("address", std::string(words[1]))
          .message("ignoring an unparseable nameserver in resolv.conf");
    }
  } else if (keyword == "search") {
    conf.search = rest_of(words);
  } else if (keyword == "domain") {
    conf.search.clear();
    if (words.size() >= 2) conf.search.emplace_back(words[1]);
  } else if (keyword == "options") {
    const auto more = rest_of(words);
    conf.options.insert(conf.options.end(), more.begin(), more.end());
  }
}

std::string join_words(const std::vector<std::string>& words, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < words.size() && i < limit; ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// A resolver configuration: 1 MiB is far above any.
tl::expected<std::string, std::string> read_text(const std::string& path) {
  auto read = read_file(path, 1024 * 1024);
  if (!read) return tl::unexpected(read.error().message());
  std::string text = std::move(*read);
  if (!is_valid_utf8(text))
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

HostResolvConf HostResolvConf::parse(std::string_view text) {
  HostResolvConf conf;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_line(conf, line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return conf;
}

boost::asio::awaitable<tl::expected<HostResolvConf, ResolvConfError>> HostResolvConf::read(
    std::string path) {
  tl::expected<std::string, std::string> text = tl::unexpected(std::string());
  try {
    auto job = [path] { return read_text(path); };
    text = co_await run_blocking(std::move(job), "reading the resolver file");
  } catch (const BlockingTaskError&) {
    text = tl::unexpected(std::string("background task failed"));
  }
  if (!text) co_return tl::unexpected(ResolvConfError{path, text.error()});
  co_return parse(*text);
}

OverlayResolvConf OverlayResolvConf::from_host(std::vector<IpAddress> responders,
                                               const HostResolvConf& host) {
  return OverlayResolvConf{std::move(responders), host.search, host.options};
}

OverlayResolvConf OverlayResolvConf::with_task_dns(const core::DnsConfig& dns) && {
  if (!dns.search.empty()) search = dns.search;
  if (!dns.options.empty()) options = dns.options;
  if (!dns.nameservers.empty()) {
    std::string listed = "[";
    for (std::size_t i = 0; i < dns.nameservers.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += vorn::quoted(dns.nameservers[i]);
    }
    listed += "]";
    VORN_INFO(kResolvTarget)
        .field("nameservers", logging::Display{listed})
        .message(
            "task-specified DNS servers are not used as the container's resolver; the embedded "
            "responder stays in place (per-task upstreams are not in v1)");
  }
  return std::move(*this);
}

std::string OverlayResolvConf::render() const {
  std::string out = "# generated by Vorn: service names resolve through the embedded responder\n";
  for (std::size_t i = 0; i < nameservers.size() && i < kStubNameservers; ++i) {
    out += fmt::format("nameserver {}\n", nameservers[i].to_string());
  }
  if (nameservers.size() > kStubNameservers) {
    std::string rest;
    for (std::size_t i = kStubNameservers; i < nameservers.size(); ++i) {
      if (!rest.empty()) rest.push_back(' ');
      rest += nameservers[i].to_string();
    }
    out += fmt::format("# {} more responder address(es) omitted: a stub resolver reads {}: {}\n",
                       nameservers.size() - kStubNameservers, kStubNameservers, rest);
  }
  if (!search.empty()) out += "search " + join_words(search, kStubSearchDomains) + "\n";
  if (!options.empty()) out += "options " + join_words(options, options.size()) + "\n";
  return out;
}

}  // namespace vorn::overlay::dns
