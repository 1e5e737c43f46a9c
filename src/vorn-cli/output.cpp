#include "vorn-cli/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>

#include "vorn-base/text.hpp"

namespace vorn::cli {
namespace {

// write_all_ignoring_errors, answering the errno of the failed write (0 when all went out).
int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept {
  (void)write_all(fd, bytes);
}

Streams Streams::stdio() {
  return Streams(STDOUT_FILENO, STDERR_FILENO, ::isatty(STDOUT_FILENO) == 1);
}

void Streams::out(std::string_view bytes) {
  std::lock_guard lock(out_lock_);
  if (write_all(out_fd_, bytes) == EPIPE) out_closed_ = true;
}

void Streams::err(std::string_view bytes) {
  std::lock_guard lock(err_lock_);
  write_all_ignoring_errors(err_fd_, bytes);
}

void Streams::warn(std::string_view message) {
  std::string line = "WARNING: ";
  line.append(message);
  err(line);
  err("\n");
}

void Streams::error(std::string_view text) {
  err(text);
  err("\n");
}

void Table::push(std::vector<std::string> row) {
  assert(row.size() <= headers_.size() && "a table row is longer than its header");
  rows_.push_back(std::move(row));
}

std::string Table::render() const {
  std::vector<std::size_t> widths;
  widths.reserve(headers_.size());
  for (const auto& h : headers_) widths.push_back(char_count(h));
  for (const auto& row : rows_) {
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], char_count(row[i]));
  }
  std::string out;
  auto line = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 < cells.size()) out.append(widths[i] - char_count(cells[i]) + 3, ' ');
    }
    out += '\n';
  };
  line(headers_);
  for (const auto& row : rows_) line(row);
  return out;
}

}  // namespace vorn::cli
