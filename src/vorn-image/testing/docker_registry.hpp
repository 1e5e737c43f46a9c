// Test helper: Debian's docker-registry on 127.0.0.1 with a configuration of the test's own
// (storage, listener and access log in a scratch directory; never the packaged configuration,
// which listens on every interface), and skopeo, the independent client that puts test images
// into it and reads them back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image::testing {

// Whether /usr/bin/docker-registry and /usr/bin/skopeo are installed (scripts/install-deps).
bool registry_tools_present();

class DockerRegistry {
 public:
  enum class Auth {
    None,
    Htpasswd,  // Basic: user "tester", password kTestPassword
    Silly,     // Bearer: any Authorization passes; tokens come from `token_realm`
  };
  static constexpr const char* kTestUser = "tester";
  static constexpr const char* kTestPassword = "test-secret";

  explicit DockerRegistry(Auth auth = Auth::None, std::string token_realm = {});
  DockerRegistry(const DockerRegistry&) = delete;
  DockerRegistry& operator=(const DockerRegistry&) = delete;
  ~DockerRegistry();

  // "127.0.0.1:<port>".
  std::string host() const;
  std::uint16_t port() const noexcept { return port_; }
  // The access log so far (one line per request, combined log format).
  std::string access_log() const;
  // Requests in the access log whose request line starts with "METHOD path".
  std::size_t logged(const std::string& method, const std::string& path_prefix) const;
  // Bytes of all 200 answers to GET requests under `path_prefix`, as the access log states.
  std::uint64_t bytes_served(const std::string& path_prefix) const;

 private:
  ScratchDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Runs skopeo with `args` (the registry's TLS checks are switched off for loopback); throws with
// its output when it fails, else gives its standard output.
std::string skopeo(const std::vector<std::string>& args);
// `skopeo inspect --raw` of docker://<reference>.
std::string skopeo_raw(const std::string& reference);

}  // namespace vorn::image::testing
