#include "vorn-cli/api/json_stream.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace vorn::cli {

std::span<char> JsonArrayStream::room(std::size_t bytes) {
  // The unread bytes are what is left of one element: moved to the front, they leave the
  // buffer's room for the next read without growing it.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, held_ - begin_);
    held_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < held_ + bytes) buffer_.resize(std::max(held_ + bytes, 2 * buffer_.size()));
  return {buffer_.data() + held_, bytes};
}

std::pair<std::size_t, std::size_t> JsonArrayStream::place(std::size_t offset) const {
  const char* const start = buffer_.data() + begin_;
  const char* const end = start + offset;
  std::size_t line = line_;
  const char* last_line_feed = nullptr;
  for (const char* p = start;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
       ++p) {
    ++line;
    last_line_feed = p;
  }
  if (last_line_feed == nullptr) return {line, column_ + offset};
  return {line, static_cast<std::size_t>(end - last_line_feed - 1)};
}

void JsonArrayStream::consume(std::size_t bytes) {
  std::tie(line_, column_) = place(bytes);
  begin_ += bytes;
}

void JsonArrayStream::rethrow_placed(std::exception_ptr error, std::size_t offset) const {
  try {
    std::rethrow_exception(error);
  } catch (const json::JsonError& e) {
    // On the reader's first line the columns of the whole text go on from its first byte's
    // column; its later lines start where those of the whole text do.
    const auto [line, column] = place(offset);
    if (e.line() == 1) throw json::JsonError(e.detail(), line, column + e.column());
    throw json::JsonError(e.detail(), line + e.line() - 1, e.column());
  }
}

}  // namespace vorn::cli
