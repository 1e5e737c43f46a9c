// libcrypto for the `vorn` program, loaded the first time a digest or random bytes are asked for.
//
// Only image, push and build commands hash or draw random bytes, yet mapping libcrypto and
// applying its twenty thousand relocations at start-up cost every command about a millisecond
// and a half, a large part of a short listing's run time. As for libcurl (curl_on_demand.cpp),
// the program defines the few entry points it uses, each forwarding to the library opened with
// dlopen on first use, and --as-needed leaves libcrypto out of the start-up. Without the library
// every entry point answers failure: no context, no digest, no random bytes.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vorn-cli/bin/on_demand.hpp"

namespace {

void* crypto_library() {
  static void* const handle =
      vorn::cli::on_demand::open_library({"libcrypto.so.3", "libcrypto.so"});
  return handle;
}

// Looked up once per entry point; the function type is the one the declaration in the OpenSSL
// headers gives.
#define VORN_CRYPTO_ENTRY(name) \
  static auto* const real = vorn::cli::on_demand::entry<decltype(::name)>(crypto_library(), #name)

}  // namespace

// The definitions serve the program's own calls only: kept out of its dynamic symbols, they do
// not stand in for the library's own entry points once libcurl has brought libcrypto in.
#define VORN_CRYPTO_LOCAL __attribute__((visibility("hidden")))

extern "C" {

VORN_CRYPTO_LOCAL const EVP_MD* EVP_sha256() {
  VORN_CRYPTO_ENTRY(EVP_sha256);
  return real == nullptr ? nullptr : real();
}

VORN_CRYPTO_LOCAL EVP_MD_CTX* EVP_MD_CTX_new() {
  VORN_CRYPTO_ENTRY(EVP_MD_CTX_new);
  return real == nullptr ? nullptr : real();
}

VORN_CRYPTO_LOCAL void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  VORN_CRYPTO_ENTRY(EVP_MD_CTX_free);
  if (real != nullptr) real(context);
}

VORN_CRYPTO_LOCAL int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  VORN_CRYPTO_ENTRY(EVP_DigestInit_ex);
  return real == nullptr ? 0 : real(context, type, engine);
}

VORN_CRYPTO_LOCAL int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
  VORN_CRYPTO_ENTRY(EVP_DigestUpdate);
  return real == nullptr ? 0 : real(context, data, count);
}

VORN_CRYPTO_LOCAL int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest,
                                         unsigned int* size) {
  VORN_CRYPTO_ENTRY(EVP_DigestFinal_ex);
  return real == nullptr ? 0 : real(context, digest, size);
}

VORN_CRYPTO_LOCAL int EVP_Digest(const void* data, size_t count, unsigned char* digest,
                                 unsigned int* size, const EVP_MD* type, ENGINE* engine) {
  VORN_CRYPTO_ENTRY(EVP_Digest);
  return real == nullptr ? 0 : real(data, count, digest, size, type, engine);
}

VORN_CRYPTO_LOCAL int RAND_bytes(unsigned char* buffer, int count) {
  VORN_CRYPTO_ENTRY(RAND_bytes);
  return real == nullptr ? 0 : real(buffer, count);
}

}  // extern "C"
