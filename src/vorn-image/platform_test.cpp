/*
 * Checks which candidate a policy selects and the exact text of its refusals. A table drives
 * select through host, fallback and requested platforms; shorter tests cover validate on one
 * platform, and the display and equality of Platform itself.
 */
#include "vorn-image/platform.hpp"

#include <gtest/gtest.h>

#include "vorn-image/testing/outcome.hpp"

namespace vorn::image {
namespace {

// Leaves the os version unset; a test that needs one sets it afterwards.
Platform plat(std::string os, std::string arch, std::optional<std::string> variant = {}) {
  return Platform{std::move(os), std::move(arch), std::move(variant), std::nullopt};
}

struct SelectCase {
  std::string name;
  PlatformPolicy policy;
  std::vector<Platform> candidates;
  int chosen;         // index into candidates, or -1 for a refusal
  std::string error;  // the refusal's text
};

TEST(PlatformPolicy, SelectsTheHostThenTheFallbackThenRefuses) {
  const PlatformPolicy host = PlatformPolicy::for_host(false);
  const PlatformPolicy emulating = PlatformPolicy::for_host(true);
  // Both start from the policy without emulation, so `requested` is the only difference that can
  // change the outcome.
  PlatformPolicy arm64 = host;
  arm64.requested = plat("linux", "arm64");
  PlatformPolicy arm64_v8 = host;
  arm64_v8.requested = plat("linux", "arm64", "v8");
  const std::string ref = "docker.io/library/app:1";
  // The variant rows belong together. With v8 wanted, a lone v7 is accepted, v7 beside v8 yields
  // index 1, and v7 beside v6 is refused, because the variant counts only once several candidates
  // match. Without a wanted variant, a plain arm64 beats an earlier v8, and if every match has a
  // variant the first one is taken. The refusal texts list all candidates in their given order,
  // and name linux/amd64 only when emulation is on.
  const std::vector<SelectCase> cases = {
      {"host before fallback",
       emulating,
       {plat("linux", "amd64"), plat("freebsd", "amd64")},
       1,
       ""},
      {"host alone", host, {plat("freebsd", "amd64")}, 0, ""},
      {"fallback", emulating, {plat("linux", "amd64")}, 0, ""},
      {"no fallback without emulation",
       host,
       {plat("linux", "amd64")},
       -1,
       "no matching platform for freebsd/amd64 in " + ref + "; available: [linux/amd64]"},
      {"nothing suits with emulation",
       emulating,
       {plat("linux", "arm64"), plat("linux", "arm64", "v8")},
       -1,
       "no matching platform for freebsd/amd64 or linux/amd64 (emulation) in " + ref +
           "; available: [linux/arm64, linux/arm64/v8]"},
      {"no variant wanted: the first without one",
       arm64,
       {plat("linux", "arm64", "v8"), plat("linux", "arm64")},
       1,
       ""},
      {"no variant wanted, all have one: the first",
       arm64,
       {plat("linux", "arm64", "v7"), plat("linux", "arm64", "v8")},
       0,
       ""},
      {"a single match wins whatever its variant", arm64_v8, {plat("linux", "arm64", "v7")}, 0, ""},
      {"variant wanted and several matches: the equal one",
       arm64_v8,
       {plat("linux", "arm64", "v7"), plat("linux", "arm64", "v8")},
       1,
       ""},
      {"variant wanted, none equal",
       arm64_v8,
       {plat("linux", "arm64", "v7"), plat("linux", "arm64", "v6")},
       -1,
       "no matching platform for linux/arm64/v8 in " + ref +
           "; available: [linux/arm64/v7, linux/arm64/v6]"},
      {"a requested platform excludes the host",
       arm64,
       {plat("freebsd", "amd64")},
       -1,
       "no matching platform for linux/arm64 in " + ref + "; available: [freebsd/amd64]"},
      {"letter case matters",
       host,
       {plat("FreeBSD", "amd64")},
       -1,
       "no matching platform for freebsd/amd64 in " + ref + "; available: [FreeBSD/amd64]"},
      {"no candidates",
       emulating,
       {},
       -1,
       "no matching platform for freebsd/amd64 or linux/amd64 (emulation) in " + ref +
           "; available: []"},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chosen >= 0) {
      const Platform& got = c.policy.select(c.candidates, ref);
      // The addresses must agree: select has to return the caller's element, and an equal copy
      // would not do.
      EXPECT_EQ(&got, &c.candidates[static_cast<std::size_t>(c.chosen)]);
    } else {
      EXPECT_EQ(testing::image_error_text([&] { (void)c.policy.select(c.candidates, ref); }),
                c.error);
    }
  }
}

// The same platform is refused and then accepted, with emulation as the only difference.
TEST(PlatformPolicy, ValidatesOnePlatformAsSelectWould) {
  const Platform linux_amd64 = plat("linux", "amd64");
  EXPECT_EQ(testing::image_error_text(
                [&] { PlatformPolicy::for_host(false).validate(linux_amd64, "app"); }),
            "no matching platform for freebsd/amd64 in app; available: [linux/amd64]");
  // "ok" is the helper's result when nothing is thrown.
  EXPECT_EQ(testing::image_error_text(
                [&] { PlatformPolicy::for_host(true).validate(linux_amd64, "app"); }),
            "ok");
}

// The os version is missing from the displayed text but still counts in the comparison, so two
// platforms can look alike and be unequal.
TEST(Platform, DisplaysWithoutItsOsVersionAndComparesEveryField) {
  Platform p = plat("windows", "amd64", "v2");
  p.os_version = "10.0";
  EXPECT_EQ(p.display(), "windows/amd64/v2");
  EXPECT_EQ(Platform::make("freebsd", "amd64").display(), "freebsd/amd64");
  Platform q = p;
  EXPECT_EQ(p, q);
  // p and q still both display as "windows/amd64/v2"; only 10.0 against 10.1 separates them.
  q.os_version = "10.1";
  EXPECT_NE(p, q);
}

}  // namespace
}  // namespace vorn::image
