#include "vorn-ca/testing/support.hpp"

#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>

#include "vorn-ca/csr.hpp"
#include "vorn-ca/ossl.hpp"

namespace vorn::ca::testing {

std::string self_signed_with_subject(const std::vector<Attribute>& subject) {
  ossl::KeyPtr key(EVP_EC_gen("P-256"));
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const Attribute& a : subject) {
    X509_NAME_add_entry_by_NID(name, a.nid, a.type,
                               reinterpret_cast<const unsigned char*>(a.value.data()),
                               static_cast<int>(a.value.size()), -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return ossl::to_pem(cert.get());
}

std::string new_key_pem() { return NodeKeyPair::generate().key_pem(); }

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-ca-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view contents) const {
  const auto file = path_ / name;
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

IssuedNode issue_node(const RootCa& root, core::NodeRole role, std::string_view cluster_id,
                      Duration validity) {
  const NodeKeyPair pair = NodeKeyPair::generate();
  IssuedNode node{pair.key_pem(), {}, core::Id::generate()};
  node.cert_pem = root.sign_node_csr(pair.csr_der(), node.node_id, role, cluster_id, validity);
  return node;
}

NodeIdentity identity_for(const RootCa& root, core::NodeRole role, std::string_view cluster_id,
                          Duration validity) {
  const IssuedNode node = issue_node(root, role, cluster_id, validity);
  return NodeIdentity{node.key_pem, node.cert_pem, root.cert_pem()};
}

}  // namespace vorn::ca::testing
