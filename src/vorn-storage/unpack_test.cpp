/*
 * Unpacks layers built in memory, archives made by GNU tar and damaged blobs, and compares the
 * error text, the summary and the resulting tree with what is expected. The fixtures keep the
 * blob, the target and its neighbours in one temporary directory, so a write that leaves the
 * target shows up beside it. Tests that unpack several times into one fixture either start from a
 * fresh target or rely on what the earlier run left. Some tests need root, because they compare
 * numeric owners, drop privileges or mount a file system; others need the tar command or Linux's
 * /proc.
 */
#include "vorn-storage/unpack.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-storage/testing/tar_writer.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using tar_testing::TarHeaderSpec;
using tar_testing::TarWriter;
using tar_testing::TempDir;

// The message of an error and of each cause below it, joined by " / ".
std::string chain_text(const std::exception& e) {
  std::string text;
  for (const auto& message : error_chain(e)) text += (text.empty() ? "" : " / ") + message;
  return text;
}

// Holds either a summary, or an error text with its kind. Exceptions other than UnpackError are
// not caught and fail the test by themselves.
struct UnpackResult {
  std::optional<UnpackSummary> summary;
  std::string error;  // the error chain, empty on success
  std::optional<UnpackError::Kind> kind;
};

// The same seed gives the same bytes on each run. Random bytes hardly compress, so a compressed
// blob stays about as long as its data.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// The chmod makes the mode exact, since creation is subject to the umask. Only the last directory
// gets it; parents created on the way keep their default. ASSERT leaves this helper alone, not the
// calling test.
void make_dir(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void make_file(const fs::path& path, std::string_view data, mode_t mode = 0644) {
  tar_testing::write_file(path, data);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A missing path marks the test as failed and yields a zeroed result, so the comparisons after it
// still run.
struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temporary path first. Otherwise a resolved path in an error message
    // could be spelt differently from the one the test expects.
    root_ = fs::canonical(dir_.path());
    target_ = root_ / "target";
    make_dir(target_);
  }

  // Writes the blob anew and unpacks into the target as it stands, so a second call in one test
  // works over the result of the first.
  UnpackResult unpack_blob(const std::string& blob, LayerCompression compression,
                           const std::string& diff_id) {
    tar_testing::write_file(blob_path(), blob);
    UnpackResult result;
    try {
      result.summary = unpack_layer_sync(blob_path(), compression, diff_id, target_);
    } catch (const UnpackError& e) {
      result.error = chain_text(e);
      result.kind = e.kind();
    }
    return result;
  }
  // A plain layer whose diff id is its own digest.
  UnpackResult unpack(const std::string& stream) {
    // The digest is taken from the same bytes that are unpacked, so a mismatch cannot be the
    // reason for a failure here.
    return unpack_blob(stream, LayerCompression::none, tar_testing::sha256_digest(stream));
  }

  fs::path blob_path() const { return root_ / "blob"; }
  std::string target() const { return target_.string(); }

  TempDir dir_;
  fs::path root_;
  fs::path target_;
};

// ---- Whiteouts, opaque markers and hostile paths over a pre-filled target ----

// Beside the target: "out" (a file that no layer may touch) and "outside" (an empty directory).
// In the target: a/b, a/c/d, f, "up" -> .. and "o" -> ../out.
class HostileLayerTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    prefill();
  }
  // Starts again from the pre-filled state.
  void reset() {
    // The modes are opened first, so that a directory a case left closed can still be emptied.
    // Everything has to go, because create_symlink in prefill fails on a name that exists.
    for (const auto& item : fs::directory_iterator(root_)) {
      ::chmod(item.path().c_str(), 0755);
      fs::remove_all(item.path());
    }
    make_dir(target_);
    prefill();
  }
  void prefill() {
    make_file(root_ / "out", "out");
    make_dir(root_ / "outside");
    make_dir(target_ / "a");
    make_file(target_ / "a" / "b", "b");
    make_dir(target_ / "a" / "c");
    make_file(target_ / "a" / "c" / "d", "d");
    make_file(target_ / "f", "f");
    // Seen from the target, "up" leads to the directory that holds it and "o" to the file "out"
    // beside it. A write or removal that followed either one would be caught by
    // expect_outside_untouched.
    fs::create_symlink("..", target_ / "up");
    fs::create_symlink("../out", target_ / "o");
  }

  void expect_outside_untouched() {
    EXPECT_EQ(tar_testing::read_file(root_ / "out"), "out");
    // A hard link made to the file from inside the target would raise this count to 2 without
    // changing content or mode.
    EXPECT_EQ(lstat_of(root_ / "out").st_nlink, 1U);
    EXPECT_EQ(lstat_of(root_ / "out").st_mode & 07777, 0644U);
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    // Catches a directory entry whose mode was applied through a link: some cases use 0700 for
    // this.
    EXPECT_EQ(lstat_of(root_ / "outside").st_mode & 07777, 0755U);
    std::vector<std::string> beside;
    for (const auto& item : fs::directory_iterator(root_)) {
      beside.push_back(item.path().filename().string());
    }
    // directory_iterator promises no order. The list includes "blob", so this check holds only
    // after an unpack has written it.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"blob", "out", "outside", "target"}));
  }
};

// The tree prefill makes, in the format of list_tree: path, kind, mode, and the content after "=".
// The two have to change together, as the expected tree of a case is worked out from these lines.
const std::vector<std::string> kPrefilled = {
    "a dir 0755",     "a/b file 0644 =b", "a/c dir 0755",  "a/c/d file 0644 =d",
    "f file 0644 =f", "o link -> ../out", "up link -> ..",
};

// One layer and its effect on the prefilled target. The trailing members have defaults, so a case
// that only fails can stop after its error text. The tree is compared for failing cases as well.
struct LayerCase {
  std::string name;
  // Receives the path of the directory around the target, for links and names that have to be
  // absolute.
  std::function<void(TarWriter&, const std::string& root)> layer;
  std::string error;                      // with "{T}" for the target's path; empty for success
  std::vector<std::string> removed = {};  // lines of kPrefilled that are gone
  // "{R}" stands for the path of the directory around the target.
  std::vector<std::string> added = {};    // lines that are new
  // Compared only when the case succeeds; a failed unpack returns no summary.
  UnpackSummary summary = {};
  // If set, this warning must be logged exactly once; if empty, warnings are not looked at.
  std::string warning = {};
};

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the pattern cannot
  // loop: replacing "a" by "aa" in "a" gives "aa" and stops.
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TEST_F(HostileLayerTest, LayersApplyOrFailWithTheirExactText) {
  const auto file = [](std::string path, std::string data) {
    // Captures copies, because the returned function is called long after the parameters are gone.
    return [path, data](TarWriter& tar, const std::string&) { tar.file(path, data); };
  };
  const std::vector<LayerCase> cases = {
      {"whiteout of a file", file("a/.wh.b", ""), "", {"a/b file 0644 =b"}, {}, {.whiteouts = 1}},
      {"whiteout of a directory",
       file("a/.wh.c", ""),
       "",
       {"a/c dir 0755", "a/c/d file 0644 =d"},
       {},
       {.whiteouts = 1}},
      {"whiteout of a link removes the link only",
       file(".wh.o", ""),
       "",
       {"o link -> ../out"},
       {},
       {.whiteouts = 1}},
      {"whiteout with an empty name", file("a/.wh.", ""),
       "unsafe path in layer tar entry \"a/.wh.\": whiteout entry with empty target name"},
      {"whiteout of the target's parent", file(".wh...", ""),
       "unsafe path in layer tar entry \".wh...\": whiteout entry names `.` or `..`"},
      {"whiteout of a directory itself", file("a/.wh..", ""),
       "unsafe path in layer tar entry \"a/.wh..\": whiteout entry names `.` or `..`"},
      {"opaque marker clears entries before it, keeps those after",
       [](TarWriter& tar, const std::string&) {
         // "a/x" is written and then removed by the marker, so it counts as an entry but appears
         // in neither list. "a/y" comes later and stays, which makes two entries and one line
         // added.
         tar.file("a/x", "x").file("a/.wh..wh..opq", "").file("a/y", "y");
       },
       "",
       {"a/b file 0644 =b", "a/c dir 0755", "a/c/d file 0644 =d"},
       {"a/y file 0644 =y"},
       {.entries = 2, .opaque_dirs = 1, .ownership_skipped = 0}},
      {"unknown AUFS metadata",
       file(".wh..wh.plnk", "x"),
       "",
       {},
       {},
       {},
       "ignoring unknown AUFS metadata entry"},
      {"absolute path", file("/etc/x", "x"),
       "unsafe path in layer tar entry \"/etc/x\": absolute paths are not allowed in layer tars"},
      {"parent traversal", file("a/../b", "x"),
       "unsafe path in layer tar entry \"a/../b\": `..` path traversal is not allowed in layer "
       "tars"},
      {"the target itself",
       [](TarWriter& tar, const std::string&) { tar.dir("./", 0700); },
       "",
       {},
       {}},
      {"whiteout below a symlinked directory", file("up/.wh.out", ""),
       "unsafe path in layer tar entry \"up/.wh.out\": whiteout path traverses a symlinked "
       "directory"},
      {"opaque marker below a symlinked directory", file("up/.wh..wh..opq", ""),
       "unsafe path in layer tar entry \"up/.wh..wh..opq\": opaque marker path traverses a "
       "symlinked directory"},
      {"file below a link to the root",
       [](TarWriter& tar, const std::string&) { tar.symlink("l", "/").file("l/x", "x"); },
       "failed to unpack tar entry \"l/x\" to {T}/l/x: trying to unpack outside of destination "
       "path: {T}",
       {},
       {"l link -> /"}},
      {"new directory below a link to the outside",
       [](TarWriter& tar, const std::string& root) {
         // The link itself is written, since a link may point anywhere. The failure comes when
         // "new" would have to be created through it.
         tar.symlink("l", root + "/outside").file("l/new/x", "x");
       },
       "failed to unpack tar entry \"l/new/x\" to {T}/l/new/x: failed to create `{T}/l/new`: "
       "trying "
       "to unpack outside of destination path: {T}",
       {},
       {"l link -> {R}/outside"}},
      {"hard link to ../out",
       [](TarWriter& tar, const std::string&) { tar.hard_link("h", "../out"); },
       "failed to unpack tar entry \"h\" to {T}/h: failed to unpack `{T}/h`: trying to unpack "
       "outside of destination path: {T}"},
      {"hard link to a symlink that points outside",
       [](TarWriter& tar, const std::string&) { tar.hard_link("h", "o"); },
       "failed to unpack tar entry \"h\" to {T}/h: failed to unpack `{T}/h`: trying to unpack "
       "outside of destination path: {T}"},
      {"hard link to an absolute name",
       [](TarWriter& tar, const std::string& root) { tar.hard_link("h", root + "/out"); },
       "failed to unpack tar entry \"h\" to {T}/h: failed to unpack `{T}/h`: trying to unpack "
       "outside of destination path: {T}"},
      {"hard link to a missing name",
       [](TarWriter& tar, const std::string&) { tar.hard_link("h", "nope"); },
       "failed to unpack tar entry \"h\" to {T}/h: failed to unpack `{T}/h`: No such file or "
       "directory while canonicalizing {T}/nope"},
      {"hard link inside the target",
       [](TarWriter& tar, const std::string&) { tar.hard_link("a/h", "a/b"); },
       "",
       {},
       {"a/h file 0644 =b"},
       {.entries = 1}},
      {"file over a symlink to the outside replaces the link",
       file("o", "new"),
       "",
       {"o link -> ../out"},
       {"o file 0644 =new"},
       {.entries = 1}},
      {"file over a directory replaces the directory",
       file("a/c", "file"),
       "",
       {"a/c dir 0755", "a/c/d file 0644 =d"},
       {"a/c file 0644 =file"},
       {.entries = 1}},
      {"directory over a file replaces the file",
       [](TarWriter& tar, const std::string&) { tar.dir("f", 0700); },
       "",
       {"f file 0644 =f"},
       {"f dir 0700"},
       {.entries = 1}},
      {"file below a symlinked parent over a link to the outside",
       [](TarWriter& tar, const std::string&) {
         // clear_the_way does nothing below the symlinked parent "in", so the extractor alone has
         // to replace the link "a/o2". Following it would overwrite "out" beside the target.
         tar.symlink("in", "a").symlink("a/o2", "../../out").file("in/o2", "new");
       },
       "",
       {},
       {"in link -> a", "a/o2 file 0644 =new"},
       {.entries = 3}},
      {"directory below a symlinked parent over a link to the outside",
       [](TarWriter& tar, const std::string& root) {
         // The same for a directory: setting mode 0700 through the link would change "outside",
         // which has to stay at 0755.
         tar.symlink("in", "a").symlink("a/esc", root + "/outside").dir("in/esc/", 0700);
       },
       "",
       {},
       {"in link -> a", "a/esc dir 0700"},
       {.entries = 3}},
      {"directory replaced by a link to the outside between entries",
       [](TarWriter& tar, const std::string& root) {
         // "a/x" makes the extractor resolve "a" as a real directory. If that result survived the
         // swap to a link, "a/y" would be taken as lying inside the target; it has to be refused.
         tar.file("a/x", "x").symlink("a", root + "/outside").file("a/y", "y");
       },
       "failed to unpack tar entry \"a/y\" to {T}/a/y: trying to unpack outside of destination "
       "path: {T}",
       {"a dir 0755", "a/b file 0644 =b", "a/c dir 0755", "a/c/d file 0644 =d"},
       {"a link -> {R}/outside"}},
      {"whited-out directory recreated as a link to the outside",
       [](TarWriter& tar, const std::string& root) {
         // Here the directory goes by a whiteout instead, which takes the other way to
         // forget_resolved_paths, the one in process_entry.
         tar.file(".wh.a", "").symlink("a", root + "/outside").file("a/z", "z");
       },
       "failed to unpack tar entry \"a/z\" to {T}/a/z: trying to unpack outside of destination "
       "path: {T}",
       {"a dir 0755", "a/b file 0644 =b", "a/c dir 0755", "a/c/d file 0644 =d"},
       {"a link -> {R}/outside"}},
      {"entries over earlier entries of the same layer in a new directory",
       [](TarWriter& tar, const std::string&) {
         // Each name is used twice with a different kind: file to directory, directory to file,
         // link to file, hard link to file.
         tar.file("n/x", "x").dir("n/x/", 0700).dir("n/y/", 0700).file("n/y", "f");
         // "n/h" first shares its file with "n/z". Writing "h" must give it a file of its own, so
         // "n/z" still holds "z" at the end.
         tar.symlink("n/z", "x").file("n/z", "z").hard_link("n/h", "n/z").file("n/h", "h");
       },
       "",
       {},
       {"n dir 0755", "n/h file 0644 =h", "n/x dir 0700", "n/y file 0644 =f", "n/z file 0644 =z"},
       {.entries = 8}},
      {"old-style header whose name ends with a slash",
       [](TarWriter& tar, const std::string&) {
         // The slash at the end is what makes this a directory.
         tar.add({.name = "olddir/", .mode = 0750, .magic = tar_testing::TarMagic::old});
       },
       "",
       {},
       {"olddir dir 0750"},
       {.entries = 1}},
      {"uid beyond 32 bits",
       [](TarWriter& tar, const std::string&) {
         // The smallest uid that is refused. The gid of 7 would be valid but is skipped along with
         // it, and the file is still written.
         tar.add({.name = "big", .uid = std::uint64_t{1} << 32, .gid = 7}, "x");
       },
       "",
       {},
       {"big file 0644 =x"},
       {.entries = 1, .ownership_skipped = 1},
       "uid/gid out of range, skipping chown"},
      {"unreadable uid",
       [](TarWriter& tar, const std::string&) {
         // Offset 108 is the eight-byte uid field of a tar header, and letters are not octal
         // digits. The length is passed because the literal would otherwise end at its first null
         // byte.
         tar.add({.name = "nouid", .patches = {{108, std::string("zz\0\0\0\0\0\0", 8)}}}, "x");
       },
       "",
       {},
       {"nouid file 0644 =x"},
       {.entries = 1, .ownership_skipped = 1},
       "unreadable numeric uid/gid in tar header, skipping chown"},
      {"set-user-id, set-group-id and sticky bits",
       [](TarWriter& tar, const std::string&) {
         // The owners differ from root, so a change of owner takes place, and on Linux that clears
         // the set-id bits unless they are put back. The sticky directory has none to lose.
         tar.add({.name = "su", .mode = 04755, .uid = 1000}, "s")
             .add({.name = "sg", .mode = 02755, .gid = 1000}, "g")
             .add({.type = '5', .name = "st/", .mode = 01777});
       },
       "",
       {},
       {"sg file 2755 =g", "st dir 1777", "su file 4755 =s"},
       {.entries = 3}},
      {"character device written as a regular file",
       [](TarWriter& tar, const std::string&) {
         // The expected line shows an empty regular file with mode 0666, in a parent directory the
         // archive has no entry for.
         tar.add({.type = '3', .name = "dev/null", .mode = 0666});
       },
       "",
       {},
       {"dev dir 0755", "dev/null file 0666 ="},
       {.entries = 1}},
      {"pax global header",
       [](TarWriter& tar, const std::string&) {
         // A global header is not an entry, so only the file after it counts.
         tar.pax({{"comment", "x"}}, 'g').file("after-g", "g");
       },
       "",
       {},
       {"after-g file 0644 =g"},
       {.entries = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the prefilled tree, so the order of the table does not matter.
    reset();
    TarWriter tar;
    c.layer(tar, root_.string());
    // A new capture for each case, so a warning from an earlier one cannot add to the count.
    logging::ScopedCapture capture;
    const auto result = unpack(tar.finish());
    const std::string expected_error = replace_all(c.error, "{T}", target());
    EXPECT_EQ(result.error, expected_error);
    if (expected_error.empty()) {
      EXPECT_EQ(result.summary, c.summary);
    }
    // The expected tree is the prefilled lines without the removed ones, plus the added ones. For
    // a failing layer this also proves what was written before the failure.
    std::vector<std::string> expected;
    for (const auto& line : kPrefilled) {
      if (std::find(c.removed.begin(), c.removed.end(), line) == c.removed.end()) {
        expected.push_back(line);
      }
    }
    for (const auto& line : c.added) expected.push_back(replace_all(line, "{R}", root_.string()));
    // The added lines were put at the end, while the listing comes in sorted order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tar_testing::list_tree(target_), expected);
    if (!c.warning.empty()) {
      EXPECT_EQ(capture.count({.level = logging::Level::warn, .message = c.warning}), 1U);
    }
    expect_outside_untouched();
  }
}

TEST_F(LayerTest, ModificationTimeZeroIsWrittenAsOneSecond) {
  TarWriter tar;
  tar.add({.name = "zero", .mtime = 0}, "z").add({.name = "later", .mtime = 1234567}, "l");
  // lstat_of reads the time of the link itself, so this checks that links go through the same rule
  // as files.
  tar.add({.type = '2', .name = "link", .link = "zero", .mtime = 0});
  ASSERT_EQ(unpack(tar.finish()).error, "");
  EXPECT_EQ(lstat_of(target_ / "zero").st_mtime, 1);
  // The access time is set along with the modification time, and by the same rule: 0 becomes 1,
  // while 1234567 would stay.
  EXPECT_EQ(lstat_of(target_ / "zero").st_atime, 1);
  EXPECT_EQ(lstat_of(target_ / "later").st_mtime, 1234567);
  EXPECT_EQ(lstat_of(target_ / "link").st_mtime, 1);
}

TEST_F(LayerTest, FileModesComeOutWholeWhateverTheUmask) {
  // Modes the umask leaves whole and modes it would narrow, with set-id bits and a change of
  // owner among them.
  const mode_t before = ::umask(027);
  TarWriter tar;
  // Under umask 027 a plain create would turn 0777 into 0750 and 0664 into 0640, whereas 0640 and
  // 0600 would pass unchanged.
  tar.add({.name = "kept", .mode = 0640}, "k")
      .add({.name = "wide", .mode = 0777}, "w")
      .add({.name = "group-write", .mode = 0664, .uid = 1000, .gid = 1000}, "g")
      .add({.name = "none", .mode = 0}, "n")
      .add({.name = "owned", .mode = 0600, .uid = 1000, .gid = 1000}, "o")
      .add({.name = "setuid", .mode = 04750, .uid = 1000}, "s");
  // The result is kept and compared only after the umask is back, since a failed ASSERT leaves the
  // test at once and would pass the changed umask on to later tests.
  const auto result = unpack(tar.finish());
  ::umask(before);
  ASSERT_EQ(result.error, "");
  const std::pair<const char*, unsigned> expected[] = {
      {"kept", 0640}, {"wide", 0777},  {"group-write", 0664},
      {"none", 0},    {"owned", 0600}, {"setuid", 04750},
  };
  for (const auto& [name, mode] : expected) {
    EXPECT_EQ(lstat_of(target_ / name).st_mode & 07777, mode) << name;
  }
  // Owners can be compared only as root; the modes above have to come out right in either case.
  if (::geteuid() == 0) {
    EXPECT_EQ(lstat_of(target_ / "owned").st_uid, 1000U);
    EXPECT_EQ(lstat_of(target_ / "setuid").st_uid, 1000U);
  }
}

TEST_F(LayerTest, NumericOwnersComeFromTheHeaderFields) {
  TarWriter tar;
  tar.add({.name = "owned", .uid = 1234, .gid = 5678}, "o");
  // The owner of a link is its own: 42 has to land on the link and leave 1234 on the file it
  // points at.
  tar.add({.type = '2', .name = "link", .link = "owned", .uid = 42, .gid = 43});
  // A PAX uid is not consulted.
  tar.pax({{"uid", "999"}}).add({.name = "pax-owned", .uid = 7, .gid = 8}, "p");
  ASSERT_EQ(unpack(tar.finish()).error, "");
  EXPECT_EQ(lstat_of(target_ / "owned").st_uid, 1234U);
  EXPECT_EQ(lstat_of(target_ / "owned").st_gid, 5678U);
  EXPECT_EQ(lstat_of(target_ / "link").st_uid, 42U);
  // 7 is the value of the header field. 999 would mean that the PAX record had won.
  EXPECT_EQ(lstat_of(target_ / "pax-owned").st_uid, 7U);
}

// ---- Compression, digests and GNU tar as the reference ----

std::string sample_stream() {
  // Ten entries that make thirteen paths: "home", "usr" and "usr/bin" have no entry of their own
  // and are created on the way.
  TarWriter tar;
  tar.add({.type = '5', .name = "etc/", .mode = 0755, .uid = 0, .gid = 0, .mtime = 1600000000});
  tar.add({.name = "etc/passwd", .mode = 0644, .mtime = 1600000001}, "root:x:0:0::/root:/bin/sh\n");
  tar.add({.name = "etc/shadow", .mode = 0640, .uid = 0, .gid = 42, .mtime = 1600000002}, "s");
  tar.add({.type = '5', .name = "home/user/", .mode = 0700, .uid = 1000, .gid = 1000});
  // Random data keeps the compressed blobs at roughly 300000 bytes too, instead of letting them
  // shrink to almost nothing.
  tar.add({.name = "home/user/big", .mode = 0600, .uid = 1000, .gid = 1000, .mtime = 1600000003},
          random_bytes(300000, 1));
  tar.add({.name = "home/user/empty", .mode = 0444, .uid = 1000, .gid = 1000, .mtime = 5}, "");
  tar.add({.name = "usr/bin/su", .mode = 04755, .mtime = 1600000004}, "setuid");
  tar.add({.type = '2', .name = "usr/bin/link", .link = "su", .mode = 0777, .mtime = 1600000005});
  // Comes after its source, which has to exist when the link is made. The set-user-id bit must
  // survive the change of owner, and apply_ownership reads it from the file because this header
  // does not carry it.
  tar.add({.type = '1', .name = "usr/bin/hard", .link = "usr/bin/su", .mtime = 1600000006});
  tar.add({.type = '5', .name = "tmp/", .mode = 01777});
  return tar.finish();
}

TEST_F(LayerTest, PlainGzipAndZstdGiveOneDiffIdAndTheTreeGnuTarExtracts) {
  const std::string stream = sample_stream();
  const std::string diff_id = tar_testing::sha256_digest(stream);
  tar_testing::write_file(root_ / "plain.tar", stream);
  make_dir(root_ / "reference");
  // The two options make tar apply the stored owners and the full modes, whatever the user and the
  // umask are.
  ASSERT_EQ(tar_testing::run_shell("tar --same-owner --same-permissions -xf " +
                                   (root_ / "plain.tar").string() + " -C " +
                                   (root_ / "reference").string()),
            0);
  const tar_testing::TreeOptions options{.owners = true, .file_times = true};
  const auto reference = tar_testing::list_tree(root_ / "reference", options);
  // Guards the comparisons below: an empty reference tree would equal an empty result.
  ASSERT_EQ(reference.size(), 13U);
  struct Case {
    LayerCompression compression;
    std::string blob;
  };
  const Case cases[] = {
      {LayerCompression::none, stream},
      {LayerCompression::gzip, tar_testing::gzip_compress(stream)},
      {LayerCompression::zstd, tar_testing::zstd_compress(stream)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.compression));
    // Starts from an empty target for each compression, so files left by the previous one cannot
    // hide a missing entry.
    fs::remove_all(target_);
    make_dir(target_);
    // One diff id serves the three blobs because the hash is taken behind the decoder, over the
    // uncompressed stream.
    const auto result = unpack_blob(c.blob, c.compression, diff_id);
    ASSERT_EQ(result.error, "");
    // The other counts have to be zero, the skipped owners among them, so this needs root.
    EXPECT_EQ(result.summary, (UnpackSummary{.entries = 10}));
    EXPECT_EQ(tar_testing::list_tree(target_, options), reference);
  }
}

TEST_F(LayerTest, OnlyTheFirstOfTwoGzipMembersIsDecodedAndHashed) {
  TarWriter first;
  first.file("first", "1");
  TarWriter second;
  second.file("second", "2");
  const std::string blob =
      tar_testing::gzip_compress(first.finish()) + tar_testing::gzip_compress(second.finish());
  // The digest over both streams has to fail, because decoding ends with the first member.
  const auto both = unpack_blob(blob, LayerCompression::gzip,
                                tar_testing::sha256_digest(first.finish() + second.finish()));
  EXPECT_EQ(both.kind, UnpackError::Kind::diff_id_mismatch);
  const auto result =
      unpack_blob(blob, LayerCompression::gzip, tar_testing::sha256_digest(first.finish()));
  EXPECT_EQ(result.error, "");
  // Both runs wrote into this target, so a missing "second" shows that neither of them unpacked
  // the other member.
  EXPECT_EQ(tar_testing::list_tree(target_), (std::vector<std::string>{"first file 0644 =1"}));
}

TEST_F(LayerTest, ConcatenatedZstdFramesAreAllDecoded) {
  TarWriter tar;
  tar.file("one", "1").file("two", std::string(100000, '2'));
  const std::string stream = tar.finish();
  // Byte 700 lies inside the data block of "one", which runs from 512 to 1023, so the second frame
  // starts in the middle of an entry.
  const std::string blob = tar_testing::zstd_compress(stream.substr(0, 700)) +
                           tar_testing::zstd_compress(stream.substr(700));
  const auto result = unpack_blob(blob, LayerCompression::zstd, tar_testing::sha256_digest(stream));
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.summary, (UnpackSummary{.entries = 2}));
}

TEST_F(LayerTest, AMismatchIsFoundAfterEveryEntryWasWritten) {
  TarWriter tar;
  tar.file("one", "1").file("two", "2");
  const std::string stream = tar.finish();
  // A well-formed digest of other content: it passes the check at the start and fails only at the
  // end.
  const std::string wrong = tar_testing::sha256_digest("something else");
  const auto result = unpack_blob(stream, LayerCompression::none, wrong);
  EXPECT_EQ(result.error, "layer diff id mismatch: manifest says " + wrong + ", blob content is " +
                              tar_testing::sha256_digest(stream));
  // The files are there although the unpack failed, since the comparison comes after the last
  // entry.
  EXPECT_EQ(tar_testing::list_tree(target_),
            (std::vector<std::string>{"one file 0644 =1", "two file 0644 =2"}));
}

TEST_F(LayerTest, BytesAfterTheEndOfArchiveCountInTheDigest) {
  TarWriter tar;
  tar.file("one", "1");
  // The tar reader stops at the end of the archive. The zeros and the text behind it reach the
  // hash only because unpack_layer_sync reads the stream to its end.
  const std::string stream = tar.finish() + std::string(10240, '\0') + "trailing bytes";
  EXPECT_EQ(unpack(stream).error, "");
  // The digest of the archive without its tail must not be accepted for the longer blob.
  const auto without =
      unpack_blob(stream, LayerCompression::none, tar_testing::sha256_digest(tar.finish()));
  EXPECT_EQ(without.kind, UnpackError::Kind::diff_id_mismatch);
}

TEST_F(LayerTest, TheExpectedDiffIdIsCheckedBeforeTheBlobIsOpened) {
  // The right length and hexadecimal digits, but in upper case, which the parser refuses.
  const std::string upper = "sha256:" + std::string(64, 'A');
  EXPECT_EQ(chain_text(UnpackError::invalid_diff_id(parse_sha256_digest(upper).error())),
            "invalid expected diff id: invalid sha256 digest \"" + upper +
                "\": expected lowercase hexadecimal characters after the prefix");
  try {
    // The blob does not exist, so opening it first would give an error of kind open instead.
    unpack_layer_sync(root_ / "no-such-blob", LayerCompression::gzip, upper, target_);
    FAIL() << "unpacked";
  } catch (const UnpackError& e) {
    EXPECT_EQ(e.kind(), UnpackError::Kind::invalid_diff_id);
    EXPECT_EQ(std::string(e.what()), "invalid expected diff id: invalid sha256 digest \"" + upper +
                                         "\": expected lowercase hexadecimal characters after the "
                                         "prefix");
  }
  try {
    // With a valid digest the same call gets as far as opening the blob.
    unpack_layer_sync(root_ / "no-such-blob", LayerCompression::gzip,
                      tar_testing::sha256_digest(""), target_);
    FAIL() << "unpacked";
  } catch (const UnpackError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to open layer blob " +
                                         (root_ / "no-such-blob").string() +
                                         ": No such file or directory");
  }
}

// The peak resident set of this process since `reset_peak_memory`, in bytes.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Reads a line such as "VmRSS:   2048 kB": stoull skips the blanks, stops before the unit, and
// 2048 times 1024 gives bytes. A key that is not found gives 0.
std::size_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// A gzip blob of one old GNU sparse entry whose extension-block chain holds `regions` map
// entries (all alike, so the blob stays small), compressed block by block.
void write_sparse_chain_blob(const fs::path& path, std::uint64_t regions) {
  // Two numbers of eleven octal digits with a null byte each, 24 bytes in all.
  const std::string region = fmt::format("{:011o}", 0) + '\0' + fmt::format("{:011o}", 1) + '\0';
  std::string map;
  // Four regions fit into the header itself. Placed at 386 they take 96 bytes and end at 482,
  // where the flag for a following extension block is set.
  for (int i = 0; i < 4; ++i) map += region;
  // Sizes no data follows: the map is read before the data could prove them.
  constexpr std::uint64_t kClaimed = std::uint64_t{1} << 32;
  // 4294967296 is 40000000000 in octal, which just fills the eleven digits of the field.
  const std::string header = tar_testing::tar_header(
      {.type = 'S',
       .name = "hostile",
       .size = kClaimed,
       .magic = tar_testing::TarMagic::gnu,
       .patches = {{386, map}, {482, "\1"}, {483, fmt::format("{:011o}", kClaimed)}}},
      kClaimed);
  std::string block(512, '\0');
  // 21 regions of 24 bytes fill bytes 0 to 503. The byte after them is the flag that another block
  // follows, and it is set in each block, so the chain does not end by itself.
  for (int i = 0; i < 21; ++i) std::copy(region.begin(), region.end(), block.begin() + i * 24);
  block[504] = '\1';
  z_stream z{};
  // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer.
  ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::ofstream out(path, std::ios::binary);
  std::string buffer(64 * 1024, '\0');
  const auto feed = [&](std::string_view bytes, int flush) {
    // zlib takes a pointer to non-const input but does not write through it, so the cast does no
    // harm.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    // A full output buffer means that more may be waiting, so deflate is called again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  };
  feed(header, Z_NO_FLUSH);
  // 8388608 regions make 399457 whole blocks, about 195 MiB of tar. Feeding one block again and
  // again keeps that out of this process's memory, which the test is about to measure.
  for (std::uint64_t i = 0; i < regions / 21; ++i) feed(block, Z_NO_FLUSH);
  feed(std::string(1024, '\0'), Z_FINISH);
  deflateEnd(&z);
}

TEST_F(LayerTest, ALongSparseMapIsRefusedNamingTheEntryWithinAFixedMemoryBound) {
  // 8 M map entries, 128 MiB as regions in memory, from a blob of about a megabyte.
  write_sparse_chain_blob(blob_path(), std::uint64_t{8} << 20);
  // Shows that the blob itself is small, so the memory in question would come from the map and not
  // from the input.
  ASSERT_LT(fs::file_size(blob_path()), 4U << 20);
  reset_peak_memory();
  const std::size_t before = status_bytes("VmRSS:");
  // If the reset had no effect, an old peak from an earlier test would remain and the last
  // comparison would say nothing about this unpack.
  ASSERT_LT(status_bytes("VmHWM:"), before + (8U << 20)) << "the peak was not reset";
  std::string error;
  try {
    // The digest does not matter here: the map is refused long before the end of the stream.
    unpack_layer_sync(blob_path(), LayerCompression::gzip, tar_testing::sha256_digest(""), target_);
  } catch (const UnpackError& e) {
    error = e.what();
  }
  const std::size_t peak = status_bytes("VmHWM:");
  // The limit of 1048576 regions is an eighth of what the blob offers.
  EXPECT_EQ(error, "failed to read layer tar stream from " + blob_path().string() +
                       ": sparse map of tar entry \"hostile\" holds more than 1048576 regions");
  // min keeps the unsigned subtraction from wrapping when the peak is below the starting value.
  std::cout << "[ measured ] peak resident set " << ((peak - std::min(peak, before)) >> 20)
            << " MiB above the " << (before >> 20) << " MiB before the unpack\n";
  // The bound is half of the 128 MiB the whole map would take, so collecting it first and refusing
  // it afterwards would fail here.
  EXPECT_LT(peak, before + (64U << 20));
}

// The display text alone is what reaches an engine API client: it must carry the reason.
TEST_F(LayerTest, AFailedEntrysOwnTextKeepsTheReasonBelowIt) {
  make_file(root_ / "out", "secret");
  TarWriter link;
  link.hard_link("h", "../out");
  const std::string stream = link.finish();
  tar_testing::write_file(blob_path(), stream);
  try {
    unpack_layer_sync(blob_path(), LayerCompression::none, tar_testing::sha256_digest(stream),
                      target_);
    FAIL() << "unpacked";
  } catch (const UnpackError& e) {
    EXPECT_EQ(e.kind(), UnpackError::Kind::unpack_entry);
    // Compares what() alone, not the chain: the reason has to be in the outer text, put there by
    // failure_text.
    EXPECT_EQ(std::string(e.what()),
              "failed to unpack tar entry \"h\" to " + target() + "/h: failed to unpack `" +
                  target() + "/h`: trying to unpack outside of destination path: " + target());
  }

  // A full file system: a 64 KiB tmpfs of its own as the target (mounting needs root).
  if (::mount("tmpfs", target_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    // The first half has been checked by now; only the full file system is skipped.
    GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  }
  // Unmounts on any way out of the test, before the temporary directory is removed. MNT_DETACH
  // works even while something still uses the mount.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{target_};
  TarWriter big;
  big.file("big", random_bytes(1 << 20, 7));
  const std::string full = big.finish();
  // The blob lies beside the mount, so only the unpacked file meets the limit of 64 KiB.
  tar_testing::write_file(blob_path(), full);
  try {
    unpack_layer_sync(blob_path(), LayerCompression::none, tar_testing::sha256_digest(full),
                      target_);
    FAIL() << "1 MiB fitted into 64 KiB";
  } catch (const UnpackError& e) {
    EXPECT_EQ(e.kind(), UnpackError::Kind::unpack_entry);
    EXPECT_EQ(std::string(e.what()), "failed to unpack tar entry \"big\" to " + target() +
                                         "/big: failed to unpack `" + target() +
                                         "/big`: No space left on device");
  }
}

TEST_F(LayerTest, BrokenStreamsAreReadErrorsBetweenEntriesAndEntryErrorsInsideData) {
  TarWriter tar;
  // The header of "one" starts at 0 and its data at 512; the header of "two" starts at 1024 and
  // its data at 1536.
  tar.file("one", "1").file("two", random_bytes(200000, 2));
  const std::string stream = tar.finish();
  const std::string diff_id = tar_testing::sha256_digest(stream);
  const std::string blob = blob_path().string();
  struct Case {
    std::string name;
    std::string bytes;
    LayerCompression compression;
    std::string error;
  };
  // Ends the gzip blob where the first `at` bytes of the stream have been flushed, so the decoder
  // delivers these and then finds the input cut off.
  const auto cut = [&](std::size_t at) {
    const auto gz = tar_testing::gzip_with_flush(stream, at);
    return gz.member.substr(0, gz.prefix_size);
  };
  std::string bad_checksum = stream;
  bad_checksum[1024 + 3] ^= 1;  // the name of the second header
  // Nearly the whole stream is the random data of "two", so half of the compressed blob ends
  // inside it.
  std::string corrupt_zstd = tar_testing::zstd_compress(stream);
  corrupt_zstd.resize(corrupt_zstd.size() / 2);
  const Case cases[] = {
      {"gzip cut between entries", cut(1024), LayerCompression::gzip,
       "failed to read layer tar stream from " + blob + ": unexpected end of gzip stream"},
      {"gzip cut inside the data", cut(1024 + 512 + 1000), LayerCompression::gzip,
       "failed to unpack tar entry \"two\" to " + target() + "/two: failed to unpack `" + target() +
           "/two`: unexpected end of gzip stream"},
      {"zstd cut inside the data", corrupt_zstd, LayerCompression::zstd,
       "failed to unpack tar entry \"two\" to " + target() + "/two: failed to unpack `" + target() +
           "/two`: unexpected end of zstd stream inside a frame"},
      {"corrupted header checksum", bad_checksum, LayerCompression::none,
       "failed to read layer tar stream from " + blob + ": archive header checksum mismatch"},
      {"not gzip at all", stream, LayerCompression::gzip,
       "failed to read layer tar stream from " + blob +
           ": corrupt gzip stream: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    make_dir(target_);
    const auto result = unpack_blob(c.bytes, c.compression, diff_id);
    EXPECT_EQ(result.error, c.error);
    // What came before the failure stays written.
    if (c.name != "not gzip at all") {
      // The blob that is not gzip is left out because its decoder fails on the first bytes, before
      // there is an entry to write.
      EXPECT_EQ(tar_testing::read_file(target_ / "one"), "1");
    }
  }
}

TEST_F(LayerTest, AnUnprivilegedRunWritesEverythingAndCountsTheOwnersItCouldNotApply) {
  ASSERT_EQ(::getuid(), 0U) << "the test drops to uid 65534 from root";
  // The child runs as another user and has to pass through this directory to reach the blob and
  // the target.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(target_.c_str(), 65534, 65534), 0);
  TarWriter tar;
  tar.dir("etc/", 0755)
      .file("etc/hosts", "h")
      .add({.name = "owned", .uid = 1000, .gid = 1000}, "o");
  tar.add({.type = '2', .name = "link", .link = "owned"});
  const std::string stream = tar.finish();
  tar_testing::write_file(blob_path(), stream);
  ASSERT_EQ(::chmod(blob_path().c_str(), 0644), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The privileges are dropped in a child because they cannot be taken back; this process stays
  // root and can clean up. The child leaves through _exit, so it runs none of the test's own
  // cleanup.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Checks made in the child would not reach this process's test result, so it sends one line
    // through the pipe to be compared here.
    std::string report;
    // Groups and gid go first: after setuid the process no longer has the right to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      report = "could not drop privileges";
    } else {
      logging::ScopedCapture capture;
      try {
        const auto summary = unpack_layer_sync(blob_path(), LayerCompression::none,
                                               tar_testing::sha256_digest(stream), target_);
        const auto warnings =
            capture.matching({.level = logging::Level::warn,
                              .message = "could not apply numeric ownership (unprivileged run?)"});
        // The summary and the single warning have to agree, so the report carries the count from
        // both.
        report = fmt::format("entries={} skipped={} warnings={} field={}", summary.entries,
                             summary.ownership_skipped, warnings.size(),
                             warnings.empty() ? "" : *warnings[0].field_text("skipped"));
      } catch (const std::exception& e) {
        report = e.what();
      }
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  // Ends when read returns 0, which needs every writing end closed: the child's by its exit and
  // this process's own just above.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The four entries name owners that uid 65534 may not give away, and the skips are gathered into
  // one warning.
  EXPECT_EQ(report, "entries=4 skipped=4 warnings=1 field=4");
  EXPECT_EQ(tar_testing::read_file(target_ / "etc" / "hosts"), "h");
  EXPECT_EQ(lstat_of(target_ / "owned").st_uid, 65534U);
}

// ---- Streams written by GNU tar ----

class GnuTarStreamTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    source_ = root_ / "source";
    make_dir(source_);
  }
  // Archives the source with GNU tar's `options` and unpacks the result.
  UnpackResult archive_and_unpack(const std::string& options) {
    const fs::path archive = root_ / "gnu.tar";
    // Archiving "." puts "./" before the names and adds an entry for the directory itself, so
    // these tests also cover dropped "." components and the entry that names the target.
    EXPECT_EQ(tar_testing::run_shell("tar " + options + " -cf " + archive.string() + " -C " +
                                     source_.string() + " ."),
              0);
    return unpack(tar_testing::read_file(archive));
  }
  fs::path source_;
};

TEST_F(GnuTarStreamTest, SparseFilesKeepTheirContentAndTheirHoles) {
  const fs::path sparse = source_ / "sparse";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string head = random_bytes(8192, 3);
    const std::string tail = random_bytes(4096, 4);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), 8192);
    // 8 KiB at the start and 4 KiB at 3 MiB leave a hole between them, and ftruncate adds another
    // from there to 8 MiB.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 3 << 20), 4096);
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    ::close(fd);
  }
  const auto result = archive_and_unpack("--format=gnu --sparse");
  ASSERT_EQ(result.error, "");
  const fs::path written = target_ / "sparse";
  EXPECT_EQ(tar_testing::read_file(written), tar_testing::read_file(sparse));
  const struct stat st = lstat_of(written);
  EXPECT_EQ(st.st_size, 8 << 20);
  // st_blocks counts units of 512 bytes. With the holes written out the file would take 8 MiB, far
  // above this bound of 2 MiB; the data itself is only 12 KiB.
  EXPECT_LT(st.st_blocks * 512, st.st_size / 4);
}

TEST_F(GnuTarStreamTest, LongNamesAndLinkNamesInGnuAndPaxFormats) {
  // 171 bytes of directories and a file name of 124 make a path of 296 with the slash. That is
  // more than the 100-byte name field of a tar header holds, so the archives need long-name
  // records.
  const std::string deep = std::string(90, 'd') + "/" + std::string(80, 'e');
  make_dir(source_ / deep);
  make_file(source_ / deep / (std::string(120, 'f') + ".txt"), "long");
  const std::string long_target = deep + "/" + std::string(120, 'f') + ".txt";
  // The link's target is the same 296 bytes long, which tests the records for link names as well.
  fs::create_symlink(long_target, source_ / "symlink-with-a-long-target");
  ASSERT_EQ(
      ::link((source_ / long_target).c_str(), (source_ / deep / std::string(110, 'h')).c_str()), 0);
  const auto expected = tar_testing::list_tree(source_);
  for (const std::string format : {"--format=gnu", "--format=pax"}) {
    SCOPED_TRACE(format);
    fs::remove_all(target_);
    make_dir(target_);
    const auto result = archive_and_unpack(format);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(tar_testing::list_tree(target_), expected);
    // A count of 2 shows that the second name is still a link to the same file and not a copy.
    EXPECT_EQ(lstat_of(target_ / deep / std::string(110, 'h')).st_nlink, 2U);
  }
}

TEST_F(GnuTarStreamTest, PaxPathsKeepTheirNonAsciiBytes) {
  // The last byte, 0xff, cannot occur in UTF-8. The file is found again only if its name is
  // written from the raw bytes and not from the repaired text used in messages.
  const std::string name = "h\xc3\xa9llo-\xe6\x97\xa5\xe6\x9c\xac-\xff";
  make_file(source_ / name, "bytes");
  const auto result = archive_and_unpack("--format=pax");
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(tar_testing::read_file(target_ / name), "bytes");
}

// ---- The asynchronous entry point ----

TEST_F(LayerTest, UnpackLayerRunsOnTheBlockingPoolAndPassesErrorsOnUnchanged) {
  TarWriter tar;
  tar.file("one", "1");
  const std::string stream = tar.finish();
  tar_testing::write_file(blob_path(), stream);
  boost::asio::io_context io;
  const auto summary =
      vorn::testing::run_until_done(io, unpack_layer(blob_path(), LayerCompression::none,
                                                     tar_testing::sha256_digest(stream), target_));
  EXPECT_EQ(summary, (UnpackSummary{.entries = 1}));
  try {
    // The digest is too short. The exception is thrown on the worker thread and has to arrive here
    // with its type and kind intact.
    vorn::testing::run_until_done(
        io, unpack_layer(blob_path(), LayerCompression::none, "sha256:abc", target_));
    FAIL() << "unpacked";
  } catch (const UnpackError& e) {
    EXPECT_EQ(e.kind(), UnpackError::Kind::invalid_diff_id);
  }
}

TEST_F(LayerTest, ACancelledWaitAnswersCancelled) {
  // A FIFO holds the job in its open until the test opens the other end.
  const fs::path fifo = root_ / "fifo";
  // Opening a FIFO for reading blocks until somebody opens it for writing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  auto future = boost::asio::co_spawn(
      io, unpack_layer(fifo, LayerCompression::none, tar_testing::sha256_digest(""), target_),
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  // Runs the coroutine up to its wait for the job without blocking, so that the signal finds
  // something to cancel.
  io.poll();
  signal.emit(boost::asio::cancellation_type::terminal);
  // Allows run to work again if poll has left the context stopped for lack of ready work.
  io.restart();
  // Returns although the job is still stuck in its open: cancelling ends the wait, not the job.
  io.run();
  try {
    future.get();
    FAIL() << "unpacked";
  } catch (const UnpackError& e) {
    EXPECT_EQ(e.kind(), UnpackError::Kind::cancelled);
    EXPECT_EQ(std::string(e.what()), "layer unpack task was cancelled");
  }
  const int writer = ::open(fifo.c_str(), O_WRONLY);  // releases the job: it reads an empty stream
  ASSERT_GE(writer, 0);
  ::close(writer);
}

}  // namespace
}  // namespace vorn::storage
