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
// The same for any OCI layout directory.
void copy_oci_layout(const std::filesystem::path& dir, const std::string& tag,
                     const std::string& reference);

// A runnable busybox image in two gzip layers, for the end-to-end container tests: the lower one
// holds bin/busybox with its sh, cat, echo, sleep, true, ls, env, pwd and id links,
// kWhiteoutRemoved and kWhiteoutKept; the upper one adds kWhiteoutUpper and removes
// kWhiteoutRemoved by its whiteout (etc/.wh.removed). One freebsd/amd64 OCI manifest under the tag
// "1", PATH=/bin, command sh. Under "defaults" the same layers with the run defaults below; under
// "corrupt" the lower layer and a second one whose gzip stream holds no tar archive, so that it
// cannot be unpacked.
inline constexpr const char* kWhiteoutUpper = "etc/upper";
inline constexpr const char* kWhiteoutUpperText = "from the upper layer\n";
inline constexpr const char* kWhiteoutKept = "etc/kept";
inline constexpr const char* kWhiteoutRemoved = "etc/removed";

inline constexpr const char* kDefaultsEnv[] = {"PATH=/bin", "GREETING=from the image",
                                               "SHARED=image"};
inline constexpr const char* kDefaultsEntrypoint = "/bin/busybox";
inline constexpr const char* kDefaultsCmd[] = {"sleep", "600"};
inline constexpr const char* kDefaultsWorkingDir = "/etc";
inline constexpr const char* kDefaultsUser = "1000:1000";

struct WhiteoutLayout {
  std::filesystem::path dir;
  BuiltDocument manifest;
  std::vector<std::string> layers;  // compressed blobs, lower first
};

// Builds the layout in `dir` (which must not exist yet).
WhiteoutLayout build_whiteout_layout(const std::filesystem::path& dir);

}  // namespace vorn::image::testing
