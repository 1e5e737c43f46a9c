// File helpers of the image store's modules (store, pull, push): whole-file reads and writes
// by descriptor, and jobs on the blocking pool whose failures arrive as ImageError.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The whole content of a file; the error code when it cannot be read.
inline tl::expected<std::string, std::error_code> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const std::error_code error = last_error();
      ::close(fd);
      return tl::unexpected(error);
    }
  }
  ::close(fd);
  return out;
}

// Creates or truncates `path` and writes all of `bytes`, flushed to stable storage (a file
// renamed over another after a power loss holds its bytes, never nothing).
inline std::error_code write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code error;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      error = last_error();
      break;
    }
  }
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

}  // namespace vorn::image::store_io
