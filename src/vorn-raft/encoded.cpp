// The one translation unit that compiles the engine and the driver for encoded payloads.
#include "vorn-raft/encoded.hpp"

namespace vorn::raft {
template class Raft<EncodedTypes>;
namespace detail {
template class Core<EncodedTypes>;
}
namespace core {
template class Engine<EncodedTypes>;
}
}  // namespace vorn::raft
