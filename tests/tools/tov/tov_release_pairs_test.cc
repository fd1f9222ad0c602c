// Whole Debian release trees (two versions of libssl3, libcurl4, libc6 and git, fetched by
// scripts/fetch-release-pairs.sh): tov packages the difference, and the real updater applied to a
// copy of the old tree must leave exactly the new tree.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "test_support.h"
#include "tov_tool.h"
#include "tree_signature.h"

namespace {

using namespace testing_support;

const std::string kFetchScript = std::string(UPDATER_SOURCE_DIR) + "/scripts/fetch-release-pairs.sh";

std::string ScriptOutput(const std::string& option) {
  RunResult r = RunProgram({"/bin/bash", kFetchScript, option});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class TovReleasePairTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TovReleasePairTest, PackageTurnsOldTreeIntoNewTree) {
  const std::string package = GetParam();
  std::string old_version, new_version;
  std::istringstream rows(ScriptOutput("--list"));
  for (std::string line; std::getline(rows, line);) {
    std::istringstream row(line);
    std::string name, o, n;
    row >> name >> o >> n;
    if (name == package) old_version = o, new_version = n;
  }
  ASSERT_FALSE(old_version.empty()) << package << " has no row in " << kFetchScript;
  const std::string cache = ScriptOutput("--dir");
  const std::string old_tree = cache + "/" + package + "/" + old_version;
  const std::string new_tree = cache + "/" + package + "/" + new_version;
  ASSERT_TRUE(FileExists(old_tree) && FileExists(new_tree))
      << "missing release trees under " << cache << "; run " << kFetchScript;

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
