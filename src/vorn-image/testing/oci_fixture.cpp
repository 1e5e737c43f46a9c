#include "vorn-image/testing/oci_fixture.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/files.hpp"

namespace vorn::image::testing {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::string fixture_gzip(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string fixture_zstd(const std::string& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

// A tar of the files under `root` (named relative to it), owned by root, dated 0.
std::string fixture_tar(const fs::path& root, const std::vector<std::string>& names) {
  const fs::path out = root.parent_path() / (root.filename().string() + ".tar");
  std::string command = fmt::format(
      "tar --owner=0 --group=0 --numeric-owner --mtime=@0 --format=ustar -C '{}' -cf '{}'",
      root.string(), out.string());
  for (const std::string& n : names) command += " '" + n + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed: " + command);
  return file_bytes(out);
}

class LayoutWriter {
 public:
  explicit LayoutWriter(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "blobs" / "sha256");
    put_file(dir_ / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  }
  Digest blob(const std::string& bytes) {
    const Digest d = Digest::sha256_of(std::string_view(bytes));
    put_file(dir_ / "blobs" / "sha256" / std::string(d.hex()), bytes);
    return d;
  }
  ojson descriptor(const std::string& media_type, const std::string& bytes) {
    return {{"mediaType", media_type}, {"digest", blob(bytes).text()}, {"size", bytes.size()}};
  }
  void tag(const std::string& name, const std::string& media_type, const std::string& bytes) {
    ojson entry = descriptor(media_type, bytes);
    entry["annotations"] = {{"org.opencontainers.image.ref.name", name}};
    refs_.push_back(entry);
    put_file(dir_ / "index.json", ojson{{"schemaVersion", 2}, {"manifests", refs_}}.dump());
  }

 private:
  fs::path dir_;
  ojson refs_ = ojson::array();
};

std::string fixture_config(const std::string& os, const std::vector<std::string>& tars,
                           ojson run = {{"Cmd", {"/bin/busybox", "sh"}}, {"Env", {"PATH=/bin"}}}) {
  ojson diff_ids = ojson::array();
  for (const std::string& t : tars)
    diff_ids.push_back(Digest::sha256_of(std::string_view(t)).text());
  return ojson{{"architecture", "amd64"},
               {"os", os},
               {"created", "2026-01-02T03:04:05Z"},
               {"config", std::move(run)},
               {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}}
      .dump();
}

}  // namespace

BusyboxLayout build_busybox_layout(const fs::path& dir, std::size_t extra_bytes,
                                   std::size_t extra_layers) {
  const fs::path work = dir.parent_path() / (dir.filename().string() + "-work");
  fs::create_directories(work / "base" / "bin");
  fs::copy_file(kBusybox, work / "base" / "bin" / "busybox");
  const std::string base_tar = fixture_tar(work / "base", {"bin"});
  fs::create_directories(work / "extra" / "etc");
  put_file(work / "extra" / "etc" / "hostname", "vorn-fixture\n");
  std::vector<std::string> extra_names{"etc"};
  if (extra_bytes > 0) {
    std::mt19937_64 random(42);
    std::string noise(extra_bytes, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    put_file(work / "extra" / "noise", noise);
    extra_names.push_back("noise");
  }
  const std::string extra_tar = fixture_tar(work / "extra", extra_names);

  BusyboxLayout layout;
  layout.dir = dir;
  LayoutWriter writer(dir);
  const std::string gz = fixture_gzip(base_tar);
  const std::string zst = fixture_zstd(extra_tar);
  std::vector<std::string> bsd_tars{base_tar, extra_tar};
  layout.freebsd_layers = {gz, zst};
  for (std::size_t i = 0; i < extra_layers; ++i) {
    fs::create_directories(work / fmt::format("more{}", i));
    std::mt19937_64 random(i);
    std::string noise(extra_bytes, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    put_file(work / fmt::format("more{}", i) / fmt::format("noise{}", i), noise);
    const std::string tar =
        fixture_tar(work / fmt::format("more{}", i), {fmt::format("noise{}", i)});
    bsd_tars.push_back(tar);
    layout.freebsd_layers.push_back(fixture_zstd(tar));
  }

  ojson bsd_layers = ojson::array();
  bsd_layers.push_back(writer.descriptor("application/vnd.oci.image.layer.v1.tar+gzip", gz));
  for (std::size_t i = 1; i < layout.freebsd_layers.size(); ++i) {
    bsd_layers.push_back(
        writer.descriptor("application/vnd.oci.image.layer.v1.tar+zstd", layout.freebsd_layers[i]));
  }
  layout.freebsd.content = ojson{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config", writer.descriptor("application/vnd.oci.image.config.v1+json",
                                   fixture_config("freebsd", bsd_tars))},
      {"layers", bsd_layers}}.dump();
  writer.blob(layout.freebsd.content);

  layout.linux.content =
      ojson{
          {"schemaVersion", 2},
          {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
          {"config", writer.descriptor("application/vnd.docker.container.image.v1+json",
                                       fixture_config("linux", {base_tar}))},
          {"layers", {writer.descriptor("application/vnd.docker.image.rootfs.diff.tar.gzip", gz)}}}
          .dump();
  writer.blob(layout.linux.content);

  const std::string attestation = ojson{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config", writer.descriptor("application/vnd.oci.image.config.v1+json",
                                   fixture_config("unknown", {}))},
      {"layers", ojson::array()}}.dump();
  writer.blob(attestation);

  auto entry = [](const std::string& media_type, const BuiltDocument& doc, const char* os,
                  const char* arch) {
    return ojson{{"mediaType", media_type},
                 {"digest", doc.digest().text()},
                 {"size", doc.content.size()},
                 {"platform", {{"architecture", arch}, {"os", os}}}};
  };
  layout.index.content = ojson{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.index.v1+json"},
      {"manifests",
       {entry("application/vnd.docker.distribution.manifest.v2+json", layout.linux, "linux",
              "amd64"),
        entry("application/vnd.oci.image.manifest.v1+json", layout.freebsd, "freebsd", "amd64"),
        entry("application/vnd.oci.image.manifest.v1+json", BuiltDocument{attestation}, "unknown",
              "unknown")}}}.dump();
  writer.tag("1", "application/vnd.oci.image.index.v1+json", layout.index.content);
  writer.tag("bsd", "application/vnd.oci.image.manifest.v1+json", layout.freebsd.content);
  fs::remove_all(work);
  return layout;
}

void copy_layout_to(const BusyboxLayout& layout, const std::string& tag,
                    const std::string& reference) {
  copy_oci_layout(layout.dir, tag, reference);
}

void copy_oci_layout(const fs::path& dir, const std::string& tag, const std::string& reference) {
  skopeo({"copy", "--all", "--preserve-digests", "--dest-tls-verify=false",
          "oci:" + dir.string() + ":" + tag, "docker://" + reference});
}

WhiteoutLayout build_whiteout_layout(const fs::path& dir) {
  const fs::path work = dir.parent_path() / (dir.filename().string() + "-work");
  const fs::path lower = work / "lower";
  fs::create_directories(lower / "bin");
  fs::create_directories(lower / "etc");
  fs::copy_file(kBusybox, lower / "bin" / "busybox");
  for (const char* tool : {"sh", "cat", "echo", "sleep", "true", "ls", "env", "pwd", "id"}) {
    fs::create_symlink("busybox", lower / "bin" / tool);
  }
  put_file(lower / kWhiteoutKept, "kept by the upper layer\n");
  put_file(lower / kWhiteoutRemoved, "removed by the upper layer\n");
  const std::string lower_tar = fixture_tar(lower, {"bin", "etc"});
  const fs::path upper = work / "upper";
  fs::create_directories(upper / "etc");
  put_file(upper / kWhiteoutUpper, kWhiteoutUpperText);
  put_file(upper / "etc" / ".wh.removed", "");
  const std::string upper_tar = fixture_tar(upper, {"etc"});

  WhiteoutLayout layout;
  layout.dir = dir;
  layout.layers = {fixture_gzip(lower_tar), fixture_gzip(upper_tar)};
  LayoutWriter writer(dir);
  ojson layers = ojson::array();
  for (const std::string& blob : layout.layers) {
    layers.push_back(writer.descriptor("application/vnd.oci.image.layer.v1.tar+gzip", blob));
  }
  layout.manifest.content = ojson{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config", writer.descriptor("application/vnd.oci.image.config.v1+json",
                                   fixture_config("freebsd", {lower_tar, upper_tar}))},
      {"layers", layers}}.dump();
  writer.tag("1", "application/vnd.oci.image.manifest.v1+json", layout.manifest.content);

  const ojson run{{"Env", {kDefaultsEnv[0], kDefaultsEnv[1], kDefaultsEnv[2]}},
                  {"Entrypoint", {kDefaultsEntrypoint}},
                  {"Cmd", {kDefaultsCmd[0], kDefaultsCmd[1]}},
                  {"WorkingDir", kDefaultsWorkingDir},
                  {"User", kDefaultsUser}};
  const std::string defaults = ojson{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config", writer.descriptor("application/vnd.oci.image.config.v1+json",
                                   fixture_config("freebsd", {lower_tar, upper_tar}, run))},
      {"layers", layers}}.dump();
  writer.tag("defaults", "application/vnd.oci.image.manifest.v1+json", defaults);

  // A gzip stream of bytes that are no tar archive: fetched and verified, it cannot be unpacked.
  const std::string not_tar(4096, 'x');
  const std::string corrupt =
      ojson{{"schemaVersion", 2},
            {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
            {"config", writer.descriptor("application/vnd.oci.image.config.v1+json",
                                         fixture_config("freebsd", {lower_tar, not_tar}))},
            {"layers",
             {layers[0], writer.descriptor("application/vnd.oci.image.layer.v1.tar+gzip",
                                           fixture_gzip(not_tar))}}}
          .dump();
  writer.tag("corrupt", "application/vnd.oci.image.manifest.v1+json", corrupt);
  fs::remove_all(work);
  return layout;
}

}  // namespace vorn::image::testing
