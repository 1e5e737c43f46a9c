#include "vorn-base/log/log_sink.hpp"

#include <unistd.h>

#include <cerrno>

#include "vorn-base/log/log_format.hpp"

namespace vorn::logging {

void FdWriter::write(std::string_view bytes) noexcept {
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failed log write
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FormatSink::write(const Record& record) noexcept {
  try {
    std::string line;
    line.reserve(192);
    if (format_ == LogFormat::json) {
      append_json_line(line, record);
    } else {
      append_text_line(line, record, ansi_);
    }
    writer_->write(line);
  } catch (...) {
    // Out of memory while formatting: the event is lost, the caller is not disturbed.
  }
}

}  // namespace vorn::logging
