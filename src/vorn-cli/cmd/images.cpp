#include "vorn-cli/cmd/images.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/format.hpp"

namespace vorn::cli::cmd {

namespace asio = boost::asio;

namespace {

std::int64_t age(std::int64_t now, std::int64_t created) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(now, created, &r)) return r;
  return created < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
}

std::vector<std::pair<std::string, std::string>> names_of(const api::ImageSummary& image) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : image.repo_tags) {
    if (entry == "<none>:<none>") continue;
    try {
      const ImageRef ref = parse_image_ref(entry);
      out.emplace_back(ref.name, ref.by_digest ? "<none>" : ref.reference);
    } catch (const std::exception&) {
      // A name the daemon holds but this program cannot read is left out of the table.
    }
  }
  if (out.empty()) out.emplace_back("<none>", "<none>");
  return out;
}

}  // namespace

namespace images {

std::string render(std::vector<api::ImageSummary> images, const ImagesArgs& args,
                   std::int64_t now) {
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a.created > b.created; });
  if (args.quiet) {
    std::string out;
    for (const auto& image : images) out += id_cell(image.id, args.no_trunc) + "\n";
    return out;
  }
  Table table({"REPOSITORY", "TAG", "IMAGE ID", "CREATED", "SIZE", "PLATFORM"});
  for (const auto& image : images) {
    const std::string id = id_cell(image.id, args.no_trunc);
    const std::string created = human_duration(age(now, image.created)) + " ago";
    const std::string size = human_size(image.size);
    for (auto& [repository, tag] : names_of(image))
      table.push({std::move(repository), std::move(tag), id, created, size, image.platform});
  }
  return table.render();
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams, const ImagesArgs& args) {
  auto images = co_await get_json<std::vector<api::ImageSummary>>(host, "/images/json");
  streams.out(render(std::move(images), args, now_unix()));
  co_return 0;
}

}  // namespace images

namespace tag {

std::string tag_path(std::string_view source, const ImageRef& target) {
  std::string path = "/images/" + image_path(source);
  const std::pair<std::string, std::string> pairs[] = {{"repo", target.name},
                                                       {"tag", target.reference}};
  return path + "/tag" + query(pairs);
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& /*streams*/, const TagArgs& args) {
  (void)parse_image_ref(args.source);
  const ImageRef target = parse_image_ref(args.target);
  if (target.by_digest) {
    throw Error::format("invalid target {}: a digest pin cannot be tagged, give a name[:tag]",
                        vorn::quoted(args.target));
  }
  co_await post_empty_ok(host, tag_path(args.source, target));
  co_return 0;
}

}  // namespace tag
}  // namespace vorn::cli::cmd
