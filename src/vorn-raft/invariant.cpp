/*
 * Builds and throws the exception behind a failed check_invariant.
 */
#include "vorn-raft/invariant.hpp"

namespace vorn::raft::engine {

// The base is initialised before name_, so the message reads name before it is moved from.
InvariantBroken::InvariantBroken(std::string name, const std::string& detail)
    : std::logic_error("invariant broken: " + name + ": " + detail), name_(std::move(name)) {}

void invariant_broken(const char* name, const std::string& detail) {
  throw InvariantBroken(name, detail);
}

}  // namespace vorn::raft::engine
