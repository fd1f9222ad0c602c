// Running the real tov binary from tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "test_support.h"

inline testing_support::RunResult Tov(std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), TOV_BINARY);
  testing_support::RunOptions options;
  options.cwd = cwd;
  options.timeout_seconds = 300;
  return testing_support::RunProgram(args, options);
}

// Pins the issue time of the feeds that tov release signs while it lives (SOURCE_DATE_EPOCH, at
// the time it was made), so that two runs give the same bytes.
class PinnedIssueTime {
 public:
  PinnedIssueTime() {
    setenv("SOURCE_DATE_EPOCH", std::to_string(static_cast<long long>(std::time(nullptr))).c_str(),
           1);
  }
  ~PinnedIssueTime() { unsetenv("SOURCE_DATE_EPOCH"); }
  PinnedIssueTime(const PinnedIssueTime&) = delete;
  PinnedIssueTime& operator=(const PinnedIssueTime&) = delete;
};
