// Fuzzes the layer tar reader: any byte stream either yields entries whose data and sparse maps
// are consistent with what the stream holds, or ends in a TarStreamError; it never crashes,
// hangs or holds more than its per-entry bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vorn-storage/tar.hpp"

namespace {

class MemoryReader final : public vorn::storage::ByteReader {
 public:
  MemoryReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    // Short reads on purpose: the reader must assemble headers and data from pieces.
    const std::size_t n = std::min({out.size(), size_ - pos_, std::size_t{1000}});
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryReader in(data, size);
  vorn::storage::TarReader reader(in);
  try {
    std::uint8_t buffer[4096];
    for (int entry_index = 0;; ++entry_index) {
      auto entry = reader.next();
      if (!entry) break;
      check(entry->path.size() <= vorn::storage::TarReader::kMaxPaxHeaderBytes);
      if (entry->is_sparse()) {
        std::uint64_t total = 0;
        std::uint64_t end = 0;
        for (const auto& region : entry->sparse) {
          check(region.offset >= end);
          check(region.offset + region.length <= entry->sparse_real_size);
          end = region.offset + region.length;
          total += region.length;
        }
        check(total == entry->data_size);
      }
      // Read the data of every other entry; the rest is skipped by the next header read.
      if (entry_index % 2 == 0) {
        std::uint64_t read = 0;
        while (const std::size_t n = reader.read_data(buffer)) read += n;
        check(read == entry->data_size);
      }
      check(in.consumed() <= size);
    }
  } catch (const vorn::storage::TarStreamError&) {
  }
  return 0;
}
