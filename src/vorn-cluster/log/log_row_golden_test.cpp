// The consensus log's rows and the AppendEntries payload, byte for byte: the literals were written
// by the code that held each entry's proposal decoded and encoded it again for every row and
// message. Entries that carry their proposal's bytes must keep those stored and sent forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "vorn-base/async/runtime.hpp"
#include "vorn-cluster/log/log_store.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"

namespace vorn::cluster::log_row_golden_test {
namespace {

// Two lowercase digits a byte with no separator, zero-padded, so 5 gives "05" and the text lines
// up with the literals below.
std::string golden_hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (auto b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

// Holds one action of each kind, create, update and remove, with fixed ids and times, because the
// literals depend on every value here. Changing a field means kProposalHex no longer matches.
Proposal golden_proposal() {
  core::Config config;
  config.id = core::Id::checked("0123456789abcdefghijklmno");
  config.meta = core::Meta{core::Version{3}, Timestamp{1700000000, 5}, Timestamp{1700000001, 6}};
  config.spec.annotations.name = "app.conf";
  config.spec.annotations.labels = {{"tier", "web"}};
  // The bytes straddle CBOR's size steps, since data is written as an array of integers: 0x00 fits
  // in one byte, while 0x7f, 0x80 and 0xff each need an 18 prefix, giving 84 00 187f 1880 18ff.
  config.spec.data = {0x00, 0x7f, 0x80, 0xff};
  Proposal p;
  p.actions.push_back(core::StoreAction::create(core::StoreObject{config}));
  p.actions.push_back(core::StoreAction::update(core::StoreObject{config}));
  p.actions.push_back(core::StoreAction::remove(core::ObjectKind::Service,
                                                core::Id::checked("zyxwvutsrqponmlkjihgfedcb")));
  return p;
}

// A membership with two configs at once, which overlap in nodes 2 and 3. The nodes map covers the
// union, 1 to 4, and its integer keys show up in kJointHex as 01 to 04.
raft::Membership golden_joint() {
  raft::Membership joint;
  joint.configs = {{1, 2, 3}, {2, 3, 4}};
  joint.nodes = {{1, raft::Node{"10.0.0.1:2377"}},
                 {2, raft::Node{"10.0.0.2:2377"}},
                 {3, raft::Node{"10.0.0.3:2377"}},
                 {4, raft::Node{"[fd00::4]:2377"}}};
  return joint;
}

// Term 7 and node 2 are baked into kRowHead, so only the index may vary between rows.
raft::LogId golden_id(std::uint64_t index) { return raft::LogId{raft::LeaderId{7, 2}, index}; }

// One entry for each payload form, plus a proposal with no actions. Indexes must ascend, as
// LogStore::append asserts, but gaps are allowed: 300 follows 43 so that one index needs a
// two-byte argument. The order must match golden_rows(), which the tests pair up by position.
std::vector<ConsensusEntry> golden_entries() {
  return {ConsensusEntry{golden_id(41), raft::Blank{}},
          ConsensusEntry{golden_id(42), raft::Payload(encode_proposal(golden_proposal()))},
          ConsensusEntry{golden_id(43), raft::Payload(encode_proposal(Proposal{}))},
          ConsensusEntry{golden_id(300), golden_joint()}};
}

// The proposal of golden_proposal(), as the old code wrote it inside its log rows.
constexpr std::string_view kProposalHex =
    "a167616374696f6e7383a166637265617465a166636f6e666967a362696478193031323334353637383961626364"
    "65666768696a6b6c6d6e6f646d657461a36776657273696f6e036a637265617465645f6174a270736563735f7369"
    "6e63655f65706f63681a6553f100716e616e6f735f73696e63655f65706f6368056a757064617465645f6174a270"
    "736563735f73696e63655f65706f63681a6553f101716e616e6f735f73696e63655f65706f6368066473706563a2"
    "6b616e6e6f746174696f6e73a2646e616d65686170702e636f6e66666c6162656c73a16474696572637765626464"
    "6174618400187f188018ffa166757064617465a166636f6e666967a3626964781930313233343536373839616263"
    "6465666768696a6b6c6d6e6f646d657461a36776657273696f6e036a637265617465645f6174a270736563735f73"
    "696e63655f65706f63681a6553f100716e616e6f735f73696e63655f65706f6368056a757064617465645f6174a2"
    "70736563735f73696e63655f65706f63681a6553f101716e616e6f735f73696e63655f65706f6368066473706563"
    "a26b616e6e6f746174696f6e73a2646e616d65686170702e636f6e66666c6162656c73a164746965726377656264"
    "646174618400187f188018ffa16672656d6f7665a2646b696e64677365727669636562696478197a797877767574"
    "737271706f6e6d6c6b6a6968676665646362";
// {"log_id": {"leader_id": {"term": 7, "node_id": 2}, "index": N}, "payload": ...}: the head
// up to the index, for index 41 to 43 (one-byte argument) and 300 (two bytes).
constexpr std::string_view kRowHead =
    "a2666c6f675f6964a2696c65616465725f6964a2647465726d07676e6f64655f69640265696e646578";
// A one-key map, "Membership", holding "configs" as an array of two arrays (82 83 010203 83
// 020304) and then "nodes". The fourth node's text is one byte longer than the others, so its
// length byte is 6e and not 6d.
constexpr std::string_view kJointHex =
    "a16a4d656d62657273686970a267636f6e66696773828301020383020304656e6f646573a401a164616464726d31"
    "302e302e302e313a3233373702a164616464726d31302e302e302e323a3233373703a164616464726d31302e302e"
    "302e333a3233373704a164616464726e5b666430303a3a345d3a32333737";

// Builds each row as head, index, "payload" key and payload. Index 41 is 1829 and 300 is 19012c. A
// blank entry is the bare text "Blank", while a proposal sits in a one-key map under "Normal"; the
// empty one ends in 80, an array of no items.
std::vector<std::string> golden_rows() {
  const std::string head(kRowHead);
  const std::string payload_key = "677061796c6f6164";
  return {
      head + "1829" + payload_key + "65426c616e6b",
      head + "182a" + payload_key + "a1664e6f726d616c" + std::string(kProposalHex),
      head + "182b" + payload_key + "a1664e6f726d616ca167616374696f6e7380",
      head + "19012c" + payload_key + std::string(kJointHex),
  };
}

// What the log store seals and writes for each entry, and what it reads back from those rows.
TEST(LogRowGolden, RowsAreTheBytesTheDecodedFormWrote) {
  // Checks the plaintext from encode_entry, taken before sealing, so the key generated for each
  // run has no effect on the expected bytes.
  Runtime runtime{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  // Locals are destroyed in reverse order, so the store goes before the directory and the runtime
  // it was opened with.
  testutil::TempDir tmp;
  const auto store =
      LogStore<ClusterRaftTypes>::open(tmp.path(), Dek::generate(), runtime.blocking_executor());
  const std::vector<std::string> want = golden_rows();
  const std::vector<ConsensusEntry> entries = golden_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto row = store.encode_entry(entries[i]);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(golden_hex(*row), want[i]) << "entry " << i;
    // The free function and the store's method must agree, or an entry would have two encodings.
    EXPECT_EQ(encode_consensus_entry(entries[i]), *row);
  }

  // Appended, closed and read back: the same entries, and the proposal reads as it was written.
  auto appended = boost::asio::co_spawn(runtime.executor(), store.append(entries, [] {}),
                                        boost::asio::use_future)
                      .get();
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  auto read = boost::asio::co_spawn(runtime.executor(), store.try_get_log_entries(0, 1000),
                                    boost::asio::use_future)
                  .get();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*read)[i].log_id, entries[i].log_id);
    EXPECT_EQ((*read)[i].payload, entries[i].payload) << "entry " << i;
    // Encoding what was read back catches a decoder that yields an equal-looking entry whose bytes
    // would differ when written again.
    EXPECT_EQ(golden_hex(*store.encode_entry((*read)[i])), want[i]);
  }
  // Position 1 is the entry at index 42, the one carrying golden_proposal(). std::get throws if it
  // came back as another payload kind.
  const auto& bytes = std::get<raft::Payload>((*read)[1].payload);
  EXPECT_EQ(decode_proposal(bytes.bytes()), golden_proposal());
}

// Entries travel in the same form as they are stored, so the expected message is built around
// golden_rows() and a change to either form shows here.
TEST(LogRowGolden, AppendEntriesPayloadIsTheBytesTheDecodedFormSent) {
  transport::AppendEntriesRequest req;
  req.vote = raft::Vote{raft::LeaderId{7, 2}, true};
  req.prev_log_id = raft::LogId{raft::LeaderId{6, 1}, 40};
  req.entries = golden_entries();
  req.leader_commit = raft::LogId{raft::LeaderId{6, 1}, 39};
  // The previous log id carries index 40 (1828), just before the first entry. The closing 84 opens
  // an array of exactly four items, so it has to change if golden_rows() gains or loses a row.
  std::string want =
      "a464766f7465a2696c65616465725f6964a2647465726d07676e6f64655f69640269636f6d6d6974746564f56b"
      "707265765f6c6f675f6964a2696c65616465725f6964a2647465726d06676e6f64655f69640165696e64657818"
      "2867656e747269657384";
  // CBOR array items follow one another with no separator, so plain concatenation is enough.
  for (const auto& row : golden_rows()) want += row;
  want +=
      "6d6c65616465725f636f6d6d6974a2696c65616465725f6964a2647465726d06676e6f64655f69640165696e64"
      "65781827";
  auto bytes =
      transport::encode(transport::kAppendEntriesOp, transport::kAppendEntriesRequestLabel, req);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(golden_hex(*bytes), want);

  // Decoding uses the same operation and label as encoding. The payloads are then compared one by
  // one to show that a receiver gets them back intact.
  auto back = transport::decode<transport::AppendEntriesRequest>(
      transport::kAppendEntriesOp, transport::kAppendEntriesRequestLabel, *bytes);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->entries.size(), req.entries.size());
  for (std::size_t i = 0; i < req.entries.size(); ++i) {
    EXPECT_EQ(back->entries[i].payload, req.entries[i].payload) << "entry " << i;
  }
}

}  // namespace
}  // namespace vorn::cluster::log_row_golden_test
