/*
 * Pins down how compose YAML text turns into the typed records, and the exact message given for a
 * shape that is refused. Value types are read one at a time from a short text and compared as
 * compact strings made by the `shown` overloads, while record tests go mostly through
 * `plan::parse`, which adds positions, dollar handling and the rendered source excerpt. Most tests
 * are tables of rows fed to a small runner that turns a thrown error into text, so successes and
 * refusals are compared in the same way. A few tests build nodes by hand or call the key lookup
 * directly, to reach states that composed text cannot produce.
 */
#include "vorn-cli/compose/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-cli/compose/plan.hpp"

namespace vorn::cli::compose {
namespace {

// --- how a test shows a value ----------------------------------------------------------------

std::string model_join(const std::vector<std::string>& words) {
  // Words are joined without quoting, so a list of no words shows as "[]" and a list holding one
  // empty word shows the same.
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + words[i];
  return out + "]";
}

std::string shown(const Scalar& s) { return s.text; }
std::string shown(const ScalarList& s) { return model_join(s.items); }
// A key without a value shows bare and a key with an empty value keeps its "=", so [A=1, B, D=]
// shows as "[A=1,B,D=]" and the two cases stay distinct.
std::string shown(const KeyValues& kv) {
  std::vector<std::string> words;
  for (const auto& [k, v] : kv.pairs) words.push_back(v ? k + "=" + *v : k);
  return model_join(words);
}
// The JSON library keeps object keys sorted, so the dump does not depend on the order in the YAML
// text: {name: n, z: 1, a: [1]} shows with "a" first.
std::string shown(const External& e) {
  if (const bool* b = std::get_if<bool>(&e.value)) return *b ? "flag true" : "flag false";
  return "map " + std::get<nlohmann::json>(e.value).dump();
}
// Tells which alternative was read, with the text of the short form but not the fields of the long
// one; LongFormsReadThroughJson looks at those.
template <class V>
std::string shown_short_or_long(const V& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) return "short " + *s;
  return "long";
}
std::string shown(const Port& p) { return shown_short_or_long(p); }
std::string shown(const VolumeMount& p) { return shown_short_or_long(p); }
std::string shown(const FileRef& p) { return shown_short_or_long(p); }
// Index 1 picks the mapping alternative because its element type differs between Attachments and
// DependsOn. A "+" marks a name that has a record, a bare name one whose value was null: {db:
// {condition: x}, cache: ~} gives "map [cache,db+]", in the name order of std::map.
template <class V>
std::string shown_names(const V& v) {
  if (const auto* list = std::get_if<std::vector<std::string>>(&v.value)) {
    return "list " + model_join(*list);
  }
  std::vector<std::string> names;
  for (const auto& [name, rec] : std::get<1>(v.value)) names.push_back(name + (rec ? "+" : ""));
  return "map " + model_join(names);
}
std::string shown(const Attachments& a) { return shown_names(a); }
std::string shown(const DependsOn& d) { return shown_names(d); }
// An absent `spread` shows as "-". Undeclared keys are counted rather than named.
std::string shown(const PlacementPreference& p) {
  return "spread " + p.spread.value_or("-") + " rest " + std::to_string(p.rest.size());
}
// Both integer widths need an overload. A 32-bit argument converts equally well to std::uint64_t
// and to float, so without its own overload the call would be ambiguous. These overloads must also
// stand above `model_read_shown`, since lookup by argument type finds nothing for built-in types.
std::string shown(std::uint64_t v) { return std::to_string(v); }
std::string shown(std::uint32_t v) { return std::to_string(v); }
std::string shown(float v) { return yaml::shortest_text(v); }

// The value read from `text`, shown, or "error: {message}".
template <class T>
std::string model_read_shown(const std::string& text) {
  // Composing and reading share one try, so a yaml::Error from either step becomes the shown text.
  // `message()` carries no position, which is why the rows of the value tables name none. Any
  // other exception escapes and fails the test.
  try {
    return shown(read_yaml<T>(*yaml::compose(text)));
  } catch (const yaml::Error& e) {
    return "error: " + e.message();
  }
}

using Reader = std::function<std::string(const std::string&)>;

// Maps the type names used in the rows to readers, built once on the first call. A new type needs
// an entry here and a `shown` overload above. The map is const, so tests cannot affect each other
// through it.
const std::map<std::string, Reader>& model_readers() {
  static const std::map<std::string, Reader> readers = {
      {"Scalar", model_read_shown<Scalar>},
      {"ScalarList", model_read_shown<ScalarList>},
      {"KeyValues", model_read_shown<KeyValues>},
      {"Port", model_read_shown<Port>},
      {"FileRef", model_read_shown<FileRef>},
      {"VolumeMount", model_read_shown<VolumeMount>},
      {"External", model_read_shown<External>},
      {"DependsOn", model_read_shown<DependsOn>},
      {"Attachments", model_read_shown<Attachments>},
      {"PlacementPreference", model_read_shown<PlacementPreference>},
      {"u64", model_read_shown<std::uint64_t>},
      {"u32", model_read_shown<std::uint32_t>},
      {"f32", model_read_shown<float>},
  };
  return readers;
}

// `type` must be a key of `model_readers`. `want` owns its text because many rows build it at run
// time with `refused` or fmt::format, and a pointer into such a temporary would dangle.
struct ValueCase {
  const char* type;
  const char* yaml;
  std::string want;
};

// `found` is the kind of the value together with the value in its quotes, such as integer `5`, or
// just the kind for a sequence, map or null. The "error: " prefix matches the one
// `model_read_shown` adds.
std::string refused(std::string_view found, std::string_view expected) {
  return fmt::format("error: invalid type: {}, expected {}", found, expected);
}

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed type
// and text identify the row. A name missing from the table makes `at` throw, so a mistyped row
// cannot pass unnoticed.
void model_run(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(model_readers().at(c.type)(c.yaml), c.want) << c.type << " from " << c.yaml;
  }
}

// Every cell of the shape table: string, integer, float, boolean, sequence, mapping.
TEST(ComposeValues, ShapeTable) {
  // Some neighbouring rows differ on purpose. A port takes an integer as its short text but
  // refuses a float or a boolean. A ScalarList refuses a lone float but takes one inside a list.
  // KeyValues keeps document order, so Z stays before A, while the mapping forms of DependsOn and
  // Attachments come out by name. A repeated name in a DependsOn list is kept, and a null
  // PlacementPreference is an empty record rather than an error.
  model_run({
      {"Scalar", "web", "web"},
      {"Scalar", "-3", "-3"},
      {"Scalar", "2.50", "2.5"},
      {"Scalar", "TRUE", "true"},
      {"Scalar", "[a]", refused("sequence", expect::scalar)},
      {"Scalar", "{a: 1}", refused("map", expect::scalar)},
      {"ScalarList", "echo hi there", "[echo hi there]"},
      {"ScalarList", "-42", "[-42]"},
      {"ScalarList", "1.5", refused("floating point `1.5`", expect::scalar_list)},
      {"ScalarList", "true", refused("boolean `true`", expect::scalar_list)},
      {"ScalarList", "[a, 1.5, false, 7]", "[a,1.5,false,7]"},
      {"ScalarList", "{a: 1}", refused("map", expect::scalar_list)},
      {"KeyValues", "A=1", refused("string \"A=1\"", expect::key_values)},
      {"KeyValues", "5", refused("integer `5`", expect::key_values)},
      {"KeyValues", "5.5", refused("floating point `5.5`", expect::key_values)},
      {"KeyValues", "false", refused("boolean `false`", expect::key_values)},
      {"KeyValues", "[A=1, B, C=x=y, D=, =e]", "[A=1,B,C=x=y,D=,=e]"},
      {"KeyValues", "{Z: 2.0, A: ~, B: true}", "[Z=2,A,B=true]"},
      {"Port", "8080:80", "short 8080:80"},
      {"Port", "-1", "short -1"},
      {"Port", "80.5", refused("floating point `80.5`", expect::port)},
      {"Port", "false", refused("boolean `false`", expect::port)},
      {"Port", "[80]", refused("sequence", expect::port)},
      {"Port", "{target: 80}", "long"},
      {"FileRef", "db_password", "short db_password"},
      {"FileRef", "5", refused("integer `5`", expect::file_ref)},
      {"FileRef", "5.5", refused("floating point `5.5`", expect::file_ref)},
      {"FileRef", "true", refused("boolean `true`", expect::file_ref)},
      {"FileRef", "[a]", refused("sequence", expect::file_ref)},
      {"FileRef", "{source: a}", "long"},
      {"VolumeMount", "data:/var/db", "short data:/var/db"},
      {"VolumeMount", "5", refused("integer `5`", expect::volume_mount)},
      {"VolumeMount", "5.5", refused("floating point `5.5`", expect::volume_mount)},
      {"VolumeMount", "true", refused("boolean `true`", expect::volume_mount)},
      {"VolumeMount", "[a]", refused("sequence", expect::volume_mount)},
      {"VolumeMount", "{}", "long"},
      {"External", "name", refused("string \"name\"", expect::external)},
      {"External", "1", refused("integer `1`", expect::external)},
      {"External", "1.5", refused("floating point `1.5`", expect::external)},
      {"External", "False", "flag false"},
      {"External", "[a]", refused("sequence", expect::external)},
      {"External", "{name: n, z: 1, a: [1]}", "map {\"a\":[1],\"name\":\"n\",\"z\":1}"},
      {"DependsOn", "db", refused("string \"db\"", expect::depends_on)},
      {"DependsOn", "1", refused("integer `1`", expect::depends_on)},
      {"DependsOn", "1.5", refused("floating point `1.5`", expect::depends_on)},
      {"DependsOn", "true", refused("boolean `true`", expect::depends_on)},
      {"DependsOn", "[db, cache, db]", "list [db,cache,db]"},
      {"DependsOn", "{db: {condition: x}, cache: ~}", "map [cache,db+]"},
      {"Attachments", "front", refused("string \"front\"", expect::attachments)},
      {"Attachments", "1", refused("integer `1`", expect::attachments)},
      {"Attachments", "1.5", refused("floating point `1.5`", expect::attachments)},
      {"Attachments", "true", refused("boolean `true`", expect::attachments)},
      {"Attachments", "[front, back]", "list [front,back]"},
      {"Attachments", "{front: {aliases: [a]}, back: ~}", "map [back,front+]"},
      {"PlacementPreference", "x", refused("string \"x\"", "struct PlacementPreference")},
      {"PlacementPreference", "1", refused("integer `1`", "struct PlacementPreference")},
      {"PlacementPreference", "1.5", refused("floating point `1.5`", "struct PlacementPreference")},
      {"PlacementPreference", "true", refused("boolean `true`", "struct PlacementPreference")},
      {"PlacementPreference", "[a]", refused("sequence", "struct PlacementPreference")},
      {"PlacementPreference", "{spread: node.labels.zone, x-a: 1}",
       "spread node.labels.zone rest 1"},
      {"PlacementPreference", "~", "spread - rest 0"},
  });
}

// Quoting decides the outcome: '0440' keeps its leading zero and ".inf" in quotes is ordinary
// text, while plain .inf is a float and is refused. 1e300 must come out as a 1 and 300 zeros,
// since texts carry no exponent. The bytes of a binary scalar become one decimal word each.
TEST(ComposeValues, ScalarTextsAndNonFiniteNumbers) {
  // The message quotes the number as written, so 1e400, which overflows a double, is reported as
  // `1e400` and not as infinity. fmt::runtime is needed below because this pattern is a run-time
  // string, which fmt cannot check while compiling.
  const std::string finite = "error: invalid value: floating point `{}`, expected a finite number";
  model_run({
      {"Scalar", "2.0", "2"},
      {"Scalar", "1.10", "1.1"},
      {"Scalar", "'0440'", "0440"},
      {"Scalar", "0x10", "16"},
      {"Scalar", "1e300", "1" + std::string(300, '0')},
      {"Scalar", "\".inf\"", ".inf"},
      {"Scalar", ".inf", fmt::format(fmt::runtime(finite), ".inf")},
      {"Scalar", "-.nan", fmt::format(fmt::runtime(finite), "-.nan")},
      {"Scalar", "1e400", fmt::format(fmt::runtime(finite), "1e400")},
      {"Scalar", "~", refused("null", expect::scalar)},
      {"Port", ".inf", fmt::format(fmt::runtime(finite), ".inf")},
      {"ScalarList", "!!binary aGk=", "[104,105]"},
  });
}

// Two kinds of refusal are kept apart: a number of the right shape but out of range is an "invalid
// value", anything of the wrong shape an "invalid type". 18446744073709551615 is the largest u64
// and one more is refused; 4294967295 plays the same part for u32. Plain 010 is a float here, so
// it is refused instead of being read as 8 or 10. 1e39 is a finite double but lies above the float
// maximum of about 3.4e38.
TEST(ComposeValues, Numbers) {
  model_run({
      {"u64", "3", "3"},
      {"u64", "\"3\"", "3"},
      {"u64", "0x10", "16"},
      {"u64", "+1", "1"},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"u64", "010", refused("floating point `10`", expect::u64)},
      {"u64", "-1", "error: invalid value: integer `-1`, expected u64"},
      {"u64", "1.5", refused("floating point `1.5`", expect::u64)},
      {"u64", "many", refused("string \"many\"", expect::u64)},
      {"u64", "18446744073709551616",
       "error: invalid value: integer `18446744073709551616`, expected u64"},
      {"u32", "4294967295", "4294967295"},
      {"u32", "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
      {"f32", "1", "1"},
      {"f32", "\"0.5\"", "0.5"},
      {"f32", "-0.5", "-0.5"},
      {"f32", "1e39", "error: invalid value: floating point `1e39`, expected f32"},
      {"f32", "yes", refused("string \"yes\"", expect::f32)},
  });
}

TEST(ComposeValues, LongFormsReadThroughJson) {
  // The result needs a name of its own because `p` below refers into its variant. `published` is a
  // plain integer and `target` a quoted string, yet both must end as text.
  const auto port = read_yaml<Port>(
      *yaml::compose("{published: 8080, target: \"80\", host_ip: 1.2.3.4, name: w, a: {b: 1}}"));
  const auto& p = std::get<PortLong>(port.value);
  EXPECT_EQ(p.published->text, "8080");
  EXPECT_EQ(p.target->text, "80");
  EXPECT_EQ(p.host_ip, "1.2.3.4");
  // `name` and `a` are not fields of PortLong, so both are kept. They are ordered by key, which
  // puts `a` first although it was written last.
  EXPECT_EQ(p.rest.size(), 2u);
  EXPECT_EQ(p.rest.begin()->first, "a");
  EXPECT_EQ(p.rest.at("a"), nlohmann::json({{"b", 1}}));
  // Once a mapping has selected the long form, an error speaks of the field that failed and not of
  // the forms a port may take. Conversion is strict here: the integer 5 is no string, and a quoted
  // "true" is no boolean.
  model_run({
      {"Port", "{protocol: 5}", "error: invalid type: integer `5`, expected a string"},
      {"Port", "{target: [1]}",
       "error: invalid type: sequence, expected " + std::string(expect::scalar)},
      {"VolumeMount", "{read_only: \"true\"}",
       "error: invalid type: string \"true\", expected a boolean"},
  });
  // A null value leaves the field absent, just as if the key had not been written.
  const auto mount = read_yaml<VolumeMount>(*yaml::compose("{target: ~, read_only: true}"));
  EXPECT_FALSE(std::get<VolumeMountLong>(mount.value).target.has_value());
  EXPECT_EQ(std::get<VolumeMountLong>(mount.value).read_only, true);
}

TEST(ComposeValues, DependsOnEntries) {
  const auto list = read_yaml<DependsOn>(*yaml::compose("[db, cache, db]"));
  const auto entries = list.entries();
  // Three entries, since the repeated `db` is not merged. ASSERT stops the test here, because the
  // lines below index into the vector.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].first, "db");
  EXPECT_EQ(entries[2].second, nullptr);
  // `map` has to outlive `mapped`: the entries point at the Dependence records inside it, so
  // calling `entries()` on a temporary would leave those pointers dangling.
  const auto map = read_yaml<DependsOn>(*yaml::compose("{db: {condition: service_healthy}, a: ~}"));
  const auto mapped = map.entries();
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0].first, "a");
  EXPECT_EQ(mapped[0].second, nullptr);
  // Guards the dereference on the next line. The null pointer of `a` above stands for a service
  // named without settings.
  ASSERT_NE(mapped[1].second, nullptr);
  EXPECT_EQ(mapped[1].second->condition, "service_healthy");
}

// --- records ---------------------------------------------------------------------------------

ComposeFile model_parse(const std::string& text) { return plan::parse(text, "c.yaml"); }

// The first line of the rendered error of `text`.
std::string model_parse_error(const std::string& text) {
  // Keeps just the first line, as the lines after it repeat the location and show the source
  // excerpt. Without a newline, `find` gives npos and `substr` returns the whole message.
  try {
    model_parse(text);
  } catch (const Error& e) {
    const std::string m = e.message();
    return m.substr(0, m.find('\n'));
  }
  // An empty result means that the text parsed, so a row that expects an error fails on the
  // comparison.
  return "";
}

TEST(ComposeRecords, ServiceEdgeCases) {
  const ComposeFile f = model_parse(
      "services:\n"
      "  web:\n"
      "    image: true\n"
      "    hostname: 123\n"
      "    Image: x\n"
      "    build: .\n"
      "    container_name: c\n"
      "    x-note: {a: 1}\n"
      "    ports: [80, \"8080:80\", {target: 80}]\n"
      "    command: echo hi there\n"
      "    environment: {A: 1, B: ~}\n"
      "    restart: no\n"
      "    user: 1000\n"
      "    depends_on: [db, cache]\n"
      "    networks: {front: {aliases: [a, b]}, back: ~}\n"
      "    deploy: {replicas: 0}\n"
      "  db: ~\n"
      "  cache: {}\n");
  // `db: ~` and `cache: {}` both count. Services are held by value rather than as optionals, so a
  // null service becomes a Service with nothing set, unlike a null network or volume.
  ASSERT_EQ(f.services.size(), 3u);
  EXPECT_EQ(f.services.begin()->first, "cache");
  const Service& web = f.services.at("web");
  // A text field read straight from YAML takes a boolean or an integer as its text, whereas the
  // text fields of a long port refuse them, as LongFormsReadThroughJson shows.
  EXPECT_EQ(web.image, "true");
  EXPECT_EQ(web.hostname, "123");
  // Undeclared keys are kept, and keys are case-sensitive, so `Image` lands here beside `image:
  // true` instead of clashing with it. It comes first because capitals precede small letters in
  // byte order.
  std::vector<std::string> rest;
  for (const auto& [k, v] : web.rest) rest.push_back(k);
  EXPECT_EQ(rest, (std::vector<std::string>{"Image", "build", "container_name", "x-note"}));
  ASSERT_EQ(web.ports.size(), 3u);
  EXPECT_EQ(shown(web.ports[0]), "short 80");
  EXPECT_EQ(shown(web.ports[1]), "short 8080:80");
  EXPECT_EQ(shown(web.ports[2]), "long");
  // The command stays one item, since the reader does not split it into words; `one_text` tells
  // later code that it may be split.
  EXPECT_EQ(shown(*web.command), "[echo hi there]");
  EXPECT_EQ(shown(*web.environment), "[A=1,B]");
  // Plain `no` stays text. Were it read as a YAML 1.1 boolean, the restart policy would become
  // "false".
  EXPECT_EQ(web.restart->text, "no");
  EXPECT_EQ(web.user->text, "1000");
  EXPECT_EQ(shown(*web.depends_on), "list [db,cache]");
  EXPECT_EQ(shown(*web.networks), "map [back,front+]");
  // An explicit 0 must stay distinct from absence. Comparing an empty optional with 0u is false,
  // so this also checks that the value is present.
  EXPECT_EQ(web.deploy->replicas, 0u);
  EXPECT_FALSE(f.services.at("db").image.has_value());
  EXPECT_TRUE(f.services.at("db").rest.empty());
  EXPECT_TRUE(f.services.at("cache").ports.empty());
}

TEST(ComposeRecords, RefusalsOfTheRecords) {
  struct Case {
    const char* text;
    std::string first_line;
  };
  // A type or range error points at the offending value, a duplicate key at its second occurrence.
  // In "services: {web: x}" the `x` is the 17th character, hence column 17. A first value of null
  // does not excuse a repeated `image`. Where a sequence is wanted, a binary scalar counts as a
  // list of its bytes, so the first byte, 104, is what fails to be an IpamConfig, reported at the
  // position of the scalar.
  const std::vector<Case> cases = {
      {"services: {web: {image: a}}\n---\nx: 1\n",
       "the input holds more than one YAML document at line 2 column 1"},
      {"services: {}\nservices: {}\n", "duplicate key `services` at line 2 column 1"},
      {"services:\n  web:\n    image: ~\n    image: b\n",
       "duplicate key `image` at line 4 column 5"},
      {"services: {web: x}\n",
       "invalid type: string \"x\", expected struct Service at line 1 column 17"},
      {"services: [web]\n", "invalid type: sequence, expected a map at line 1 column 11"},
      {"services: {web: {ports: \"8080:80\"}}\n",
       "invalid type: string \"8080:80\", expected a sequence at line 1 column 25"},
      {"services: {web: {deploy: [a]}}\n",
       "invalid type: sequence, expected struct Deploy at line 1 column 26"},
      {"networks: {n: {external: yes}}\n", "invalid type: string \"yes\", expected " +
                                               std::string(expect::external) +
                                               " at line 1 column 26"},
      {"networks: {n: {external: \"true\"}}\n", "invalid type: string \"true\", expected " +
                                                    std::string(expect::external) +
                                                    " at line 1 column 26"},
      {"volumes: {data: \"\"}\n",
       "invalid type: string \"\", expected struct Volume at line 1 column 17"},
      {"version: {a: 1}\n",
       "invalid type: map, expected " + std::string(expect::scalar) + " at line 1 column 10"},
      {"services: {web: {healthcheck: {retries: 4294967296}}}\n",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {"networks: {n: {ipam: {config: !!binary aGk=}}}\n",
       "invalid type: integer `104`, expected struct IpamConfig at line 1 column 31"},
      {"networks: {n: {ipam: {config: {subnet: a}}}}\n",
       "invalid type: map, expected a sequence at line 1 column 31"},
      {"services: {web: {networks: {n: {aliases: [a, ~]}}}}\n",
       "invalid type: null, expected a string at line 1 column 46"},
      {"services: {web: {deploy: {placement: {constraints: node.role==manager}}}}\n",
       "invalid type: string \"node.role==manager\", expected a sequence at line 1 column 52"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_parse_error(c.text), c.first_line) << c.text;
}

TEST(ComposeRecords, NestedRecordsAndNulls) {
  // One document that covers the merge key, nulls at several depths, and undeclared keys next to
  // declared ones. Rows such as `disable: ~` and `preferences: [~, ...]` matter for what the null
  // turns into, which depends on the type of the field.
  const ComposeFile f = model_parse(
      "version: 3.8\n"
      "name: ''\n"
      "x-common: &common {image: base, labels: [a=1]}\n"
      "services:\n"
      "  web:\n"
      "    <<: *common\n"
      "    image: mine\n"
      "    healthcheck: {test: [CMD, x], retries: 0, disable: ~, start_interval: 1s}\n"
      "    deploy:\n"
      "      Replicas: 2\n"
      "      resources: {limits: {cpus: 0.50, memory: 512m, pids: 5}}\n"
      "      placement: {constraints: ~, preferences: [~, {spread: z}]}\n"
      "      update_config: {parallelism: 0, delay: 10, max_failure_ratio: 1, Delay: 1}\n"
      "      restart_policy: {condition: always, max_attempts: 0}\n"
      "networks:\n"
      "  backend:\n"
      "  empty: {}\n"
      "  ext: {external: {name: real}, ipam: {config: [~, {subnet: 10.0.0.0/24, ip_range: x}]}}\n"
      "volumes: {data: ~, local: {driver: local, driver_opts: {}}}\n"
      "secrets: {s: {file: ./s.txt, external: true}, t: ~}\n"
      "configs: {}\n"
      "include: [other.yaml]\n");
  EXPECT_EQ(f.version->text, "3.8");
  // An empty name is present, not absent: an empty optional would not compare equal to "".
  EXPECT_EQ(f.name, "");
  EXPECT_EQ(f.rest.size(), 2u);  // include, x-common
  const Service& web = f.services.at("web");
  // The mapping's own `image` wins over the merged one, while `labels`, which `web` does not
  // write, comes from the merged mapping.
  EXPECT_EQ(web.image, "mine");
  EXPECT_EQ(shown(*web.labels), "[a=1]");
  EXPECT_EQ(shown(*web.healthcheck->test), "[CMD,x]");
  EXPECT_EQ(web.healthcheck->retries, 0u);
  // `disable` is a plain bool, so it cannot stay absent; its null falls back to false.
  EXPECT_FALSE(web.healthcheck->disable);
  EXPECT_TRUE(web.healthcheck->rest.contains("start_interval"));
  const Deploy& d = *web.deploy;
  EXPECT_FALSE(d.replicas.has_value());
  EXPECT_TRUE(d.rest.contains("Replicas"));
  // A float is written again in its shortest form, so 0.50 becomes "0.5", while 512m is a string
  // and stays as written.
  EXPECT_EQ(d.resources->limits->cpus->text, "0.5");
  EXPECT_EQ(d.resources->limits->memory->text, "512m");
  EXPECT_TRUE(d.resources->limits->rest.contains("pids"));
  EXPECT_TRUE(d.placement->constraints.empty());
  // A null list item still takes its place as an empty record, which makes two preferences and not
  // one. A null in place of the whole list, as for `constraints`, gives an empty list.
  ASSERT_EQ(d.placement->preferences.size(), 2u);
  EXPECT_FALSE(d.placement->preferences[0].spread.has_value());
  // The undeclared `Delay` must travel with the copy, since the plan would otherwise lose sight of
  // a key it has to judge.
  const UpdatePolicy copy = d.update_config->copy();
  EXPECT_EQ(copy.parallelism, 0u);
  EXPECT_EQ(copy.delay->text, "10");
  EXPECT_EQ(copy.max_failure_ratio, 1.0f);
  EXPECT_TRUE(copy.rest.contains("Delay"));
  EXPECT_EQ(d.restart_policy->condition, "always");
  EXPECT_EQ(d.restart_policy->max_attempts, 0u);
  // Here null and {} stay apart: `backend:` has no record at all, while `empty: {}` has one with
  // nothing set.
  EXPECT_FALSE(f.networks.at("backend").has_value());
  ASSERT_TRUE(f.networks.at("empty").has_value());
  const Network& ext = *f.networks.at("ext");
  EXPECT_EQ(shown(*ext.external), "map {\"name\":\"real\"}");
  ASSERT_EQ(ext.ipam->config.size(), 2u);
  EXPECT_FALSE(ext.ipam->config[0].subnet.has_value());
  EXPECT_EQ(ext.ipam->config[1].subnet, "10.0.0.0/24");
  EXPECT_TRUE(ext.ipam->config[1].rest.contains("ip_range"));
  EXPECT_FALSE(f.volumes.at("data").has_value());
  EXPECT_EQ(f.volumes.at("local")->driver, "local");
  // Network declares `driver_opts` but Volume does not, so for a volume the key is kept among the
  // undeclared ones.
  EXPECT_TRUE(f.volumes.at("local")->rest.contains("driver_opts"));
  // The same secret also says `external: true`. Reading does not weigh fields against each other,
  // so both are accepted.
  EXPECT_EQ(f.secrets.at("s")->file, "./s.txt");
  EXPECT_FALSE(f.secrets.at("t").has_value());
}

TEST(ComposeParse, InputOverTheBudgetIsRefusedBeforeReading) {
  // 256 << 20 is 268435456, and the extra byte puts the input just past the limit. A text of
  // nothing but `#` is a single comment and would otherwise read as an empty file, so the refusal
  // can come from the size alone.
  const std::string big((256u << 20) + 1, '#');
  EXPECT_EQ(model_parse_error(big), "the input exceeds 268435456 bytes at line 1 column 1");
}

TEST(ComposeRecords, EmptyInputsGiveAnEmptyFile) {
  // No text, a lone comment, a bare document start, a null `services` and an empty one must all
  // give the same result: a missing or null map reads as an empty one.
  for (const char* text : {"", "# nothing\n", "---\n", "services:\n", "services: {}\n"}) {
    const ComposeFile f = model_parse(text);
    EXPECT_TRUE(f.services.empty()) << text;
    EXPECT_FALSE(f.version.has_value()) << text;
    EXPECT_TRUE(f.rest.empty()) << text;
  }
}

TEST(ComposeParse, DollarsAndGoldenRenderedError) {
  // `$$` is the escape for one literal dollar. A single dollar before a name, as in the next
  // check, is an error and not a silent empty value; its column 9 follows from "c:" and six
  // spaces.
  EXPECT_EQ(model_parse("services: {web: {image: $$HOME}}\n").services.at("web").image, "$HOME");
  EXPECT_EQ(model_parse_error("a: 1\nb: 2\nc:      $HOME\n"),
            "c.yaml: line 3 column 9: variable interpolation is not implemented: substitute the "
            "value before deploying, or write `$$` for a literal dollar");
  // The whole rendering is compared here, where `model_parse_error` keeps one line. The `-1`
  // starts after 23 characters, so the column is 24 and the caret has 23 spaces before it. The
  // escaped dollar on the line above is accepted and does not disturb the position.
  try {
    model_parse("services:\n  web:\n    image: a$$b\n    deploy: {replicas: -1}\n");
    // Without this, a parse that wrongly succeeds would skip the catch block and let the test
    // pass.
    FAIL() << "parsed";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "invalid value: integer `-1`, expected u64 at line 4 column 24\n"
              " --> c.yaml:4:24\n"
              "    deploy: {replicas: -1}\n"
              "                       ^");
  }
}

}  // namespace
}  // namespace vorn::cli::compose

namespace vorn::cli::compose {
namespace {

// A mapping node with the given keys and values, as the composer never hands over (it refuses a
// repeated key first): the record's own seen bits must still catch it.
yaml::NodePtr model_mapping(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto map = std::make_shared<yaml::Node>();
  map->kind = yaml::Kind::Mapping;
  std::size_t line = 1;
  for (const auto& [k, v] : entries) {
    auto key = std::make_shared<yaml::Node>();
    key->text = k;
    key->mark = yaml::Mark{line, 1};
    auto value = std::make_shared<yaml::Node>();
    value->text = v;
    // The line advances here, after the key has used it, so key and value share a line. The column
    // is where the value would stand in "key: value": for `image`, 1 + 5 + 2 = 8.
    value->mark = yaml::Mark{line++, 1 + k.size() + 2};
    map->entries.push_back(yaml::Entry{key, value});
  }
  return map;
}

TEST(ComposeRecords, SeenBitsRefuseASecondValueAlsoAfterANull) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  // A null still marks its field as seen, so `image: ~` followed by `image: b` is refused, and the
  // report names the second key even with another field in between. The last row expects no error,
  // because an undeclared key has no field of its own whose repetition could be noticed.
  const std::vector<Case> cases = {
      {{{"image", "a"}, {"image", "b"}}, "duplicate field `image` at line 2 column 1"},
      {{{"image", "~"}, {"image", "b"}}, "duplicate field `image` at line 2 column 1"},
      {{{"deploy", ""}, {"user", "1"}, {"deploy", ""}},
       "duplicate field `deploy` at line 3 column 1"},
      {{{"x-a", "1"}, {"x-a", "2"}}, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      read_record<Service>(*model_mapping(c.entries));
    } catch (const yaml::Error& e) {
      // `what()` includes the position, while `message()`, used further down for
      // PlacementPreference, leaves it out.
      got = e.what();
    }
    EXPECT_EQ(got, c.error);
  }
  try {
    read_record<PlacementPreference>(*model_mapping({{"spread", "a"}, {"spread", "b"}}));
    FAIL() << "read";
  } catch (const yaml::Error& e) {
    EXPECT_EQ(e.message(), "duplicate field `spread`");
  }
}

TEST(ComposeRecords, KeysMatchByteForByteWhateverTheirOrigin) {
  // Built at run time so that its characters live at another address than the literal in the field
  // table; a lookup that compared pointers would miss it.
  const std::string copied = std::string("ima") + "ge";
  EXPECT_EQ(detail::field_index<Service>(copied), 0u);
  EXPECT_EQ(detail::field_index<Service>(std::string_view("image")), 0u);
  // The index is the place in the field table of Service, counted from 0, so adding or moving a
  // field changes this number and the 22 below.
  EXPECT_EQ(detail::field_index<Service>("deploy"), 20u);
  // 22 is the number of fields in the table and means that no key matched. `rest` is listed too,
  // at index 21, but it collects other keys and must not answer to its own name, or a file could
  // write to it directly.
  for (const char* other : {"Image", "", "image ", "imag", "rest"}) {
    EXPECT_EQ(detail::field_index<Service>(other), 22u) << other;
  }
}

}  // namespace
}  // namespace vorn::cli::compose

namespace vorn::cli::compose {
namespace {

// One row: a compose file, and what a probe of the read file shows (or its first error line).
struct RecordCase {
  // `probe` picks out what the row is about and is not called when parsing fails, so a row that
  // expects an error may carry any probe of the right type.
  const char* text;
  std::function<std::string(const ComposeFile&)> probe;
  std::string want;
};

void model_run_records(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    std::string got;
    try {
      // The parsed file is a temporary that lives until the end of this statement. That suffices
      // because a probe returns its own string and not a reference into the file.
      got = c.probe(plan::parse(c.text, "c.yaml"));
    } catch (const Error& e) {
      got = "error: " + e.message().substr(0, e.message().find('\n'));
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Rows that use this must declare a healthcheck under service `s`, since dereferencing an empty
// optional is undefined. The reference is valid as long as `f` is.
const Healthcheck& model_health(const ComposeFile& f) { return *f.services.at("s").healthcheck; }

TEST(ComposeRecords, HealthcheckTable) {
  // Keeps a null `test`, shown as "absent", apart from an empty list, shown as "[]".
  auto test = [](const ComposeFile& f) {
    const auto& t = model_health(f).test;
    return t ? shown(*t) : std::string("absent");
  };
  model_run_records({
      {"services: {s: {healthcheck: {test: curl -f localhost}}}", test, "[curl -f localhost]"},
      {"services: {s: {healthcheck: {test: 42}}}", test, "[42]"},
      {"services: {s: {healthcheck: {test: -5}}}", test, "[-5]"},
      {"services: {s: {healthcheck: {test: []}}}", test, "[]"},
      {"services: {s: {healthcheck: {test: ~}}}", test, "absent"},
      {"services: {s: {healthcheck: {test: [CMD]}}}", test, "[CMD]"},
      {"services: {s: {healthcheck: {test: true}}}", test,
       "error: invalid type: boolean `true`, expected a string or a list of strings at line 1 "
       "column 36"},
      {"services: {s: {healthcheck: {interval: 30}}}",
       [](const ComposeFile& f) { return model_health(f).interval->text; }, "30"},
      {"services: {s: {healthcheck: {retries: -1}}}",
       [](const ComposeFile& f) { return std::to_string(*model_health(f).retries); },
       "error: invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {"services: {s: {healthcheck: {disable: true, test: [CMD, x], Test: 1}}}",
       [](const ComposeFile& f) {
         const auto& h = model_health(f);
         // `Test` is the one undeclared key of its row, so the first entry of `rest` must be it.
         return fmt::format("{} {} {}", h.disable, shown(*h.test), h.rest.begin()->first);
       },
       "true [CMD,x] Test"},
      {"services: {s: {healthcheck: {disable: \"yes\"}}}", test,
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 39"},
  });
}

TEST(ComposeRecords, DependencyAndDependenceTable) {
  // A null declaration gets a text of its own, and absent fields show as "-". `rest` is shown by
  // its size, so a row that moves a key between declared and undeclared changes the number.
  auto secret = [](const ComposeFile& f) {
    const auto& d = f.secrets.at("s");
    if (!d) return std::string("no declaration");
    return fmt::format("file={} external={} name={} rest={}", d->file.value_or("-"),
                       d->external ? shown(*d->external) : "-", d->name.value_or("-"),
                       d->rest.size());
  };
  // In the second row both names survive: `a` in the record and `b` inside the `external` mapping,
  // with no choice made between them. `labels` and `driver` are not fields of a secret, hence
  // rest=2. The last row borrows the `secret` probe although it has no secrets, which works
  // because its text is refused before the probe runs.
  model_run_records({
      {"secrets: {s: {file: ./s, external: true}}", secret,
       "file=./s external=flag true name=- rest=0"},
      {"secrets: {s: {name: a, external: {name: b}, labels: {}, driver: x}}", secret,
       "file=- external=map {\"name\":\"b\"} name=a rest=2"},
      {"secrets: {s: ~}", secret, "no declaration"},
      {"secrets: {s: {external: 1}}", secret,
       "error: invalid type: integer `1`, expected true, false, or a mapping with a name at line "
       "1 column 25"},
      {"services: {s: {depends_on: {db: {condition: service_healthy, required: false, "
       "restart: true}}}}",
       [](const ComposeFile& f) {
         // The entries point into `f`, which outlives this probe. The dereference relies on `db`
         // having a mapping; a null there would give a null pointer.
         const auto entries = f.services.at("s").depends_on->entries();
         const Dependence& d = *entries.at(0).second;
         return fmt::format("{} {} {}", *d.condition, *d.required, d.rest.begin()->first);
       },
       "service_healthy false restart"},
      {"services: {s: {depends_on: db}}", secret,
       "error: invalid type: string \"db\", expected a list of service names, or a mapping of "
       "them at line 1 column 28"},
  });
}

TEST(ComposeRecords, NetworkTable) {
  auto net = [](const ComposeFile& f) {
    const auto& n = f.networks.at("n");
    if (!n) return std::string("declared without settings");
    std::vector<std::string> rest;
    for (const auto& [k, v] : n->rest) rest.push_back(k);
    // The driver is put in quotes so that an empty string, shown as '', differs from an absent
    // one, shown as "-". Undeclared keys are listed by name, in byte order with capitals first.
    return fmt::format("driver={} external={} rest={}", n->driver ? "'" + *n->driver + "'" : "-",
                       n->external ? shown(*n->external) : "-", model_join(rest));
  };
  model_run_records({
      {"networks: {n: }", net, "declared without settings"},
      {"networks: {n: {}}", net, "driver=- external=- rest=[]"},
      {"networks: {n: {driver: \"\"}}", net, "driver='' external=- rest=[]"},
      {"networks: {n: {driver: }}", net, "driver=- external=- rest=[]"},
      {"networks: {n: {external: FALSE}}", net, "driver=- external=flag false rest=[]"},
      {"networks: {n: {x-b: 1, internal: true, enable_ipv6: false, driver_opts: {}, attachable: "
       "1, Driver: a}}",
       net, "driver=- external=- rest=[Driver,attachable,enable_ipv6,internal,x-b]"},
      {"networks: {n: {ipam: {config: [{subnet: a}, {subnet: b, gateway: c}]}}}",
       [](const ComposeFile& f) {
         // Both subnets must be kept in list order, so index 1 is the second one written, with
         // subnet `b` and gateway `c`.
         const auto& c = f.networks.at("n")->ipam->config;
         return fmt::format("{} {} {}", c.size(), *c[1].subnet, *c[1].gateway);
       },
       "2 b c"},
      {"networks: {n: {ipam: {config: ~}}}",
       [](const ComposeFile& f) { return std::to_string(f.networks.at("n")->ipam->config.size()); },
       "0"},
      {"services: {s: {networks: {n: {aliases: x}}}}", net,
       "error: invalid type: string \"x\", expected a sequence at line 1 column 40"},
      {"services: {s: {networks: {n: {aliases: ~}}}}",
       [](const ComposeFile& f) {
         // Index 1 is the mapping form. `n` has a record here because its value is a mapping, and
         // the null inside it reads as an empty alias list.
         const auto& m = std::get<1>(f.services.at("s").networks->value);
         return std::to_string(m.at("n")->aliases.size());
       },
       "0"},
  });
}

}  // namespace
}  // namespace vorn::cli::compose
