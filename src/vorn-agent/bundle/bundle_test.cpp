/*
 * Pins the planners' results and the exact text of their refusals, using literal inputs.
 * plan_error_text runs a planner and turns a PlanError into its message, while spec_running and
 * secret_ref build the small specs and references the cases start from. The cases move from the
 * process plan through mounts and dependencies to the whole bundle, which takes the dependency
 * plan made just before it.
 */
#include "vorn-agent/bundle/bundle.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>

namespace vorn::agent {
namespace {

// 25 characters long, so the default hostname, its first 12, is a real cut: "0123456789ab".
constexpr const char* kTaskId = "0123456789abcdefghijklmno";
using runtime::BundleMount;
using runtime::MountKind;

// Only PlanError is caught; another exception leaves the helper and fails the test. "(planned)"
// means nothing was thrown and cannot equal an expected message, as those start with "task ".
std::string plan_error_text(const std::function<void()>& plan) {
  try {
    plan();
  } catch (const PlanError& e) {
    return e.what();
  }
  return "(planned)";
}

// The image name is set because the refusal for a missing command quotes it.
core::ContainerSpec spec_running(std::vector<std::string> command) {
  core::ContainerSpec spec;
  spec.image = "busybox:latest";
  spec.command = std::move(command);
  return spec;
}

TEST(PlanProcess, ArgumentsFromSpecOrImage) {
  image::ImageConfig image;
  image.entrypoint = {"/bin/sh", "-c"};
  image.cmd = {"echo hi"};
  core::ContainerSpec spec = spec_running({});
  // The spec's args replace the image's cmd but keep its entrypoint.
  spec.args = {"date"};
  EXPECT_EQ(plan_process(kTaskId, spec, image).args,
            (std::vector<std::string>{"/bin/sh", "-c", "date"}));
  // With no args in the spec the image's cmd returns.
  spec.args.clear();
  EXPECT_EQ(plan_process(kTaskId, spec, image).args,
            (std::vector<std::string>{"/bin/sh", "-c", "echo hi"}));
  // A command in the spec replaces the entrypoint, and the image's cmd goes with it.
  spec.command = {"/app"};
  spec.args = {"-v"};
  EXPECT_EQ(plan_process(kTaskId, spec, image).args, (std::vector<std::string>{"/app", "-v"}));

  // Neither side offers a word to run, so the argument list is empty.
  const core::ContainerSpec nothing = spec_running({});
  EXPECT_EQ(plan_error_text([&] { plan_process(kTaskId, nothing, image::ImageConfig{}); }),
            std::string("task ") + kTaskId +
                ": image busybox:latest defines no entrypoint or command and the service spec "
                "overrides neither: nothing to run");
  core::ContainerSpec tty = nothing;
  tty.tty = true;  // refused before the missing command
  EXPECT_EQ(plan_error_text([&] { plan_process(kTaskId, tty, image::ImageConfig{}); }),
            std::string("task ") + kTaskId +
                ": TTY allocation is not supported: the executor has no console socket handshake");
}

// What inspect shows is what the bundle is planned from: the spec over the image, field by field.
TEST(ContainerProcessMerge, SpecOverImageFieldByField) {
  // Every field the merge reads is set, so each row shows whether a value came from the spec or
  // from the image.
  image::ImageConfig image;
  image.entrypoint = {"/bin/busybox"};
  image.cmd = {"sleep", "600"};
  image.env = {"PATH=/bin", "A=image"};
  image.working_dir = "/etc";
  image.user = "1000:1000";
  using Strings = std::vector<std::string>;
  // `want` is the merged process before entrypoint and cmd are joined. No row sets the spec's
  // environment, so image.env is expected throughout.
  struct Row {
    const char* name;
    Strings command;
    Strings args;
    std::optional<std::string> dir;
    std::optional<std::string> user;
    node::ContainerProcess want;
  };
  // Unset and empty differ: std::nullopt lets the image's directory and user through, while ""
  // replaces them.
  const Row rows[] = {
      {"nothing given",
       {},
       {},
       std::nullopt,
       std::nullopt,
       {{"/bin/busybox"}, {"sleep", "600"}, image.env, "/etc", "1000:1000"}},
      {"args replace the cmd",
       {},
       {"echo", "hi"},
       std::nullopt,
       std::nullopt,
       {{"/bin/busybox"}, {"echo", "hi"}, image.env, "/etc", "1000:1000"}},
      {"a command drops the image's cmd",
       {"/bin/sh"},
       {},
       std::nullopt,
       std::nullopt,
       {{"/bin/sh"}, {}, image.env, "/etc", "1000:1000"}},
      {"a command keeps the spec's args",
       {"/bin/sh"},
       {"-c", "true"},
       "/tmp",
       "5",
       {{"/bin/sh"}, {"-c", "true"}, image.env, "/tmp", "5"}},
      {"an empty entrypoint word clears the image's entrypoint and cmd",
       {""},
       {"true"},
       std::nullopt,
       std::nullopt,
       {{}, {"true"}, image.env, "/etc", "1000:1000"}},
      {"empty dir and user are the spec's",
       {},
       {},
       "",
       "",
       {{"/bin/busybox"}, {"sleep", "600"}, image.env, "", ""}},
  };
  for (const Row& row : rows) {
    core::ContainerSpec spec = spec_running(row.command);
    spec.args = row.args;
    spec.dir = row.dir;
    spec.user = row.user;
    const node::ContainerProcess got = node::container_process(spec, image);
    EXPECT_EQ(got, row.want) << row.name;
    // The expected arguments are the entrypoint followed by the cmd; for the cleared entrypoint
    // that leaves just {"true"}.
    Strings argv = row.want.entrypoint;
    argv.insert(argv.end(), row.want.cmd.begin(), row.want.cmd.end());
    EXPECT_EQ(got.argv(), argv) << row.name;
    // The bundle runs exactly this.
    EXPECT_EQ(plan_process(kTaskId, spec, image).args, argv) << row.name;
  }
}

TEST(PlanProcess, Users) {
  using runtime::JailUser;
  // The edges of a numeric id: 4294967295 is the largest 32-bit value and one more is refused; a
  // plus sign is accepted before digits but not alone; with a colon, both sides must be present.
  const std::pair<const char*, std::optional<JailUser>> rows[] = {
      {"1000", JailUser{1000, 1000, {}}},
      {"1000:50", JailUser{1000, 50, {}}},
      {"+7", JailUser{7, 7, {}}},
      {"4294967295", JailUser{4294967295U, 4294967295U, {}}},
      {"nobody", std::nullopt},
      {"-1", std::nullopt},
      {"1000:", std::nullopt},
      {":1000", std::nullopt},
      {"4294967296", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(parse_user(text), want) << text;
  core::ContainerSpec spec = spec_running({"/app"});
  // The empty user hides the image's "5" and then counts as none, so the plan has no user at all.
  spec.user = "";
  image::ImageConfig image;
  image.user = "5";
  EXPECT_EQ(plan_process(kTaskId, spec, image).user, std::nullopt);
  // Once unset, the spec no longer hides the image's user, and "5" gives 5:5.
  spec.user.reset();
  EXPECT_EQ(plan_process(kTaskId, spec, image).user, (JailUser{5, 5, {}}));
  // A number out of range gets the same refusal as a name.
  spec.user = "4294967296";
  EXPECT_EQ(plan_error_text([&] { plan_process(kTaskId, spec, image); }),
            std::string("task ") + kTaskId +
                ": user \"4294967296\" must be numeric (`uid` or `uid:gid`); resolving user names "
                "from the image's /etc/passwd is not implemented yet");
}

// Supplementary groups go with the user the process runs as; with no user given it runs as root
// with them.
TEST(PlanProcess, SupplementaryGroupsJoinTheProcessUser) {
  core::ContainerSpec spec = spec_running({"/app"});
  // Out of numeric order on purpose of the check: the expected list keeps 1000 before 20.
  spec.groups = {"1000", "20"};
  EXPECT_EQ(plan_process(kTaskId, spec, image::ImageConfig{}).user,
            (runtime::JailUser{0, 0, {1000, 20}}));
  spec.user = "5:6";
  EXPECT_EQ(plan_process(kTaskId, spec, image::ImageConfig{}).user,
            (runtime::JailUser{5, 6, {1000, 20}}));
  // The user "5:6" is still set and valid, so the group is what gets refused.
  spec.groups = {"staff"};
  EXPECT_EQ(plan_error_text([&] { plan_process(kTaskId, spec, image::ImageConfig{}); }),
            std::string("task ") + kTaskId +
                ": supplementary group \"staff\" must be a numeric group id; resolving group "
                "names from the image's /etc/group is not implemented yet");
}

TEST(PlanProcess, EnvironmentDirectoryAndHostname) {
  core::ContainerSpec spec = spec_running({"/app"});
  // "A=2" takes the place of the image's "A=1", and "B", which has no value, is appended. The
  // image's PATH keeps the default one out.
  spec.env = {"A=2", "B"};
  image::ImageConfig image;
  image.env = {"PATH=/bin", "A=1"};
  image.working_dir = "/srv";
  ProcessPlan plan = plan_process(kTaskId, spec, image);
  EXPECT_EQ(plan.env, (std::vector<std::string>{"PATH=/bin", "A=2", "B"}));
  EXPECT_EQ(plan.cwd, "/srv");
  EXPECT_EQ(plan.hostname, "0123456789ab");
  // From here the image is empty, so the default PATH is appended after the spec's entry.
  spec.env = {"A=1"};
  spec.dir = "";
  // Set but empty, so it is kept and not replaced by the start of the task id.
  spec.hostname = "";
  plan = plan_process(kTaskId, spec, image::ImageConfig{});
  EXPECT_EQ(plan.env, (std::vector<std::string>{"A=1", std::string(kDefaultPath)}));
  EXPECT_EQ(plan.cwd, "/");  // an empty dir does not fall back to the image
  EXPECT_EQ(plan.hostname, "");
}

TEST(PlanProcess, EnvironmentMergeReplacesTheFirstEntryOfANameOrAppends) {
  // Expected as the last entry of each row in which neither side sets PATH.
  const std::string path(kDefaultPath);
  struct Row {
    std::vector<std::string> image;
    std::vector<std::string> spec;
    std::vector<std::string> want;
  };
  // A name ends at the first "=", so "A=1=2" still replaces "A=1", and "=x" has an empty name that
  // "=y" matches. Names are compared whole: neither PATHX nor PAT counts as PATH.
  const Row rows[] = {
      {{"A=1", "B=2"}, {"A=3"}, {"A=3", "B=2", path}},
      // Only the first of the image's duplicates is replaced; the others stay.
      {{"A=1", "A=2"}, {"A=3"}, {"A=3", "A=2", path}},
      // A name the spec repeats is appended once and then replaced in place.
      {{"X=1"}, {"C=1", "D=1", "C=2"}, {"X=1", "C=2", "D=1", path}},
      // An entry without "=" is a name too, and replaces one with a value.
      {{"B=2", "E=5"}, {"B"}, {"B", "E=5", path}},
      {{"A=1"}, {"A=1=2"}, {"A=1=2", path}},
      {{}, {"=x", "=y"}, {"=y", path}},
      // A PATH from either side keeps the default out.
      {{"PATH=/bin"}, {"A=1"}, {"PATH=/bin", "A=1"}},
      {{"A=1"}, {"PATH=/usr/bin"}, {"A=1", "PATH=/usr/bin"}},
      {{"PATHX=1"}, {"PAT=1"}, {"PATHX=1", "PAT=1", path}},
  };
  for (const Row& row : rows) {
    core::ContainerSpec spec = spec_running({"/app"});
    spec.env = row.spec;
    image::ImageConfig image;
    image.env = row.image;
    // The rows carry no name, so a failure prints both input lists.
    EXPECT_EQ(plan_process(kTaskId, spec, image).env, row.want)
        << fmt::format("image {} spec {}", fmt::join(row.image, ","), fmt::join(row.spec, ","));
  }
}

TEST(PlanProcess, EightyThousandEnvironmentEntriesMergeWholeAndInOrder) {
  // As many entries as fit an engine API body: half of them override the image's, half are new.
  constexpr std::size_t kEntries = 80'000;
  image::ImageConfig image;
  core::ContainerSpec spec = spec_running({"/app"});
  // The image holds V0 to V39999 and the spec V0 to V79999: the first 40000 are replaced in place
  // and the rest appended in order, so entry i is always V{i}=spec.
  for (std::size_t i = 0; i < kEntries / 2; ++i) image.env.push_back(fmt::format("V{}=image", i));
  for (std::size_t i = 0; i < kEntries; ++i) spec.env.push_back(fmt::format("V{}=spec", i));
  const std::vector<std::string> env = plan_process(kTaskId, spec, image).env;
  // One more than the entries, for the default PATH at the end. Asserted, because the loop below
  // indexes up to kEntries.
  ASSERT_EQ(env.size(), kEntries + 1);
  // ASSERT stops at the first mismatch, where EXPECT could report up to 80000 of them.
  for (std::size_t i = 0; i < kEntries; ++i) ASSERT_EQ(env[i], fmt::format("V{}=spec", i));
  EXPECT_EQ(env.back(), kDefaultPath);
}

TEST(PlanMounts, KindsOptionsAndRefusals) {
  const VolumeMap volumes = {{"data", "/vorn/volumes/data"}};
  // Each entry gives type, source, target and read-only flag. The tmpfs has a source to show that
  // it is dropped in favour of "tmpfs", and its "ro" comes after the mode.
  const std::vector<core::Mount> mounts = {
      {core::MountType::Bind, "/host", "/data", false},
      {core::MountType::Bind, "/host", "/data/", true},  // another target text
      {core::MountType::Volume, "data", "/v", false},
      {core::MountType::Tmpfs, "ignored", "/t", true},
  };
  EXPECT_EQ(plan_mounts(kTaskId, mounts, volumes),
            (std::vector<BundleMount>{{"/host", "/data", {}, MountKind::Nullfs},
                                      {"/host", "/data/", {"ro"}, MountKind::Nullfs},
                                      {"/vorn/volumes/data", "/v", {}, MountKind::Nullfs},
                                      {"tmpfs", "/t", {"mode=1777", "ro"}, MountKind::Tmpfs}}));
  const std::string prefix = std::string("task ") + kTaskId + ": ";
  // Each list has one fault. The duplicate pairs a bind with a tmpfs, since the clash depends on
  // the target and not on the kind; the volume "other" is absent from the map above.
  const std::pair<std::vector<core::Mount>, std::string> refusals[] = {
      {{{core::MountType::Bind, "/h", "rel", false}},
       "mount target \"rel\" must be an absolute path"},
      {{{core::MountType::Bind, "/h", "/a", false}, {core::MountType::Tmpfs, {}, "/a", false}},
       "duplicate mount target \"/a\""},
      {{{core::MountType::Bind, {}, "/a", false}}, "bind mount at \"/a\" has no source"},
      {{{core::MountType::Volume, {}, "/a", false}}, "volume mount at \"/a\" has no source"},
      {{{core::MountType::Volume, "other", "/a", false}},
       "volume \"other\" was not created before bundle planning"},
  };
  for (const auto& [list, text] : refusals) {
    EXPECT_EQ(plan_error_text([&] { plan_mounts(kTaskId, list, volumes); }), prefix + text);
  }
}

// Uid and gid are empty, which plans as 0:0. The id is the same for every reference, so a
// duplicate can only be found by its target.
core::SecretReference secret_ref(std::string name, std::string target) {
  return {core::Id::checked("s000000000000000000000000"), std::move(name),
          core::FileTarget{std::move(target), "", "", 0400}};
}

TEST(PlanDependencies, SecretsAndConfigs) {
  core::ContainerSpec spec = spec_running({"/app"});
  // The inner "." is dropped, giving db/pass; only a leading one is refused.
  spec.secrets = {secret_ref("pw", "db/./pass")};
  // Covers a target without a leading slash, which is mounted at /app.conf, and an owner with a
  // plus sign, which reads as 10.
  spec.configs = {{core::Id::checked("c000000000000000000000000"), "app",
                   core::FileTarget{"app.conf", "+10", "20", 0444}}};
  const auto plan = plan_dependencies(kTaskId, spec, "/z/rootfs", "/b/t", 10);
  // The counts are asserted before the elements are read, as indexing an empty vector is
  // undefined.
  ASSERT_EQ(plan.secrets.size(), 1U);
  EXPECT_EQ(plan.secrets[0].path, "/z/rootfs/run/secrets/db/pass");
  EXPECT_EQ(plan.secrets[0].mode, 0400U);
  ASSERT_EQ(plan.configs.size(), 1U);
  EXPECT_EQ(plan.configs[0],
            (PayloadFile{"c000000000000000000000000", "app", "/b/t/configs/0", 10, 20, 0444}));
  // The secrets share one tmpfs, which comes first; each config then has its own read-only mount.
  // 10 + 65536 is below the minimum, hence size=131072.
  EXPECT_EQ(plan.mounts,
            (std::vector<BundleMount>{
                {"tmpfs", "/run/secrets", {"size=131072", "mode=0755"}, MountKind::Tmpfs},
                {"/b/t/configs/0", "/app.conf", {"ro"}, MountKind::Nullfs}}));
  // Here the sum is above the minimum: 100000 + 65536 = 165536.
  EXPECT_EQ(plan_dependencies(kTaskId, spec, "/r", "/b", 100000).mounts[0].options[0],
            "size=165536");
}

TEST(PlanDependencies, Refusals) {
  const std::string prefix = std::string("task ") + kTaskId + ": ";
  // Plans a spec with only these secrets and returns the refusal's text.
  auto secrets = [&](std::vector<core::SecretReference> refs) {
    core::ContainerSpec spec = spec_running({"/app"});
    spec.secrets = std::move(refs);
    return plan_error_text([&] { plan_dependencies(kTaskId, spec, "/r", "/b", 0); });
  };
  // Both normalise to db/pass; the second is refused and quoted as it was written.
  EXPECT_EQ(secrets({secret_ref("a", "db/pass"), secret_ref("b", "db//pass")}),
            prefix + "duplicate secret target \"db//pass\"");
  EXPECT_EQ(secrets({secret_ref("a", "./x")}),
            prefix + "secret a: target \"./x\" must not contain . or .. components");
  // Refused although it would normalise to a plain "y".
  EXPECT_EQ(secrets({secret_ref("a", "x/../y")}),
            prefix + "secret a: target \"x/../y\" must not contain . or .. components");
  EXPECT_EQ(secrets({secret_ref("a", "/abs")}),
            prefix +
                "secret a: target \"/abs\" must be a relative path; secrets are "
                "materialized under /run/secrets");
  EXPECT_EQ(secrets({secret_ref("a", "")}), prefix + "secret a: target \"\" must not be empty");
  // The target is valid, so the check gets as far as the owner, where a name is refused.
  auto owned = secret_ref("a", "x");
  owned.file.uid = "root";
  EXPECT_EQ(secrets({owned}), prefix +
                                  "secret a: owner \"root\" must be numeric (uid/gid names "
                                  "are not resolved from the image)");

  core::ContainerSpec spec = spec_running({"/app"});
  const core::Id cid = core::Id::checked("c000000000000000000000000");
  // The relative target becomes /etc/x and clashes with the first; the message shows the absolute
  // form.
  spec.configs = {{cid, "x", core::FileTarget{"/etc/x", "", "", 0}},
                  {cid, "y", core::FileTarget{"etc/x", "", "", 0}}};
  EXPECT_EQ(plan_error_text([&] { plan_dependencies(kTaskId, spec, "/r", "/b", 0); }),
            prefix + "duplicate config target \"/etc/x\"");
  spec.configs = {{cid, "x", core::FileTarget{"../x", "", "", 0}}};
  EXPECT_EQ(plan_error_text([&] { plan_dependencies(kTaskId, spec, "/r", "/b", 0); }),
            prefix + "config x: target \"../x\" must not contain . or .. components");
}

TEST(PlanBundle, WholeBundleAndItsChecks) {
  core::Task task;
  task.id = core::Id::checked(kTaskId);
  auto& spec = task.spec.container;
  spec = spec_running({"/app"});
  spec.read_only = true;
  // One label for each case: the prefix with a key becomes an annotation, while the bare prefix
  // and the unrelated label yield none.
  spec.labels = {{"vorn.jail.allow.raw_sockets", "1"}, {"vorn.jail.", "x"}, {"other", "y"}};
  spec.secrets = {secret_ref("pw", "pass")};
  // The image's run defaults stay empty, so the command has to come from the spec.
  image::PulledImage image{"127.0.0.1:5000/t/busybox",
                           image::Digest::of_empty(),
                           {},
                           image::Platform::make("freebsd", "amd64"),
                           {},
                           std::nullopt};
  // The root filesystem is given to both calls and must be the same: the secret files' paths are
  // built from this one, the bundle's root from the next.
  const auto deps = plan_dependencies(kTaskId, spec, "/r", "/b", 0);
  const auto bundle = plan_bundle(task, image, "/r", {}, deps);
  EXPECT_EQ(bundle.rootfs, "/r");
  EXPECT_EQ(bundle.hostname, "0123456789ab");
  EXPECT_EQ(bundle.annotations,
            (std::map<std::string, std::string>{{"org.freebsd.jail.allow.raw_sockets", "1"}}));
  EXPECT_TRUE(bundle.readonly && bundle.vnet && !bundle.terminal);
  EXPECT_EQ(bundle.platform, runtime::JailPlatform::Freebsd);
  // The spec has no mounts of its own yet, so the bundle's are exactly those of the dependency
  // plan.
  EXPECT_EQ(bundle.mounts, deps.mounts);

  // A mount at /run/secrets clashes only when the task has secrets.
  spec.mounts = {{core::MountType::Tmpfs, {}, "/run/secrets", false}};
  const std::string prefix = std::string("task ") + kTaskId + ": ";
  // `deps` was planned before the mount was added and still fits, as it is derived from secrets
  // and configs only.
  EXPECT_EQ(plan_error_text([&] { plan_bundle(task, image, "/r", {}, deps); }),
            prefix + "duplicate mount target \"/run/secrets\"");
  // An empty dependency plan brings no tmpfs, so the one mount left is the spec's own.
  EXPECT_EQ(plan_bundle(task, image, "/r", {}, DependencyPlan{}).mounts.size(), 1U);

  // The clashing mount is still in the spec, so this also shows that the platform is checked
  // before the mounts.
  image.platform = image::Platform::make("windows", "amd64");
  EXPECT_EQ(plan_error_text([&] { plan_bundle(task, image, "/r", {}, deps); }),
            prefix + "image platform windows/amd64 is not runnable on FreeBSD");
  // Another architecture than above, to show that only the operating system picks the jail
  // platform.
  EXPECT_EQ(image_platform(kTaskId, image::Platform::make("linux", "arm64")),
            runtime::JailPlatform::Linux);
}

}  // namespace
}  // namespace vorn::agent
