// Helpers for the patch generator's tests: generate a patch for two strings, apply it with the
// updater's own code (ReadDiffHeader, LoadSourceFile, ApplyDiff on real files, as the patch action
// does), and decompress an item with the real bzip2 program.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/guards.h"
#include "common/status.h"
#include "patch/patch_format.h"
#include "test_support.h"
#include "tools/diff/diff_generator.h"

namespace diffgen_test {

inline const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string PatchBytes(const DiffPatch& patch) {
  return std::string(reinterpret_cast<const char*>(patch.data()), patch.size());
}

struct Applied {
  std::string failed_step;  // "" on success
  int status = STATUS_OK;
  std::string output;
};

// Writes `source` and `patch` into `dir` and rebuilds the target from them.
inline Applied ApplyPatch(const testing_support::TempDir& dir, const std::string& source,
                          const std::string& patch) {
  Applied result;
  testing_support::WriteFile(dir / "source", source);
  testing_support::WriteFile(dir / "patch", patch);
  UniqueFd patch_fd(open((dir / "patch").c_str(), O_RDONLY));
  UniqueFd source_fd(open((dir / "source").c_str(), O_RDONLY));
  UniqueFd out_fd(open((dir / "target").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!patch_fd.valid() || !source_fd.valid() || !out_fd.valid()) {
    result.failed_step = "open";
    result.status = STATUS_READ_ERROR;
    return result;
  }
  DiffHeader header;
  result.status = ReadDiffHeader(patch_fd.get(), &header);
  if (result.status != STATUS_OK) {
    result.failed_step = "ReadDiffHeader";
    return result;
  }
  unsigned char* loaded = nullptr;
  result.status = LoadSourceFile(header, source_fd.get(), &loaded);
  MallocBuffer<unsigned char> source_buffer(loaded);
  if (result.status != STATUS_OK) {
    result.failed_step = "LoadSourceFile";
    return result;
  }
  result.status = ApplyDiff(header, patch_fd.get(), source_buffer.get(), out_fd.get());
  if (result.status != STATUS_OK) result.failed_step = "ApplyDiff";
  out_fd.reset();
  result.output = testing_support::ReadFile(dir / "target");
  return result;
}

// `bzip2 -dc` of `item`, written to a file in `dir`; "" and a test failure if bzip2 fails.
inline std::string Bunzip2(const testing_support::TempDir& dir, const std::string& item) {
  testing_support::WriteFile(dir / "item.bz2", item);
  testing_support::RunResult run = testing_support::RunProgram({"/usr/bin/bzip2", "-dc", dir / "item.bz2"});
  EXPECT_EQ(run.exit_code, 0) << "bzip2 -dc failed: " << run.err;
  return run.out;
}

}  // namespace diffgen_test
