// Image pull, listing and tagging over the node's image store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/model.hpp"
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
// The stored records of one image (one manifest digest), one per reference it is stored under,
// in the store's order.
using ImageRecords = std::vector<const PulledImage*>;
// The store's listing as images, in the order each image first appears; the records point into
// `stored`.
std::vector<ImageRecords> group_by_image(const std::vector<PulledImage>& stored);
// One list row of an image (`records` not empty) with every name it is stored under.
api::ImageSummary image_summary(const ImageRecords& records, std::int64_t containers);

}  // namespace vorn::backend::images
