// Seeded random records of every store object kind, store actions and proposals:
// each is written, read back equal, written again to the same bytes, and also read back equal
// from a randomly chosen other accepted form.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/objects.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/testing/cbor_styles.hpp"
#include "vorn-core/testing/random_records.hpp"

namespace vorn::core {
namespace {

using testing::RandomRecords;
using testing::Style;

Style random_style(RandomRecords& g) {
  Style s;
  s.reorder = g.coin();
  s.indefinite = g.coin();
  s.byte_keys = g.coin();
  s.tagged = g.coin();
  s.undefined = g.coin();
  s.unknown = g.coin();
  s.omit_absent = g.coin();
  s.byte_strings = g.coin();
  return s;
}

// One round: a random T, written, read, written; then read from a random form. Returns a
// description of what went wrong, or nothing.
template <class T>
std::string round_trip(RandomRecords& g) {
  const T value = g.make<T>();
  const auto once = cbor::encode(value);
  try {
    const T back = cbor::decode<T>(once);
    if (!(back == value)) return "read back a different record";
    if (cbor::encode(back) != once) return "the second write gave other bytes";
  } catch (const cbor::DecodeError& e) {
    return fmt::format("the written form did not read: {}", e.message());
  }
  const Style style = random_style(g);
  const auto styled = testing::encode_styled(value, style);
  try {
    if (!(cbor::decode<T>(styled) == value)) {
      return fmt::format("form {} read back a different record", style.name());
    }
  } catch (const cbor::DecodeError& e) {
    return fmt::format("form {} did not read: {}", style.name(), e.message());
  }
  return {};
}

TEST(CodecRandomTest, TenThousandRandomRecordsRoundTrip) {
  constexpr int kRecords = 10'000;
  RandomRecords g(0x766f726e2d636263ULL);
  struct Kind {
    const char* name;
    std::function<std::string(RandomRecords&)> run;
  };
  const std::vector<Kind> kinds{
      {"Cluster", round_trip<Cluster>},
      {"Node", round_trip<Node>},
      {"Service", round_trip<Service>},
      {"Task", round_trip<Task>},
      {"Network", round_trip<Network>},
      {"Secret", round_trip<Secret>},
      {"Config", round_trip<Config>},
      {"StoreObject", round_trip<StoreObject>},
      {"StoreAction", round_trip<StoreAction>},
      {"Proposal", round_trip<Proposal>},
      {"NodeDescription", round_trip<NodeDescription>},
      {"TaskStatus", round_trip<TaskStatus>},
      {"ServiceMode", round_trip<ServiceMode>},
  };
  std::map<std::string, int> failures;
  int shown = 0;
  for (int i = 0; i < kRecords; ++i) {
    const Kind& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
    const std::string problem = kind.run(g);
    if (problem.empty()) continue;
    ++failures[kind.name];
    if (shown++ < 5) ADD_FAILURE() << "record " << i << " (" << kind.name << "): " << problem;
  }
  EXPECT_TRUE(failures.empty());
}

TEST(CodecRandomTest, TheGeneratorReachesEveryVariantAndBothSidesOfEveryOptional) {
  // A generator that never produced, say, a remove action would let the test above pass
  // without reading one.
  RandomRecords g(7);
  std::set<std::size_t> actions;
  std::set<std::size_t> kinds;
  std::set<std::size_t> modes;
  bool description_absent = false;
  bool description_present = false;
  for (int i = 0; i < 300; ++i) {
    const auto a = g.make<StoreAction>();
    actions.insert(a.value.index());
    if (const auto* c = std::get_if<StoreAction::Create>(&a.value)) {
      kinds.insert(c->object.value.index());
    }
    modes.insert(g.make<ServiceMode>().value.index());
    (g.make<Node>().description ? description_present : description_absent) = true;
  }
  EXPECT_EQ(actions.size(), 3u);
  EXPECT_EQ(kinds.size(), 7u);
  EXPECT_EQ(modes.size(), 4u);
  EXPECT_TRUE(description_absent && description_present);
}

}  // namespace
}  // namespace vorn::core
