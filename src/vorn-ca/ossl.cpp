/*
 * Moves data between OpenSSL objects and C++ strings and turns the thread's error queue into text.
 * The queue outlives a call, so callers clear it before an operation and read it right after a
 * failure.
 */
#include "vorn-ca/ossl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace vorn::ca::ossl {

std::string error_text(std::string_view fallback) {
  std::string out;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!out.empty()) out += "; ";
    if (reason != nullptr) {
      out += reason;
    } else {
      // A code without a registered reason string gets OpenSSL's generic text, cut to fit the
      // buffer.
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      out += buffer;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

void clear_errors() noexcept { ERR_clear_error(); }

BioPtr memory_reader(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string memory_contents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string to_der(X509* cert) {
  unsigned char* out = nullptr;
  // A null `out` makes OpenSSL allocate the buffer, hence the copy and the OPENSSL_free.
  const int len = i2d_X509(cert, &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

X509Ptr from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return memory_contents(bio.get());
}

X509Ptr share(X509* cert) {
  // The extra reference balances the free in the returned pointer's deleter, so the caller's own
  // reference stays valid.
  X509_up_ref(cert);
  return X509Ptr(cert);
}

KeyPtr share(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return KeyPtr(key);
}

}  // namespace vorn::ca::ossl
