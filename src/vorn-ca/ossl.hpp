// OpenSSL handles owned by unique pointers, and the text of OpenSSL's error queue. Internal to
// vorn-ca: no public header includes it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ca::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using AsnIntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using AsnTimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;

// The reasons queued by failed OpenSSL calls on this thread, joined by "; ", and clears the
// queue. `fallback` when the queue is empty.
std::string error_text(std::string_view fallback = "unknown OpenSSL error");

// Discards whatever failed calls left queued on this thread.
void clear_errors() noexcept;

// A read-only memory BIO over `text` (which must outlive it).
BioPtr memory_reader(std::string_view text);
// The bytes written into a memory BIO.
std::string memory_contents(BIO* bio);

// DER encoding of a certificate; DER parsing (trailing bytes ignored).
std::string to_der(X509* cert);
X509Ptr from_der(std::string_view der);
// The PEM block of a certificate (64-column base64, LF line ends).
std::string to_pem(X509* cert);

// A new reference to a shared object.
X509Ptr share(X509* cert);
KeyPtr share(EVP_PKEY* key);

}  // namespace vorn::ca::ossl
