// A KTDIFF10 patch between two given files, for tests and benchmarks that need real patches of
// any content without a diff tool.
#pragma once

#include <string>

// A patch that turns `source` into `target`: one control triple whose diff bytes cover the length
// the two share and whose extra bytes give the rest of the target.
std::string PatchBetween(const std::string& source, const std::string& target);
