// The program's output: the two standard streams every command writes through, and the text
// table of every listing.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

// Standard output and standard error of the process. Writes are plain blocking write(2) calls
// (an asynchronous descriptor would refuse a regular file as standard output); each stream has
// its own lock so that the bytes of one call are never interleaved with another's. Write
// failures (a closed pipe, a full disk) are ignored: a command goes on as if the bytes had been
// written.
class Streams {
 public:
  // Bound to the given descriptors; `tty` says whether standard output is a terminal.
  Streams(int out_fd, int err_fd, bool tty) : out_fd_(out_fd), err_fd_(err_fd), tty_(tty) {}
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Descriptors 1 and 2, with the terminal test of descriptor 1 made once, now.
  static Streams stdio();

  void out(std::string_view bytes);
  void err(std::string_view bytes);
  // "WARNING: {}" and a line feed on standard error, as two writes.
  void warn(std::string_view message);
  // The text and a line feed on standard error, as two writes.
  void error(std::string_view text);

  bool tty() const noexcept { return tty_; }
  // Whether a write to standard output found its reader gone (EPIPE); a command that only
  // streams output may end then.
  bool out_closed() const noexcept { return out_closed_; }

 private:
  int out_fd_;
  int err_fd_;
  bool tty_;
  std::mutex out_lock_;
  std::mutex err_lock_;
  std::atomic<bool> out_closed_ = false;
};

// Writes all of `bytes` to `fd` with blocking writes, repeating partial writes; stops silently
// at the first failed or zero-length write.
void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept;

// A text table: every column is as wide as its widest cell (in characters) plus three spaces;
// the last cell of a line is never padded.
class Table {
 public:
  explicit Table(std::vector<std::string> headers);

  // Appends a row; a row has at most as many cells as there are headers.
  void push(std::vector<std::string> row);
  void push(std::initializer_list<std::string_view> row);
  // Room for `rows` rows of the given mean text length, for long tables.
  void reserve(std::size_t rows, std::size_t bytes_per_row);
  // The header line, then every row, each ending with a line feed.
  std::string render() const;

 private:
  // One cell: its bytes in `text_` and its width in characters.
  struct Cell {
    std::size_t end;
    std::size_t width;
  };
  template <class Row>
  void add(const Row& row);

  std::size_t columns_;
  std::string text_;
  std::vector<Cell> cells_;
  std::vector<std::size_t> row_ends_;  // one past each row's last cell in cells_
};

}  // namespace vorn::cli
