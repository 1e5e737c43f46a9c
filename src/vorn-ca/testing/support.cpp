#include "vorn-ca/testing/support.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "vorn-base/testing/shell.hpp"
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
  vorn::testing::ShellRun ran = vorn::testing::run_shell(command + " 2>&1");
  CommandResult result;
  result.output = std::move(ran.out);
  result.status = ran.exit_code();
  return result;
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

namespace {

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string f;
  for (const int shift : {16, 8, 0}) f.push_back(static_cast<char>(payload.size() >> shift));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (const int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

// An HTTP/2 client's first bytes for one gRPC call whose message declares `declared` bytes, with
// the first `sent` of them.
std::string oversized_call(std::uint32_t declared, std::size_t sent) {
  std::string block;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                        {":scheme", "http"},
                                                        {":path", "/grpc.health.v1.Health/Check"},
                                                        {":authority", "vorn-ca"},
                                                        {"content-type", "application/grpc"},
                                                        {"te", "trailers"}}) {
    block.push_back('\0');  // a literal field, not indexed, with a new name
    block.push_back(static_cast<char>(name.size()));
    block += name;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  std::string message(1, '\0');
  for (const int shift : {24, 16, 8, 0}) message.push_back(static_cast<char>(declared >> shift));
  message.append(sent, 'x');
  std::string out =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(0x4, 0, 0, "") + h2_frame(0x1, 0x4, 1, block);
  for (std::size_t at = 0; at < message.size(); at += 16384) {
    out += h2_frame(0x0, 0, 1, std::string_view(message).substr(at, 16384));
  }
  return out;
}

}  // namespace

std::size_t send_oversized_messages(std::uint16_t port, std::size_t clients, std::uint32_t declared,
                                    std::size_t sent) {
  ::signal(SIGPIPE, SIG_IGN);  // writing to a connection the server closed
  struct Client {
    ossl::SslCtxPtr ctx{SSL_CTX_new(TLS_client_method())};
    ossl::SslPtr ssl;
    int fd = -1;
  };
  std::vector<Client> open(clients);
  const std::string call = oversized_call(declared, sent);
  for (Client& c : open) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval timeout{10, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) continue;
    c.ssl.reset(SSL_new(c.ctx.get()));
    SSL_set_fd(c.ssl.get(), c.fd);
    if (SSL_connect(c.ssl.get()) != 1) continue;
    // The server may close before the last of it is written.
    SSL_write(c.ssl.get(), call.data(), static_cast<int>(call.size()));
    ERR_clear_error();
  }
  // A connection the server ends gives its frames, then end of input or a reset, not the read
  // time-out.
  std::size_t ended = 0;
  for (Client& c : open) {
    if (c.ssl) {
      char buffer[4096];
      int n = 0;
      errno = 0;
      while ((n = SSL_read(c.ssl.get(), buffer, sizeof buffer)) > 0) {
      }
      const int error = SSL_get_error(c.ssl.get(), n);
      const bool timed_out =
          error == SSL_ERROR_WANT_READ ||
          (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      ended += timed_out ? 0 : 1;
      ERR_clear_error();
    }
    if (c.fd >= 0) ::close(c.fd);
  }
  return ended;
}

}  // namespace vorn::ca::testing
