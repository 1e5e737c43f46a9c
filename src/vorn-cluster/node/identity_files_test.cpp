/*
 * Checks the raft id and node id files, the refusal of sealed state without its key, and the texts
 * of NodeError. Each file test plants or removes files in its own temporary directory, calls the
 * function and compares the error kind and message as well as what is left on disk. The id tests
 * rely on one rule: an absent file leads to a new id, while a damaged one stops with an error and
 * stays as it was. The last two tests build errors directly and touch no files, so the paths in
 * them are plain text.
 */
#include "vorn-cluster/node/identity_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "vorn-cluster/log/log_db.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/node/node_error.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster {
namespace {

namespace fs = std::filesystem;

// Writes the bytes as given, with no newline added, so a test can plant content that the real
// writer would not produce.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first four rows are accepted, the others refused. 18446744073709551615 is the largest 64-bit
// value and the row after it is one more, so the pair marks the exact limit. "4 2" shows that
// white space is ignored only at the ends, and " \n" that text which is empty after trimming
// counts as empty.
TEST(ParseRaftId, Table) {
  struct Case {
    std::string text;
    // When set, parsing must succeed with this id and `error` is unused; when empty, parsing must
    // fail with exactly `error`.
    std::optional<std::uint64_t> id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"  42\n", 42, ""},
      {"+42", 42, ""},
      {"7", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"4 2", std::nullopt, "invalid digit found in string"},
      {"abc", std::nullopt, "invalid digit found in string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" \n", std::nullopt, "cannot parse integer from empty string"},
      {"0", std::nullopt, "raft IDs must be nonzero"},
      {"+000", std::nullopt, "raft IDs must be nonzero"},
  };
  for (const auto& c : cases) {
    const auto r = parse_raft_id(c.text);
    if (c.id) {
      // The streamed text is evaluated only when the check fails, so r.error() is not read from a
      // result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.id) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Each test gets a new fixture object and with it an empty directory, so no id file carries over.
class IdentityFilesTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  testutil::TempDir tmp_;
};

TEST_F(IdentityFilesTest, RaftIdIsCreatedOnceAndReadBack) {
  // Reading alone must not create anything: an absent file gives an empty result, and the id
  // appears only with the next call.
  EXPECT_FALSE(read_raft_id(dir()).has_value());
  const std::uint64_t id = load_or_create_raft_id(dir());
  EXPECT_NE(id, 0u);
  EXPECT_EQ(read_text(dir() / "raft-id"), fmt::format("{}\n", id));
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "raft-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The atomic write must not leave its temporary file behind.
  EXPECT_FALSE(fs::exists(dir() / "raft-id.tmp"));
  // The id is random, so getting the same one again shows that it came from the file and was not
  // drawn anew.
  EXPECT_EQ(load_or_create_raft_id(dir()), id);
  EXPECT_EQ(read_raft_id(dir()), id);
}

TEST_F(IdentityFilesTest, CorruptRaftIdStopsWithTheRemedy) {
  // Zero is a well-formed number, so this gets through the digit checks and is refused by the rule
  // that ids are non-zero. That reason must appear in brackets in the message.
  write_text(dir() / "raft-id", "0\n");
  try {
    load_or_create_raft_id(dir());
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.kind(), NodeError::Kind::CorruptRaftId);
    EXPECT_EQ(e.message(), fmt::format("raft ID file {} is corrupt (raft IDs must be nonzero); "
                                       "restore it or remove the raft directory to re-initialize "
                                       "the node",
                                       (dir() / "raft-id").string()));
  }
  // Never repaired.
  EXPECT_EQ(read_text(dir() / "raft-id"), "0\n");
  // Reading without the option to create has to refuse a corrupt file as well.
  write_text(dir() / "raft-id", "-1");
  EXPECT_THROW(read_raft_id(dir()), NodeError);
}

TEST_F(IdentityFilesTest, RaftIdReadFailures) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The text check runs before parsing, so the
  // error is Io with the read operation and not CorruptRaftId.
  write_text(dir() / "raft-id", "\xff\xfe");
  try {
    read_raft_id(dir());
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.kind(), NodeError::Kind::Io);
    EXPECT_THAT(e.message(),
                ::testing::StartsWith((dir() / "raft-id").string() + ": read raft ID: "));
  }
  fs::remove(dir() / "raft-id");
  // A directory in place of the file exists but cannot be read as one. It must fail with the
  // system's reason and not pass for an absent id.
  fs::create_directory(dir() / "raft-id");
  try {
    read_raft_id(dir());
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.message(), (dir() / "raft-id").string() + ": read raft ID: Is a directory");
  }
}

TEST_F(IdentityFilesTest, WriteRaftIdRefusesZeroAndReportsWriteFailures) {
  // The zero check comes before any writing, which the missing file below confirms.
  try {
    write_raft_id(dir(), 0);
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.kind(), NodeError::Kind::CorruptRaftId);
    EXPECT_THAT(
        e.message(),
        ::testing::HasSubstr("(the leader assigned raft ID 0, which is not a valid member ID)"));
  }
  EXPECT_FALSE(fs::exists(dir() / "raft-id"));
  try {
    // The id is valid here and the parent directory is absent, so the failure comes from the write
    // itself.
    write_raft_id(dir() / "missing", 5);
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.kind(), NodeError::Kind::Io);
    EXPECT_THAT(e.message(), ::testing::StartsWith((dir() / "missing" / "raft-id").string() +
                                                   ": write raft ID: "));
    // The write error is kept as the cause, so its details stay available beneath the NodeError.
    EXPECT_TRUE(e.cause());
  }
}

// Follows the three sources of a node id in turn: the certificate when there is no file, then the
// file, then a generated id once the file is gone and no certificate is given.
TEST_F(IdentityFilesTest, NodeIdFromTheCertificateOrNew) {
  const core::Id cert = core::Id::checked("1abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(load_or_create_node_id(dir(), cert), cert);
  EXPECT_EQ(read_text(dir() / "node-id"), "1abcdefghijklmnopqrstuvwx\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "node-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Read back with or without a certificate.
  EXPECT_EQ(load_or_create_node_id(dir(), std::nullopt), cert);
  // A certificate that matches the stored id is accepted; only a different one is refused.
  EXPECT_EQ(load_or_create_node_id(dir(), cert), cert);

  // Without the file nothing remembers the earlier id, so the next call has to make a new one and
  // store it.
  fs::remove(dir() / "node-id");
  const core::Id fresh = load_or_create_node_id(dir(), std::nullopt);
  EXPECT_NE(fresh, cert);
  EXPECT_EQ(read_text(dir() / "node-id"), fresh.str() + "\n");
}

TEST_F(IdentityFilesTest, NodeIdThatDisagreesWithTheCertificateIsRefused) {
  // The leading spaces and the newline are trimmed before comparing, so the mismatch is between
  // the ids and the message shows the id without them.
  write_text(dir() / "node-id", "  1abcdefghijklmnopqrstuvwx\n");
  const core::Id cert = core::Id::checked("2zzzzzzzzzzzzzzzzzzzzzzzz");
  try {
    load_or_create_node_id(dir(), cert);
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.kind(), NodeError::Kind::IdentityMismatch);
    EXPECT_EQ(e.message(),
              fmt::format("node ID file {} says this node is 1abcdefghijklmnopqrstuvwx, but its "
                          "certificate was issued to 2zzzzzzzzzzzzzzzzzzzzzzzz: the raft directory "
                          "and the TLS identity belong to different nodes (a certificate's CN "
                          "is its node ID)",
                          (dir() / "node-id").string()));
  }
}

TEST_F(IdentityFilesTest, CorruptNodeIdStopsWithTheRemedy) {
  write_text(dir() / "node-id", "not-an-id\n");
  try {
    load_or_create_node_id(dir(), std::nullopt);
    FAIL() << "expected NodeError";
  } catch (const NodeError& e) {
    EXPECT_EQ(e.kind(), NodeError::Kind::CorruptNodeId);
    EXPECT_THAT(e.message(), ::testing::StartsWith(fmt::format("node ID file {} is corrupt: ",
                                                               (dir() / "node-id").string())));
    // The parser's own reason stands between the start and the end checked here and is left open,
    // so only the frame of the message is fixed.
    EXPECT_THAT(e.message(),
                ::testing::EndsWith("; restore it or remove the raft directory to re-initialize "
                                    "the node"));
    // Two entries: the NodeError and the parser's error beneath it.
    EXPECT_EQ(error_chain(e).size(), 2u);
  }
  // The refused file keeps its content, so the operator can still inspect or restore it.
  EXPECT_EQ(read_text(dir() / "node-id"), "not-an-id\n");
}

// Goes through an empty directory, a complete one, and sealed state without a key in its three
// forms. With both kinds of state present, the message lists the log database first, then the
// snapshot, joined by " and ".
TEST_F(IdentityFilesTest, SealedStateWithoutAKeyIsRefused) {
  struct Case {
    bool dek, db, snapshot;
    std::string found;  // empty: accepted
  };
  const std::string db(kLogDbFile);
  for (const Case& c :
       {Case{false, false, false, ""}, Case{true, true, true, ""}, Case{false, true, false, db},
        Case{false, false, true, "snapshot"}, Case{false, true, true, db + " and snapshot"}}) {
    // The cases share one directory, so all three names are removed before each one; removing an
    // absent name is not an error.
    for (auto name : {std::string("dek"), db, std::string("snapshot")}) fs::remove(dir() / name);
    if (c.dek) write_text(dir() / "dek", std::string(32, 'k'));
    // One byte is enough, since the check asks only whether the files exist and does not read
    // them.
    if (c.db) write_text(dir() / kLogDbFile, "x");
    if (c.snapshot) write_text(dir() / "snapshot", "x");
    if (c.found.empty()) {
      EXPECT_NO_THROW(refuse_sealed_state_without_a_key(dir()));
      continue;
    }
    try {
      refuse_sealed_state_without_a_key(dir());
      FAIL() << "expected NodeError for " << c.found;
    } catch (const NodeError& e) {
      EXPECT_EQ(e.kind(), NodeError::Kind::MissingDek);
      const std::string d = dir().string();
      EXPECT_EQ(e.message(),
                fmt::format("the raft state in {} is sealed but its key file is missing: {}/dek. "
                            "{} cannot be read without it, and vornd will not create a new key "
                            "over sealed data. Restore the key file from the same backup as the "
                            "rest of {} (it is per-node and never shared: another manager's key "
                            "does not open this one's state). If this node's cluster state is "
                            "unrecoverable, empty {} instead and re-join the node",
                            d, d, c.found, d, d));
    }
  }
}

// Pins the text and the kind of each listed factory. Operators read these messages, and several
// carry instructions, so a change of wording should be deliberate. Where a factory takes an Error,
// that error's text is appended after a fixed prefix, as in "seeding cluster state: rejected".
TEST(NodeErrorText, Variants) {
  struct Case {
    NodeError error;
    NodeError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {NodeError::leadership_timeout(Duration::from_seconds(60)),
       NodeError::Kind::LeadershipTimeout,
       "node did not become raft leader within 60s; single-node leadership should be immediate. "
       "Inspect raft logs"},
      {NodeError::raft("initialize", "not allowed"), NodeError::Kind::Raft,
       "raft initialize: not allowed"},
      {NodeError::task("storage bring-up", "boom"), NodeError::Kind::Task,
       "startup task for storage bring-up failed: boom"},
      {NodeError::config(Error("election timeout min must be below max")), NodeError::Kind::Config,
       "invalid raft configuration: election timeout min must be below max"},
      {NodeError::seed(Error("rejected")), NodeError::Kind::Seed,
       "seeding cluster state: rejected"},
      {NodeError::join("10.0.0.1:2377", "timed out"), NodeError::Kind::Join,
       "joining the cluster through 10.0.0.1:2377: timed out"},
      {NodeError::identity(Error("bad PEM")), NodeError::Kind::Identity,
       "reading this node's own certificate: bad PEM"},
      {NodeError::missing_identity(), NodeError::Kind::MissingIdentity,
       "joining an existing cluster needs this node's mTLS identity: set RaftNodeConfig::identity "
       "from the certificate the CA issued at join time"},
      {NodeError::dirty_state("10.0.0.1:2377", "raft member ID 7 on disk", "/var/db/vorn/raft"),
       NodeError::Kind::DirtyState,
       "refusing to join 10.0.0.1:2377: this node already holds cluster state (raft member ID 7 "
       "on disk). A node joins once, from a clean raft directory. Restart it with `start` to "
       "resume its existing cluster, or wipe /var/db/vorn/raft to re-join as a new member"},
      {NodeError::identity_mismatch("/r/node-id", "aaaa", "bbbb"),
       NodeError::Kind::IdentityMismatch,
       "node ID file /r/node-id says this node is aaaa, but its certificate was issued to bbbb: "
       "the raft directory and the TLS identity belong to different nodes (a certificate's CN is "
       "its node ID)"},
      {NodeError::io("/r/node-id", "read node ID",
                     std::make_error_code(std::errc::permission_denied)),
       NodeError::Kind::Io, "/r/node-id: read node ID: Permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// Compares two ways of wrapping. A key error passes its message on unchanged, while a log store
// error puts the failed step and the path in front of the cause's text.
TEST(NodeErrorText, WrappersShowTheWrappedTextAndKeepTheChain) {
  // Built from a system error, so it has a cause of its own that the wrapper must hand on.
  const DekError dek = DekError::io("/r/dek", "read", std::make_error_code(std::errc::io_error));
  const NodeError wrapped = NodeError::dek(dek);
  EXPECT_EQ(wrapped.kind(), NodeError::Kind::Dek);
  // No prefix is added, because the key error's message already names the file and the operation.
  EXPECT_EQ(wrapped.message(), dek.message());
  // The chain continues with the key error's own cause, not the key error again.
  EXPECT_EQ(error_chain(wrapped), (std::vector<std::string>{dek.message(), "Input/output error"}));

  // The kind Open selects the words "open raft log database"; the path and the cause's text
  // follow.
  const NodeError open = NodeError::log_store(NodeError::LogStoreKind::Open, "/r/raft.mdb",
                                              Error("MDB_INVALID: File is not an LMDB file"));
  EXPECT_EQ(open.message(),
            "open raft log database /r/raft.mdb: MDB_INVALID: File is not an LMDB file");
  // The cause's text is part of the message and the cause is also its own entry, which makes two.
  EXPECT_EQ(error_chain(open).size(), 2u);
}

}  // namespace
}  // namespace vorn::cluster
