#include "vorn-api/routes/extract.hpp"

#include <fmt/format.h>

namespace vorn::api {

std::string_view body_bytes(const Request& request) {
  if (request.body_over_limit) {
    throw Rejection(413, fmt::format("failed to buffer the request body: length limit of {} "
                                     "bytes exceeded",
                                     kMaxBufferedBody));
  }
  return request.body;
}

}  // namespace vorn::api
