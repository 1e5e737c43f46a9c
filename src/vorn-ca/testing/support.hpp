// Test helpers of vorn-ca: hand-made certificates with arbitrary subjects, temporary
// directories, and running the openssl command line tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-ca/cert_store.hpp"
#include "vorn-ca/root.hpp"

namespace vorn::ca::testing {

// A subject attribute: NID, value and ASN.1 string type (V_ASN1_UTF8STRING by default).
struct Attribute {
  int nid;
  std::string value;
  int type = 12;
};

// A self-signed P-256 certificate (PEM) with exactly these subject attributes.
std::string self_signed_with_subject(const std::vector<Attribute>& subject);

// A new P-256 key pair as PKCS#8 PEM.
std::string new_key_pem();

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};
// Runs `command` through /bin/sh and captures its output.
CommandResult run(const std::string& command);

// A fresh directory removed when the object goes.
using TempDir = vorn::testing::TempDir;

// A root plus a node certificate, for tests that need a working identity.
struct IssuedNode {
  std::string key_pem;
  std::string cert_pem;
  core::Id node_id;
};
IssuedNode issue_node(const RootCa& root, core::NodeRole role, std::string_view cluster_id,
                      Duration validity = Duration::from_seconds(3600));

// A node identity (key, certificate, trusted root) issued by `root`, valid for a day by default.
NodeIdentity identity_for(const RootCa& root, core::NodeRole role, std::string_view cluster_id,
                          Duration validity = Duration::from_seconds(86400));

// Opens `clients` anonymous TLS connections to 127.0.0.1:`port` at once, each starting one gRPC
// call whose message declares `declared` bytes and carries the first `sent` of them (raw HTTP/2:
// preface, settings, headers, data), then reads each until it ends. Answers how many the server
// ended within 10 s (the others timed out still open).
std::size_t send_oversized_messages(std::uint16_t port, std::size_t clients, std::uint32_t declared,
                                    std::size_t sent);

}  // namespace vorn::ca::testing
