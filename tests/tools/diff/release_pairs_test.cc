// Real binaries: two released versions of Debian packages (fetched by
// scripts/fetch-release-pairs.sh). The generated patch must rebuild the new version with the
// updater's own code, its compressed item must be one stream that bzip2 decompresses to the patch,
// and the item must not be larger than the patch file of Debian's bsdiff for the same pair.

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/status.h"
#include "diff_test_util.h"
#include "test_support.h"
#include "tools/diff/bzip2_blocks.h"
#include "tools/diff/diff_generator.h"

using diffgen_test::ApplyPatch;
using diffgen_test::Applied;
using diffgen_test::Bunzip2;
using diffgen_test::Bytes;
using diffgen_test::PatchBytes;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

struct ReleaseFile {
  const char* package;
  const char* path;  // inside the unpacked package
};

void PrintTo(const ReleaseFile& file, std::ostream* os) { *os << file.package << ":" << file.path; }

const ReleaseFile kFiles[] = {
    {"libssl3", "usr/lib/x86_64-linux-gnu/libcrypto.so.3"},
    {"libssl3", "usr/lib/x86_64-linux-gnu/libssl.so.3"},
    {"libcurl4", "usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0"},
    {"libc6", "lib/x86_64-linux-gnu/libc.so.6"},
    {"git", "usr/bin/git"},
};

class DiffReleasePairTest : public ::testing::TestWithParam<ReleaseFile> {};

TEST_P(DiffReleasePairTest, GeneratedPatchRebuildsTheNewVersion) {
  const ReleaseFile& file = GetParam();
  const testing_support::ReleasePair pair = testing_support::FindReleasePair(file.package);
  ASSERT_EQ(pair.error, "");
  const std::string old_path = pair.old_tree + "/" + file.path;
  const std::string new_path = pair.new_tree + "/" + file.path;
  ASSERT_TRUE(FileExists(old_path) && FileExists(new_path)) << old_path << " or " << new_path;
  const std::string old_data = ReadFile(old_path);
  const std::string new_data = ReadFile(new_path);

  DiffPatch patch;
  ASSERT_EQ(GenerateDiff(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                         &patch),
            STATUS_OK);
  TempDir dir;
  Applied applied = ApplyPatch(dir, old_data, PatchBytes(patch));
  ASSERT_EQ(applied.status, STATUS_OK) << applied.failed_step << ": " << StatusName(applied.status);
  ASSERT_EQ(applied.output.size(), new_data.size());
  EXPECT_TRUE(applied.output == new_data) << "patched " << file.path << " differs from " << new_path;

  std::vector<unsigned char> item;
  ASSERT_EQ(CompressDiffPatch(patch, &item), STATUS_OK);
  EXPECT_TRUE(Bunzip2(dir, std::string(item.begin(), item.end())) == PatchBytes(patch));

  testing_support::RunOptions options;
  options.timeout_seconds = 300;
  RunResult run = RunProgram({"/usr/bin/bsdiff", old_path, new_path, dir / "bsdiff"}, options);
  ASSERT_EQ(run.exit_code, 0) << "bsdiff (Debian package bsdiff) failed: " << run.err;
  EXPECT_LE(item.size(), ReadFile(dir / "bsdiff").size())
      << "the compressed patch is larger than bsdiff's for " << file.path;
}

INSTANTIATE_TEST_SUITE_P(Releases, DiffReleasePairTest, ::testing::ValuesIn(kFiles));

}  // namespace
