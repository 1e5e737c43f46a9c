/*
 * Asks the daemon to delete unused objects, one kind after another, and reports what went. The
 * node's name is fetched first because both the warning and the report use it; then, unless
 * forced, the operator has to answer yes on standard input. The answers are gathered in one
 * PruneOutcome, which is rendered after the last request. A request that fails ends the run by
 * exception, so no report is printed although earlier prunes have already taken effect.
 */
#include "vorn-cli/cmd/system.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "vorn-base/text/text.hpp"
#include "vorn-cli/api/container.hpp"
#include "vorn-cli/api/image.hpp"
#include "vorn-cli/api/swarm.hpp"
#include "vorn-cli/format.hpp"

namespace vorn::cli::cmd::system {

namespace asio = boost::asio;

namespace {

// The code points with Unicode's White_Space property, independent of the locale. The zero-width
// space U+200B is not among them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The view may point into the argument, so the string must outlive it.
std::string_view node_text(const std::optional<std::string>& node) {
  return node ? std::string_view(*node) : std::string_view("this node");
}

asio::awaitable<std::optional<std::string>> node_name(const Host& host) {
  try {
    auto info = co_await get_json<api::cluster::InfoName>(host, "/info");
    // An empty name is treated like a missing one, so the texts never have a gap where the name
    // belongs.
    if (!info.name.empty()) co_return std::move(info.name);
  } catch (...) {
    // Without the name the texts say "this node".
  }
  co_return std::nullopt;
}

}  // namespace

bool answer_is_yes(std::string_view answer) {
  std::size_t begin = 0;
  std::size_t end = answer.size();
  while (begin < end) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(answer, next))) break;
    begin = next;
  }
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(answer[start]) & 0xc0) == 0x80) --start;
    // The decoded character must end exactly at end; otherwise the last bytes are not one whole
    // character, and trimming stops there.
    std::size_t pos = start;
    const char32_t c = decode_utf8(answer, pos);
    if (pos != end || !is_white_space(c)) break;
    end = start;
  }
  std::string word(answer.substr(begin, end - begin));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "y" || word == "yes";
}

constexpr const char* kNoAnswer = "prune cancelled: no answer on standard input (use --force)";

bool confirmed() {
  std::string line;
  char buffer[256];
  // A pipe may deliver the line in pieces, so reading goes on until a newline or the end of input.
  while (line.find('\n') == std::string::npos) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(kNoAnswer);
    // Input that ends without a newline still counts if it held a byte: "y" alone is a yes.
    if (n == 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // A bare Enter is not empty here, as the line holds "\n"; it is an answer and means no.
  if (line.empty()) throw Error(kNoAnswer);
  const auto newline = line.find('\n');
  // One read can bring in more than a line, so "y\nno" is cut to "y\n" before it is judged.
  if (newline != std::string::npos) line.resize(newline + 1);
  return answer_is_yes(line);
}

std::string warning(const PruneArgs& args, const std::optional<std::string>& node) {
  std::string out = "WARNING! This will remove:\n";
  out += "  - all stopped containers, and the service backing each one\n";
  out += "  - all networks not used by at least one container\n";
  if (args.volumes) out += "  - all volumes not used by at least one container\n";
  out += args.all ? "  - all images without at least one container associated to them\n"
                  : "  - all dangling image content (blobs, manifests and configs nothing "
                    "references)\n";
  out += "  - all unreferenced image layer datasets\n";
  out += fmt::format(
      "\nContainers and networks are cluster-wide. {} are reclaimed on {} ONLY:\nrun this on "
      "every node to reclaim the cluster.\n",
      args.volumes ? "Images, layers and volumes" : "Images and layers", node_text(node));
  out += "\nAre you sure you want to continue? [y/N] ";
  return out;
}

std::string render(const PruneOutcome& outcome, const std::optional<std::string>& node) {
  std::string out;
  const auto section = [&](std::string_view title, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += title;
    out += "\n";
    for (const auto& item : items) out += item + "\n";
  };
  section("Deleted Containers:", outcome.containers);
  section("Deleted Networks:", outcome.networks);
  section("Deleted Volumes:", outcome.volumes);
  if (!outcome.untagged.empty() || !outcome.deleted.empty()) {
    out += "Deleted Images:\n";
    for (const auto& item : outcome.untagged) out += fmt::format("untagged: {}\n", item);
    for (const auto& item : outcome.deleted) out += fmt::format("deleted: {}\n", item);
  }
  // Layers left for a later run are counted, not listed.
  if (!outcome.deferred.empty()) {
    out += fmt::format(
        "\n{} layer(s) were unreferenced on only one of the two passes and were left alone.\nRun "
        "prune again to reclaim them.\n",
        outcome.deferred.size());
  }
  out += "\n";
  // Clamped before the cast, because a total above the signed maximum would not fit and could show
  // as negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto space = static_cast<std::int64_t>(std::min(outcome.space_reclaimed, kMax));
  out +=
      fmt::format("Total reclaimed space: {} (on {}; images, layers and volumes are node-local)\n",
                  human_size(space), node_text(node));
  return out;
}

asio::awaitable<std::uint8_t> prune(const Host& host, Streams& streams, const PruneArgs& args) {
  const auto node = co_await node_name(host);
  if (!args.force) {
    streams.out(warning(args, node));
    // Declining is a normal outcome, so it ends with status 0, unlike a missing answer, which
    // throws.
    if (!confirmed()) {
      streams.out("Total reclaimed space: 0B\n");
      co_return 0;
    }
  }
  PruneOutcome outcome;
  // Containers go first, so that what just a stopped container was using can count as unused in
  // the requests that follow.
  const auto containers =
      co_await post_empty_json<api::ContainersPruneResponse>(host, "/containers/prune");
  outcome.containers = containers.containers_deleted;
  outcome.space_reclaimed += containers.space_reclaimed;
  const auto networks =
      co_await post_empty_json<api::NetworksPruneResponse>(host, "/networks/prune");
  outcome.networks = networks.networks_deleted;
  if (args.volumes) {
    const auto volumes =
        co_await post_empty_json<api::VolumesPruneResponse>(host, "/volumes/prune");
    outcome.volumes = volumes.volumes_deleted;
    outcome.space_reclaimed += volumes.space_reclaimed;
  }
  // The encoded filter is {"dangling":["false"]}, which widens the prune beyond dangling images;
  // without it the daemon's default applies.
  const auto images = co_await post_empty_json<api::ImagesPruneResponse>(
      host, args.all ? "/images/prune?filters=%7B%22dangling%22%3A%5B%22false%22%5D%7D"
                     : "/images/prune");
  for (const auto& item : images.images_deleted) {
    // An entry may carry either field or both, so each is tested on its own and one entry can add
    // to both lists.
    if (item.untagged) outcome.untagged.push_back(*item.untagged);
    if (item.deleted) outcome.deleted.push_back(*item.deleted);
  }
  outcome.deferred = images.deferred;
  outcome.space_reclaimed += images.space_reclaimed;
  streams.out(render(outcome, node));
  co_return 0;
}

}  // namespace vorn::cli::cmd::system
