/*
 * Composes short YAML texts and compares the resulting tree, scalar types, error messages and
 * error positions with literal expectations. The helpers `compose_error` and `compose_error_mark`
 * turn a thrown `Error` into a plain value, so one comparison covers both acceptance and refusal.
 * The limit tests build their input with small generators and mostly step across a limit: the
 * largest accepted size, then one more. Messages are compared word for word, so rewording one in
 * the reader means changing it here too. No state is shared between tests, as each composes its
 * own text.
 */
#include "vorn-cli/compose/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::cli::yaml {
namespace {

// The error message of composing `text`, or "" when it composes.
std::string compose_error(const std::string& text) {
  // Only `Error` is turned into a result; an exception of another type leaves the helper and fails
  // the test. Comparing the result with "" therefore asserts that the text composes.
  try {
    compose(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

Mark compose_error_mark(const std::string& text) {
  try {
    compose(text);
  } catch (const Error& e) {
    return e.mark();
  }
  // Marks are 1-based, so 0:0 cannot be mistaken for the position of a real error.
  return Mark{0, 0};
}

// The result refers into the tree, so the caller must keep the root pointer alive while using it.
// The scan returns the first entry whose key text matches, whatever the key's style or tag.
const Node& entry(const NodePtr& map, std::string_view key) {
  for (const Entry& e : map->entries) {
    if (e.key->text == key) return *e.value;
  }
  throw std::runtime_error("no such key " + std::string(key));
}

// Each entry becomes "key=value" in the order the mapping holds it, so one comparison checks both
// which value won a merge and where it landed. A collection as value would show as empty text, so
// this suits mappings of scalars.
std::vector<std::string> keys_of(const Node& map) {
  std::vector<std::string> out;
  for (const Entry& e : map.entries) out.push_back(e.key->text + "=" + e.value->text);
  return out;
}

TEST(YamlCompose, TreeWithPositionsInCharacters) {
  const NodePtr root = compose("é: x\nlist:\n  - 'q'\n  - [1, 2]\n");
  ASSERT_EQ(root->kind, Kind::Mapping);
  ASSERT_EQ(root->entries.size(), 2u);
  EXPECT_EQ(root->entries[0].key->text, "é");
  // The "é" takes two bytes in UTF-8 but one column: "é", ":" and the space fill columns 1 to 3,
  // so the value stands at 4. A byte count would give 5.
  EXPECT_EQ(root->entries[0].value->mark, (Mark{1, 4}));
  const Node& list = entry(root, "list");
  ASSERT_EQ(list.kind, Kind::Sequence);
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0]->style, Style::SingleQuoted);
  EXPECT_EQ(list.items[0]->mark, (Mark{3, 5}));
  EXPECT_EQ(list.items[1]->items.size(), 2u);
  // Keys count as nodes too: the root mapping, two keys, the value `x`, the outer list, 'q', the
  // inner list and its two numbers make 9.
  EXPECT_EQ(root->count, 9u);
}

TEST(YamlCompose, EmptyCommentsOnlyAndDocumentStartAreNullDocuments) {
  for (const char* text : {"", "# only a comment\n", "---\n", "  \n"}) {
    const NodePtr root = compose(text);
    EXPECT_EQ(root->kind, Kind::Scalar) << text;
    EXPECT_EQ(typed(*root).type, Type::Null) << text;
  }
}

TEST(YamlCompose, RefusalsWithTheirPositions) {
  struct Case {
    const char* text;
    const char* message;
    Mark mark;
  };
  // The mark is that of the offending node, not of its parent: a repeated key is reported at its
  // second occurrence, and a bad merge source in a list at that item (column 18), not at the list.
  // In `&x [*x]` the anchor is still unknown inside its own node, which rules out cyclic trees.
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", "the input holds more than one YAML document", {2, 1}},
      {"services: {}\nx: 1\nservices: {}\n", "duplicate key `services`", {3, 1}},
      {"a:\n  b: ~\n  b: 1\n", "duplicate key `b`", {3, 3}},
      {"a: !!set {x: 1}\n", "unsupported tag `!!set`", {1, 4}},
      {"a: !custom x\n", "unsupported tag `!custom`", {1, 4}},
      {"a: *nowhere\n", "unknown anchor `nowhere`", {1, 4}},
      {"a: &x [*x]\n", "unknown anchor `x`", {1, 8}},
      {"a: {<<: 1}\n", "a merge key takes a mapping or a list of mappings", {1, 9}},
      {"a: {<<: [{x: 1}, 2]}\n", "a merge key takes a mapping or a list of mappings", {1, 18}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_error(c.text), c.message) << c.text;
    EXPECT_EQ(compose_error_mark(c.text), c.mark) << c.text;
  }
  // The text of this error comes from libyaml, so the test asks just for a failure and not for
  // particular words.
  EXPECT_NE(compose_error("a: [1, 2\n"), "");
}

TEST(YamlCompose, MergeKeysExplicitFirstEarlierSourcesWin) {
  const NodePtr root = compose(
      "a: &a {x: 1, y: 2}\n"
      "b: &b {y: 3, z: 4, w: 5}\n"
      "before: {x: 0, <<: [*a, *b], z: 9}\n"
      "after: {<<: *a, x: 7}\n"
      "str: {!!str <<: 1}\n"
      "quoted: {\"<<\": 1}\n");
  // x stays 0 and z stays 9 because explicit keys win, even though z stands after the merge. y is
  // 2 because `*a` comes before `*b` in the list, and w comes from `*b` alone. The merged keys
  // take the place of the `<<`, between x and z.
  EXPECT_EQ(keys_of(entry(root, "before")), (std::vector<std::string>{"x=0", "y=2", "w=5", "z=9"}));
  EXPECT_EQ(keys_of(entry(root, "after")), (std::vector<std::string>{"y=2", "x=7"}));
  // A tag or quotes make `<<` an ordinary key, so its scalar value is no error here, unlike in the
  // plain `{<<: 1}`.
  EXPECT_EQ(keys_of(entry(root, "str")), (std::vector<std::string>{"<<=1"}));
  EXPECT_EQ(keys_of(entry(root, "quoted")), (std::vector<std::string>{"<<=1"}));
}

TEST(YamlTyped, PlainScalarsAndTags) {
  struct Case {
    const char* text;
    const char* described;
  };
  // Some rows are easy to get wrong: `yes` and `on` are strings, `010` is a float and not an
  // integer or octal, and the lone `!` makes 5 a string. Integers are described as written
  // (`0x1F`), finite floats in shortest form (`1.10` gives `1.1`), and floats that are not finite,
  // such as `1e400`, as written again.
  const Case cases[] = {
      {"~", "null"},
      {"NULL", "null"},
      {"''", "string \"\""},
      {"True", "boolean `true`"},
      {"FALSE", "boolean `false`"},
      {"yes", "string \"yes\""},
      {"on", "string \"on\""},
      {"\"true\"", "string \"true\""},
      {"42", "integer `42`"},
      {"-7", "integer `-7`"},
      {"+1", "integer `+1`"},
      {"0x1F", "integer `0x1F`"},
      {"0o17", "integer `0o17`"},
      {"0b101", "integer `0b101`"},
      {"0xZZ", "string \"0xZZ\""},
      {"010", "floating point `10`"},
      {"1.10", "floating point `1.1`"},
      {".5", "floating point `0.5`"},
      {"1e3", "floating point `1000`"},
      {".inf", "floating point `.inf`"},
      {"-.nan", "floating point `-.nan`"},
      {"1e400", "floating point `1e400`"},
      {"1.2.3", "string \"1.2.3\""},
      {"!!str 5", "string \"5\""},
      {"! 5", "string \"5\""},
      {"!!int \"5\"", "integer `5`"},
      {"!!float 2", "floating point `2`"},
      {"!!null ''", "null"},
      {"!!bool \"TRUE\"", "boolean `true`"},
      {"!!binary aGk=", "byte array"},
      {"[1]", "sequence"},
      {"{a: 1}", "map"},
  };
  for (const auto& c : cases) {
    const NodePtr root = compose(c.text);
    EXPECT_EQ(describe(*root), c.described) << c.text;
  }
  EXPECT_EQ(typed(*compose("!!binary aGk=")).bytes, "hi");
  // The text composes without complaint; it is `typed` that throws when a value does not fit its
  // tag.
  EXPECT_THROW(typed(*compose("!!int abc")), Error);
  EXPECT_THROW(typed(*compose("!!binary '*'")), Error);
}

TEST(YamlTyped, ShortestTextWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{2.0, "2"},     {1.10, "1.1"},       {0.5, "0.5"},        {1000.0, "1000"},
                        {-1.5, "-1.5"}, {1e-7, "0.0000001"}, {123.456, "123.456"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_text(c.value), c.text) << c.value;
  // The result has 301 characters, so a small fixed buffer in `shortest_text` would not do.
  EXPECT_EQ(shortest_text(1e300), "1" + std::string(300, '0'));
}

// --- limits at their edges -------------------------------------------------------------------

std::string yaml_nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(YamlLimits, NestingDepth) {
  EXPECT_EQ(compose_error(yaml_nested(64)), "");
  EXPECT_EQ(compose_error(yaml_nested(65)), "collections nest deeper than 64 levels");
  // The mark is that of the first bracket over the limit, the 65th character of the line.
  EXPECT_EQ(compose_error_mark(yaml_nested(65)), (Mark{1, 65}));
  // Far deeper input is refused at the 65th level, without recursion in the reader.
  EXPECT_EQ(compose_error(std::string(100'000, '[')), "collections nest deeper than 64 levels");
}

TEST(YamlLimits, AliasesCountTheirAnchorsDepth) {
  // An anchor of 60 levels used 10 levels down would nest 70 deep once read.
  const std::string deep = "a: &d " + yaml_nested(60) + "\nb: " + std::string(10, '[') + "*d" +
                           std::string(10, ']') + "\n";
  EXPECT_EQ(compose_error(deep), "collections nest deeper than 64 levels");
}

std::string yaml_anchors(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "- &a" + std::to_string(i) + " 1\n";
  return text;
}

// The limit itself is accepted and one more is refused. The anchors are never used, so the
// uses-per-anchor rule plays no part.
TEST(YamlLimits, DistinctAnchors) {
  EXPECT_EQ(compose_error(yaml_anchors(50'000)), "");
  EXPECT_EQ(compose_error(yaml_anchors(50'001)), "the document defines more than 50000 anchors");
}

std::string yaml_uses(std::size_t n) {
  std::string text = "a: &x 1\nb: [";
  for (std::size_t i = 0; i < n; ++i) text += i ? ", *x" : "*x";
  return text + "]\n";
}

TEST(YamlLimits, AliasUsesPerAnchor) {
  // 99 uses of one anchor are far above 10 per anchor, yet they pass because the ratio is not
  // judged below 100 uses. One more use reaches that floor and the same ratio is refused.
  EXPECT_EQ(compose_error(yaml_uses(99)), "");
  EXPECT_EQ(compose_error(yaml_uses(100)),
            "100 alias uses for 1 anchors: more than 10 uses per anchor (the anchor `x` is used "
            "100 times)");
  // The anchor named is the one used most, at its definition.
  std::string text = "a: &a 1\nb: &b 2\nc: &c 3\nd: [*a, *c";
  // One use each of a and c plus 98 of b make 100 uses for 3 anchors, above the 30 allowed. Since
  // b is neither the first nor the last anchor, naming it shows that the uses are really compared.
  for (int i = 0; i < 98; ++i) text += ", *b";
  text += "]\n";
  EXPECT_EQ(compose_error(text),
            "100 alias uses for 3 anchors: more than 10 uses per anchor (the anchor `b` is used "
            "98 times)");
  EXPECT_EQ(compose_error_mark(text).line, 2u);
}

TEST(YamlLimits, AliasBombIsRefusedBeforeExpansion) {
  // Nine anchors, each a list of ten aliases of the one before: 90 alias uses, 10^9 nodes.
  std::string text = "a0: &a0 [x]\n";
  for (int i = 1; i <= 8; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  // a0 holds 2 nodes, and each later list holds 1 plus ten times the one before: 21, 211, 2111,
  // 21111, 211111. The budget lasts through a5 and runs out inside a6. The alias uses stay under
  // the floor of 100, so it is the node budget that refuses this text.
  EXPECT_EQ(compose_error(text), "the document exceeds 250000 nodes (aliases counted expanded)");
}

TEST(YamlLimits, ScalarAndCommentText) {
  const std::size_t limit = 64u << 20;
  EXPECT_EQ(compose_error(std::string(limit, 'a')), "");
  EXPECT_EQ(compose_error(std::string(limit + 1, 'a')),
            "the scalars exceed 67108864 bytes of text");
  // The "#" counts towards the limit: with limit - 1 letters the comment is exactly at it, and
  // with `limit` letters, as in the next check, one byte over.
  EXPECT_EQ(compose_error("#" + std::string(limit - 1, 'c')), "");
  EXPECT_EQ(compose_error("a: 1 #" + std::string(limit, 'c') + "\n"),
            "the comments exceed 67108864 bytes");
}

TEST(YamlLimits, SmallBudgetsEachWithItsMessage) {
  // Each `Limits` object lowers one field and leaves the others at their defaults, so the refusal
  // can be put down to that field.
  Limits l;
  l.events = 5;
  EXPECT_THROW(compose("[1, 2, 3]", l), Error);
  Limits m;
  // Two merge keys exceed a limit of 1, while the single one in the second text is still accepted.
  m.merge_keys = 1;
  EXPECT_THROW(compose("a: &a {x: 1}\nb: {<<: *a}\nc: {<<: *a}\n", m), Error);
  EXPECT_NO_THROW(compose("a: &a {x: 1}\nb: {<<: *a}\n", m));
  Limits n;
  n.input_bytes = 3;
  EXPECT_THROW(compose("a: 1", n), Error);
  Limits u;
  u.alias_uses = 2;
  EXPECT_THROW(compose("a: &x 1\nb: [*x, *x, *x]\n", u), Error);
}

TEST(YamlError, RendersMessagePathSourceLineAndCaret) {
  // libyaml's own errors carry its problem and context.
  try {
    compose("a: [x,\n");
    FAIL() << "composed";
  } catch (const Error& e) {
    EXPECT_EQ(e.render("a: [x,\n", "c.yaml"),
              "did not find expected node content while parsing a flow node at line 2 column 1\n"
              " --> c.yaml:2:1\n\n^");
  }
  const Error dup("duplicate key `a`", Mark{2, 3});
  // The tab is repeated in the caret's line instead of becoming one space, so the caret stays
  // under column 3 at whatever width a terminal shows tabs.
  EXPECT_EQ(dup.render("x: 1\n\ta: 2\n", "c.yaml"),
            "duplicate key `a` at line 2 column 3\n --> c.yaml:2:3\n\ta: 2\n\t ^");
  // A long line is cropped to 120 characters around the column.
  const std::string line = std::string(200, 'x') + "é" + std::string(100, 'y');
  const Error far("bad", Mark{1, 201});
  const std::string shown = far.render(line, "f");
  // The "é" is character 201 of 301. The excerpt keeps 60 characters before it and 59 after it,
  // 120 in all, and the caret follows 60 spaces. Counting bytes could shift the window or cut a
  // character in two.
  EXPECT_EQ(shown, "bad at line 1 column 201\n --> f:1:201\n" + std::string(60, 'x') + "é" +
                       std::string(59, 'y') + "\n" + std::string(60, ' ') + "^");
}

}  // namespace
}  // namespace vorn::cli::yaml
