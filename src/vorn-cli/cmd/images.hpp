// `vorn images` (the image table) and `vorn tag` (one more name for an image).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/image.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::images {

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const ImagesArgs& args);
// The whole output: newest first (ties keep the daemon's order), one row per name.
std::string render(std::vector<api::ImageSummary> images, const ImagesArgs& args, std::int64_t now);

}  // namespace vorn::cli::cmd::images

namespace vorn::cli::cmd::tag {

// Refuses a digest target before anything is sent; writes nothing on success.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const TagArgs& args);
// "/images/{source}/tag?repo=...&tag=...", the source kept whole with its "/", ":" and "@".
std::string tag_path(std::string_view source, const ImageRef& target);

}  // namespace vorn::cli::cmd::tag
