/*
 * Checks how a program path becomes a label and when a failure reaches the installed recorder. The
 * map of counts and the recorder hook are both process-wide, so the second test clears the map
 * before it starts and takes its recorder out again.
 */
#include "vorn-base/process/command_failures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vorn {
namespace {

std::map<std::string, int>& counted_command_failures() {
  static std::map<std::string, int> counts;
  return counts;
}

void count_command_failure(std::string_view tool) noexcept {
  ++counted_command_failures()[std::string(tool)];
}

// "/sbin/" leaves nothing after its last slash, and the bytes 0xff and 0xfe never occur in UTF-8,
// so both give "unknown".
TEST(CommandFailures, LabelsAreTheProgramsFileName) {
  const struct {
    std::string_view program;
    std::string_view label;
  } cases[] = {
      {"/sbin/zfs", "zfs"},   {"/usr/local/bin/ocijail", "ocijail"},
      {"rctl", "rctl"},       {"/tmp/hostsim/root/sbin/ifconfig", "ifconfig"},
      {"/sbin/", "unknown"},  {"", "unknown"},
      {"/usr/..", "unknown"}, {"/bin/\xff\xfe", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_tool_label(c.program), c.label) << c.program;
}

TEST(CommandFailures, CountNothingUntilARecorderIsInstalled) {
  counted_command_failures().clear();
  record_command_failure_for("/sbin/zfs");
  EXPECT_TRUE(counted_command_failures().empty());

  install_command_failure_recorder(&count_command_failure);
  record_command_failure_for("/sbin/zfs");
  record_command_failure_for("/sbin/zfs");
  record_command_failure_for("/sbin/pfctl");
  // With the recorder gone the last zfs failure is dropped, so zfs stays at 2.
  install_command_failure_recorder(nullptr);
  record_command_failure_for("/sbin/zfs");

  const std::map<std::string, int> expected{{"pfctl", 1}, {"zfs", 2}};
  EXPECT_EQ(counted_command_failures(), expected);
}

}  // namespace
}  // namespace vorn
