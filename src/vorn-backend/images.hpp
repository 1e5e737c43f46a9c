// Image pull, listing and tagging over the node's image store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn-api/backend_model.hpp"
#include "vorn-backend/node_parts.hpp"

namespace vorn::backend::images {

// The parsed reference, or BackendError invalid argument "invalid reference {}: {}" (the text as
// given, then the parser's error).
ImageReference parse_reference(std::string_view text);
// The canonical text of a reference; none when it does not parse.
std::optional<std::string> canonical_text(std::string_view text);

// The first 12 characters after the digest's last ":" (the whole text without one).
std::string short_layer_id(std::string_view digest);
// One progress record as the client sees it.
api::PullProgressLine pull_line(const PullProgress& progress);
api::ImageSummary image_summary(const PulledImage& image, std::int64_t containers);

}  // namespace vorn::backend::images
