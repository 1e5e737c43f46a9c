#include "vorn-cli/cmd/push.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vorn-base/error.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cli/cmd/build.hpp"
#include "vorn-image/error.hpp"
#include "vorn-image/image_store.hpp"

namespace vorn::cli::cmd::push {

namespace asio = boost::asio;

std::string read_all_stdin() {
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::system_category(), "reading standard input");
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(input)) throw Error("stream did not contain valid UTF-8");
  return input;
}

std::string password_from(std::string input) {
  while (!input.empty() && input.back() == '\n') input.pop_back();
  return input;
}

asio::awaitable<std::uint8_t> execute(Streams& streams, const PushArgs& args) {
  std::optional<image::ImageReference> reference;
  try {
    reference = image::ImageReference::parse(args.image);
  } catch (const image::ImageError& e) {
    throw Error::format("invalid image reference: {}", e.what());
  }
  if (args.username.has_value() != args.password_stdin) {
    throw Error("--username and --password-stdin go together");
  }
  std::optional<image::RegistryAuth> auth;
  if (args.username) auth = image::RegistryAuth{*args.username, password_from(read_all_stdin())};

  std::shared_ptr<image::ImageStore> store;
  try {
    store = co_await image::ImageStore::open(args.store);
  } catch (const image::ImageError& e) {
    throw Error(build::with_root_hint(
        fmt::format("cannot open the image store at {}: {}", args.store, e.what()),
        "(vorn push needs root — re-run with sudo)", false, ::geteuid() == 0));
  }
  std::optional<image::Digest> digest;
  try {
    digest = co_await store->push(*reference, std::move(auth));
  } catch (const image::ImageError& e) {
    if (e.kind() != image::ImageError::Kind::NotFound) throw;
    throw Error::format("{} (looked in the image store at {}; --store names another)", e.what(),
                        args.store);
  }
  streams.out(fmt::format("{}: pushed (manifest {})\n", reference->canonical(), digest->text()));
  co_return 0;
}

}  // namespace vorn::cli::cmd::push
