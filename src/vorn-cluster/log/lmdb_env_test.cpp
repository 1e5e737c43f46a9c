#include "vorn-cluster/log/lmdb_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vorn-base/memory.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::cluster {
namespace {

// This process's resident pages of mapped files, in KiB.
std::uint64_t rss_file_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssFile:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

// The rows' bytes summed up, each weighted by its key, which reads every page of the table.
std::uint64_t checksum(LmdbEnv& env, TableId table) {
  std::uint64_t sum = 0;
  auto txn = env.begin_read();
  txn->for_range(table, 0, std::nullopt, [&](std::uint64_t key, std::span<const std::uint8_t> v) {
    for (const auto byte : v) sum += byte * (key + 1);
    return true;
  });
  txn->commit();
  return sum;
}

TEST(LmdbEnvMemory, AGiveBackDropsTheMapsResidentPagesAndTheRowsReadTheSameAfter) {
  testutil::TempDir dir;
  const auto env = LmdbEnv::open(dir.path() / "store.mdb");
  const std::pair<std::string_view, KeyType> tables[] = {{"rows", KeyType::U64}};
  env->ensure_tables(tables);
  const TableId table = env->table("rows");
  // 32 MiB of rows, 8 KiB each.
  constexpr std::uint64_t kRows = 4096;
  for (std::uint64_t first = 0; first < kRows; first += 512) {
    env->write([&](LmdbTxn& txn) {
      for (std::uint64_t key = first; key < first + 512; ++key) {
        const std::vector<std::uint8_t> value(8192, static_cast<std::uint8_t>(key * 7));
        txn.put(table, key, value);
      }
      txn.commit();
    });
  }
  const std::uint64_t sum = checksum(*env, table);
  const std::uint64_t mapped = rss_file_kib();
  give_back_free_memory();
  const std::uint64_t after = rss_file_kib();
  // The file's pages are at least 32 MiB of what was resident; all but a few of them go.
  EXPECT_LT(after + 24 * 1024, mapped)
      << "RssFile " << mapped << " KiB before, " << after << " KiB after";
  EXPECT_EQ(checksum(*env, table), sum);
  EXPECT_GE(rss_file_kib(), after + 24 * 1024) << "reading again maps the pages again";
}

}  // namespace
}  // namespace vorn::cluster
