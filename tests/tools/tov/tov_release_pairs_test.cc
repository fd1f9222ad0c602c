// Whole Debian release trees (two versions of libssl3, libcurl4, libc6 and git, fetched by
// scripts/fetch-release-pairs.sh): tov packages the difference, and the real updater applied to a
// copy of the old tree must leave exactly the new tree.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "tov_tool.h"
#include "tree_signature.h"

namespace {

using namespace testing_support;

class TovReleasePairTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TovReleasePairTest, PackageTurnsOldTreeIntoNewTree) {
  const ReleasePair pair = FindReleasePair(GetParam());
  ASSERT_EQ(pair.error, "");
  const std::string &old_tree = pair.old_tree, &new_tree = pair.new_tree;

  TempDir work;
  RunResult r = Tov({"package", old_tree, new_tree, work / "update"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  RunOptions copy;
  ASSERT_EQ(RunProgram({"/bin/cp", "-a", old_tree, work / "install"}, copy).exit_code, 0);
  r = Tov({"verify", work / "update", work / "install"});
  EXPECT_EQ(r.exit_code, 0) << r.out;

  RunOptions in_install;
  in_install.cwd = work / "install";
  in_install.timeout_seconds = 300;
  r = RunProgram({UpdaterBinary(), work / "update", "0"}, in_install);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(work / "update/update.status"), "succeeded\n")
      << ReadFile(work / "update/update.log");
  EXPECT_TRUE(Sign(work / "install") == Sign(new_tree)) << "the updated tree differs from " << new_tree;
}

INSTANTIATE_TEST_SUITE_P(Debian, TovReleasePairTest,
                         ::testing::Values("libssl3", "libcurl4", "libc6", "git"));

}  // namespace
