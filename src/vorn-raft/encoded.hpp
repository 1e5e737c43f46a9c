// The consensus node for encoded payloads (payload.hpp). Its engine and driver are instantiated
// in encoded.cpp only: a file that includes this header parses them but compiles none of them.
#pragma once

#include "vorn-raft/engine.hpp"
#include "vorn-raft/payload.hpp"
#include "vorn-raft/raft.hpp"

namespace vorn::raft {
extern template class Raft<EncodedTypes>;
namespace detail {
extern template class Core<EncodedTypes>;
}
namespace core {
extern template class Engine<EncodedTypes>;
}
}  // namespace vorn::raft
