/*
 * Pins the message order of a cause chain and the exact fatal block for none, one and three
 * causes. Chains are built from the innermost error outwards, since make_exception_ptr copies an
 * error with the cause it holds at that moment.
 */
#include "vorn-base/error.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(ErrorTest, ChainFollowsCausesAndNestedExceptions) {
  Error inner("disk full");
  Error middle("could not write \"dek\"", std::make_exception_ptr(inner));
  Error outer = Error::format("starting node {}", 7).with_cause(std::make_exception_ptr(middle));
  EXPECT_EQ(error_chain(outer),
            (std::vector<std::string>{"starting node 7", "could not write \"dek\"", "disk full"}));

  try {
    try {
      throw std::runtime_error("root");
    } catch (...) {
      // Throws an object that is both an Error and a std::nested_exception. Its Error part has no
      // cause, so the walk reaches "root" through the nested pointer.
      std::throw_with_nested(Error("wrapper"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{"wrapper", "root"}));
  }
}

TEST(ErrorTest, FatalBlockWithoutCause) {
  EXPECT_EQ(render_fatal(Error("no such file")), "Error: no such file\n");
}

TEST(ErrorTest, FatalBlockWithOneCause) {
  // A single cause gets no index, and both of its lines are indented by four spaces.
  Error e("loading configuration", std::make_exception_ptr(Error("line one\nline two")));
  EXPECT_EQ(render_fatal(e),
            "Error: loading configuration\n"
            "\n"
            "Caused by:\n"
            "    line one\n"
            "    line two\n");
}

TEST(ErrorTest, FatalBlockWithThreeCausesIsNumbered) {
  Error c3("permission denied");
  Error c2("opening \"/var/db/vorn\"", std::make_exception_ptr(c3));
  // The second line must start under the text after "0: ", not under the index.
  Error c1("storage preflight\nsecond line", std::make_exception_ptr(c2));
  Error top("daemon start-up failed", std::make_exception_ptr(c1));
  EXPECT_EQ(render_fatal(top),
            "Error: daemon start-up failed\n"
            "\n"
            "Caused by:\n"
            "    0: storage preflight\n"
            "       second line\n"
            "    1: opening \"/var/db/vorn\"\n"
            "    2: permission denied\n");
}

}  // namespace
}  // namespace vorn
