// A node's renewal failure hint.
#include "vornd-identity/remote_renewal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-base/log/log_capture.hpp"

namespace vorn::daemon::remote_renewal_test {
namespace {

using logging::Level;

// Checks that neither condition alone raises the hint: the same handshake error is tried with the
// session down and up, and a down session is tried with errors that carry no lower-case marker.
TEST(RenewalHint, OnlyWhileTheSessionIsDownAndTheErrorLooksLikeTls) {
  struct Case {
    std::string error;
    bool session_up;
    bool hinted;
  };
  const std::vector<Case> cases{
      {"handshake failed: UnknownIssuer", false, true},   {"tls: bad record", false, true},
      {"handshake failed: UnknownIssuer", true, false},   {"connection refused", false, false},
      {"TLS upper case is not looked for", false, false},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's ERROR line out of the next count.
    logging::ScopedCapture capture;
    renewal_failure_hint(Error(c.error), c.session_up);
    EXPECT_EQ(capture.count({.level = Level::error}), c.hinted ? 1U : 0U) << c.error;
  }
}

}  // namespace
}  // namespace vorn::daemon::remote_renewal_test
