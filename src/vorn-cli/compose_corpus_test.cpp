// The sample compose files of tests/compose-corpus: every file without a variable reference
// reads, and every file with one fails at the line and column of its "$".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vorn-base/error.hpp"
#include "vorn-cli/compose_plan.hpp"

namespace vorn::cli::compose {
namespace {

// Binary mode keeps the line ends as they are in the file, so the reader sees its exact bytes. A
// file that cannot be opened gives an empty text here rather than an error.
std::string corpus_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ComposeCorpus, EveryFileReadsOrFailsAtItsDollar) {
  // file → "line L column C" of its variable reference.
  const std::map<std::string, std::string> refused = {
      {"comment-variable.yaml", "line 3 column 34"},
      {"dollar-braces.yaml", "line 6 column 18"},
      {"env-reference.yaml", "line 4 column 24"},
      {"home-volume.yaml", "line 5 column 10"},
  };
  std::size_t files = 0;
  std::size_t services = 0;
  // The directory is listed in no particular order, so each file is looked up by name and the
  // expectations hold for any order.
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
        // Services are summed over the files that read; a refused file adds none.
        services += f.services.size();
      } catch (const Error& e) {
        ADD_FAILURE() << name << ": " << e.message();
      }
      continue;
    }
    try {
      plan::parse(text, name);
      // `ADD_FAILURE` records the failure without throwing, so control does not pass into the
      // catch below and the loop goes on to the next file.
      ADD_FAILURE() << name << " read";
    } catch (const Error& e) {
      // The message starts with the file name because `name` was passed as the path label. The
      // whole text is compared, so the position and the advice are both fixed here.
      EXPECT_EQ(e.message(), name + ": " + it->second +
                                 ": variable interpolation is not implemented: substitute the "
                                 "value before deploying, or write `$$` for a literal dollar");
    }
  }
  // The exact totals catch what the loop cannot: an empty directory, or a file in `refused` that
  // is gone and so is never visited. Adding a sample file means raising both numbers, or just the
  // first if the file is refused.
  EXPECT_EQ(files, 28u);
  EXPECT_EQ(services, 43u);
}

TEST(ComposeCorpus, MergedWorkerTemplate) {
  // The label "q.yaml" differs from the real file name; it matters for error messages alone.
  const ComposeFile f = plan::parse(
      corpus_text(std::filesystem::path(VORN_COMPOSE_CORPUS) / "queue-workers.yaml"), "q.yaml");
  const Service& worker = f.services.at("worker");
  EXPECT_EQ(worker.image, "example/worker:1.4");
  EXPECT_EQ(worker.deploy->replicas, 3u);
  const Service& scheduler = f.services.at("scheduler");
  EXPECT_EQ(scheduler.deploy->replicas, 1u);
  // The scheduler has its own replica count and no restart policy.
  EXPECT_FALSE(scheduler.deploy->restart_policy.has_value());
  ASSERT_TRUE(scheduler.environment.has_value());
  // This check stops the test if the size is wrong, so the indexing below stays in range. The
  // pairs are compared by position, so their order matters too.
  ASSERT_EQ(scheduler.environment->pairs.size(), 3u);
  EXPECT_EQ(scheduler.environment->pairs[0].first, "QUEUE_URL");
  EXPECT_EQ(scheduler.environment->pairs[2].first, "ROLE");
  EXPECT_EQ(scheduler.command->items.back(), "60");
  // The top-level `x-worker` key is kept in `rest` and not dropped.
  EXPECT_TRUE(f.rest.contains("x-worker"));
}

}  // namespace
}  // namespace vorn::cli::compose
