/*
 * Pins down what the Vornfile parser accepts and the exact wording of its faults. A table runs
 * faulty texts through Vornfile::parse, and one long valid text checks the fields of two stages.
 * The remaining tests call is_scratch, resolve_dest and debug directly. Most messages are compared
 * whole, so a changed wording in the parser has to be changed here too.
 */
#include "vorn-build/vornfile.hpp"

#include <gtest/gtest.h>

namespace vorn::build {
namespace {

// One faulty text with the line and bare reason expected from it; the prefix with the line number
// is checked separately through what().
struct FaultCase {
  std::string text;
  std::size_t line;
  std::string reason;
};

TEST(VornfileParse, EveryFaultNamesItsLineAndReason) {
  // Some rows fix the order of the checks. "frob x" without a FROM reports the missing stage,
  // while after a FROM the same line reports an unknown verb. Other rows mark limits, such as
  // --from=1 in the second stage, which would be the stage itself.
  const std::vector<FaultCase> cases{
      {"\n# only a comment\n   \n", 0, "no FROM line — a base image is mandatory"},
      {"FROM a\nRUN\n", 2, "expected `<VERB> <args>`"},
      {"RUN x\nFROM a\n", 1, "a stage starts with FROM"},
      {"\n\n\n\nfrob x\n", 5, "a stage starts with FROM"},
      {"FROM a\n\n# c\n\nfrob x\n", 5,
       "unknown verb \"FROB\" (FROM, PKG, COPY, RUN, ENV, LABEL, WORKDIR, EXPOSE, ENTRYPOINT, "
       "CMD)"},
      {"FROM a b\n", 1, "FROM wants `<image> [AS <name>]`"},
      {"FROM a b c\n", 1, "FROM wants `<image> [AS <name>]`"},
      {"FROM a b c d\n", 1, "FROM wants `<image> [AS <name>]`"},
      {"FROM a AS x\nFROM b as X\n", 2, "duplicate stage name \"x\""},
      {"FROM a\nENV A\n", 2, "ENV wants KEY=value"},
      {"FROM a\nLABEL A\n", 2, "LABEL wants KEY=value"},
      {"FROM a\nEXPOSE 80\n", 2, "EXPOSE wants <port>/<proto>, like 80/tcp"},
      {"FROM a\nCMD {\"a\":1}\n", 2, "CMD takes a JSON array (exec form): not an array"},
      {"FROM a\nENTRYPOINT [1]\n", 2,
       "ENTRYPOINT takes a JSON array (exec form): array items must be strings"},
      {"FROM a\nCOPY --chown=1 a b\n", 2,
       "COPY: unknown flag --chown=1 (only --from is supported)"},
      {"FROM a\nFROM b\nCOPY --from=0 --from=0 /a b\n", 3, "COPY: --from given twice"},
      {"FROM a\nFROM b\nCOPY --from=1 /a b\n", 3, "COPY --from=1: no such stage"},
      {"FROM a\nFROM b\nCOPY --from=nope /a b\n", 3, "COPY --from=nope: no such stage"},
      {"FROM a\nFROM b\nCOPY --from= /a b\n", 3, "COPY --from=: no such stage"},
      {"FROM a\nFROM b\nCOPY --from=a:b /a b\n", 3,
       "COPY --from=a:b: copying out of an image is not supported; name or index an earlier "
       "stage instead"},
      {"FROM a\nFROM b\nCOPY --from=x/y /a b\n", 3,
       "COPY --from=x/y: copying out of an image is not supported; name or index an earlier "
       "stage instead"},
      {"FROM a AS build\nCOPY --from=build /a b\n", 2, "COPY --from=build: no such stage"},
      {"FROM a\nCOPY a\n", 2, "COPY wants <src> [src ...] <dst>"},
      {"FROM a\nFROM b\nCOPY --from=0 a\n", 3, "COPY wants <src> [src ...] <dst>"},
      {"FROM a\nCOPY ../a b\n", 2, "COPY source \"../a\" must stay inside the build context"},
      {"FROM a\nCOPY /etc/x b\n", 2, "COPY source \"/etc/x\" must stay inside the build context"},
      {"FROM a\nFROM b\nCOPY --from=0 a b\n", 3,
       "COPY --from source \"a\" must be absolute inside the stage"},
      {"FROM a\nFROM b\nCOPY --from=0 /a/../b c\n", 3,
       "COPY source \"/a/../b\" must stay inside the source stage"},
      {"FROM a\nWORKDIR /app\nCOPY a ../x\n", 3, "destination /app/../x escapes the image"},
      {"FROM a\nCOPY a /a/../b\n", 2, "destination /a/../b escapes the image"},
      {"FROM a\r\nRUN\r\n", 2, "expected `<VERB> <args>`"},
      {"FROM a\nRUN true\nRUN [\"/bin/echo\",\"exec-form\"]\n", 3,
       "RUN takes shell text; the exec form (a JSON array) is not accepted"},
  };
  for (const auto& c : cases) {
    const auto parsed = Vornfile::parse(c.text);
    // Ends the test at the first text that parses, because reading error() needs a failed result.
    // The text is streamed to show which row it was.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().line(), c.line) << c.text;
    EXPECT_EQ(parsed.error().reason(), c.reason) << c.text;
    // Ties the full message to the same line and reason, so the accessors and what() cannot drift
    // apart.
    EXPECT_EQ(parsed.error().what(), fmt::format("Vornfile line {}: {}", c.line, c.reason));
  }
}

// The part after the prefix is worded by the JSON reader, so the test asks only that the prefix is
// there and that something follows it.
TEST(VornfileParse, CmdWithShellTextShowsTheJsonReadersText) {
  const auto parsed = Vornfile::parse("FROM a\nCMD echo hi\n");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().reason().starts_with("CMD takes a JSON array (exec form): "));
  EXPECT_GT(parsed.error().reason().size(),
            std::string("CMD takes a JSON array (exec form): ").size());
}

TEST(VornfileParse, StagesCollectTheirInstructions) {
  // Mixes line endings, verb cases and indentation on purpose, and leaves out the final newline so
  // that the last line is parsed without one.
  const auto parsed = Vornfile::parse(
      "from base as Build\r\n"
      "  # indented comment\n"
      "pkg a  b\n"
      "COPY . /src/\n"
      "WORKDIR /app\n"
      "COPY . .\n"
      "copy conf/ x a/./b\n"
      "RUN make # not a comment\n"
      "RUN [ -f x ] && echo y\n"
      "ENV A=1 B=2\n"
      "ENV E=\n"
      "LABEL =v\n"
      "EXPOSE 80/tcp 443/tcp\n"
      "CMD [\"a\"]\n"
      "CMD []\n"
      "ENTRYPOINT [\"/bin/sh\", \"-c\"]\n"
      "PKG a\n"
      "FROM Scratch\n"
      "COPY --from=BUILD /out /bin/\n"
      "COPY --from=+0 /a /b\n"
      "WORKDIR app\n"
      "COPY x y");
  // Everything below dereferences the result, so a failed parse stops here and prints its message.
  ASSERT_TRUE(parsed) << parsed.error().what();
  ASSERT_EQ(parsed->stages.size(), 2u);
  const Stage& s = parsed->stages[0];
  EXPECT_EQ(s.image, "base");
  // Written "Build" in the text: stage names are stored in lower case, image names are not
  // changed.
  EXPECT_EQ(s.name, "build");
  EXPECT_FALSE(s.is_scratch());
  // Both PKG lines feed one list, and the repeated "a" is kept.
  EXPECT_EQ(s.packages, (std::vector<std::string>{"a", "b", "a"}));
  // "COPY . ." after "WORKDIR /app" yields "/app/" with its slash, since "." names a directory.
  // "a/./b" yields "/app/a/b" without one, although two sources are copied there. The "#" behind
  // make stays in the command.
  const std::vector<Step> steps{
      {Step::Copy{std::nullopt, {"."}, "/src/"}},
      {Step::Copy{std::nullopt, {"."}, "/app/"}},
      {Step::Copy{std::nullopt, {"conf/", "x"}, "/app/a/b"}},
      {Step::Run{"make # not a comment", "/app"}},
      {Step::Run{"[ -f x ] && echo y", "/app"}},
  };
  EXPECT_EQ(s.steps, steps);
  // Only the first "=" separates, so "B=2" belongs to the value of "A", and "E=" gives an empty
  // value.
  EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"A", "1 B=2"}, {"E", ""}}));
  EXPECT_EQ(s.labels, (std::map<std::string, std::string>{{"", "v"}}));
  EXPECT_EQ(s.expose, (std::vector<std::string>{"80/tcp 443/tcp"}));
  // The second CMD replaced ["a"] with an empty list, which is not the same as having no CMD.
  EXPECT_EQ(s.cmd, std::vector<std::string>{});
  EXPECT_EQ(s.entrypoint, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(s.workdir, "/app");
  const Stage& last = parsed->last_stage();
  EXPECT_TRUE(last.is_scratch());
  // "BUILD" is matched in lower case and "+0" is read as an index, so both name stage 0. The
  // WORKDIR of the first stage does not carry over: "app" stands alone and gives the relative
  // "app/y".
  const std::vector<Step> last_steps{
      {Step::Copy{0, {"/out"}, "/bin/"}},
      {Step::Copy{0, {"/a"}, "/b"}},
      {Step::Copy{std::nullopt, {"x"}, "app/y"}},
  };
  EXPECT_EQ(last.steps, last_steps);
}

TEST(VornfileParse, ScratchIsSevenLettersInAnyCase) {
  // The tagged name shows that the whole image text is compared and not just its beginning.
  for (const auto& [image, scratch] : std::vector<std::pair<std::string, bool>>{
           {"scratch", true}, {"SCRATCH", true}, {"ScRaTcH", true}, {"scratch:latest", false}}) {
    Stage s;
    s.image = image;
    EXPECT_EQ(s.is_scratch(), scratch) << image;
  }
}

// Calls the function directly to reach spellings the long text does not use, such as a doubled
// slash or "." without a workdir.
TEST(VornfileResolveDest, JoinsAndRebuildsThePath) {
  const std::optional<std::string> app = "/app";
  EXPECT_EQ(Step::resolve_dest(".", app), "/app/");
  EXPECT_EQ(Step::resolve_dest("conf/", app), "/app/conf/");
  EXPECT_EQ(Step::resolve_dest("a/./b", app), "/app/a/b");
  EXPECT_EQ(Step::resolve_dest("/etc//x", app), "/etc/x");
  EXPECT_EQ(Step::resolve_dest(".", std::nullopt), "/");
  EXPECT_EQ(Step::resolve_dest("x", std::optional<std::string>("app")), "app/x");
  // The message shows the joined path, not the word as it was written.
  EXPECT_EQ(Step::resolve_dest("../x", app).error(), "destination /app/../x escapes the image");
}

TEST(VornfileError, DebugFormNamesTheFields) {
  // The reason appears in quotes and the line as a plain number.
  EXPECT_EQ(VornfileError(3, "bad").debug(), "VornfileError { line: 3, reason: \"bad\" }");
}

}  // namespace
}  // namespace vorn::build
