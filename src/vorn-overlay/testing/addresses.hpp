// Test helper: addresses from their text forms, for tables of cases.
#pragma once

#include "vorn-core/net.hpp"

namespace vorn::overlay::fixtures {

inline core::Ipv4Addr ip(const char* text) { return *core::Ipv4Addr::parse(text); }
inline core::MacAddr mac(const char* text) { return *core::MacAddr::parse(text); }

}  // namespace vorn::overlay::fixtures
