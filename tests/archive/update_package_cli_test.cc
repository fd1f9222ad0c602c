// The real updater with packages whose archive cannot be opened: the update fails with
// STATUS_READ_ERROR before anything is extracted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/tov_format.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// Each case gets a fresh update and install directory, so a log or manifest left by one cannot
// satisfy or upset the next.
TEST(UpdatePackageCliTest, UnreadableArchiveFailsWithReadErrorAndExtractsNothing) {
  std::string package;
  {
    TempDir scratch;
    WritePackage(scratch.path(), "add app\n", {{"app", "new app"}});
    package = ReadFile(scratch / "update.tov");
  }
  // The steps below rely on this size: the offset is read from bytes 4 to 7, and cutting three
  // bytes off a shorter string would wrap the length around.
  ASSERT_GT(package.size(), 30u);
  const uint32_t index_offset =
      LoadBe32(reinterpret_cast<const unsigned char*>(package.data()) + 4);
  // Four bytes are overwritten with four zeros at the stored offset, so the package keeps its
  // length and only the index size changes.
  std::string zero_index = package;
  zero_index.replace(index_offset, 4, std::string(4, '\0'));

  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"index cut by three bytes", package.substr(0, package.size() - 3)},
      {"index size 0", zero_index},
      {"magic TOV2", std::string(package).replace(3, 1, "2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    WriteFile(update / "update.tov", c.bytes);
    UpdaterRun with_workdir;
    with_workdir.args = {install.path()};
    RunUpdater(update.path(), install.path(), with_workdir);
    EXPECT_EQ(UpdateStatus(update.path()), "failed: 6\n");
    EXPECT_EQ(ReadFile(update / "update.log"), "failed: 6\ncalling QuitProgressUI\n");
    // The missing manifest shows that the run stopped before its first extraction.
    EXPECT_FALSE(FileExists(update / "update.manifest"));
    EXPECT_TRUE(ListFiles(install.path()).empty());
  }
}

}  // namespace
