#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "common/status.h"
#include "driver/log.h"
#include "driver/shared_state.h"
#include "manifest/backup.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// Runs each test inside a scratch installation with the log in a scratch update directory.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(install_.path().c_str()), 0);
    update_directory = update_.path().c_str();
    LogOpen();
  }
  void TearDown() override {
    LogClose();
    update_directory = nullptr;
    EXPECT_EQ(chdir(old_cwd_), 0);
  }
  std::string Log() {
    LogClose();
    std::string text = ReadFile(update_ / "update.log");
    LogOpen();  // reopening empties the log for the next step
    return text;
  }
  int Mode(mode_t bits) { return static_cast<int>(bits & ~CurrentUmask()); }

  TempDir install_, update_;
  char old_cwd_[PATH_MAX];
};

TEST_F(BackupTest, MakeParentDirsCreatesOnlyTheMissingParents) {
  char flat[] = "file";
  EXPECT_EQ(make_parent_dirs(flat), STATUS_OK);
  EXPECT_TRUE(ListFiles(".").empty());

  char deep[] = "a/b/c";
  EXPECT_EQ(make_parent_dirs(deep), STATUS_OK);
  EXPECT_STREQ(deep, "a/b/c") << "the path is put back";
  EXPECT_EQ(FileMode("a"), Mode(0755));
  EXPECT_EQ(FileMode("a/b"), Mode(0755));
  EXPECT_FALSE(FileExists("a/b/c"));
  EXPECT_EQ(make_parent_dirs(deep), STATUS_OK) << "existing directories count as made";

  char absolute[] = "/no/such/dir/file";
  EXPECT_EQ(make_parent_dirs(absolute), STATUS_WRITE_ERROR);
  EXPECT_STREQ(absolute, "/no/such/dir/file");
}

TEST_F(BackupTest, CopyFileCopiesContentAndPermissionBits) {
  const struct {
    const char* name;
    size_t size;
    mode_t mode;
  } cases[] = {{"empty", 0, 0644}, {"three chunks", 20000, 0755}, {"one chunk", 8192, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = RandomBytes(c.size, 7);
    WriteFile("src", data, c.mode);
    char dst[] = "out/sub/dst";
    EXPECT_EQ(copy_file("src", dst), STATUS_OK);
    EXPECT_EQ(ReadFile("out/sub/dst"), data);
    EXPECT_EQ(FileMode("out/sub/dst"), Mode(c.mode));
    remove("out/sub/dst");
  }
}

TEST_F(BackupTest, CopyOverAnExistingFileKeepsItsBits) {
  WriteFile("src", "new content", 0755);
  WriteFile("dst", "older and longer content", 0600);
  char dst[] = "dst";
  EXPECT_EQ(copy_file("src", dst), STATUS_OK);
  EXPECT_EQ(ReadFile("dst"), "new content");
  EXPECT_EQ(FileMode("dst"), 0600);
}

TEST_F(BackupTest, CopyFileFailuresAreLoggedWithTheirCause) {
  WriteFile("src", "x");
  mkdir("dir", 0755);
  WriteFile("plain", "not a directory");

  char dst1[] = "dst";
  EXPECT_EQ(copy_file("missing", dst1), STATUS_READ_ERROR);
  EXPECT_EQ(Log(), "copy_file: failed to open or stat: -1,missing," + std::to_string(ENOENT) + "\n");
  EXPECT_FALSE(FileExists("dst"));

  char dst2[] = "dst";
  EXPECT_EQ(copy_file("dir", dst2), STATUS_READ_ERROR);
  EXPECT_EQ(Log(), "copy_file: failed to read: " + std::to_string(EISDIR) + "\n");

  // A parent that exists as a regular file counts as made; opening below it then fails.
  char dst3[] = "plain/dst";
  EXPECT_EQ(copy_file("src", dst3), STATUS_WRITE_ERROR);
  EXPECT_EQ(Log(), "copy_file: failed to open: plain/dst," + std::to_string(ENOTDIR) + "\n");
}

TEST_F(BackupTest, BackupKeepsBitsAndRevertRestoresADeletedFile) {
  WriteFile("tool", "program", 0755);
  EXPECT_EQ(backup_create("tool"), STATUS_OK);
  EXPECT_EQ(ReadFile("tool.zel-backup"), "program");
  EXPECT_EQ(FileMode("tool.zel-backup"), Mode(0755));
  ASSERT_EQ(remove("tool"), 0);

  EXPECT_EQ(backup_settle("tool", STATUS_WRITE_ERROR), STATUS_OK);
  EXPECT_EQ(ReadFile("tool"), "program");
  EXPECT_EQ(FileMode("tool"), Mode(0755));
  EXPECT_FALSE(FileExists("tool.zel-backup"));
}

// A rollback over a file that was replaced by one with other bits brings the old bits back too.
TEST_F(BackupTest, RevertOverAnExistingFileRestoresContentAndBits) {
  WriteFile("tool", "old program", 0755);
  ASSERT_EQ(backup_create("tool"), STATUS_OK);
  WriteFile("tool", "new data that is longer", 0644);
  EXPECT_EQ(backup_revert("tool"), STATUS_OK);
  EXPECT_EQ(ReadFile("tool"), "old program");
  EXPECT_EQ(FileMode("tool"), Mode(0755));
  EXPECT_FALSE(FileExists("tool.zel-backup"));

  Log();
  EXPECT_EQ(backup_revert("tool"), STATUS_READ_ERROR) << "no backup left";
  EXPECT_EQ(Log(), "copy_file: failed to open or stat: -1,tool.zel-backup," +
                       std::to_string(ENOENT) + "\n");
  EXPECT_EQ(ReadFile("tool"), "old program");
}

TEST_F(BackupTest, SettleWithSuccessDropsTheBackup) {
  WriteFile("f", "data");
  ASSERT_EQ(backup_create("f"), STATUS_OK);
  EXPECT_EQ(backup_settle("f", STATUS_OK), STATUS_OK);
  EXPECT_FALSE(FileExists("f.zel-backup"));
  EXPECT_EQ(ReadFile("f"), "data");
  EXPECT_EQ(backup_drop("f"), STATUS_WRITE_ERROR) << "nothing left to drop";
  EXPECT_EQ(Log(), "");
}

// An incomplete backup is deleted at once, so no later rollback can copy it over the file.
TEST_F(BackupTest, FailedBackupLeavesNoIncompleteCopy) {
  mkdir("dir", 0755);
  EXPECT_EQ(backup_create("dir"), STATUS_READ_ERROR);
  EXPECT_FALSE(FileExists("dir.zel-backup"));

  // A backup left by an earlier run is not deleted when the source cannot even be opened.
  WriteFile("gone.zel-backup", "earlier backup");
  EXPECT_EQ(backup_create("gone"), STATUS_READ_ERROR);
  EXPECT_EQ(ReadFile("gone.zel-backup"), "earlier backup");
}

}  // namespace
