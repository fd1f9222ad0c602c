// Helpers for the patch generator's tests: generate a patch for two strings, apply it with the
// updater's own code (ReadDiffHeader, LoadSourceFile, ApplyDiff on real files, as the patch action
// does), compress a bzip2 item with chosen block ends, and decompress an item with the real bzip2
// program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "archive/item_codec.h"
#include "common/status.h"
#include "patch/patch_format.h"
#include "ktdiff_test_util.h"
#include "test_support.h"
#include "tools/diff/diff_generator.h"

namespace diffgen_test {

inline const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string PatchBytes(const DiffPatch& patch) {
  return std::string(reinterpret_cast<const char*>(patch.data()), patch.size());
}

using Applied = ktdiff_test::ApplyResult;

// Writes `source` and `patch` into `dir` and rebuilds the target from them.
inline Applied ApplyPatch(const testing_support::TempDir& dir, const std::string& source,
                          const std::string& patch) {
  return ktdiff_test::ApplyToFiles(dir, source, patch);
}

// `bzip2 -dc` of `item`, written to a file in `dir`; "" and a test failure if bzip2 fails.
inline std::string Bunzip2(const testing_support::TempDir& dir, const std::string& item) {
  testing_support::WriteFile(dir / "item.bz2", item);
  testing_support::RunResult run = testing_support::RunProgram({"/usr/bin/bzip2", "-dc", dir / "item.bz2"});
  EXPECT_EQ(run.exit_code, 0) << "bzip2 -dc failed: " << run.err;
  return run.out;
}

// One bzip2 item of `data[0, size)` with a compressed block ending at each of the `flush_count`
// `flush_points`, made by CompressItem as tov makes it. The statuses of CompressItem.
inline int Bzip2CompressBlocks(const unsigned char* data, size_t size, const size_t* flush_points,
                               size_t flush_count, std::vector<unsigned char>* out) {
  ItemCompression how;
  how.flush_points.assign(flush_points, flush_points + flush_count);
  bool fits = false;
  return CompressItem(ItemCodec::kBzip2, data, size, how, out, &fits);
}

}  // namespace diffgen_test
