// Invariants of the consensus engine, checked in every build. A broken invariant means the
// engine's state can no longer be trusted: the check throws InvariantBroken, the engine catches it
// at the edge of the step that broke it and stops (Fatal{BrokenInvariant}), and keeps the message
// for whoever drives it (the simulator fails the run at that step, with its seed).
#pragma once

#include <stdexcept>
#include <string>

namespace vorn::raft::engine {

class InvariantBroken : public std::logic_error {
 public:
  InvariantBroken(std::string name, const std::string& detail);
  // The invariant's name, as given to the check ("commit <= last log").
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

[[noreturn]] void invariant_broken(const char* name, const std::string& detail);

// Checks `cond`; `detail` is a callable returning the text that explains a failure, called only
// then.
template <class Detail>
void check_invariant(bool cond, const char* name, Detail&& detail) {
  if (!cond) invariant_broken(name, detail());
}

}  // namespace vorn::raft::engine
