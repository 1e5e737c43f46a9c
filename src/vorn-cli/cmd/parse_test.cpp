/*
 * Checks the parsers of command-line values by comparing a parsed result with a complete expected
 * value and a refusal with its complete error text, so the wording of a message is part of what is
 * kept. Refusals that throw are tabled as pairs of input and message, and the parser runs inside a
 * lambda so that error_of can hand back the text. parse_decimal reports failure as std::nullopt
 * instead. The environment tests share kLookup, a fixed lookup that keeps them independent of the
 * process that runs them.
 */
#include "vorn-cli/cmd/parse.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vorn-base/error.hpp"
#include "vorn-base/testing/error_text.hpp"

namespace vorn::cli {
namespace {

using vorn::testing::error_of;

// One leading plus is accepted, but a minus, surrounding blanks, a hex prefix or an exponent makes
// the whole text invalid; nothing is parsed up to the first bad character.
TEST(ParseDecimal, StrictDigitsWithinTheTypesRange) {
  EXPECT_EQ(parse_decimal<std::uint32_t>("10"), 10u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("+10"), 10u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("4294967295"), 4294967295u);
  // 4294967296 is one past the largest 32-bit value, so it must be refused rather than wrap to 0.
  for (const char* bad : {"", "+", "-1", "0x10", " 5", "5 ", "4294967296", "1e3", "++1"})
    EXPECT_EQ(parse_decimal<std::uint32_t>(bad), std::nullopt) << bad;
  // The limit comes from the template argument: 65536 fits 32 bits but gives std::nullopt for a
  // 16-bit type.
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
}

TEST(ParsePublish, Accepted) {
  struct Case {
    const char* value;
    // The spec lists protocol, host address, host port and container port, in that order.
    PortSpec spec;
  };
  // A missing address and an empty one are different results. "80" leaves the address
  // std::nullopt, while "::80" has an address part of no characters and a host port part of no
  // characters, giving "" and std::nullopt. Brackets keep the colons of an IPv6 address from being
  // taken as separators and are not stored.
  const Case cases[] = {
      {"80", {"tcp", std::nullopt, std::nullopt, 80}},
      {"8080:80/UDP", {"udp", std::nullopt, 8080, 80}},
      {"127.0.0.1:8080:80", {"tcp", "127.0.0.1", 8080, 80}},
      {"127.0.0.1::80", {"tcp", "127.0.0.1", std::nullopt, 80}},
      {"[::1]:8080:80", {"tcp", "::1", 8080, 80}},
      {"::80", {"tcp", "", std::nullopt, 80}},
      {"+8080:+80/tcp", {"tcp", std::nullopt, 8080, 80}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_publish(c.value), c.spec) << c.value;
}

TEST(ParsePublish, RefusedWithTheFirstProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:80", R"(invalid publish spec "127.0.0.1:80": "127.0.0.1" is not a port)"},
      {"[::1]:80",
       R"(invalid publish spec "[::1]:80": expected [ip:][hostPort:]containerPort[/protocol])"},
      {"a:b:c:d",
       R"(invalid publish spec "a:b:c:d": expected [ip:][hostPort:]containerPort[/protocol])"},
      {"8000-8010:80", R"(invalid publish spec "8000-8010:80": port ranges are not supported yet)"},
      {"0:80", R"(invalid publish spec "0:80": port 0 is not valid)"},
      {"80/sctp", R"(invalid publish spec "80/sctp": protocol must be tcp or udp)"},
      {"80/", R"(invalid publish spec "80/": protocol must be tcp or udp)"},
      {"/tcp", R"(invalid publish spec "/tcp": no port given)"},
      {"70000", R"(invalid publish spec "70000": "70000" is not a port)"},
      {"x:", R"(invalid publish spec "x:": "" is not a port)"},
  };
  for (const auto& [value, message] : cases)
    EXPECT_EQ(error_of([&] { parse_publish(value); }), message) << value;
}

TEST(PortMaps, OneExposedKeyAndBindingsInOrderWithoutHostAddress) {
  // The first two specs publish the same container port, so their bindings have to end up under
  // one key, 8080 before 8081 as given.
  const std::vector<PortSpec> specs = {parse_publish("10.0.0.1:8080:80"), parse_publish("8081:80"),
                                       parse_publish("53/udp")};
  const PortMaps maps = port_maps(specs);
  EXPECT_EQ(maps.exposed, (std::set<std::string>{"53/udp", "80/tcp"}));
  // The first string of a binding stays empty although the first spec names 10.0.0.1. For "53/udp"
  // the second is empty too, because no host port was asked for.
  const std::map<std::string, std::vector<api::PortBinding>> expected = {
      {"53/udp", {{"", ""}}}, {"80/tcp", {{"", "8080"}, {"", "8081"}}}};
  EXPECT_EQ(maps.bindings, expected);
}

TEST(ParseVolume, AcceptedAndRefused) {
  // The last field is the read-only flag: set by ro, clear for rw and when no option is given.
  EXPECT_EQ(parse_volume("/data"), (VolumeSpec{std::nullopt, "/data", false}));
  EXPECT_EQ(parse_volume("vol:/data:ro"), (VolumeSpec{"vol", "/data", true}));
  EXPECT_EQ(parse_volume("vol:/data:rw"), (VolumeSpec{"vol", "/data", false}));
  // bind() turns the parsed spec back into text, leaving out the source and the option where there
  // are none.
  EXPECT_EQ(parse_volume("vol:/data:ro").bind(), "vol:/data:ro");
  EXPECT_EQ(parse_volume("/data").bind(), "/data");
  // Options are case-sensitive, so "RO" is refused. ":/data" has a source that is present but
  // empty, unlike "/data", which has none and is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"vol:/data:RO",
       R"(invalid volume spec "vol:/data:RO": unsupported mount option "RO" (only ro and rw))"},
      {":/data", R"(invalid volume spec ":/data": empty source)"},
      {"vol:data", R"(invalid volume spec "vol:data": the mount point must be an absolute path)"},
      {"", R"(invalid volume spec "": the mount point must be an absolute path)"},
      {"a:b:c:d", R"(invalid volume spec "a:b:c:d": expected [source:]target[:ro|:rw])"},
  };
  for (const auto& [value, message] : cases)
    EXPECT_EQ(error_of([&] { parse_volume(value); }), message) << value;
}

TEST(ParseTmpfs, SplitsAtTheFirstColon) {
  EXPECT_EQ(parse_tmpfs("/run"), (TmpfsSpec{"/run", ""}));
  // Everything after the first colon is one options string; its further colons are kept and
  // nothing in it is split.
  EXPECT_EQ(parse_tmpfs("/run:size=1m:mode=1777"), (TmpfsSpec{"/run", "size=1m:mode=1777"}));
  EXPECT_EQ(error_of([] { parse_tmpfs("run:x"); }),
            R"(invalid tmpfs spec "run:x": the mount point must be an absolute path)");
}

TEST(ParseMemory, BinaryUnitsAndRefusals) {
  // Units are powers of 1024 however they are spelled, so "512 MB" equals "512m", and 2.5g is 2.5
  // * 1073741824 = 2684354560. Blanks around the number and the unit are ignored, and digits may
  // be missing on one side of the point. A value past the 64-bit range is capped, not refused:
  // 9999999p is about 1.1e22 bytes and yields the maximum.
  const std::pair<const char*, std::int64_t> accepted[] = {
      {"512m", 536870912},   {"1g", 1073741824},
      {"1GiB", 1073741824},  {"2.5g", 2684354560},
      {"1.5k", 1536},        {"100", 100},
      {"512 MB", 536870912}, {" 1. kb ", 1024},
      {".5k", 512},          {"9999999p", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [value, bytes] : accepted) EXPECT_EQ(parse_memory(value), bytes) << value;
  // "0.5b" is well formed but comes to less than one whole byte, so it fails the greater-than-zero
  // rule and not the format rule. A lone point has no digits at all and fails the format rule.
  const std::pair<const char*, const char*> refused[] = {
      {"0.5b", R"(invalid memory value "0.5b": must be greater than 0)"},
      {"1e3", R"(invalid memory value "1e3": expected e.g. 512m, 1g, 2.5g)"},
      {"1.2.3m", R"(invalid memory value "1.2.3m": expected e.g. 512m, 1g, 2.5g)"},
      {"-1g", R"(invalid memory value "-1g": expected e.g. 512m, 1g, 2.5g)"},
      {"  ", R"(invalid memory value "  ": expected e.g. 512m, 1g, 2.5g)"},
      {".", R"(invalid memory value ".": expected e.g. 512m, 1g, 2.5g)"},
      {"1x", R"(invalid memory value "1x": expected e.g. 512m, 1g, 2.5g)"},
  };
  for (const auto& [value, message] : refused)
    EXPECT_EQ(error_of([&] { parse_memory(value); }), message) << value;
}

TEST(ParseNanoCpus, IntegerArithmeticAndRefusals) {
  // One CPU is 1000000000 units, so nine decimal places is the finest step and "0.000000001" gives
  // exactly 1. The last row is the largest whole number of CPUs whose product still fits a signed
  // 64-bit integer.
  const std::pair<const char*, std::int64_t> accepted[] = {
      {"1", 1000000000},
      {"0.5", 500000000},
      {"2.25", 2250000000},
      {".5", 500000000},
      {"0.000000001", 1},
      {"3.", 3000000000},
      {"9223372036", 9223372036000000000},
  };
  for (const auto& [value, nanos] : accepted) EXPECT_EQ(parse_nano_cpus(value), nanos) << value;
  // Unlike parse_memory, too large a value is refused and not capped. 9223372036.9 would need
  // 9223372036900000000, above the limit of 9223372036854775807, so the fraction counts in the
  // range check as well. The twenty-digit value does not even fit 64 bits as a whole number, and
  // it gets the format message instead of "too large".
  const std::pair<const char*, const char*> refused[] = {
      {"0.0000000001", R"(invalid cpu value "0.0000000001": at most 9 decimal places)"},
      {"0", R"(invalid cpu value "0": must be greater than 0)"},
      {"0.0", R"(invalid cpu value "0.0": must be greater than 0)"},
      {"+1", R"(invalid cpu value "+1": expected e.g. 1, 0.5, 2.25)"},
      {".", R"(invalid cpu value ".": expected e.g. 1, 0.5, 2.25)"},
      {"1 .5", R"(invalid cpu value "1 .5": expected e.g. 1, 0.5, 2.25)"},
      {"9223372037", R"(invalid cpu value "9223372037": too large)"},
      {"9223372036.9", R"(invalid cpu value "9223372036.9": too large)"},
      {"99999999999999999999",
       R"(invalid cpu value "99999999999999999999": expected e.g. 1, 0.5, 2.25)"},
  };
  for (const auto& [value, message] : refused)
    EXPECT_EQ(error_of([&] { parse_nano_cpus(value); }), message) << value;
}

TEST(ParseRestart, PoliciesAndCounts) {
  EXPECT_EQ(parse_restart("on-failure:3"), (api::RestartPolicy{"on-failure", 3}));
  // An explicit count of 0 is allowed with "always", since it equals having no count; a count of 3
  // is refused below.
  EXPECT_EQ(parse_restart("always:0"), (api::RestartPolicy{"always", 0}));
  EXPECT_EQ(parse_restart("no"), (api::RestartPolicy{"no", 0}));
  // Policy names are case-sensitive. "unless-stopped" gets a message of its own that points to the
  // usable policies, where "Always" gets the general list.
  const std::pair<const char*, const char*> refused[] = {
      {"always:3", R"(maximum retry count cannot be used with restart policy "always")"},
      {"on-failure:x", R"(invalid restart policy "on-failure:x": "x" is not a retry count)"},
      {"Always",
       R"(invalid restart policy "Always": supported policies are no, on-failure[:max] and always)"},
      {"unless-stopped",
       R"(invalid restart policy "unless-stopped": unless-stopped has no equivalent in Vorn's restart supervisor (use always or on-failure))"},
  };
  for (const auto& [value, message] : refused)
    EXPECT_EQ(error_of([&] { parse_restart(value); }), message) << value;
}

TEST(ParseLabel, SplitsAtTheFirstEquals) {
  // Only the first equals sign separates, so a label value may contain more of them; a label
  // without one gets an empty value.
  EXPECT_EQ(parse_label("a=b=c"), (std::pair<std::string, std::string>{"a", "b=c"}));
  EXPECT_EQ(parse_label("flag"), (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(error_of([] { parse_label("=x"); }), "invalid label: empty key");
}

// Knows HOME alone, which gives the tests one name that is set and lets other names stand for
// unset ones.
const EnvLookup kLookup = [](std::string_view name) -> std::optional<std::string> {
  if (name == "HOME") return "/root";
  return std::nullopt;
};

TEST(ParseEnv, KeptLookedUpDroppedOrRefused) {
  // Text with an equals sign is kept as it stands, even with a blank in the name. A bare name is
  // looked up instead, and an unset one yields std::nullopt so that the variable is dropped.
  EXPECT_EQ(parse_env("A=1", kLookup), "A=1");
  EXPECT_EQ(parse_env("A B=1", kLookup), "A B=1");
  EXPECT_EQ(parse_env("HOME", kLookup), "HOME=/root");
  EXPECT_EQ(parse_env("UNSET", kLookup), std::nullopt);
  EXPECT_EQ(error_of([] { parse_env("=v", kLookup); }),
            R"(invalid environment variable "=v": empty name)");
  // The white space check goes beyond ASCII: U+00A0 in a bare name is refused, and the message
  // escapes it because it would look like an ordinary blank.
  EXPECT_EQ(error_of([] { parse_env("A\u00a0B", kLookup); }),
            R"(poorly formatted environment: variable "A\u{a0}B" contains whitespace)");
}

TEST(ParseEnvFile, LinesCommentsBomAndLookups) {
  // Blank and comment lines give nothing, and a byte order mark is removed even on a later line.
  // In "KEY = v" the blank before the equals sign goes but the one after it belongs to the value,
  // and the carriage return is dropped. "UNSET" is trimmed before the lookup and then left out.
  // The last line has no newline, is still read, and keeps its trailing blank in the value.
  const std::string content =
      "  \r\n# a note\nKEY = v\r\n\xEF\xBB\xBFSECOND=2\nHOME\nUNSET  \n\xEF\xBB\xBF  THIRD=x ";
  EXPECT_EQ(parse_env_file(content, kLookup),
            (std::vector<std::string>{"KEY= v", "SECOND=2", "HOME=/root", "THIRD=x "}));
  EXPECT_EQ(parse_env_file("", kLookup), std::vector<std::string>{});
  // One bad line fails the whole file, even after a valid one.
  EXPECT_EQ(error_of([] { parse_env_file("A=1\n=v\n", kLookup); }),
            "invalid environment variable: empty name");
  EXPECT_EQ(error_of([] { parse_env_file("BAD NAME\n", kLookup); }),
            R"(poorly formatted environment: variable "BAD NAME" contains whitespace)");
}

TEST(ParseFileRef, ShortAndLongForms) {
  // The short form uses the name as the target too, with owner and group "0" and mode 0444; the
  // long form starts from the same defaults.
  EXPECT_EQ(parse_secret_ref("db"), (FileRef{"db", "db", "0", "0", 0444}));
  // The mode is read as octal: 0400 is 4 * 64 = 256.
  EXPECT_EQ(parse_secret_ref("source=db,target=app.conf,mode=0400"),
            (FileRef{"db", "app.conf", "0", "0", 256}));
  EXPECT_EQ(parse_secret_ref("SOURCE=db"), (FileRef{"db", "db", "0", "0", 0444}));
  // When a key is repeated the last value wins, and the default target follows it, so both become
  // "b". The owner is kept as text and need not be a number.
  EXPECT_EQ(parse_config_ref("src=a,src=b,uid=x,gid=7"), (FileRef{"b", "b", "x", "7", 0444}));
  // Without any equals sign "db,app" gets the general usage text, but once one part has one, as in
  // "db,target=x", the bare part is named. Octal 10000 is one past the largest mode, 7777. Eleven
  // octal sevens take 33 bits, and that value is reported as not being a mode, not as out of
  // range.
  const std::pair<const char*, const char*> refused[] = {
      {"", R"(invalid secret reference "": empty)"},
      {"source=db,mode=10000",
       R"(invalid secret reference "source=db,mode=10000": invalid mode "10000": at most 7777 (octal))"},
      {"target=x", R"(invalid secret reference "target=x": no secret name given (source=NAME))"},
      {"db,app",
       R"(invalid secret reference "db,app": expected NAME or source=NAME[,target=FILE][,uid=UID][,gid=GID][,mode=0444])"},
      {"db,target=x", R"(invalid secret reference "db,target=x": expected KEY=VALUE, got "db")"},
      {"source=db,", R"(invalid secret reference "source=db,": expected KEY=VALUE, got "")"},
      {"source=db,Foo=1", R"(invalid secret reference "source=db,Foo=1": unknown option "Foo")"},
      {"source=db,mode=9",
       R"(invalid secret reference "source=db,mode=9": invalid mode "9": expected an octal file mode such as 0444)"},
      {"source=db,mode=+",
       R"(invalid secret reference "source=db,mode=+": invalid mode "+": expected an octal file mode such as 0444)"},
      {"source=db,mode=77777777777",
       R"(invalid secret reference "source=db,mode=77777777777": invalid mode "77777777777": expected an octal file mode such as 0444)"},
  };
  for (const auto& [value, message] : refused)
    EXPECT_EQ(error_of([&] { parse_secret_ref(value); }), message) << value;
}

TEST(ParseImageRef, TagsDigestsAndRegistryPorts) {
  EXPECT_EQ(parse_image_ref("app"), (ImageRef{"app", "latest", false}));
  EXPECT_EQ(parse_image_ref("app:3.19"), (ImageRef{"app", "3.19", false}));
  // A colon before the last slash belongs to the registry port, so this name keeps ":5000" and the
  // tag defaults to "latest".
  EXPECT_EQ(parse_image_ref("host:5000/app"), (ImageRef{"host:5000/app", "latest", false}));
  EXPECT_EQ(parse_image_ref("host:5000/app:1"), (ImageRef{"host:5000/app", "1", false}));
  EXPECT_EQ(parse_image_ref("app@sha256:abc"), (ImageRef{"app", "sha256:abc", true}));
  // The flag set for a digest decides the separator: canonical() joins with "@" for a digest and
  // with ":" for a tag.
  EXPECT_EQ(parse_image_ref("app@sha256:abc").canonical(), "app@sha256:abc");
  EXPECT_EQ(parse_image_ref("app").canonical(), "app:latest");
  EXPECT_EQ(error_of([] { parse_image_ref(""); }), "invalid image reference: empty");
  EXPECT_EQ(error_of([] { parse_image_ref(":tag"); }), R"(invalid image reference ":tag")");
  EXPECT_EQ(error_of([] { parse_image_ref("app:"); }), R"(invalid image reference "app:")");
  EXPECT_EQ(error_of([] { parse_image_ref("@d"); }), R"(invalid image reference "@d")");
}

}  // namespace
}  // namespace vorn::cli
