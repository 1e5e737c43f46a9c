// Test helper: OCI image layouts the tests build themselves from the host's busybox-static, for
// skopeo to copy into a registry. One layout holds, under the tag "1", an index of
// linux/amd64 (a Docker v2s2 manifest, gzip layer), freebsd/amd64 (OCI, a gzip and a zstd
// layer) and unknown/unknown (an attestation-like entry), and under "bsd" the freebsd manifest
// alone (a layout names OCI documents only, so the linux manifest has no tag of its own).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vorn-image/reference.hpp"

namespace vorn::image::testing {

inline constexpr const char* kBusybox = "/bin/busybox";

struct BuiltDocument {
  std::string content;
  Digest digest() const { return Digest::sha256_of(std::string_view(content)); }
};

struct BusyboxLayout {
  std::filesystem::path dir;
  BuiltDocument index;
  BuiltDocument freebsd;                    // OCI manifest
  BuiltDocument linux;                      // Docker v2s2 manifest
  std::vector<std::string> freebsd_layers;  // compressed blobs, in manifest order
};

// Builds the layout in `dir` (which must not exist yet); `extra_bytes` of incompressible data
// are added to the freebsd image's zstd layer as a file (for size-bound benchmarks).
BusyboxLayout build_busybox_layout(const std::filesystem::path& dir, std::size_t extra_bytes = 0,
                                   std::size_t extra_layers = 0);

// `skopeo copy --all` of the layout's `tag` to docker://<reference>, digests preserved.
void copy_layout_to(const BusyboxLayout& layout, const std::string& tag,
                    const std::string& reference);

}  // namespace vorn::image::testing
