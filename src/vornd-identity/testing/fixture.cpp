/*
 * Runs an in-process manager group whose cluster object carries a real root CA, and lets tests
 * reach the NodeCA service on it. CaCluster waits for a leader, stores root and tokens, and from
 * then on reads and writes through that one leader. The service can be called directly with
 * hand-built requests, or over loopback TLS through the two endpoint types and the channel
 * helpers. Coroutines are driven to their end by run_on, which blocks the test thread, so the
 * runtime must outlive the objects built on it.
 */
#include "vornd-identity/testing/fixture.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>

#include "vorn-base/testing/shell.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-proto/router.hpp"

namespace vorn::daemon::testing {

namespace asio = boost::asio;

namespace {

// Turns a proposal that did not commit into an exception, so a failed set-up step ends the test
// instead of letting it go on with old state.
asio::awaitable<void> propose_on(cluster::ClusterStore store,
                                 std::vector<core::StoreAction> actions) {
  auto done = co_await store.propose(std::move(actions));
  if (!done) throw Error("test proposal: " + done.error().message());
}

// The service is passed as a plain pointer and has to live until the coroutine ends; the callers
// make sure of that by blocking in run_on.
asio::awaitable<proto::Reply<proto::v1::IssueNodeCertificateResponse>> issue_on(
    NodeCaService* service, proto::Request<proto::v1::IssueNodeCertificateRequest> request) {
  co_return co_await service->issue_node_certificate(std::move(request));
}
asio::awaitable<proto::Reply<proto::v1::NodeCertificateStatusResponse>> poll_on(
    NodeCaService* service, proto::Request<proto::v1::NodeCertificateStatusRequest> request) {
  co_return co_await service->node_certificate_status(std::move(request));
}
asio::awaitable<proto::Reply<proto::v1::GetRootCaCertificateResponse>> root_on(
    NodeCaService* service, proto::Request<proto::v1::GetRootCaCertificateRequest> request) {
  co_return co_await service->get_root_ca_certificate(std::move(request));
}

asio::awaitable<std::optional<cluster::ServerHandle>> serve_internal(
    cluster::ServerBuilder builder) {
  cluster::ServerHandle handle = co_await cluster::ServerBuilder::serve(std::move(builder));
  // Wrapped in an optional to match the endpoint's member, which the destructor tests before it
  // shuts anything down.
  co_return std::optional<cluster::ServerHandle>(std::move(handle));
}

asio::awaitable<void> stop_internal(cluster::ServerHandle handle) { co_await handle.shutdown(); }

// Takes ownership of the key and frees it, so callers must not use it afterwards. The result is
// the signed request in DER form.
std::string csr_with_key(EVP_PKEY* key) {
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, 0);
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("vorn-node"), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself; it is copied into the string and
  // must be released with OPENSSL_free.
  const int len = i2d_X509_REQ(req, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// ---- CaCluster --------------------------------------------------------------------------------

CaCluster::CaCluster(Runtime& rt, std::size_t size) : rt_(rt) {
  group_ = std::make_unique<cluster::testutil::ManagerGroup>(rt, size);
  auto leader = group_->wait_for_leader(std::chrono::seconds(20));
  if (!leader) throw std::runtime_error("the test cluster elected no leader");
  leader_ = *leader;
  // Reading the cluster goes through leader_, so this has to come after the election. The root is
  // then generated for the id found here, which ties its certificates to this cluster.
  core::Cluster c = cluster();
  cluster_id_ = c.id.str();
  root_.emplace(ca::RootCa::generate(cluster_id_));
  c.root_ca_cert = bytes_of(root_->cert_pem());
  c.encrypted_root_ca_key = bytes_of(root_->key_pem());
  c.join_tokens = ca::JoinTokens::generate(root_->cert_pem()).to_stored();
  std::vector<core::StoreAction> actions;
  // The object still has the version it was read with, so this is an update of the existing
  // cluster object, not a second one.
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(c)}));
  propose(std::move(actions));
}

// Returns a copy from a fresh view, so later changes in the store do not show in it; tests rely on
// that to hold a stale version.
core::Cluster CaCluster::cluster() {
  const cluster::StoreView view = group_->context(leader_).store.view();
  auto c = view.cluster();
  if (!c) throw std::runtime_error("no cluster object");
  return *c;
}

std::vector<core::Node> CaCluster::nodes() {
  std::vector<core::Node> out;
  const cluster::StoreView view = group_->context(leader_).store.view();
  for (const auto& n : view.nodes()) out.push_back(*n);
  return out;
}

std::optional<core::Node> CaCluster::node(const std::string& id) {
  const cluster::StoreView view = group_->context(leader_).store.view();
  auto n = view.node(core::Id::checked(id));
  if (!n) return std::nullopt;
  return *n;
}

void CaCluster::propose(std::vector<core::StoreAction> actions) {
  run_on(rt_, propose_on(group_->context(leader_).store, std::move(actions)));
}

// Read from the store on each call, because a rotation replaces the tokens.
ca::JoinTokens CaCluster::tokens() {
  auto t = ca::JoinTokens::from_stored(cluster().join_tokens);
  if (!t) throw t.error();
  return *t;
}

// Signs a manager certificate directly, without the service, for a new node id that gets no node
// object. Signer and trust bundle both come from the present cluster object, so the result depends
// on whether a rotation is running or completed. It is valid for 86400 s, one day.
ca::NodeIdentity CaCluster::manager_identity() {
  const core::Cluster c = cluster();
  auto signer = signing_ca_of(c);
  const ca::NodeKeyPair pair = ca::NodeKeyPair::generate();
  std::string chain =
      signer->sign_node_csr(pair.csr_der(), core::Id::generate(), core::NodeRole::Manager,
                            cluster_id_, Duration::from_seconds(86400));
  const std::string bundle(c.root_ca_cert->begin(), c.root_ca_cert->end());
  return ca::NodeIdentity{pair.key_pem(), std::move(chain), bundle};
}

// ---- direct calls -----------------------------------------------------------------------------

proto::Reply<proto::v1::IssueNodeCertificateResponse> issue(
    Runtime& rt, NodeCaService& service, std::string csr, std::string token,
    std::int32_t availability, std::optional<ca::PeerIdentity> caller) {
  proto::Request<proto::v1::IssueNodeCertificateRequest> request;
  request.message.set_csr(std::move(csr));
  request.message.set_token(std::move(token));
  request.message.set_availability(availability);
  // A caller identity travels in the request's extensions, outside the message. Without one the
  // call is a join that has only its token to show.
  if (caller) request.extensions.insert(std::move(*caller));
  return run_on(rt, issue_on(&service, std::move(request)));
}

proto::Reply<proto::v1::NodeCertificateStatusResponse> poll(Runtime& rt, NodeCaService& service,
                                                            std::string node_id) {
  proto::Request<proto::v1::NodeCertificateStatusRequest> request;
  request.message.set_node_id(std::move(node_id));
  return run_on(rt, poll_on(&service, std::move(request)));
}

proto::Reply<proto::v1::GetRootCaCertificateResponse> fetch_root(Runtime& rt,
                                                                 NodeCaService& service) {
  proto::Request<proto::v1::GetRootCaCertificateRequest> request;
  return run_on(rt, root_on(&service, std::move(request)));
}

// ---- endpoints --------------------------------------------------------------------------------

BareEndpoint::BareEndpoint(Runtime& rt, std::shared_ptr<ca::LiveIdentity> live,
                           NodeCaService service, bool mutual)
    : peers_(std::make_shared<ca::PeerRegistry>()),
      router_(std::make_unique<proto::Router>(rt.executor())) {
  // The order is fixed: the router needs its service before the server is built from it, and the
  // listener needs the finished server and the peer registry that the interceptor also uses.
  router_->add(*service.server(), NodeCaService::connection_interceptor(peers_));
  grpc::ServerBuilder builder;
  proto::configure_server_builder(builder, *router_);
  server_ = builder.BuildAndStart();
  auto config = mutual ? ca::live_server_config(live) : ca::live_anonymous_server_config(live);
  // Port 0 lets the system pick a free port, so endpoints can exist side by side; target() asks
  // the listener for the real number.
  listener_ = ca::TlsListener::start(
      rt.io_context(), "127.0.0.1", 0, config, server_.get(), peers_,
      mutual ? ca::ListenerLog::InternalServer : ca::ListenerLog::NodeCaBootstrap);
}

BareEndpoint::~BareEndpoint() {
  // The listener holds a raw pointer to the server, so it stops first. Calls still running then
  // get two seconds before gRPC cancels them.
  listener_->stop();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

std::string BareEndpoint::target() const {
  return "127.0.0.1:" + std::to_string(listener_->port());
}

InternalEndpoint::InternalEndpoint(Runtime& rt, std::shared_ptr<ca::LiveIdentity> live,
                                   cluster::ManagerSlot slot, const NodeCaService& service)
    : rt_(rt) {
  // Unlike the bare endpoint, this one goes through the cluster's own server builder with the
  // manager slot, and admits callers of any role.
  auto builder =
      cluster::ServerBuilder::create(
          live, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), std::move(slot))
          .add_service(cluster::RequiredRole::Any, service.server());
  handle_ = run_on(rt, serve_internal(std::move(builder)));
}

InternalEndpoint::~InternalEndpoint() {
  // The shutdown is waited for, so no call is still using the service when the destructor returns.
  if (handle_) run_on(rt_, stop_internal(std::move(*handle_)));
}

std::string InternalEndpoint::target() const { return handle_->addr_text(); }

// For a client that has no root yet: it presents no certificate and accepts whatever the server
// shows. Certificate check, host check and verifier each have to be turned off for that.
std::shared_ptr<grpc::Channel> anonymous_channel(const std::string& target) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  grpc::ChannelArguments args;
  // Keeps the connection out of gRPC's global pool, so each channel makes its own handshake
  // instead of reusing one from an earlier channel.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel(target, grpc::experimental::TlsCredentials(options), args);
}

std::shared_ptr<grpc::Channel> pinned_channel(const std::string& target,
                                              const std::string& bundle) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = bundle;
  grpc::ChannelArguments args;
  // The target is an IP address, so the name to look for in the server's certificate is given here
  // instead.
  args.SetSslTargetNameOverride("vorn-ca");
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), args);
}

std::string rsa_csr_der() { return csr_with_key(EVP_RSA_gen(2048)); }

std::string p521_csr_der() {
  return csr_with_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
}

std::pair<int, std::string> shell(const std::string& command) {
  vorn::testing::ShellRun ran = vorn::testing::run_shell(command + " 2>&1");
  // A status of -1 means the command did not run, so its output is replaced by a fixed text.
  if (ran.status == -1) return {-1, "popen failed"};
  return {ran.status, std::move(ran.out)};
}

}  // namespace vorn::daemon::testing
