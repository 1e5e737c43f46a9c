#include "vorn-agent/executor.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "vorn-base/assert.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/signals.hpp"
#include "vorn-image/client.hpp"
#include "vorn-storage/container_fs.hpp"

namespace vorn::agent {

namespace {

constexpr std::string_view kManifestOperation = "GET manifest ";
constexpr int kDefaultStopSignal = 15;

std::string normalised_arch(const std::string& arch) {
  if (arch == "aarch64") return "arm64";
  if (arch == "x86_64") return "amd64";
  return arch;
}

// An optional sign and only digits, within 32 bits.
std::optional<long long> numeric_signal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An Http image error that no new attempt mends: what the registry sent or declared was refused
// (or the request could not be made at all); the transfer itself did not fail.
bool is_lasting_http_failure(const image::ImageError& error) {
  const std::optional<bool> transient = image::transport_transient(error);
  return transient && !*transient;
}

}  // namespace

std::shared_ptr<Executor> Executor::create(ExecutorParts parts) {
  // Checked once here: a controller uses every part without a test.
  VORN_ASSERT(parts.images && parts.layers && parts.container_fs && parts.zfs && parts.volumes &&
                  parts.runtime && parts.jails && parts.rctl && parts.network && parts.deps &&
                  parts.clock,
              "the executor is built over every part of the node");
  return std::shared_ptr<Executor>(new Executor(std::move(parts)));
}

std::filesystem::path Executor::bundle_dir(const core::Id& task_id) const {
  return parts_.root / "bundles" / task_id.str();
}

std::filesystem::path Executor::health_dir(const core::Id& task_id) const {
  return parts_.root / "health" / task_id.str();
}

std::filesystem::path Executor::log_dir(const core::Id& task_id) const {
  return parts_.root / "logs" / task_id.str();
}

std::string Executor::container_dataset(const core::Id& task_id) const {
  return fmt::format("{}/{}", parts_.datasets.containers, task_id.str());
}

image::PlatformPolicy Executor::platform_policy(
    const std::optional<core::Platform>& requested) const {
  image::PlatformPolicy policy = image::PlatformPolicy::for_host(parts_.linux_emulation);
  // A requested platform is insisted on: neither the host's nor the Linux fallback then.
  if (requested) {
    policy.requested = image::Platform::make(requested->os, normalised_arch(requested->arch));
  }
  return policy;
}

std::string render_resolv_conf(const core::DnsConfig& config) {
  std::string text;
  for (const auto& server : config.nameservers) text += fmt::format("nameserver {}\n", server);
  if (!config.search.empty()) text += fmt::format("search {}\n", fmt::join(config.search, " "));
  for (const auto& option : config.options) text += fmt::format("options {}\n", option);
  return text;
}

std::optional<std::string> epair_peer(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 1);
  if (name.back() == 'a') return fmt::format("{}b", stem);
  if (name.back() == 'b') return fmt::format("{}a", stem);
  return std::nullopt;
}

ControllerError image_error(const image::ImageError& error) {
  if (const auto* status = error.get<image::RegistryStatus>()) {
    if (status->status == 404 && status->context.size() > kManifestOperation.size() - 1 &&
        status->context.starts_with(kManifestOperation)) {
      return ControllerError::no_such_manifest(
          status->registry, status->repository,
          std::string_view(status->context).substr(kManifestOperation.size()));
    }
  }
  const auto plain = ControllerError::wrap(ControllerError::Kind::Image, error);
  // A transfer that failed on its way is worth another pull; a registry that sent what it did
  // not declare (a blob longer or shorter than its descriptor, one declared too large to take)
  // sends it again next time, so the task fails naming it.
  bool transient =
      (error.kind() == image::ImageError::Kind::Http && !is_lasting_http_failure(error)) ||
      error.kind() == image::ImageError::Kind::TokenFetch;
  if (const auto* status = error.get<image::RegistryStatus>()) {
    transient = status->status == 408 || status->status == 429 ||
                (status->status >= 500 && status->status <= 599);
  }
  return transient ? ControllerError::retryable(plain) : plain;
}

bool is_unmount_busy(const std::exception& error) {
  const auto* fs_error = dynamic_cast<const storage::ContainerFsError*>(&error);
  if (fs_error == nullptr || fs_error->zfs_error() == nullptr) return false;
  const auto& zfs = *fs_error->zfs_error();
  return zfs.kind() == storage::ZfsError::Kind::command_failed &&
         zfs.stderr_text().find("pool or dataset is busy") != std::string::npos;
}

int stop_signal_of(const std::optional<std::string>& text) {
  if (!text) return kDefaultStopSignal;
  const std::string_view trimmed = trim_whitespace(*text);
  if (trimmed.empty()) return kDefaultStopSignal;
  if (const auto number = numeric_signal(trimmed)) {
    return *number >= 1 && *number <= 127 ? static_cast<int>(*number) : kDefaultStopSignal;
  }
  return core::signal_number(trimmed).value_or(kDefaultStopSignal);
}

}  // namespace vorn::agent
