/*
 * Turns the secret and config commands into daemon requests through one set of templates,
 * instantiated with either of two trait structs that supply paths, limits, wording and argument
 * types. Creation runs in a fixed order: the payload is read and checked against the limit, the
 * body is built with Base64 data, and then it is posted, so a refused payload or label sends
 * nothing. Listing fetches the records and renders them as text, while inspecting and removing are
 * handed to the shared per-item helpers. The functions in the two namespaces at the end are thin
 * entry points that pick the trait struct.
 */
#include "vorn-cli/cmd/secret.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <type_traits>

#include "vorn-base/file.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-cli/cmd/each.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/format.hpp"

namespace vorn::cli::cmd {
namespace {

namespace asio = boost::asio;

// Compile-time traits for the group templates, which reach these members as `G::...`. ConfigGroup
// has to offer the same member names, so a member added here for a template is needed there too.
struct SecretGroup {
  static constexpr std::string_view word = "secret";
  static constexpr std::string_view collection = "/secrets";
  // An exclusive bound: 500 * 1024 = 512000 bytes is already refused and 511999 is the largest
  // payload accepted. `limit_text` is a separate literal used in the error messages, so the two
  // have to change together.
  static constexpr std::size_t limit = 512000;
  static constexpr std::string_view limit_text = "500 KiB";
  static constexpr bool driver_column = true;
  using Spec = api::cluster::SecretSpec;
  using Record = api::cluster::Secret;
  using Create = secret::CreateArgs;
  using Ls = secret::LsArgs;
  using Inspect = secret::InspectArgs;
  using Rm = secret::RmArgs;
  // A template because both the inspect and the rm arguments are passed through it. It returns a
  // reference into `args`, which therefore has to outlive the use of the result.
  template <class Args>
  static const std::vector<std::string>& names(const Args& args) {
    return args.secrets;
  }
};

struct ConfigGroup {
  static constexpr std::string_view word = "config";
  static constexpr std::string_view collection = "/configs";
  // Exclusive as well: 1000 * 1024 = 1024000 is refused and 1023999 passes.
  static constexpr std::size_t limit = 1024000;
  static constexpr std::string_view limit_text = "1000 KiB";
  // With false, group_render compiles neither the DRIVER header nor its cell, so config rows have
  // four columns where secret rows have five.
  static constexpr bool driver_column = false;
  using Spec = api::cluster::ConfigSpec;
  using Record = api::cluster::Config;
  using Create = config::CreateArgs;
  using Ls = config::LsArgs;
  using Inspect = config::InspectArgs;
  using Rm = config::RmArgs;
  template <class Args>
  static const std::vector<std::string>& names(const Args& args) {
    return args.configs;
  }
};

std::string system_text(int error) { return std::system_category().message(error); }

// Standard Base64 with padding.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three, which gives the exact output length: 4 bytes make (4 + 2)
  // / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as `i + 3 <= size` because `size - 3` would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char come first because a plain char may be signed: 0xff would
    // otherwise widen to 0xffffffff and spill into the neighbouring bytes' bits.
    const auto n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                   (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                   std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    // The 24 bits are cut into four 6-bit indexes, highest first. For "abc", n is 0x616263, the
    // indexes are 24, 22, 9 and 35, and the output is "YWJj".
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // Zero, one or two bytes are left here; zero, which includes empty input, adds no padding.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    // The missing low bytes count as zero bits. One byte 'x' (0x78) gives indexes 30 and 0 and so
    // "eA==", while two bytes fill a third character and leave a single '='.
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// For the cases where the exact size is known; read_limited words its own message when it only
// knows that the limit was reached.
template <class G>
Error too_large(std::size_t size) {
  return Error::format("{} data is {} bytes; the limit is {}", G::word, size, G::limit_text);
}

// Reads `reader` to its end, but never more than the limit: input that reaches it is refused.
// `fail` builds the error of a failed read from the system's text.
template <class G, class Fail>
std::string read_limited(FileReader reader, Fail&& fail) {
  // Refuses from the reported size before any data is read. Input whose reported size says too
  // little, such as a device, gets past this and is caught by the bounded read below.
  if (reader.size() >= G::limit) throw too_large<G>(reader.size());
  // The cap is one below the limit because the limit itself is refused: a file_too_large result
  // then means at least `limit` bytes, which is what the message says.
  auto payload = reader.read_rest(G::limit - 1);
  if (payload) return std::move(*payload);
  if (payload.error() == std::errc::file_too_large) {
    throw Error::format("{} data is at least {} bytes; the limit is {}", G::word, G::limit,
                        G::limit_text);
  }
  // Other read errors go through the caller's `fail`, which knows whether to name stdin or the
  // file.
  throw fail(payload.error().message());
}

template <class G>
std::string group_read_payload(const std::string& file) {
  if (file == "-") {
    const auto fail = [](const std::string& cause) {
      return Error::format("could not read the {} from stdin: {}", G::word, cause);
    };
    // A duplicate shares standard input's offset, so the read moves on from where it stands.
    UniqueFd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    // errno is read straight after fcntl, before another call can change it; a closed standard
    // input ends up here. `in` owns just the duplicate, so closing it leaves descriptor 0 open.
    if (!in) throw fail(system_text(errno));
    return read_limited<G>(FileReader::adopt(std::move(in)), fail);
  }
  const auto fail = [&](const std::string& cause) {
    return Error::format("could not read {}: {}", file, cause);
  };
  auto reader = FileReader::open(file);
  if (!reader) throw fail(reader.error().message());
  return read_limited<G>(std::move(*reader), fail);
}

// Pure apart from throwing, so it can be tested without a daemon. The order of checks is visible
// to the user: with both an oversized payload and a bad label, the size error is the one reported.
template <class G, class Args>
typename G::Spec group_create_body(const Args& args, const std::string& payload) {
  // Repeats the bound of read_limited because this function is also reachable through the public
  // create_body with a payload that did not come from there.
  if (payload.size() >= G::limit) throw too_large<G>(payload.size());
  typename G::Spec spec;
  for (const auto& label : args.label) {
    auto [key, value] = parse_label(label);
    // A repeated key keeps its last value: `a=1` followed by `a=2` sends `a` as "2".
    spec.labels.insert_or_assign(std::move(key), std::move(value));
  }
  spec.name = args.name;
  spec.data = base64(payload);
  return spec;
}

template <class G, class Args>
std::string group_render(const std::vector<typename G::Record>& records, const Args& args,
                         std::int64_t now) {
  // Quiet output has no header, so an empty list gives an empty string, whereas the table form
  // still prints its header line.
  if (args.quiet) {
    std::string out;
    for (const auto& r : records) out += r.id + "\n";
    return out;
  }
  std::vector<std::string> headers{"ID", "NAME"};
  if constexpr (G::driver_column) headers.emplace_back("DRIVER");
  headers.emplace_back("CREATED");
  headers.emplace_back("UPDATED");
  Table table(std::move(headers));
  for (const auto& r : records) {
    std::vector<std::string> row{r.id, r.spec.name};
    // The DRIVER cell is left empty, but it has to be pushed under the same condition as the
    // header or the later cells would shift one column to the left.
    if constexpr (G::driver_column) row.emplace_back();
    row.push_back(timestamp_cell(r.created_at, now));
    row.push_back(timestamp_cell(r.updated_at, now));
    table.push(std::move(row));
  }
  return table.render();
}

// Throws on failure rather than returning a status. The payload is read before the first co_await,
// so the blocking read holds up the thread running this coroutine.
template <class G, class Args>
asio::awaitable<void> group_create(const Host& host, Streams& streams, const Args& args) {
  const std::string payload = group_read_payload<G>(args.file);
  // Kept as a local in the coroutine frame because post_json receives its address and the request
  // is awaited while it is still in use.
  const typename G::Spec body = group_create_body<G>(args, payload);
  const std::string path = std::string(G::collection) + "/create";
  const auto reply = co_await post_json<api::cluster::IdResponse>(host, path, &body);
  // A reply with an empty ID prints the requested name instead of a blank line.
  streams.out((reply.id.empty() ? args.name : reply.id) + "\n");
}

// Tries the variant's alternatives in turn. Create and ls return 0 or throw; inspect and rm pass
// on the status computed by the per-item helpers.
template <class G, class Command>
asio::awaitable<std::uint8_t> group_execute(const Host& host, Streams& streams,
                                            const Command& command) {
  if (const auto* a = std::get_if<typename G::Create>(&command)) {
    co_await group_create<G>(host, streams, *a);
    co_return 0;
  }
  if (const auto* a = std::get_if<typename G::Ls>(&command)) {
    const auto records =
        co_await get_json<std::vector<typename G::Record>>(host, std::string(G::collection));
    streams.out(group_render<G>(records, *a, now_unix()));
    co_return 0;
  }
  if (const auto* a = std::get_if<typename G::Inspect>(&command)) {
    co_return co_await each::inspect(host, streams, G::collection, G::names(*a));
  }
  // Rm is what remains after the three checks above; an alternative added to the command variant
  // without a branch of its own would make std::get throw std::bad_variant_access here.
  co_return co_await each::remove(host, streams, G::collection,
                                  G::names(std::get<typename G::Rm>(command)));
}

}  // namespace

namespace secret {

// Not a coroutine itself: it returns the awaitable of group_execute, which holds references. Host,
// streams and command have to stay alive until that awaitable has been awaited to its end, and
// nothing runs before then.
asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                      const SecretCommand& command) {
  return group_execute<SecretGroup>(host, streams, command);
}

// Reaches the same code as the create branch of execute, without wrapping the arguments in a
// command variant.
asio::awaitable<void> create(const Host& host, Streams& streams, const CreateArgs& args) {
  return group_create<SecretGroup>(host, streams, args);
}
asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams, const InspectArgs& args) {
  return each::inspect(host, streams, SecretGroup::collection, SecretGroup::names(args));
}
asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args) {
  return each::remove(host, streams, SecretGroup::collection, SecretGroup::names(args));
}
std::string read_payload(const std::string& file) { return group_read_payload<SecretGroup>(file); }
api::cluster::SecretSpec create_body(const CreateArgs& args, const std::string& payload) {
  return group_create_body<SecretGroup>(args, payload);
}
std::string render(const std::vector<api::cluster::Secret>& secrets, const LsArgs& args,
                   std::int64_t now) {
  return group_render<SecretGroup>(secrets, args, now);
}

}  // namespace secret

namespace config {

// Uses the same template as the secret version, so a change to group_execute affects both
// commands.
asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                      const ConfigCommand& command) {
  return group_execute<ConfigGroup>(host, streams, command);
}

asio::awaitable<void> create(const Host& host, Streams& streams, const CreateArgs& args) {
  return group_create<ConfigGroup>(host, streams, args);
}
asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams, const InspectArgs& args) {
  return each::inspect(host, streams, ConfigGroup::collection, ConfigGroup::names(args));
}
asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args) {
  return each::remove(host, streams, ConfigGroup::collection, ConfigGroup::names(args));
}
// Applies the config bound, so a 700000-byte file that the secret version refuses is accepted
// here.
std::string read_payload(const std::string& file) { return group_read_payload<ConfigGroup>(file); }
api::cluster::ConfigSpec create_body(const CreateArgs& args, const std::string& payload) {
  return group_create_body<ConfigGroup>(args, payload);
}
std::string render(const std::vector<api::cluster::Config>& configs, const LsArgs& args,
                   std::int64_t now) {
  return group_render<ConfigGroup>(configs, args, now);
}

}  // namespace config
}  // namespace vorn::cli::cmd
