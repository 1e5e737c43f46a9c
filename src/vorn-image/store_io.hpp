// Helpers of the image store's modules (store, pull, push): the bound of a document read whole,
// and jobs on the blocking pool whose failures arrive as ImageError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <type_traits>
#include <variant>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/file.hpp"
#include "vorn-image/error.hpp"

namespace vorn::image::store_io {

namespace fs = std::filesystem;

inline std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Runs `job` (which may throw ImageError) on the blocking pool. A job the pool could not run, or
// that failed with anything else, is an I/O error at `path` with the text "background task
// failed".
template <class Job>
auto on_blocking_pool(Job job, fs::path path)
    -> boost::asio::awaitable<std::invoke_result_t<Job&>> {
  using R = std::invoke_result_t<Job&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto guarded = [job = std::move(job)]() mutable -> tl::expected<Value, ImageError> {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        return Value{};
      } else {
        return job();
      }
    } catch (const ImageError& e) {
      return tl::unexpected(e);
    }
  };
  std::optional<tl::expected<Value, ImageError>> result;
  try {
    result.emplace(co_await run_blocking(std::move(guarded), "image store task"));
  } catch (const BlockingTaskError&) {
    throw ImageError::io(path, std::make_error_code(std::errc::io_error), "background task failed");
  }
  if (!*result) throw result->error();
  if constexpr (!std::is_void_v<R>) co_return std::move(**result);
}

// The most a document the store keeps is read with: a manifest or configuration (fetched within
// 4 MiB, built far smaller) or the repository index, which holds a line per image.
inline constexpr std::size_t kDocumentFileBytes = 64 * 1024 * 1024;

// The whole of a document file (at most kDocumentFileBytes); the error code when it cannot be read.
inline tl::expected<std::string, std::error_code> read_document_bytes(const fs::path& path) {
  return read_file(path, kDocumentFileBytes);
}

}  // namespace vorn::image::store_io
