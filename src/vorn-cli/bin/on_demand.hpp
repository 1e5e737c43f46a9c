// A shared library the `vorn` program opens the first time one of its entry points is called
// (curl_on_demand.cpp, crypto_on_demand.cpp): the program defines the entry points it uses, each
// forwarding to the function looked up here once.
#pragma once

#include <dlfcn.h>

#include <initializer_list>

namespace vorn::cli::on_demand {

// The first of `names` that opens, or null when none does.
inline void* open_library(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (void* opened = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return opened;
  }
  return nullptr;
}

// The function `name` of an opened library as F (its declared type), or null without one.
template <class F>
F* entry(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<F*>(dlsym(library, name));
}

}  // namespace vorn::cli::on_demand
