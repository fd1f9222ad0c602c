// Real binaries: two released versions of shared libraries (and of git) from Debian packages,
// fetched by scripts/fetch-release-pairs.sh. bsdiff makes a patch from the old file to the new
// one, it is converted to KTDIFF10, and applying it to the old file must give the new file byte
// for byte; and rewriting their code for a KTDIFX10 patch is undone exactly.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "bsdiff_convert.h"
#include "common/status.h"
#include "ktdiff_test_util.h"
#include "patch/x86_code.h"
#include "test_support.h"

using ktdiff_test::ApplyResult;
using ktdiff_test::ApplyToFiles;
using testing_support::ConvertBsdiffToKtdiff;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

using ktdiff_test::ReleaseFile;

class ReleasePairTest : public ::testing::TestWithParam<ReleaseFile> {};

TEST_P(ReleasePairTest, ConvertedBsdiffPatchRebuildsTheNewVersion) {
  const ReleaseFile& file = GetParam();
  ktdiff_test::ReleaseVersions versions;
  ASSERT_NO_FATAL_FAILURE(ktdiff_test::ReadReleaseFile(file, &versions));
  if (IsSkipped()) return;
  const std::string &old_path = versions.old_path, &new_path = versions.new_path;
  const std::string &old_data = versions.old_data, &new_data = versions.new_data;
  ASSERT_NE(old_data, new_data) << "the two versions of " << file.path << " are identical";

  TempDir dir;
  testing_support::RunOptions options;
  options.timeout_seconds = 300;
  RunResult run = RunProgram({"/usr/bin/bsdiff", old_path, new_path, dir / "bsdiff"}, options);
  ASSERT_EQ(run.exit_code, 0) << "bsdiff (Debian package bsdiff) failed: " << run.err;
  std::string ktdiff, error;
  ASSERT_TRUE(ConvertBsdiffToKtdiff(ReadFile(dir / "bsdiff"), old_data, &ktdiff, &error)) << error;

  ApplyResult r = ApplyToFiles(dir, old_data, ktdiff);
  ASSERT_EQ(r.status, STATUS_OK) << r.failed_step << ": " << StatusName(r.status);
  ASSERT_EQ(r.output.size(), new_data.size());
  EXPECT_TRUE(r.output == new_data) << "patched " << file.path << " differs from " << new_path;

  // The same patch through the real updater, on an installation holding the old file with
  // bits of its own: the new version appears byte for byte and keeps those bits.
  TempDir install, update;
  testing_support::WriteFile(install / file.path, old_data, 0750);
  testing_support::WritePackage(update.path(),
                                std::string("patch \"new.ktdiff\" \"") + file.path + "\"\n",
                                {{"new.ktdiff", ktdiff}});
  testing_support::RunOptions in_install;
  in_install.cwd = install.path();
  run = RunProgram({testing_support::UpdaterBinary(), update.path(), "0"}, in_install);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << ReadFile(update / "update.log");
  EXPECT_TRUE(ReadFile(install / file.path) == new_data) << "the updater's result differs";
  EXPECT_EQ(testing_support::FileMode(install / file.path),
            0750 & ~static_cast<int>(testing_support::CurrentUmask()));
  EXPECT_EQ(testing_support::ListFiles(install.path()), std::vector<std::string>{file.path});
}

// Both versions of each release file are x86-64 ELF files with code ranges, and rewriting their
// code, in every combination of fields, is undone byte for byte.
TEST_P(ReleasePairTest, RewrittenCodeComesBackExactly) {
  const ReleaseFile& file = GetParam();
  ktdiff_test::ReleaseVersions versions;
  ASSERT_NO_FATAL_FAILURE(ktdiff_test::ReadReleaseFile(file, &versions));
  if (IsSkipped()) return;
  for (const std::string* version : {&versions.old_data, &versions.new_data}) {
    std::string work = *version;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&work[0]);
    CodeRanges ranges;
    FindX86CodeRanges(bytes, work.size(), &ranges);
    ASSERT_GT(ranges.count, 0u) << file.path;
    ASSERT_TRUE(CodeRangesFit(ranges, work.size()));
    for (uint32_t fields = 1; fields <= kX86AllFields; ++fields) {
      EncodeX86Code(bytes, ranges, fields);
      EXPECT_FALSE(work == *version) << file.path << ": nothing rewritten, fields " << fields;
      DecodeX86Code(bytes, ranges, fields);
      ASSERT_TRUE(work == *version) << file.path << ": not restored, fields " << fields;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, ReleasePairTest, ::testing::ValuesIn(ktdiff_test::kReleaseFiles),
                         ktdiff_test::ReleaseFileTestName);

}  // namespace
