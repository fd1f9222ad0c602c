// Real binaries: two released versions of Debian packages (fetched by
// scripts/fetch-release-pairs.sh). The generated patch must rebuild the new version with the
// updater's own code, and the item that `tov package` ships for the pair (GenerateDiffItem) must
// be one stream that bzip2 decompresses to the patch it chose, which must rebuild the new version
// too; the item must not be larger than the patch file of Debian's bsdiff for the same pair.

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

using ktdiff_test::ReleaseFile;

class DiffReleasePairTest : public ::testing::TestWithParam<ReleaseFile> {};

TEST_P(DiffReleasePairTest, GeneratedPatchRebuildsTheNewVersion) {
  const ReleaseFile& file = GetParam();
  ktdiff_test::ReleaseVersions versions;
  ASSERT_NO_FATAL_FAILURE(ktdiff_test::ReadReleaseFile(file, &versions));
  if (IsSkipped()) return;
  const std::string &old_path = versions.old_path, &new_path = versions.new_path;
  const std::string &old_data = versions.old_data, &new_data = versions.new_data;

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
  DiffPatch chosen;
  ASSERT_EQ(GenerateDiffItem(Bytes(old_data), old_data.size(), Bytes(new_data), new_data.size(),
                             &item, &chosen),
            STATUS_OK);
  EXPECT_TRUE(Bunzip2(dir, std::string(item.begin(), item.end())) == PatchBytes(chosen))
      << "the item of " << file.path << " does not hold the patch chosen";
  Applied chosen_applied = ApplyPatch(dir, old_data, PatchBytes(chosen));
  ASSERT_EQ(chosen_applied.status, STATUS_OK)
      << chosen_applied.failed_step << ": " << StatusName(chosen_applied.status);
  EXPECT_TRUE(chosen_applied.output == new_data)
      << "the chosen patch of " << file.path << " does not rebuild " << new_path;

  testing_support::RunOptions options;
  options.timeout_seconds = 300;
  RunResult run = RunProgram({"/usr/bin/bsdiff", old_path, new_path, dir / "bsdiff"}, options);
  ASSERT_EQ(run.exit_code, 0) << "bsdiff (Debian package bsdiff) failed: " << run.err;
  EXPECT_LE(item.size(), ReadFile(dir / "bsdiff").size())
      << "the compressed patch is larger than bsdiff's for " << file.path;
}

INSTANTIATE_TEST_SUITE_P(Releases, DiffReleasePairTest, ::testing::ValuesIn(ktdiff_test::kReleaseFiles),
                         ktdiff_test::ReleaseFileTestName);

}  // namespace
