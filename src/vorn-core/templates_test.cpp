/*
 * Checks template expansion by comparing the resulting strings and the refusal texts. A task built
 * by task_in() becomes a Context through context_of(), and expand() then rewrites one string at a
 * time with it. The last test covers a whole ContainerSpec, first with check_spec(), which needs
 * no context, and then with expand_spec(), which edits the spec in place.
 */
#include "vorn-core/templates.hpp"

#include <gtest/gtest.h>

#include "vorn-core/naming.hpp"
#include "vorn-core/task.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace vorn::core::templates {
namespace {

using testing::id_of;

// Each id repeats its own letter, so a mixed-up id shows in the output. The labels are written
// tier before env while the expected map text lists env first, so that order cannot come from the
// way they are written here.
Task task_in(std::uint64_t slot, bool job = false) {
  Task t;
  t.id = id_of('t');
  t.service_id = id_of('s');
  t.node_id = id_of('n');
  t.slot = slot;
  t.service_annotations = Annotations{"web", {{"tier", "front"}, {"env", "prod"}}};
  if (job) t.job_iteration = 3;
  return t;
}

TEST(Templates, EachPlaceholderStandsForItsPartOfTheTask) {
  const Context c = context_of(task_in(1), "h1");
  const std::string task = id_of('t').str();
  const std::string node = id_of('n').str();
  struct Case {
    std::string text;
    std::string expanded;
  };
  // Text outside the braces passes through, even a stray }} or a single {, and a missing label
  // gives <no value> rather than a refusal. What a constant prints is not scanned again, so a {{
  // written that way does not open a new placeholder.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"{{.Task.Slot}}-h", "1-h"},
      {"{{ .Task.Slot }}-{{.Node.Hostname}}", "1-h1"},
      {"{{.Service.ID}}", id_of('s').str()},
      {"data-{{.Service.Name}}", "data-web"},
      {"{{.Service.Labels}}", "map[env:prod tier:front]"},
      {"{{index .Service.Labels \"tier\"}}", "front"},
      {"{{ index  .Service.Labels  \"nope\" }}", "<no value>"},
      {"NODE={{.Node.ID}}", "NODE=" + node},
      {"{{.Task.ID}}", task},
      {"{{.Task.Name}}", "web.1." + task},
      {"a}}b{", "a}}b{"},
      // A string constant prints its text: the way to write a literal "{{".
      {"a{{\"{{\"}}b", "a{{b"},
      {"{{\"{{\"}}.Task.Slot}}", "{{.Task.Slot}}"},
      {"{{ `{{` }}x{{`}}`}}", "{{x}}"},
      {"{{\"}}\"}}", "}}"},
      {"{{\"a\\\"b\\\\c\\t\"}}", "a\"b\\c\t"},
  };
  for (const auto& c2 : cases) {
    const auto out = expand(c2.text, "the hostname", c);
    // Must stop the test on failure, since dereferencing an expected that holds an error is
    // undefined.
    ASSERT_TRUE(out) << c2.text << ": " << out.error();
    EXPECT_EQ(*out, c2.expanded) << c2.text;
  }
}

// A global task's slot is its node, and a replicated job's completions count from 0 there as in
// every listing (its first is named by its node).
TEST(Templates, TheSlotIsTheOneEveryListingShows) {
  const std::string node = id_of('n').str();
  EXPECT_EQ(context_of(task_in(0), "h").task_slot, node);
  // Slot 2 of a job is shown as 2 - 1 = 1, while slot 1 comes to 0 and so gives the node's id, as
  // slot 0 of a global task does.
  EXPECT_EQ(context_of(task_in(2, true), "h").task_slot, "1");
  EXPECT_EQ(context_of(task_in(1, true), "h").task_slot, node);
  EXPECT_EQ(context_of(task_in(1, true), "h").task_name, "web." + node + "." + id_of('t').str());
}

TEST(Templates, AnythingElseIsRefusedNamingTheField) {
  const Context c = context_of(task_in(1), "h1");
  struct Case {
    std::string text;
    std::string refusal;
  };
  const std::string expands =
      " is not a template vorn expands (it expands .Service.ID, .Service.Name, .Service.Labels, "
      "index .Service.Labels \"key\", .Node.ID, .Node.Hostname, .Task.ID, .Task.Name and "
      ".Task.Slot; {{\"{{\"}} writes a literal {{)";
  // A refusal quotes the whole field with its quotes and backslashes escaped, then the offending
  // placeholder as written. In {{"{{}} the quote is never ended, so the }} counts as quoted text
  // and the case is refused as unclosed, not as unknown.
  const Case cases[] = {
      {"{{.Task.Foo}}", "the hostname \"{{.Task.Foo}}\": {{.Task.Foo}}" + expands},
      {"x-{{.Node.Platform.OS}}-y",
       "the hostname \"x-{{.Node.Platform.OS}}-y\": {{.Node.Platform.OS}}" + expands},
      {"{{- .Task.Slot }}", "the hostname \"{{- .Task.Slot }}\": {{- .Task.Slot }}" + expands},
      {"{{index .Service.Labels tier}}",
       "the hostname \"{{index .Service.Labels tier}}\": {{index .Service.Labels tier}}" + expands},
      {"{{.Task.Slot",
       "the hostname \"{{.Task.Slot\": a template opened with {{ is never closed ({{\"{{\"}} "
       "writes a literal {{)"},
      {"{{\"{{}}",
       "the hostname \"{{\\\"{{}}\": a template opened with {{ is never closed ({{\"{{\"}} "
       "writes a literal {{)"},
      {"{{\"\\x41\"}}", "the hostname \"{{\\\"\\\\x41\\\"}}\": {{\"\\x41\"}}" + expands},
  };
  for (const auto& c2 : cases) {
    const auto out = expand(c2.text, "the hostname", c);
    ASSERT_FALSE(out) << c2.text;
    EXPECT_EQ(out.error(), c2.refusal);
  }
}

TEST(Templates, ASpecHasItsHostnameEnvironmentAndMountSourcesExpanded) {
  ContainerSpec spec;
  spec.hostname = "{{.Task.Slot}}-h";
  spec.env = {"NODE={{.Node.ID}}", "PLAIN=1"};
  spec.mounts = {Mount{MountType::Volume, "data-{{.Service.Name}}", "/data", false},
                 Mount{MountType::Tmpfs, std::nullopt, "/tmp", false}};
  spec.args = {"{{.Task.Slot}}"};  // the command is not a templated field
  ASSERT_TRUE(check_spec(spec));
  ASSERT_TRUE(expand_spec(spec, context_of(task_in(1), "h1")));
  EXPECT_EQ(spec.hostname, "1-h");
  EXPECT_EQ(spec.env, (std::vector<std::string>{"NODE=" + id_of('n').str(), "PLAIN=1"}));
  EXPECT_EQ(spec.mounts[0].source, "data-web");
  EXPECT_EQ(spec.args, std::vector<std::string>{"{{.Task.Slot}}"});

  ContainerSpec bad;
  bad.env = {"A={{.Bogus}}"};
  // With position 0, rfind can match only at the very start, so a result of 0 means that the
  // message begins with this prefix.
  EXPECT_EQ(check_spec(bad).error().rfind("the environment variable A \"A={{.Bogus}}\": ", 0), 0U)
      << check_spec(bad).error();
  bad.env.clear();
  bad.mounts = {Mount{MountType::Volume, "v-{{.Bogus}}", "/v", false}};
  EXPECT_EQ(check_spec(bad).error().rfind("the source of the mount at /v \"v-{{.Bogus}}\": ", 0),
            0U)
      << check_spec(bad).error();
}

}  // namespace
}  // namespace vorn::core::templates
