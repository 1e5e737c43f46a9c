/*
 * Checks chain ids against fixed digests whose expected chains were computed outside the code, so
 * a mistake in the hashed text cannot hide in both. The tests cover a single layer, a stack of
 * three, the exact wording of refusals, and the stop at the first invalid digest.
 */
#include "vorn-storage/chain.hpp"

#include <gtest/gtest.h>

namespace vorn::storage {
namespace {

// Digests of "layer-one", "layer-two" and "layer-three", and the chains computed apart from the
// code with `printf 'sha256:<A> sha256:<B>' | sha256sum`.
constexpr std::string_view kFirst =
    "sha256:0139c1c77468f75e6763a4612262743bd47a36b26cb2863d662756b3377bb029";
constexpr std::string_view kSecond =
    "sha256:4381142a944dccfafc4428f3b1d4469713054b918f3c97f2e7f1cac2c25e0cc4";
constexpr std::string_view kThird =
    "sha256:6c743db43f0448c007a51265ac822887f39ea7e6600820511cc46f9f63690fd5";
// Bare hex without the prefix, as it is compared with hex() and not with digest().
constexpr std::string_view kChainOfTwo =
    "aff998a96a2f925843dfb74108505e06ba8a26c9ff277ee74ede14a9bd9090b0";
constexpr std::string_view kChainOfThree =
    "0c591124fb48bc3416c43b04465bf075a13e4949d16e3c58b274b18a00494da7";

TEST(ChainId, OneLayerIsItsDiffIdsHex) {
  const auto chain = chain_id(std::nullopt, kFirst);
  ASSERT_TRUE(chain) << chain.error().what();
  // substr(7) drops the 7 characters of "sha256:".
  EXPECT_EQ(chain->hex(), kFirst.substr(7));
  EXPECT_EQ(chain->digest(), kFirst);
  EXPECT_EQ(fmt::format("{}", *chain), kFirst);
}

TEST(ChainId, LayersOnTopHashTheParentsDigestASpaceAndTheDiffId) {
  const auto chains = chains_of({std::string(kFirst), std::string(kSecond), std::string(kThird)});
  ASSERT_TRUE(chains) << chains.error().what();
  ASSERT_EQ(chains->size(), 3U);
  EXPECT_EQ((*chains)[0].hex(), kFirst.substr(7));
  EXPECT_EQ((*chains)[1].hex(), kChainOfTwo);
  EXPECT_EQ((*chains)[2].hex(), kChainOfThree);
  // One step from the first chain must give the same id as the whole-list call, which shows that
  // chains_of passes the previous chain on as the parent.
  const auto direct = chain_id((*chains)[0], kSecond);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, (*chains)[1]);
}

TEST(ChainId, DigestRefusalsNameTheirReason) {
  // kFirst with its letters in upper case: prefix and length are right, so only the character
  // check can refuse it.
  const std::string upper =
      "sha256:0139C1C77468F75E6763A4612262743BD47A36B26CB2863D662756B3377BB029";
  struct Case {
    std::string digest;
    std::string text;
  };
  // The inputs sit at the edges of the checks: "sha256" is shorter than the prefix, "sha256:" is
  // the prefix alone, and 63 letters plus a newline have the right length, so just the character
  // check catches them. The newline is expected back as an escaped \n, because the message quotes
  // its input.
  const Case cases[] = {
      {upper, "invalid sha256 digest \"" + upper +
                  "\": expected lowercase hexadecimal characters after the prefix"},
      {"sha256:abc",
       "invalid sha256 digest \"sha256:abc\": expected 64 hex characters after the prefix"},
      {"sha256", "invalid sha256 digest \"sha256\": missing 'sha256:' prefix"},
      {"sha256:", "invalid sha256 digest \"sha256:\": missing 'sha256:' prefix"},
      {"sha512:" + std::string(64, 'a'),
       "invalid sha256 digest "
       "\"sha512:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "\": missing 'sha256:' prefix"},
      {"sha256:" + std::string(63, 'a') + "\n",
       "invalid sha256 digest \"sha256:" + std::string(63, 'a') +
           "\\n\": expected lowercase hexadecimal characters after the prefix"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_sha256_digest(c.digest);
    ASSERT_FALSE(parsed) << c.digest;
    EXPECT_EQ(parsed.error().what(), c.text);
    EXPECT_EQ(parsed.error().input(), c.digest);
    const auto from = ChainId::from_digest(c.digest);
    ASSERT_FALSE(from);
    EXPECT_EQ(from.error().what(), c.text);
  }
}

TEST(ChainId, ChainsOfStopsAtTheFirstBadDigest) {
  // "nonsense" is invalid too, so getting "sha256:abc" back proves that the first bad digest is
  // the one reported.
  const auto chains = chains_of({std::string(kFirst), "sha256:abc", "nonsense"});
  ASSERT_FALSE(chains);
  EXPECT_EQ(chains.error().input(), "sha256:abc");
  // An empty list is a success with no chains, not an error.
  EXPECT_EQ(chains_of({})->size(), 0U);
}

}  // namespace
}  // namespace vorn::storage
