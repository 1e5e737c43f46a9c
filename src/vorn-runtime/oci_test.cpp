/*
 * Pins the exact text of config.json and process.json and the rules for reading a process record
 * back. The configuration tests pass a BundleSpec through build_config and config_json and compare
 * the whole result, so a change in member order, indentation or omission of unset members shows
 * up. The process tests compare compact text, read it back and check the message and position of
 * each error.
 */
#include "vorn-runtime/oci.hpp"

#include <gtest/gtest.h>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/testing/error_text.hpp"

namespace vorn::runtime {
namespace {

using vorn::testing::error_of;

// Sets every member of the spec, and makes some collide on purpose: a /tmp that the platform also
// mounts, and a vnet annotation that disagrees with the vnet flag.
BundleSpec linux_spec() {
  BundleSpec spec;
  spec.rootfs = "/var/db/vorn/containers/t1";
  spec.args = {"/bin/sh", "-c", "echo \"hi\""};
  spec.env = {"PATH=/bin"};
  spec.cwd = "/";
  spec.user = JailUser{1000, 1000, {5, 6}};
  spec.hostname = "web";
  spec.mounts = {{"tmpfs", "/tmp", {"size=1m"}, MountKind::Tmpfs},
                 {"/data/v1", "/data", {}, MountKind::Nullfs}};
  // Given out of order; the std::map sorts by bytes, so "Alpha" with its capital comes first and
  // "zeta" last.
  spec.annotations = {{"zeta", "1"}, {kVnetAnnotation.data(), "inherit"}, {"Alpha", "2"}};
  spec.readonly = true;
  spec.platform = JailPlatform::Linux;
  spec.vnet = true;
  return spec;
}

// The caller's /tmp does not replace the platform's: both appear, the caller's later with
// "size=1m". The vnet annotation reads "new" instead of the given "inherit". Mounts without
// options have no "options" member.
TEST(OciConfig, LinuxGolden) {
  const std::string expected = R"({
  "ociVersion": "1.0.2",
  "process": {
    "terminal": false,
    "user": {
      "uid": 1000,
      "gid": 1000,
      "additionalGids": [
        5,
        6
      ]
    },
    "args": [
      "/bin/sh",
      "-c",
      "echo \"hi\""
    ],
    "env": [
      "PATH=/bin"
    ],
    "cwd": "/"
  },
  "root": {
    "path": "/var/db/vorn/containers/t1",
    "readonly": true
  },
  "hostname": "web",
  "mounts": [
    {
      "destination": "/proc",
      "type": "linprocfs",
      "source": "linprocfs"
    },
    {
      "destination": "/sys",
      "type": "linsysfs",
      "source": "linsysfs"
    },
    {
      "destination": "/dev",
      "type": "devfs",
      "source": "devfs",
      "options": [
        "ruleset=5000"
      ]
    },
    {
      "destination": "/dev/fd",
      "type": "fdescfs",
      "source": "fdescfs",
      "options": [
        "linrdlnk"
      ]
    },
    {
      "destination": "/dev/shm",
      "type": "tmpfs",
      "source": "tmpfs",
      "options": [
        "mode=1777"
      ]
    },
    {
      "destination": "/tmp",
      "type": "tmpfs",
      "source": "tmpfs",
      "options": [
        "mode=1777"
      ]
    },
    {
      "destination": "/tmp",
      "type": "tmpfs",
      "source": "tmpfs",
      "options": [
        "size=1m"
      ]
    },
    {
      "destination": "/data",
      "type": "nullfs",
      "source": "/data/v1"
    }
  ],
  "annotations": {
    "Alpha": "2",
    "org.freebsd.jail.vnet": "new",
    "zeta": "1"
  }
}
)";
  EXPECT_EQ(config_json(build_config(linux_spec())), expected);
}

// An empty group list, an empty env, a false readonly and an absent hostname leave no trace,
// whereas "terminal" is written even when false.
TEST(OciConfig, FreebsdGoldenLeavesOutWhatIsUnset) {
  BundleSpec spec;
  spec.rootfs = "/c/t2";
  spec.args = {"/bin/sleep", "1"};
  spec.cwd = "/";
  spec.user = JailUser{0, 0, {}};
  spec.annotations = {{kVnetAnnotation.data(), "inherit"}};  // vnet unset: kept as given
  const std::string expected = R"({
  "ociVersion": "1.0.2",
  "process": {
    "terminal": false,
    "user": {
      "uid": 0,
      "gid": 0
    },
    "args": [
      "/bin/sleep",
      "1"
    ],
    "cwd": "/"
  },
  "root": {
    "path": "/c/t2"
  },
  "mounts": [
    {
      "destination": "/dev",
      "type": "devfs",
      "source": "devfs",
      "options": [
        "ruleset=5000"
      ]
    },
    {
      "destination": "/dev/fd",
      "type": "fdescfs",
      "source": "fdescfs"
    },
    {
      "destination": "/tmp",
      "type": "tmpfs",
      "source": "tmpfs",
      "options": [
        "mode=1777"
      ]
    }
  ],
  "annotations": {
    "org.freebsd.jail.vnet": "inherit"
  }
}
)";
  EXPECT_EQ(config_json(build_config(spec)), expected);

  // With the annotations and user gone too, their members must vanish rather than appear as empty
  // or null. The searches cover the whole text, so none of these words may occur in the spec's
  // values.
  spec.annotations.clear();
  spec.user.reset();
  const std::string bare = config_json(build_config(spec));
  EXPECT_EQ(bare.find("annotations"), std::string::npos);
  EXPECT_EQ(bare.find("\"user\""), std::string::npos);
  EXPECT_EQ(bare.find("hostname"), std::string::npos);
  EXPECT_EQ(bare.find("readonly"), std::string::npos);
}

TEST(OciConfig, PlatformMountCounts) {
  EXPECT_EQ(platform_mounts(JailPlatform::Linux).size(), 6U);
  EXPECT_EQ(platform_mounts(JailPlatform::Freebsd).size(), 3U);
  // Only the root path is set; build_config accepts the spec as it is, and the bad byte is refused
  // when the text is made.
  BundleSpec spec;
  spec.rootfs = "/c/\xff";
  EXPECT_EQ(error_of([&] { config_json(build_config(spec)); }),
            "path contains invalid UTF-8 characters");
}

// One record fills every member and the other leaves out groups and env. The second shows that
// omitted members come back as their defaults, so the round trip still compares equal.
TEST(OciProcess, CompactFileReadsBackEqual) {
  const ProcessSpec with_groups{true, JailUser{1, 2, {3}}, {"/bin/true"}, {"A=b"}, "/w"};
  const ProcessSpec plain{false, JailUser{1, 2, {}}, {"x"}, {}, "/"};
  EXPECT_EQ(
      process_json(with_groups),
      R"({"terminal":true,"user":{"uid":1,"gid":2,"additionalGids":[3]},"args":["/bin/true"],"env":["A=b"],"cwd":"/w"})");
  EXPECT_EQ(process_json(plain),
            R"({"terminal":false,"user":{"uid":1,"gid":2},"args":["x"],"cwd":"/"})");
  for (const auto& p : {with_groups, plain}) EXPECT_EQ(read_process_json(process_json(p)), p);
}

TEST(OciProcess, ReaderRulesAndTexts) {
  // The unknown "capabilities" member is ignored, a null user reads as no user, and the missing
  // "terminal" and "env" become false and empty.
  const auto read = read_process_json(
      R"({"args":["a"],"cwd":"/","capabilities":{"bounding":["CAP_X"]},"user":null})");
  EXPECT_EQ(read, (ProcessSpec{false, std::nullopt, {"a"}, {}, "/"}));
  struct Case {
    std::string text;
    std::string error;
  };
  // The columns show when each fault is noticed. A missing field is known only at the closing
  // brace of its object: column 14 for the outer one, 40 for the inner user object. A duplicate is
  // noticed at the end of the second name, column 20, before its value is read.
  const Case cases[] = {
      {R"({"args":["a"]})", "missing field `cwd` at line 1 column 14"},
      {R"({"args":["a"],"args":["b"],"cwd":"/"})", "duplicate field `args` at line 1 column 20"},
      {R"({"args":["a"],"cwd":"/","user":{"gid":1}})", "missing field `uid` at line 1 column 40"},
      {R"("x")", "invalid type: string \"x\", expected struct ProcessSpec at line 1 column 3"},
      {R"({"args":["a"],"cwd":"/","user":7})",
       "invalid type: integer `7`, expected struct JailUser at line 1 column 32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { read_process_json(c.text); }), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vorn::runtime
