// Layer unpacking throughput beside GNU tar.
//
// Three layers are generated once per run (200 MB of mixed files, 20,000 files of 4 KiB, one
// 256 MB file), archived with GNU tar and compressed with gzip and zstd. Each blob is then
// unpacked by unpack_layer_sync (one thread, one pass, hashing included) and extracted by
// `tar -xzf`, `tar --zstd -xf` or `tar -xf` into a fresh directory of the same file system; the
// figures are MB/s of uncompressed tar stream, and the last table gives vorn's rate over tar's
// per case.
//
// With --blob, --compression, --diff-id and --target the program unpacks one given blob instead
// and prints the summary or the error text, to reproduce a figure on any real layer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-storage/unpack.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::storage::LayerCompression;

// The compressed blobs have no field here: an unpacker appends a Compression's suffix to `plain`,
// so the file names World::make writes and the suffixes in kCompressions have to agree.
struct Layer {
  std::string name;
  fs::path plain;
  std::uint64_t bytes = 0;  // of the plain tar stream
  // "sha256:" and the hex digest of the uncompressed tar, so one value serves the gzip, zstd and
  // plain blobs of the layer alike.
  std::string diff_id;
};

struct Compression {
  std::string name;
  LayerCompression kind;
  std::string suffix;    // of the blob's file name
  std::string tar_flag;  // GNU tar's option for it
};

// A name here becomes the last part of a rate key, and print_ratios picks its goal by the ending
// "/plain"; renaming that entry changes the goal it prints. An empty suffix selects the tar file
// itself.
const std::vector<Compression> kCompressions = {
    {"gzip", LayerCompression::gzip, ".gz", "-z"},
    {"zstd", LayerCompression::zstd, ".zst", "--zstd"},
    {"plain", LayerCompression::none, "", ""},
};

// Deterministic bytes: xorshift noise, or runs of words that compress like text.
class Content {
 public:
  // The + 1 keeps seed 0 off state 0, from which the shifts and xors of next() could only ever
  // give 0 again. Seed 1 starts at 2654435762.
  explicit Content(std::uint64_t seed) : state_(seed * 2654435761U + 1) {}
  // The state carries on from one call to the next, so what a file holds depends on the seed and
  // on all calls before it; reordering the calls in a fill function changes the layer's bytes and
  // digest.
  std::string make(std::size_t size, bool compressible) {
    std::string out;
    out.reserve(size);
    static const char* const kWords[] = {"layer ", "image ", "container ", "root ", "file ",
                                         "vorn ",  "node ",  "task ",      "jail ", "zfs "};
    while (out.size() < size) {
      const std::uint64_t r = next();
      if (compressible) {
        out += kWords[r % 10];
        if (r % 17 == 0) out += '\n';
      } else {
        // Eight bytes come from each draw, lowest first, and the size test stops in the middle of
        // one: a size of 10 takes all of the first draw and two bytes of the second.
        for (int i = 0; i < 8 && out.size() < size; ++i)
          out.push_back(static_cast<char>(r >> (8 * i)));
      }
    }
    // Only the word branch can run past the size, since it appends whole words: a size of 4 that
    // draws "container " is cut to "cont".
    out.resize(size);
    return out;
  }

 private:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint64_t state_;
};

// A stream that failed to open ignores the write and stays failed, so the single check afterwards
// covers both the open and the write.
void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The command goes through the shell, which World::make needs for its redirections. Any status but
// 0 throws, so a tool that is not installed ends the run here instead of giving a figure.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string sha256_of_file(const fs::path& path) {
  vorn::storage::Sha256 sha;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually falls short and sets the stream's fail state, yet gcount() still tells
    // how many bytes arrived; they are hashed before the loop looks at the stream again.
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return "sha256:" + sha.finish_hex();
}

// 200 MB in files of 1 KiB to 8 MiB, half of them compressible, over a few directory levels.
void fill_mixed(const fs::path& dir) {
  // One round of the eight sizes is 9512 KiB, or 9,740,288 bytes. Twenty rounds and seven more
  // files leave 3,842,560 bytes, so file 167, due to be 8 MiB, is cut to that and the total is
  // exactly 200,000,000.
  static const std::size_t kSizes[] = {1 << 10,  3 << 10,   8 << 10, 20 << 10,
                                       64 << 10, 200 << 10, 1 << 20, 8 << 20};
  Content content(1);
  std::uint64_t total = 0;
  for (int i = 0; total < 200'000'000; ++i) {
    const std::size_t size = std::min<std::size_t>(kSizes[i % 8], 200'000'000 - total);
    // 23 and 7 share no factor, so the pair of directory names repeats only after 161 files.
    const fs::path sub = dir / ("d" + std::to_string(i % 23)) / ("e" + std::to_string(i % 7));
    fs::create_directories(sub);
    // Even numbers always meet the sizes 1, 8 and 64 KiB and 1 MiB, so the compressible half of
    // the files holds only about 12 % of the bytes; the 8 MiB files are all noise.
    write_file(sub / ("f" + std::to_string(i)), content.make(size, i % 2 == 0));
    total += size;
  }
}

void fill_small(const fs::path& dir) {
  Content content(2);
  for (int i = 0; i < 20000; ++i) {
    // 500 files share a directory: file 499 lands in d0, file 500 in d1, and the last in d39.
    const fs::path sub = dir / ("d" + std::to_string(i / 500));
    fs::create_directories(sub);
    write_file(sub / ("f" + std::to_string(i)), content.make(4096, i % 2 == 0));
  }
}

void fill_large(const fs::path& dir) {
  Content content(3);
  fs::create_directories(dir);
  std::ofstream out(dir / "big", std::ios::binary);
  for (int i = 0; i < 256; ++i) {
    // Text and noise alternate by the mebibyte inside the one file, and only one chunk is in
    // memory at a time.
    const std::string chunk = content.make(1 << 20, i % 2 == 0);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

class World {
 public:
  static World& get() {
    // Built at the first call, which comes from inside a running benchmark. A run that only lists
    // benchmarks, or unpacks one given blob, therefore generates nothing.
    static World world;
    return world;
  }
  const std::vector<Layer>& layers() const { return layers_; }
  const fs::path& root() const { return root_; }
  ~World() {
    // The overload with an error code is used because a failed removal must not throw out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  World() {
    // The process id keeps runs going on at the same time out of each other's directories.
    root_ = fs::temp_directory_path() / ("vorn-bench-unpack-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    std::fprintf(stderr, "generating layers under %s\n", root_.c_str());
    // The order of these calls fixes the indices 0 to 2 by which register_benchmarks picks a
    // layer.
    make("mixed-200MB", fill_mixed);
    make("small-20000x4KiB", fill_small);
    make("large-256MB", fill_large);
  }
  template <typename Fill>
  void make(const std::string& name, Fill fill) {
    const fs::path source = root_ / ("src-" + name);
    fill(source);
    Layer layer{name, root_ / (name + ".tar"), 0, ""};
    // Archiving "." from inside the source tree keeps the temporary path out of the entry names,
    // so both tools unpack straight into their target.
    run("tar -cf " + layer.plain.string() + " -C " + source.string() + " .");
    run("gzip -6 -c " + layer.plain.string() + " > " + layer.plain.string() + ".gz");
    run("zstd -q -3 -c " + layer.plain.string() + " > " + layer.plain.string() + ".zst");
    // The blobs are all that is needed from here on; dropping the tree now frees its space before
    // the next layer is generated.
    fs::remove_all(source);
    layer.bytes = fs::file_size(layer.plain);
    layer.diff_id = sha256_of_file(layer.plain);
    // All additions happen in the constructor, so the references that benchmarks take out of
    // layers() stay valid.
    layers_.push_back(layer);
  }
  fs::path root_;
  std::vector<Layer> layers_;
};

// The best rate of each (layer, compression, tool), for the closing ratio table.
std::mutex g_rates_mutex;
// The outer key is "layer/compression" and the inner one the tool, so both rates of one table row
// lie side by side.
std::map<std::string, std::map<std::string, double>> g_rates;

void record(const std::string& key, const std::string& tool, double mb_per_s) {
  std::lock_guard lock(g_rates_mutex);
  // A missing entry starts at 0, so the first rate replaces it; rates of 410, 450 and 430 leave
  // 450.
  double& best = g_rates[key][tool];
  best = std::max(best, mb_per_s);
}

// Every run unpacks into this same directory, emptied first, so no entry of an earlier run can be
// met or overwritten. It is called while timing is paused.
fs::path fresh_target() {
  const fs::path target = World::get().root() / "target";
  fs::remove_all(target);
  fs::create_directories(target);
  ::sync();  // the previous extraction's write-back is not charged to this one
  return target;
}

template <typename Unpack>
void measure(benchmark::State& state, const Layer& layer, const Compression& compression,
             const std::string& tool, Unpack unpack) {
  // Summed for the MB/s counter, which is a mean, while record() keeps the best run. For 200 MB in
  // 0.5, 0.4 and 0.5 s the counter shows about 429 and the ratio table 500.
  double seconds_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = fresh_target();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    unpack(target);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The benchmarks use manual time, so this reading around `unpack` alone is what the library
    // reports; clearing and syncing the target stay out of it.
    state.SetIterationTime(seconds);
    seconds_total += seconds;
    record(layer.name + "/" + compression.name, tool, layer.bytes / seconds / 1e6);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(layer.bytes * state.iterations()));
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(layer.bytes) *
                         static_cast<double>(state.iterations()) / seconds_total / 1e6);
}

// One unpacker of one layer blob: vorn's or GNU tar's.
using Unpacker = void (*)(const Layer&, const Compression&, const fs::path& target);

void unpack_with_vorn(const Layer& layer, const Compression& compression, const fs::path& target) {
  vorn::storage::unpack_layer_sync(layer.plain.string() + compression.suffix, compression.kind,
                                   layer.diff_id, target);
}

// The start of the shell and of tar falls inside the timed section and counts in tar's figure.
void unpack_with_tar(const Layer& layer, const Compression& compression, const fs::path& target) {
  run("tar " + compression.tar_flag + " -xf " + layer.plain.string() + compression.suffix + " -C " +
      target.string());
}

void register_benchmarks() {
  const std::pair<std::string, Unpacker> tools[] = {{"vorn", unpack_with_vorn},
                                                    {"tar", unpack_with_tar}};
  // The count is written out, as asking World for it would generate the layers at registration. It
  // must match the number of make() calls there.
  for (std::size_t l = 0; l < 3; ++l) {
    for (const auto& compression : kCompressions) {
      for (const auto& [tool, unpacker] : tools) {
        // The name carries the layer's index, as in "vorn/0/gzip", because the layer's own name is
        // known only once World exists; the label adds it at run time.
        const std::string name = tool + "/" + std::to_string(l) + "/" + compression.name;
        // The callback runs after these loops have ended, so it holds copies of the index,
        // compression, tool and unpacker; references to the loop variables would dangle by then.
        benchmark::RegisterBenchmark(
            name.c_str(),
            [=, tool = tool, unpacker = unpacker](benchmark::State& state) {
              const Layer& layer = World::get().layers()[l];
              state.SetLabel(layer.name);
              measure(state, layer, compression, tool,
                      [&](const fs::path& target) { unpacker(layer, compression, target); });
            })
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

void print_ratios() {
  std::printf("\n%-28s %10s %10s %8s %6s\n", "layer/compression", "vorn MB/s", "tar MB/s", "ratio",
              "goal");
  for (const auto& [key, tools] : g_rates) {
    const auto vorn = tools.find("vorn");
    const auto tar = tools.find("tar");
    // A benchmark filter may have run just one of the two tools; such a row has no ratio and is
    // left out.
    if (vorn == tools.end() || tar == tools.end()) continue;
    const bool plain = key.ends_with("/plain");
    std::printf("%-28s %10.1f %10.1f %8.2f %6.1f\n", key.c_str(), vorn->second, tar->second,
                vorn->second / tar->second, plain ? 0.9 : 0.8);
  }
}

// --blob <path> --compression <gzip|zstd|none> --diff-id <sha256:...> --target <dir>
int unpack_one(const std::map<std::string, std::string>& options) {
  for (const char* required : {"--blob", "--compression", "--diff-id", "--target"}) {
    if (!options.contains(required)) {
      std::fprintf(stderr, "missing %s\n", required);
      // 2 stands for a wrong command line, as opposed to 1 for an unpack that failed.
      return 2;
    }
  }
  const std::string& name = options.at("--compression");
  LayerCompression compression;
  if (name == "gzip") {
    compression = LayerCompression::gzip;
  } else if (name == "zstd") {
    compression = LayerCompression::zstd;
  } else if (name == "none") {
    compression = LayerCompression::none;
  } else {
    std::fprintf(stderr, "--compression is gzip, zstd or none\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    const auto summary = vorn::storage::unpack_layer_sync(
        options.at("--blob"), compression, options.at("--diff-id"), options.at("--target"));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "entries=%llu whiteouts=%llu opaque_dirs=%llu devices_skipped=%llu ownership_skipped=%llu "
        "seconds=%.3f\n",
        static_cast<unsigned long long>(summary.entries),
        static_cast<unsigned long long>(summary.whiteouts),
        static_cast<unsigned long long>(summary.opaque_dirs),
        static_cast<unsigned long long>(summary.devices_skipped),
        static_cast<unsigned long long>(summary.ownership_skipped), seconds);
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  // The library expects the program name in the first place and looks for its own flags after it,
  // so argv[0] has to lead the reduced list.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option at the very end has no value to take and goes to the library's arguments instead.
    // When an option is repeated, its last value counts.
    if ((arg == "--blob" || arg == "--compression" || arg == "--diff-id" || arg == "--target") &&
        i + 1 < argc) {
      options[arg] = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  // One of the four options is enough to choose the single-blob mode; unpack_one then names the
  // first one that is missing, and the arguments in `rest` go unused.
  if (!options.empty()) return unpack_one(options);
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
