#include "vorn-cli/api/json_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-cli/api/client.hpp"

namespace vorn::cli {
namespace {

struct Piece {
  std::string name;
  std::uint32_t size = 0;
  std::vector<std::string> tags;
  nlohmann::json any;
};
constexpr auto fields(rec::tag<Piece>) {
  return rec::record("Piece", rec::field("Name", &Piece::name), rec::field("Size", &Piece::size),
                     rec::field("Tags", &Piece::tags), rec::field("Any", &Piece::any));
}

// What reading `text` at once hands over and how it fails: each element's JSON, then the error.
std::vector<std::string> read_whole(std::string_view text) {
  std::vector<std::string> out;
  try {
    decode_json_each<Piece>(text, "/p", [&](const Piece& p) { out.push_back(json::to_json(p)); });
  } catch (...) {
    out.push_back(one_line(std::current_exception()));
  }
  return out;
}

// The same from a stream given `text` in pieces of `step` bytes by `feed(stream, piece)`, read
// after each piece.
template <typename Feed>
std::vector<std::string> read_fed(std::string_view text, std::size_t step, Feed feed) {
  std::vector<std::string> out;
  JsonArrayStream stream;
  auto each = [&](const Piece& p) { out.push_back(json::to_json(p)); };
  try {
    try {
      for (std::size_t at = 0; at < text.size(); at += step) {
        feed(stream, text.substr(at, std::min(step, text.size() - at)));
        stream.read<Piece>(each, false);
      }
      stream.read<Piece>(each, true);
    } catch (...) {
      throw Error("failed to decode the daemon's response to /p", std::current_exception());
    }
  } catch (...) {
    out.push_back(one_line(std::current_exception()));
  }
  return out;
}

// Each piece copied into the stream's own room.
std::vector<std::string> read_in_pieces(std::string_view text, std::size_t step) {
  return read_fed(text, step, [](JsonArrayStream& stream, std::string_view piece) {
    std::memcpy(stream.room(piece.size()).data(), piece.data(), piece.size());
    stream.added(piece.size());
  });
}

// Each piece's buffer taken by the stream, the piece after `headroom` bytes of room; a given-back
// buffer is filled again, as the receiver does, its old bytes scrawled on.
std::vector<std::string> read_adopted(std::string_view text, std::size_t step,
                                      std::size_t headroom) {
  std::string buffer;
  return read_fed(text, step, [&](JsonArrayStream& stream, std::string_view piece) {
    buffer.assign(headroom + piece.size(), '#');
    std::memcpy(buffer.data() + headroom, piece.data(), piece.size());
    buffer = stream.adopt(std::move(buffer), headroom, piece.size());
  });
}

TEST(JsonArrayStream, PiecesReadAsTheWholeText) {
  const std::vector<std::string> texts = {
      R"([])",
      R"( [ ] )",
      R"([{"Name":"a","Size":1},{"Name":"b","Size":22,"Tags":["x","y"]}])",
      // Unknown keys of every kind, escapes, non-ASCII text and blank lines between elements.
      "[\n  {\"Name\": \"caf\\u00e9 \\\"q\\\"\", \"Other\": {\"k\": [1, 2.5e3, null, true]}},\n"
      "  {\"Size\": 4294967295, \"Name\": \"\xc3\xa9t\xc3\xa9\"}\n]\n",
      // Numbers that a cut could shorten, as the last value of an element.
      R"([{"Size":12345},{"Size":67890}])",
      // Failures: their text and position are those of the whole text.
      R"([{"Name":"a"},{"Name":5}])",
      "[{\"Name\":\"a\"},\n\n  {\"Size\": -1}]",
      "[{\"Name\":\"a\"}\n,{\"Name\":\"b\"},]",
      R"([{"Name":"a","Name":"b"}])",
      R"([{"Name":"a"}] x)",
      R"([{"Name":"a"})",
      R"([{"Name":"a"},{"Size":12)",
      R"({"Name":"a"})",
      R"("[]")",
      "",
      "[{\"Name\":\"\xff\"}]",
      "[{\"Tags\":[\"a\"\n,]}]",
  };
  for (const auto& text : texts) {
    const auto whole = read_whole(text);
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                             std::size_t{64}, text.size() + 1}) {
      EXPECT_EQ(read_in_pieces(text, step), whole) << text << " in pieces of " << step;
    }
  }
}

TEST(JsonArrayStream, NestingLimitCountsTheArray) {
  // The elements sit one level inside the array, in a piece that starts after it as well.
  const auto nested = [](int levels) {
    return R"([{"Name":"a"},{"Any":)" + std::string(levels, '[') + std::string(levels, ']') + "}]";
  };
  for (int levels : {json::kMaxDepth - 2, json::kMaxDepth - 1}) {
    const std::string text = nested(levels);
    const auto whole = read_whole(text);
    EXPECT_EQ(read_in_pieces(text, 16), whole) << levels;
    EXPECT_EQ(read_in_pieces(text, text.size()), whole) << levels;
  }
  EXPECT_EQ(read_whole(nested(json::kMaxDepth - 2)).size(), 2u);
  EXPECT_NE(read_whole(nested(json::kMaxDepth - 1)).back().find("recursion limit exceeded"),
            std::string::npos);
}

TEST(JsonArrayStream, HandedOverElementsAreDropped) {
  // Room asked for after the first element was read does not grow the buffer past what the
  // unread bytes and the new room need.
  JsonArrayStream stream;
  std::vector<std::string> names;
  auto each = [&](const Piece& p) { names.push_back(p.name); };
  const std::string first = R"([{"Name":"a"},{"Name":"b)";
  std::memcpy(stream.room(first.size()).data(), first.data(), first.size());
  stream.added(first.size());
  stream.read<Piece>(each, false);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  const std::string rest = R"("}])";
  const auto room = stream.room(rest.size());
  // What is left of the second element was moved to the front, before the new room.
  EXPECT_EQ(std::string_view(room.data() - 11, 11), R"(,{"Name":"b)");
  std::memcpy(room.data(), rest.data(), rest.size());
  stream.added(rest.size());
  stream.read<Piece>(each, true);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// Pieces whose buffers the stream takes read as the whole text, the failures placed alike,
// whether what is left unread fits in the room before them or not (elements longer than it).
TEST(JsonArrayStream, AdoptedPiecesReadAsTheWholeText) {
  std::string text = "[";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) text += i % 7 == 0 ? ",\n  " : ",";
    text += R"({"Name":"n)" + std::to_string(i) + R"(","Size":)" + std::to_string(i) +
            R"(,"Tags":["a","b"],"Any":{"k":[1,2,{"x":"y"}]}})";
  }
  const std::string whole = text + "]";
  const std::string broken = text + R"(,{"Name":"z","Size":-1}])";
  for (const auto& list : {whole, broken}) {
    const auto at_once = read_whole(list);
    ASSERT_GE(at_once.size(), 300u);
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
      for (const std::size_t headroom : {std::size_t{0}, std::size_t{10}, std::size_t{4096}})
        EXPECT_EQ(read_adopted(list, step, headroom), at_once)
            << "pieces of " << step << " after " << headroom;
    }
  }
}

}  // namespace
}  // namespace vorn::cli
