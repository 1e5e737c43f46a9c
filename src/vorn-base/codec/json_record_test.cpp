/*
 * Runs small record types through from_json and to_json and compares the values, the written text
 * and the exact error messages. Each struct pairs with a `fields` overload that returns its table,
 * from which the reading code takes keys and rules. Refused input goes through `failure`, which
 * turns a thrown JsonError into its text, so accepted and refused inputs can share one list of
 * cases. The policy is a template argument: Strict unless a test or its helper names Cli or
 * Engine. The redacted_record specialisation has to stand before the first test that reads Creds.
 */
#include "vorn-base/codec/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::json {
namespace {

// The initialisers are part of what the tests check: an absent key leaves them in place, so `{}`
// reads as {"", "0", 292} and the array `["c"]` as {"c", "0", 292}.
struct Target {
  std::string name;
  std::string uid = "0";
  std::uint32_t mode = 292;
  bool operator==(const Target&) const = default;
};

constexpr auto fields(rec::tag<Target>) {
  using T = Target;
  return rec::record("Target", rec::field("Name", &T::name), rec::field("UID", &T::uid),
                     rec::field("Mode", &T::mode));
}

// With no fields, the object form skips whatever keys it meets and the array form accepts only
// `[]`; in `{"Mode":[1]}` the 1 is already one value too many.
struct Empty {};
constexpr auto fields(rec::tag<Empty>) { return rec::empty_record<Empty>("Empty"); }

// There is no operator== here, so the tests compare single members or the written text.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::optional<Target> file;
  std::vector<std::string> list;
  std::optional<Target> check;
  std::vector<std::string> tolerant;
  std::int64_t count = 0;
  std::string secret;
  float ratio = 0;
  // The optional takes a null before the JSON value is read, so `"Any":null` gives no value rather
  // than a held null.
  std::optional<nlohmann::json> any;
  std::optional<Empty> mode;
};

constexpr auto fields(rec::tag<Sample>) {
  using T = Sample;
  using rec::WriteRule;
  // The order of these eleven fields is both the order of writing and the order of the array form.
  // Moving or adding one changes the expected texts and the array cases, where a twelfth value
  // must fail.
  return rec::record(
      "Sample", rec::field("Name", &T::name),
      rec::field("Labels", &T::labels).write_rule(WriteRule::OmitWhenEmpty),
      rec::field("File", &T::file).write_rule(WriteRule::OmitWhenAbsent),
      rec::field("List", &T::list), rec::field("Check", &T::check).alias("CHECK"),
      rec::field("Tolerant", &T::tolerant).null_as_default(),
      rec::field("Count", &T::count).write_rule(WriteRule::OmitWhenZero),
      rec::field("Secret", &T::secret).redacted().write_rule(WriteRule::OmitWhenEmpty),
      rec::field("Ratio", &T::ratio),
      rec::field("Any", &T::any).write_rule(WriteRule::OmitWhenAbsent),
      rec::field("Mode", &T::mode).write_rule(WriteRule::OmitWhenAbsent));
}

// The field marks hide wrong values of the members; they do not cover a wrong value standing in
// place of the whole record, which needs redacted_record as well.
struct Creds {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

constexpr auto fields(rec::tag<Creds>) {
  using T = Creds;
  return rec::record("Creds", rec::field("username", &T::username).redacted(),
                     rec::field("password", &T::password).redacted());
}

// Records read under the Cli policy.
struct Spread {
  std::string descriptor;
  std::int64_t weight = 0;
  bool operator==(const Spread&) const = default;
};

constexpr auto fields(rec::tag<Spread>) {
  // With Descriptor required, both `{}` and `[]` are refused, while `["a"]` is enough because
  // Weight may be left out and stays 0.
  return rec::record("Spread", rec::field("Descriptor", &Spread::descriptor).required(),
                     rec::field("Weight", &Spread::weight));
}

struct Loose {
  // The defaults "n" and {"x"} are deliberately not empty: a null that leaves the member alone can
  // then be told from one that assigns an empty value.
  std::string name = "n";
  std::vector<std::string> list{"x"};
  std::optional<std::int64_t> count;
  std::string version;
  std::string id;
  std::map<std::string, nlohmann::json> extra;
  std::optional<Spread> spread;
  bool operator==(const Loose&) const = default;
};

constexpr auto fields(rec::tag<Loose>) {
  using T = Loose;
  // The extra field has an empty key, but key matching passes over it, so an incoming key "" is
  // unknown like any other and lands in the map.
  return rec::record("Loose", rec::field("Name", &T::name), rec::field("List", &T::list),
                     rec::field("Count", &T::count).write_rule(rec::WriteRule::OmitWhenAbsent),
                     rec::field("Version", &T::version).strict(),
                     rec::field("ID", &T::id).alias("Id"), rec::field("", &T::extra).extra(),
                     rec::field("Spread", &T::spread).write_rule(rec::WriteRule::OmitWhenAbsent));
}

}  // namespace

// A specialisation must be declared in a namespace that encloses its template, so the unnamed
// namespace is closed around it. It must also come before the first use of redacted_record<Creds>.
template <>
inline constexpr bool redacted_record<Creds> = true;

namespace {

template <class T, class P = Strict>
std::string failure(std::string_view input) {
  // Only JsonError is turned into text; an exception of another type leaves the helper and fails
  // the test.
  try {
    (void)from_json<T, P>(input);
    return "ok";
  } catch (const JsonError& e) {
    return e.what();
  }
}

TEST(JsonRecord, RefusalsNameTheFaultAndItsPosition) {
  // Columns count from 1 and point at the last byte the reader had reached. In the first case the
  // second `"Name"` fills columns 13 to 18, and the duplicate is reported at 18, before its colon
  // is read. An alias is reported under the field's main key, so `CHECK` after `Check` names
  // `Check`.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Name":"a","Name":"a"})", "duplicate field `Name` at line 1 column 18"},
      {R"({"File":null,"File":{}})", "duplicate field `File` at line 1 column 19"},
      {R"({"Check":null,"CHECK":{}})", "duplicate field `Check` at line 1 column 21"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"List":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"List":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 11"},
      {R"({"Labels":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"File":5})", "invalid type: integer `5`, expected struct Target at line 1 column 9"},
      {R"({"File":{"Mode":"0444"}})",
       "invalid type: string \"0444\", expected u32 at line 1 column 22"},
      {R"({"Secret":"s3cret","x":1,"Secret":1})", "duplicate field `Secret` at line 1 column 33"},
      {R"({"Secret":5})", "invalid type: integer, expected a string at line 1 column 11"},
      {R"({"Secret":true})", "invalid type: boolean, expected a string at line 1 column 14"},
      {R"(["a",{},null,[],null,[],0,"",0,null,null,1])", "trailing characters at line 1 column 42"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"({"Mode":[1]})", "trailing characters at line 1 column 10"},
      {R"({"Tolerant":nul})", "expected ident at line 1 column 16"},
      {R"({"unknown":[1,}})", "expected value at line 1 column 15"},
      {R"({"Name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"Count":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 12"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(failure<Sample>(input), expected) << input;
  }
  // Here the record itself has the wrong kind, so only the redacted_record mark keeps the text
  // "secret" out of the message.
  EXPECT_EQ(failure<Creds>(R"("secret")"),
            "invalid type: string, expected struct Creds at line 1 column 8");
  // The mark has to pass through the optional to the string inside it for the number to stay out
  // of the message.
  EXPECT_EQ(failure<Creds>(R"({"password":12345})"),
            "invalid type: integer, expected a string at line 1 column 17");
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  // Under Strict `name` is an unknown key, the later "b" replaces the first, and Check is read
  // through its alias in array form.
  const Sample s = from_json<Sample>(
      R"({"name":"skipped","Name":"n","Labels":{"b":"1","a":"2","b":"3"},"File":{},)"
      R"("List":["x","y"],"CHECK":["c"],"Tolerant":null,"Count":-4,"Ratio":1,)"
      R"("Any":{"z":[1,{"deep":true}]},"Mode":{"ignored":[{}]},"unknown":[[["x"]]]})");
  EXPECT_EQ(s.name, "n");
  EXPECT_EQ(s.labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(s.file, Target{});
  EXPECT_EQ(s.list, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.check, (Target{"c", "0", 292}));
  EXPECT_TRUE(s.tolerant.empty());
  EXPECT_EQ(s.count, -4);
  EXPECT_EQ(s.ratio, 1.0F);
  EXPECT_EQ(s.any, nlohmann::json::parse(R"({"z":[1,{"deep":true}]})"));
  EXPECT_TRUE(s.mode.has_value());

  // The array stops after File, the third field, so Check and the rest keep their defaults. An
  // element may itself use the object form.
  const Sample a = from_json<Sample>(R"(["web",{},{"Mode":0}])");
  EXPECT_EQ(a.name, "web");
  EXPECT_EQ(a.file, (Target{"", "0", 0}));
  EXPECT_FALSE(a.check.has_value());
  EXPECT_TRUE(from_json<Sample>("[]").name.empty());
  // An empty array is a complete Empty and sets the optional; null leaves it without a value.
  EXPECT_TRUE(from_json<Sample>(R"({"Mode":[]})").mode.has_value());
  EXPECT_FALSE(from_json<Sample>(R"({"Mode":null})").mode.has_value());
}

TEST(JsonRecord, NestedRecordsCountTowardsTheDepthLimit) {
  // The record is level 1 and its Any member adds the rest.
  auto nested = [](int levels) {
    return R"({"Any":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The object plus 126 arrays makes 127 levels, which is accepted. One more makes 128 and fails
  // at the last opening bracket: 7 bytes of `{"Any":` plus 127 brackets gives column 134.
  EXPECT_EQ(failure<Sample>(nested(126)), "ok");
  EXPECT_EQ(failure<Sample>(nested(127)), "recursion limit exceeded at line 1 column 134");
}

TEST(JsonRecord, WritesByRule) {
  Sample s;
  // Check has no write rule, so its absence shows as null, and Ratio is written even at zero. The
  // members with an omitting rule leave no key at all.
  EXPECT_EQ(to_json(s), R"({"Name":"","List":[],"Check":null,"Tolerant":[],"Ratio":0.0})");
  // Upper case sorts before lower case in byte order, so "B" is written ahead of "b".
  s.labels = {{"b", "x"}, {"B", "y"}};
  s.file = Target{};
  s.count = 3;
  s.secret = "p";
  s.ratio = 0.25F;
  s.any = nlohmann::json::parse(R"({"b":1,"a":[null]})");
  // The rule asks only whether the optional holds a value, so a record without fields is still
  // written, as `{}`.
  s.mode = Empty{};
  EXPECT_EQ(to_json(s),
            R"({"Name":"","Labels":{"B":"y","b":"x"},"File":{"Name":"","UID":"0","Mode":292},)"
            R"("List":[],"Check":null,"Tolerant":[],"Count":3,"Secret":"p","Ratio":0.25,)"
            R"("Any":{"a":[null],"b":1},"Mode":{}})");
}

TEST(JsonRecord, WrittenRecordsReadBackEqual) {
  Sample s;
  s.name = "a\"b";
  s.list = {"1", ""};
  s.check = Target{"n", "1", 7};
  s.tolerant = {"t"};
  const Sample back = from_json<Sample>(to_json(s));
  // Equal text stands in for equal values, and the quote in the name checks that escaping survives
  // the round trip.
  EXPECT_EQ(to_json(back), to_json(s));
  EXPECT_EQ(back.check, s.check);
}

std::string cli_failure(std::string_view input) { return failure<Loose, Cli>(input); }
Loose cli_read(std::string_view input) { return from_json<Loose, Cli>(input); }

TEST(JsonRecordCli, NullReadsAsTheDefaultUnlessStrict) {
  const Loose l = cli_read(R"({"Name":null,"List":null,"Count":null,"ID":null})");
  EXPECT_EQ(l.name, "n");
  EXPECT_EQ(l.list, std::vector<std::string>{"x"});
  EXPECT_FALSE(l.count.has_value());
  EXPECT_EQ(cli_read(R"({"Count":3})").count, 3);
  // The same text is refused under Strict, and a strict field refuses null under Cli.
  EXPECT_EQ(failure<Loose>(R"({"Name":null})"),
            "invalid type: null, expected a string at line 1 column 12");
  EXPECT_EQ(cli_failure(R"({"Version":null})"),
            "invalid type: null, expected a string at line 1 column 15");
  // Lists refuse null elements.
  EXPECT_EQ(cli_failure(R"({"List":[null]})"),
            "invalid type: null, expected a string at line 1 column 13");
}

TEST(JsonRecordCli, RequiredKeysAndAliases) {
  // A missing key is noticed only after the closing brace, hence column 12 for `{"Spread":{}}`. A
  // short array fails before its closing bracket is taken, hence column 11 for `{"Spread":[]}`.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Spread":{}})", "missing field `Descriptor` at line 1 column 12"},
      {R"({"Spread":{"Weight":2}})", "missing field `Descriptor` at line 1 column 22"},
      {R"({"Spread":{"Descriptor":null}})",
       "invalid type: null, expected a string at line 1 column 28"},
      {R"({"Spread":[]})",
       "invalid length 0, expected struct Spread with 2 elements at line 1 column 11"},
      {R"({"Spread":["a",1,2]})", "trailing characters at line 1 column 18"},
      {R"({"ID":"a","Id":"b"})", "duplicate field `ID` at line 1 column 14"},
      {R"({"Spread":{"Descriptor":"a"}})", "ok"},
      {R"({"Spread":["a"]})", "ok"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(cli_failure(input), expected) << input;
  }
  EXPECT_EQ(from_json<Loose>(R"({"Id":"b"})").id, "b");
}

struct Entry {
  std::string digest;
  std::uint64_t size = 0;
  std::optional<Target> target;
  std::optional<std::string> note;
};

constexpr auto fields(rec::tag<Entry>) {
  using T = Entry;
  // Requiring target in the array form means at least three values; note comes after it and may
  // still be left off.
  return rec::record(
      "Entry", rec::field("digest", &T::digest).required(), rec::field("size", &T::size),
      rec::field("target", &T::target).carried_in_array(), rec::field("note", &T::note));
}

TEST(JsonRecord, AFieldCarriedInArraysMayBeMissingOnlyFromObjects) {
  // A null counts as an element, so `["d",1,null]` reaches target and passes. The length in the
  // message is the number of values found, 2 for `["d",1]`, while 4 is the size of the table.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"digest":"d"})", "ok"},
      {R"(["d",1,null])", "ok"},
      {R"(["d",1,{"Name":"n"},"x"])", "ok"},
      {R"(["d",1])", "invalid length 2, expected struct Entry with 4 elements at line 1 column 6"},
      {R"(["d"])", "invalid length 1, expected struct Entry with 4 elements at line 1 column 4"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(failure<Entry>(input), expected) << input;
  }
  EXPECT_EQ(from_json<Entry>(R"(["d",1,{"Name":"n"}])").target->name, "n");
}

TEST(JsonRecordCli, ExtraKeysAreKeptAndWrittenAfterTheNamedOnes) {
  const Loose l = cli_read(
      R"({"z":1,"Name":"web","b":{"y":2,"x":[true]},"z":[null],"":0,"Spread":{"Descriptor":"d"}})");
  EXPECT_EQ(l.name, "web");
  // The second "z" replaces the first, leaving "", "b" and "z".
  EXPECT_EQ(l.extra.size(), 3u);
  EXPECT_EQ(l.extra.at("z"), nlohmann::json::parse("[null]"));
  // Spread comes after the extra field in the table, yet is written before the extra keys, since
  // those are added once all named fields are done. Count is absent and omitted.
  EXPECT_EQ(to_json(l),
            R"({"Name":"web","List":["x"],"Version":"","ID":"","Spread":{"Descriptor":"d",)"
            R"("Weight":0},"":0,"b":{"x":[true],"y":2},"z":[null]})");
  EXPECT_EQ(cli_read(to_json(l)), l);
  // A record that keeps its unknown keys has only the object form.
  EXPECT_TRUE(cli_failure(R"(["web"])")
                  .starts_with("invalid type: sequence, expected struct Loose at line 1"));
}

// Records read under the Engine policy: one table holds two keys that differ only in case.
struct Cased {
  std::string name;
  std::string lower;
  // Defaults such as 30, true and {"x"} differ from zero or empty values, so comparing with
  // Cased{} shows whether a null really left the member untouched.
  std::int64_t interval = 30;
  bool flag = true;
  std::optional<std::uint32_t> retries;
  std::optional<Target> file;
  std::vector<std::string> test{"x"};
  std::string digest;
  bool operator==(const Cased&) const = default;
};

constexpr auto fields(rec::tag<Cased>) {
  using T = Cased;
  // `Name` must stay ahead of `name`: when no key matches exactly, the first field in table order
  // that matches in any case is taken, so `NAME` reaches Name. If Name was already read, `NAME` is
  // a duplicate even while `name` is unset.
  return rec::record("Cased", rec::field("Name", &T::name), rec::field("name", &T::lower),
                     rec::field("Interval", &T::interval), rec::field("Flag", &T::flag),
                     rec::field("Retries", &T::retries), rec::field("File", &T::file),
                     rec::field("Test", &T::test), rec::field("Digest", &T::digest).strict());
}

Cased engine_read(std::string_view input) { return from_json<Cased, Engine>(input); }

// One member set on top of the defaults.
template <class M>
Cased cased_with(M Cased::*member, M value) {
  // M is deduced from both arguments, which must agree exactly; callers therefore spell out
  // std::string("a") or std::int64_t{5} instead of passing a bare literal.
  Cased c;
  c.*member = std::move(value);
  return c;
}

TEST(JsonRecordEngine, NullMeansNotSetForEveryMember) {
  // In the third case `name` has its own slot, so its null does not disturb Name. The last case
  // shows the policy reaching nested records, where UID and Mode keep "0" and 292.
  const std::pair<std::string, Cased> cases[] = {
      {R"({"Interval":null})", Cased{}},
      {R"({"Flag":null,"Retries":null,"File":null,"Test":null})", Cased{}},
      {R"({"Name":"web","name":null})", cased_with(&Cased::name, std::string("web"))},
      {R"({"File":{"Name":"n","UID":null,"Mode":null}})",
       cased_with(&Cased::file, std::optional<Target>(Target{"n", "0", 292}))},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(engine_read(input), expected) << input;
  // A null is still a value: a key given twice is a duplicate even when both are null.
  EXPECT_EQ((failure<Cased, Engine>(R"({"Interval":null,"Interval":null})")),
            "duplicate field `Interval` at line 1 column 27");
  // A strict field refuses null; elements of a list are values, not members.
  EXPECT_EQ((failure<Cased, Engine>(R"({"Digest":null})")),
            "invalid type: null, expected a string at line 1 column 14");
  // The null check belongs to the reading of a field; the list loop reads its elements directly as
  // strings and never makes it.
  EXPECT_EQ((failure<Cased, Engine>(R"({"Test":[null]})")),
            "invalid type: null, expected a string at line 1 column 13");
  // Under Strict the same members refuse null, as before.
  EXPECT_EQ(failure<Cased>(R"({"Interval":null})"),
            "invalid type: null, expected i64 at line 1 column 16");
}

TEST(JsonRecordEngine, KeysMatchInAnyCaseAndAnExactMatchIsPreferred) {
  const Cased interval = cased_with(&Cased::interval, std::int64_t{5});
  const Cased name = cased_with(&Cased::name, std::string("a"));
  // The nested `name` in the File case finds Target's `Name`, so case folding also carries into
  // inner records.
  const std::pair<std::string, Cased> cases[] = {
      {R"({"interval":5})", interval},
      {R"({"INTERVAL":5})", interval},
      {R"({"iNtErVaL":5})", interval},
      {R"({"Name":"a"})", name},
      {R"({"name":"a"})", cased_with(&Cased::lower, std::string("a"))},
      {R"({"NAME":"a"})", name},
      {R"({"nAme":"a"})", name},
      {R"({"file":{"name":"n"}})",
       cased_with(&Cased::file, std::optional<Target>(Target{"n", "0", 292}))},
      // Only ASCII letters fold: a key that differs otherwise is unknown and skipped.
      {R"({"Inter_val":5,"Interva1":6})", Cased{}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(engine_read(input), expected) << input;
  // Both spellings of one member: the second is a duplicate of the first.
  EXPECT_EQ((failure<Cased, Engine>(R"({"Interval":1,"interval":2})")),
            "duplicate field `Interval` at line 1 column 24");
  // Under Strict another case is an unknown key.
  EXPECT_EQ(from_json<Cased>(R"({"interval":5})").interval, 30);
}

}  // namespace
}  // namespace vorn::json
