// The sample compose files of tests/compose-corpus: every file without a variable reference outside
// a comment reads, and every file with one fails at the line and column of its "$".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vorn-base/error.hpp"
#include "vorn-cli/compose/plan.hpp"

namespace vorn::cli::compose {
namespace {

std::string corpus_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ComposeCorpus, EveryFileReadsOrFailsAtItsDollar) {
  // file → "line L column C" of its variable reference.
  const std::map<std::string, std::string> refused = {
      {"dollar-and-others.yaml", "line 4 column 24"},
      {"dollar-braces.yaml", "line 6 column 18"},
      {"env-reference.yaml", "line 4 column 24"},
      {"home-volume.yaml", "line 5 column 10"},
  };
  std::size_t files = 0;
  std::size_t services = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VORN_COMPOSE_CORPUS)) {
    if (entry.path().extension() != ".yaml") continue;
    ++files;
    const std::string name = entry.path().filename().string();
    const std::string text = corpus_text(entry.path());
    const auto it = refused.find(name);
    if (it == refused.end()) {
      try {
        const ComposeFile f = plan::parse(text, name);
        EXPECT_FALSE(f.services.empty()) << name;
        services += f.services.size();
      } catch (const Error& e) {
        ADD_FAILURE() << name << ": " << e.message();
      }
      continue;
    }
    try {
      plan::parse(text, name);
      ADD_FAILURE() << name << " read";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), name + ": " + it->second +
                                 ": variable interpolation is not implemented: substitute the "
                                 "value before deploying, or write `$$` for a literal dollar");
    }
  }
  EXPECT_EQ(files, 36u);
  EXPECT_EQ(services, 57u);
}

TEST(ComposeCorpus, MergedWorkerTemplate) {
  const ComposeFile f = plan::parse(
      corpus_text(std::filesystem::path(VORN_COMPOSE_CORPUS) / "queue-workers.yaml"), "q.yaml");
  const Service& worker = f.services.at("worker");
  EXPECT_EQ(worker.image, "example/worker:1.4");
  EXPECT_EQ(worker.deploy->replicas, 3u);
  const Service& scheduler = f.services.at("scheduler");
  EXPECT_EQ(scheduler.deploy->replicas, 1u);
  EXPECT_FALSE(scheduler.deploy->restart_policy.has_value());
  ASSERT_TRUE(scheduler.environment.has_value());
  ASSERT_EQ(scheduler.environment->pairs.size(), 3u);
  EXPECT_EQ(scheduler.environment->pairs[0].first, "QUEUE_URL");
  EXPECT_EQ(scheduler.environment->pairs[2].first, "ROLE");
  EXPECT_EQ(scheduler.command->items.back(), "60");
  EXPECT_TRUE(f.rest.contains("x-worker"));
}

// What planning a corpus file gives: the warnings, each after "WARNING: ", then the text
// `compose config` prints; or the one-line refusal. The files are planned as project "corpus"
// from the corpus directory, with an empty environment and no other file to read.
std::string planned_text(const std::string& name, const std::string& text) {
  plan::PlanInput input;
  input.file = name;
  input.project_dir = "/corpus";
  input.project = "corpus";
  input.env = [](std::string_view) { return std::optional<std::string>(); };
  input.read_file = [](const std::filesystem::path&) -> std::string {
    throw Error("No such file or directory");
  };
  try {
    // As `compose config` reads it: a variable reference is named with every other refusal.
    plan::Refusals read;
    const ComposeFile file = plan::parse(text, name, read);
    const plan::Plan p = plan::plan(file, input, std::move(read));
    std::string out;
    for (const auto& w : p.warnings) out += "WARNING: " + w + "\n";
    return out + plan::render_config(p) + "\n";
  } catch (const Error& e) {
    return "refused: " + e.message() + "\n";
  }
}

// Every file plans to its golden text in golden/; VORN_UPDATE_GOLDENS=1 writes them anew.
TEST(ComposeCorpus, EveryFilePlansToItsGolden) {
  const std::filesystem::path dir(VORN_COMPOSE_CORPUS);
  const bool update = std::getenv("VORN_UPDATE_GOLDENS") != nullptr;
  std::size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".yaml") continue;
    const std::string name = entry.path().filename().string();
    const std::string got = planned_text(name, corpus_text(entry.path()));
    const std::filesystem::path golden = dir / "golden" / (entry.path().stem().string() + ".txt");
    if (update) {
      std::filesystem::create_directories(golden.parent_path());
      std::ofstream(golden, std::ios::binary) << got;
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
    EXPECT_EQ(got, corpus_text(golden)) << name;
    ++compared;
  }
  if (!update) {
    EXPECT_GE(compared, 28u);
  }
}

// What the corpus must show, whatever else its goldens hold.
TEST(ComposeCorpus, PlansPinnedCases) {
  const std::filesystem::path dir(VORN_COMPOSE_CORPUS);
  const std::pair<const char*, const char*> pins[] = {
      {"monitoring-files.yaml", "refused: monitoring-files.yaml: configs.board_sources.file: "},
      {"monitoring-external.yaml",
       "WARNING: services.dashboard.volumes[0]: /srv/board/dashboards must exist on every node"},
      {"web-golang-postgres.yaml", "refused: web-golang-postgres.yaml: secrets.db-password.file: "},
      {"cms-volume.yaml",
       "WARNING: services.db.volumes[0]: volume \"corpus_db-data\" is node-local"},
      {"restart-unless-stopped.yaml",
       "refused: restart-unless-stopped.yaml: services.app.restart: invalid restart policy"},
      {"depends-healthy.yaml",
       "refused: depends-healthy.yaml: services.app.depends_on.db.condition: "},
      {"proxy-localhost.yaml",
       "refused: proxy-localhost.yaml: services.proxy.ports[0]: publishing on a specific address "
       "(127.0.0.1) is not supported"},
      {"rolling-update.yaml", "\"RollbackConfig\": {"},
      // A variable reference hides none of the file's other refusals.
      {"dollar-and-others.yaml",
       "refused: dollar-and-others.yaml: line 4 column 24: variable interpolation is not "
       "implemented: substitute the value before deploying, or write `$$` for a literal dollar\n"
       "dollar-and-others.yaml: services.app.depends_on.migrate.condition: "
       "\"service_completed_successfully\" cannot be honoured: "},
      {"dollar-and-others.yaml",
       "\ndollar-and-others.yaml: services.migrate.container_name: a container is a task of a "
       "service"},
  };
  for (const auto& [name, fragment] : pins) {
    const std::string got = planned_text(name, corpus_text(dir / name));
    EXPECT_NE(got.find(fragment), std::string::npos) << name << "\n" << got;
  }
}

}  // namespace
}  // namespace vorn::cli::compose
