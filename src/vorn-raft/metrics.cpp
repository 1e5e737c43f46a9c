#include "vorn-raft/metrics.hpp"

namespace vorn::raft {

std::string_view to_string(ServerState s) {
  switch (s) {
    case ServerState::Learner:
      return "Learner";
    case ServerState::Follower:
      return "Follower";
    case ServerState::Candidate:
      return "Candidate";
    case ServerState::Leader:
      return "Leader";
    case ServerState::Shutdown:
      return "Shutdown";
  }
  return "Unknown";
}

}  // namespace vorn::raft
