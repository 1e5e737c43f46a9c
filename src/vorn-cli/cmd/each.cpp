#include "vorn-cli/cmd/each.hpp"

#include "vorn-cli/cmd/inspect.hpp"

namespace vorn::cli::cmd::each {

namespace asio = boost::asio;

std::string object_path(std::string_view collection, const std::string& name) {
  return std::string(collection) + "/" + path_segment(name);
}

asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams,
                                      std::string_view collection,
                                      const std::vector<std::string>& names,
                                      std::string_view suffix) {
  std::vector<nlohmann::json> documents;
  std::uint8_t status = 0;
  for (const auto& name : names) {
    try {
      documents.push_back(co_await get_json<nlohmann::json>(
          host, object_path(collection, name) + std::string(suffix)));
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      status = 1;
    }
  }
  streams.out(cmd::inspect::render(documents) + "\n");
  co_return status;
}

asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams,
                                     std::string_view collection,
                                     const std::vector<std::string>& names,
                                     std::string_view suffix) {
  const auto remove_one = [&](const std::string& name) {
    return delete_ok(host, object_path(collection, name) + std::string(suffix));
  };
  co_return co_await for_each(streams, names, remove_one);
}

}  // namespace vorn::cli::cmd::each
