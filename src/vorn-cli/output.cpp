/*
 * Sends bytes to the standard streams under one lock per stream, and lays out text tables. A table
 * keeps the text of its cells in one string, with the end offset and width of each cell beside it,
 * and the header is simply the first row. Rendering takes two passes, because no line can be
 * padded before the widest cell of every column is known.
 */
#include "vorn-cli/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "vorn-base/assert.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::cli {
namespace {

// write_all_ignoring_errors, answering the errno of the failed write (0 when all went out).
int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // No progress and no errno to report: leaving here keeps the loop from spinning.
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
  // Only EPIPE sets the flag, and nothing here clears it. A write returns EPIPE only while SIGPIPE
  // does not end the process.
  if (write_all(out_fd_, bytes) == EPIPE) out_closed_ = true;
}

void Streams::err(std::string_view bytes) {
  std::lock_guard lock(err_lock_);
  write_all_ignoring_errors(err_fd_, bytes);
}

void Streams::warn(std::string_view message) {
  // err takes the lock itself and the mutex is not recursive, so this method must not hold
  // err_lock_ around the calls.
  std::string line = "WARNING: ";
  line.append(message);
  err(line);
  err("\n");
}

void Streams::error(std::string_view text) {
  err(text);
  err("\n");
}

Table::Table(std::vector<std::string> headers) : columns_(headers.size()) { add(headers); }

template <class Row>
void Table::add(const Row& row) {
  // render indexes its widths by position in the row, so a longer row would run past them.
  VORN_ASSERT(row.size() <= columns_, "a table row of {} cells is longer than its header of {}",
              row.size(), columns_);
  for (const auto& cell : row) {
    text_.append(cell);
    // Only the end is stored; a cell starts where the one before it ended, across rows too.
    cells_.push_back({text_.size(), char_count(cell)});
  }
  row_ends_.push_back(cells_.size());
}

void Table::push(std::vector<std::string> row) { add(row); }

void Table::push(std::initializer_list<std::string_view> row) { add(row); }

void Table::reserve(std::size_t rows, std::size_t bytes_per_row) {
  text_.reserve(text_.size() + rows * bytes_per_row);
  cells_.reserve(cells_.size() + rows * columns_);
  row_ends_.reserve(row_ends_.size() + rows);
}

std::string Table::render() const {
  std::vector<std::size_t> widths(columns_, 0);
  std::size_t first = 0;
  for (const std::size_t end : row_ends_) {
    for (std::size_t i = first; i < end; ++i)
      widths[i - first] = std::max(widths[i - first], cells_[i].width);
    first = end;
  }
  std::size_t padded = 0;
  for (const std::size_t w : widths) padded += w + 3;
  std::string out;
  // An estimate: widths count characters, so multibyte text may need more and the string then
  // grows.
  out.reserve(row_ends_.size() * (padded + 1));
  first = 0;
  std::size_t start = 0;
  for (const std::size_t end : row_ends_) {
    for (std::size_t i = first; i < end; ++i) {
      out.append(text_, start, cells_[i].end - start);
      start = cells_[i].end;
      // The test is against the row's own end, so a short row gets no trailing spaces. With a
      // column width of 4, "web" is followed by 4 - 3 + 3 = 4 spaces.
      if (i + 1 < end) out.append(widths[i - first] - cells_[i].width + 3, ' ');
    }
    out += '\n';
    first = end;
  }
  return out;
}

}  // namespace vorn::cli
