// Running the real tov binary from tests.
#pragma once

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
