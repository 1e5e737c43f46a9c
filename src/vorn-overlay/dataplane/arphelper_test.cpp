#include "vorn-overlay/dataplane/arphelper.hpp"

#include <gtest/gtest.h>

#include "vorn-base/testing/error_text.hpp"
#include "vorn-overlay/testing/addresses.hpp"

namespace vorn::overlay::arphelper {
namespace {

using fixtures::ip;
using fixtures::mac;

// The request and response examples of the protocol description, line by line.
const std::string kRequestExample =
    "vorn-arp-request 1\n"
    "jail 42\n"
    "add 10.0.0.5 02:42:0a:00:00:05\n"
    "del 10.0.0.9\n";

const std::string kResponseExample =
    "vorn-arp-response 1\n"
    "jid 42\n"
    "result add 10.0.0.5 02:42:0a:00:00:05 installed\n"
    "result add 10.0.0.7 02:42:0a:00:00:07 failed - add 10.0.0.7: read-back disagrees: the entry "
    "is not permanent (rmx_expire = 1200), so an ARP reply can replace it\n"
    "result del 10.0.0.9 - removed\n"
    "entry 10.0.0.5 02:42:0a:00:00:05 epair3b 4 0xc05 0\n"
    "entry 10.0.0.7 02:42:0a:00:00:07 epair3b 4 0x405 1200\n"
    "end\n";

TEST(ArpProtocol, TheRequestExampleParsesAndRendersBackByteForByte) {
  const Request request = parse_request(kRequestExample);
  EXPECT_EQ(request,
            (Request{"42", {{ip("10.0.0.5"), mac("02:42:0a:00:00:05")}}, {ip("10.0.0.9")}}));
  EXPECT_EQ(render_request(request), kRequestExample);
}

TEST(ArpProtocol, TheResponseExampleParsesAndRendersBackByteForByte) {
  const Response response = parse_response(kResponseExample);
  ASSERT_EQ(response.results.size(), 3u);
  EXPECT_EQ(response.jid, 42);
  EXPECT_EQ(response.results[1].outcome,
            Outcome(Failed{std::nullopt,
                           "add 10.0.0.7: read-back disagrees: the entry is not permanent "
                           "(rmx_expire = 1200), so an ARP reply can replace it"}));
  EXPECT_EQ(response.results[2], (EntryResult{Op::del, ip("10.0.0.9"), std::nullopt, Removed{}}));
  ASSERT_EQ(response.entries.size(), 2u);
  EXPECT_EQ(response.entries[1],
            (LlEntry{ip("10.0.0.7"), mac("02:42:0a:00:00:07"), 4, "epair3b", 0x405, 1200}));
  EXPECT_EQ(render_response(response), kResponseExample);
}

TEST(ArpProtocol, AFailedAttachRendersHeaderFatalAndEnd) {
  Response response;
  response.fatal = fatal("attach", LlError::jail_attach(42, EINVAL));
  EXPECT_EQ(render_response(response),
            "vorn-arp-response 1\n"
            "fatal attach 22 jail_attach(42) failed: Invalid argument (os error 22). An unknown "
            "jid reports EINVAL, so this is what a task that exited before its ARP entries could "
            "be programmed looks like\n"
            "end\n");
  EXPECT_EQ(parse_response(render_response(response)), response);
}

struct BadRequest {
  std::string text;
  std::string error;
};

class RequestRefusals : public ::testing::TestWithParam<BadRequest> {};

TEST_P(RequestRefusals, NameTheLineAndTheReason) {
  EXPECT_EQ(testing::error_of([&] { parse_request(GetParam().text); }), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RequestRefusals,
    ::testing::Values(
        BadRequest{"\njail 1\n",
                   "the request does not start with `vorn-arp-request 1` (first line was \"(no "
                   "diagnostic)\"); the parent and the child are different builds of vornd"},
        BadRequest{"vorn-arp-request 2\njail 1\n",
                   "the request does not start with `vorn-arp-request 1` (first line was "
                   "\"vorn-arp-request 2\"); the parent and the child are different builds of "
                   "vornd"},
        BadRequest{"vorn-arp-request 1\njail 1\njail 2\n",
                   "cannot parse the request at line 3: a request names exactly one jail; the "
                   "line was \"jail 2\""},
        BadRequest{"vorn-arp-request 1\nadd 10.0.0.5 02:42:0a:00:00:05\n",
                   "the request carries no `jail` line, so there is nothing to attach to"},
        BadRequest{"vorn-arp-request 1\njail 1\nadd 10.0.0.5\n",
                   "cannot parse the request at line 3: `add` needs an address and a MAC; the "
                   "line was \"add 10.0.0.5\""},
        BadRequest{"vorn-arp-request 1\njail 1\nadd 10.0.0.5 nonsense\n",
                   "cannot parse the request at line 3: not a MAC address; the line was \"add "
                   "10.0.0.5 nonsense\""},
        BadRequest{"vorn-arp-request 1\njail 1\n\ndel 10.0.0.5 extra\n",
                   "cannot parse the request at line 4: trailing fields; the line was \"del "
                   "10.0.0.5 extra\""},
        BadRequest{"vorn-arp-request 1\njail 1\nend\n",
                   "cannot parse the request at line 3: unknown directive; the line was \"end\""},
        BadRequest{"vorn-arp-request 1\njail\n",
                   "cannot parse the request at line 2: `jail` needs a jid or name; the line was "
                   "\"jail\""}));

struct BadResponse {
  std::string body;  // after the header line
  std::string error;
};

class ResponseRefusals : public ::testing::TestWithParam<BadResponse> {};

TEST_P(ResponseRefusals, NameTheLineAndTheReason) {
  EXPECT_EQ(testing::error_of([&] { parse_response("vorn-arp-response 1\n" + GetParam().body); }),
            GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResponseRefusals,
    ::testing::Values(
        BadResponse{"result add 10.0.0.5 02:42:0a:00:00:05 installed\n",
                    "the response has no `end` line, so the child did not run to completion: it "
                    "was killed, or it crashed. 3 line(s) arrived"},
        BadResponse{"end\njid 4\n",
                    "cannot parse the response at line 3: content after the `end` line; the line "
                    "was \"jid 4\""},
        BadResponse{"jid x\nend\n",
                    "cannot parse the response at line 2: `jid` needs a number; the line was "
                    "\"jid x\""},
        BadResponse{"fatal attach 22\nend\n",
                    "cannot parse the response at line 2: `fatal` needs a stage, an errno and a "
                    "message; the line was \"fatal attach 22\""},
        BadResponse{"result add 10.0.0.5 - failed -\nend\n",
                    "cannot parse the response at line 2: `failed` needs an errno and a message; "
                    "the line was \"result add 10.0.0.5 - failed -\""},
        BadResponse{"result add 10.0.0.x - maybe\nend\n",
                    "cannot parse the response at line 2: unknown outcome; the line was \"result "
                    "add 10.0.0.x - maybe\""},
        BadResponse{"result add 10.0.0.x - installed\nend\n",
                    "cannot parse the response at line 2: not an IPv4 address; the line was "
                    "\"result add 10.0.0.x - installed\""},
        BadResponse{"result put 10.0.0.5 - installed\nend\n",
                    "cannot parse the response at line 2: operation must be `add` or `del`; the "
                    "line was \"result put 10.0.0.5 - installed\""},
        BadResponse{"entry 10.0.0.5 - - 4 0xc05 0 extra\nend\n",
                    "cannot parse the response at line 2: trailing fields; the line was \"entry "
                    "10.0.0.5 - - 4 0xc05 0 extra\""},
        BadResponse{"entry 10.0.0.5 - - 4 c05 0\nend\n",
                    "cannot parse the response at line 2: flags must be hexadecimal, like 0xc05; "
                    "the line was \"entry 10.0.0.5 - - 4 c05 0\""},
        BadResponse{"entry 10.0.0.5 - - 4 0x100000000 0\nend\n",
                    "cannot parse the response at line 2: flags must be hexadecimal, like 0xc05; "
                    "the line was \"entry 10.0.0.5 - - 4 0x100000000 0\""},
        BadResponse{"what now\nend\n",
                    "cannot parse the response at line 2: unknown keyword; the line was \"what "
                    "now\""}));

TEST(ArpProtocol, ATruncatedResponseCountsThePieceAfterTheLastLineFeed) {
  // Three line feeds: the header, two results and the empty piece after the last one.
  EXPECT_EQ(testing::error_of([] {
              parse_response(
                  "vorn-arp-response 1\nresult del 10.0.0.9 - removed\nresult del 10.0.0.8 - "
                  "absent\n");
            }),
            "the response has no `end` line, so the child did not run to completion: it was "
            "killed, or it crashed. 4 line(s) arrived");
}

TEST(ArpProtocol, AnInstalledResultWithoutAMacParsesAndTheTopFlagBitSurvives) {
  const auto r = parse_response(
      "vorn-arp-response 1\nresult add 10.0.0.5 - installed trailing words\n"
      "entry 10.0.0.5 - - 7 0x80000000 0\nend\n");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0], (EntryResult{Op::add, ip("10.0.0.5"), std::nullopt, Installed{}}));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(r.entries[0].flags), 0x80000000u);
  EXPECT_EQ(r.entries[0].mac, std::nullopt);
  EXPECT_EQ(r.entries[0].iface, std::nullopt);
}

TEST(ArpProtocol, FailedMessagesKeepTheirSpacesAndLoseTheirControlCharacters) {
  Response response;
  response.results.push_back(
      {Op::del, ip("10.0.0.9"), std::nullopt, Failed{-3, "two  spaces\tand\na break"}});
  const std::string text = render_response(response);
  EXPECT_NE(text.find("result del 10.0.0.9 - failed -3 two  spaces and a break\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::get<Failed>(parse_response(text).results[0].outcome).message,
            "two  spaces and a break");
}

TEST(ArpProtocol, TextForms) {
  EXPECT_EQ(one_line("  \x01\x7f "), "(no diagnostic)");
  EXPECT_EQ(one_line("a\xc2\x85"
                     "b"),
            "a b");
  EXPECT_EQ(render_errno(std::nullopt), "-");
  EXPECT_EQ(render_errno(-5), "-5");
  ASSERT_TRUE(parse_errno("-").has_value());
  EXPECT_EQ(*parse_errno("-"), std::nullopt);
  EXPECT_EQ(parse_errno("+7"), std::optional<std::optional<std::int32_t>>(7));
  EXPECT_EQ(parse_errno("+"), std::nullopt);
  EXPECT_EQ(parse_errno("2147483648"), std::nullopt);
  EXPECT_EQ(parse_errno("-2147483648"),
            std::optional<std::optional<std::int32_t>>(std::numeric_limits<std::int32_t>::min()));
}

TEST(ArpProtocol, FailuresListTheFatalErrorFirst) {
  Response response;
  response.results.push_back({Op::add, ip("10.0.0.5"), mac("02:42:0a:00:00:05"), Failed{1, "no"}});
  response.fatal = Fatal{"table", 12, "out of memory"};
  EXPECT_EQ(response.failures(), (std::vector<std::string>{"table: out of memory", "no"}));
}

}  // namespace
}  // namespace vorn::overlay::arphelper
