// libcurl for the `vorn` program, loaded the first time a registry transfer calls into it.
//
// Only pull, push and build talk to a registry; every other command would still pay for mapping
// and relocating libcurl and its TLS, Kerberos, LDAP and SSH libraries at start-up, which on its
// own costs about half the run time of a short command such as `vorn version`. The program
// therefore defines the few libcurl entry points it uses here, each forwarding to the library
// opened with dlopen on first use, and links with --as-needed so that the dynamic loader no
// longer maps libcurl at start-up. Without the library every entry point answers the failure
// its callers already handle.
// The entry points are defined below, so curl.h must not wrap them in its checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "vorn-cli/bin/on_demand.hpp"

namespace {

void* curl_library() {
  static void* const handle = vorn::cli::on_demand::open_library({"libcurl.so.4", "libcurl.so"});
  return handle;
}

// Looked up once per entry point; the function type is the one the declaration in curl.h gives.
#define VORN_CURL_ENTRY(name) \
  static auto* const real = vorn::cli::on_demand::entry<decltype(::name)>(curl_library(), #name)

// The variadic options of curl_easy_setopt and curl_multi_setopt carry one argument whose type
// the option number's range names: a long, an object or function pointer, or a curl_off_t.
enum class OptionArg { Long, Pointer, OffT };

OptionArg option_arg(int option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return OptionArg::Long;
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return OptionArg::OffT;
  return OptionArg::Pointer;
}

// Passes the one option argument in `args` on to `real` with the type its option names.
template <class Result, class Handle, class Option>
Result forward_option(Result (*real)(Handle, Option, ...), Handle handle, Option option,
                      va_list args) {
  switch (option_arg(option)) {
    case OptionArg::Long:
      return real(handle, option, va_arg(args, long));
    case OptionArg::OffT:
      return real(handle, option, va_arg(args, curl_off_t));
    case OptionArg::Pointer:
      break;
  }
  return real(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  VORN_CURL_ENTRY(curl_global_init);
  return real == nullptr ? CURLE_FAILED_INIT : real(flags);
}

const char* curl_easy_strerror(CURLcode code) {
  VORN_CURL_ENTRY(curl_easy_strerror);
  return real == nullptr ? "libcurl could not be loaded" : real(code);
}

CURL* curl_easy_init() {
  VORN_CURL_ENTRY(curl_easy_init);
  return real == nullptr ? nullptr : real();
}

void curl_easy_cleanup(CURL* easy) {
  VORN_CURL_ENTRY(curl_easy_cleanup);
  if (real != nullptr) real(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  VORN_CURL_ENTRY(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode result = forward_option(real, easy, option, args);
  va_end(args);
  return result;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  VORN_CURL_ENTRY(curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  // Every piece of information is written through the one pointer that follows.
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real(easy, info, out);
}

CURLcode curl_easy_pause(CURL* easy, int bitmask) {
  VORN_CURL_ENTRY(curl_easy_pause);
  return real == nullptr ? CURLE_FAILED_INIT : real(easy, bitmask);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  VORN_CURL_ENTRY(curl_slist_append);
  return real == nullptr ? nullptr : real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  VORN_CURL_ENTRY(curl_slist_free_all);
  if (real != nullptr) real(list);
}

CURLM* curl_multi_init() {
  VORN_CURL_ENTRY(curl_multi_init);
  return real == nullptr ? nullptr : real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  VORN_CURL_ENTRY(curl_multi_cleanup);
  return real == nullptr ? CURLM_INTERNAL_ERROR : real(multi);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  VORN_CURL_ENTRY(curl_multi_setopt);
  if (real == nullptr) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode result = forward_option(real, multi, option, args);
  va_end(args);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  VORN_CURL_ENTRY(curl_multi_add_handle);
  return real == nullptr ? CURLM_INTERNAL_ERROR : real(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  VORN_CURL_ENTRY(curl_multi_remove_handle);
  return real == nullptr ? CURLM_INTERNAL_ERROR : real(multi, easy);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int ev_bitmask,
                                   int* running_handles) {
  VORN_CURL_ENTRY(curl_multi_socket_action);
  return real == nullptr ? CURLM_INTERNAL_ERROR : real(multi, socket, ev_bitmask, running_handles);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  VORN_CURL_ENTRY(curl_multi_info_read);
  if (real == nullptr) {
    *msgs_in_queue = 0;
    return nullptr;
  }
  return real(multi, msgs_in_queue);
}

}  // extern "C"
