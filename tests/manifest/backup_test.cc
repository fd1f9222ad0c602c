#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include "common/status.h"
#include "manifest/backup.h"
#include "run/log.h"
#include "run/shared_state.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// Runs each test inside a scratch installation with the log in a scratch update directory.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(chdir(install_.path().c_str()), 0);
    ASSERT_TRUE(OpenUpdateDirectory(update_.path().c_str()));
    LogOpen();
  }
  void TearDown() override {
    LogClose();
    CloseUpdateDirectory();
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

// A copied backup has the file's content (in no, one and several chunks of the copy) and its
// exact permission bits.
TEST_F(BackupTest, CopiedBackupHasTheContentAndBitsOfTheFile) {
  const struct {
    const char* name;
    size_t size;
    mode_t mode;
  } cases[] = {{"empty", 0, 0644}, {"three chunks", 150000, 0755}, {"one chunk", 8192, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = RandomBytes(c.size, 7);
    WriteFile("src", data, c.mode);
    ASSERT_EQ(chmod("src", c.mode), 0);
    ino_t ino = 0;
    EXPECT_EQ(backup_copy("src", 0, &ino), STATUS_OK);
    EXPECT_EQ(ReadFile("src.zel-backup"), data);
    EXPECT_EQ(FileMode("src.zel-backup"), static_cast<int>(c.mode));
    remove("src.zel-backup");
  }
}

// A backup left by an earlier run is never copied over: its content and bits stay.
TEST_F(BackupTest, CopyNeverGoesOverAnExistingBackup) {
  WriteFile("tool", "new content", 0755);
  WriteFile("tool.zel-backup", "older and longer content", 0600);
  ino_t ino = 0;
  EXPECT_EQ(backup_copy("tool", 0, &ino), STATUS_WRITE_ERROR);
  EXPECT_EQ(ReadFile("tool.zel-backup"), "older and longer content");
  EXPECT_EQ(FileMode("tool.zel-backup"), Mode(0600));
}

// Each failure's own line, then the path and the cause in words.
TEST_F(BackupTest, CopyFailuresAreLoggedWithTheirCause) {
  ino_t ino = 0;
  EXPECT_EQ(backup_copy("missing", 0, &ino), STATUS_READ_ERROR);
  EXPECT_EQ(Log(), "copy_file: failed to open or stat: -1,missing," + std::to_string(ENOENT) +
                       "\nmissing: No such file or directory\n");
  EXPECT_FALSE(FileExists("missing.zel-backup"));

  // Writing stops part of the way (a file size limit binds root too): the part written is
  // deleted.
  WriteFile("tool", RandomBytes(20000, 9));
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int status = backup_copy("tool", 0, &ino);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(status, STATUS_WRITE_ERROR);
  EXPECT_EQ(Log(), "copy_file: failed to write: " + std::to_string(EFBIG) +
                       "\ntool.zel-backup: File too large\n");
  EXPECT_FALSE(FileExists("tool.zel-backup"));
}

// The inode number of `path` itself (a link is not followed), or 0.
ino_t Inode(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 ? st.st_ino : 0;
}

TEST_F(BackupTest, LinkedBackupIsTheOriginalAndRevertPutsItBack) {
  WriteFile("tool", "program", 0755);
  const ino_t original = Inode("tool");
  ASSERT_EQ(backup_link("tool", 0), STATUS_OK);
  EXPECT_EQ(Inode("tool.zel-backup"), original) << "a second name of the same file";
  ASSERT_EQ(unlink("tool"), 0);

  EXPECT_EQ(backup_revert("tool", 0, original), STATUS_OK);
  EXPECT_EQ(Inode("tool"), original);
  EXPECT_EQ(ReadFile("tool"), "program");
  EXPECT_EQ(FileMode("tool"), Mode(0755));
  EXPECT_FALSE(FileExists("tool.zel-backup"));
  EXPECT_EQ(backup_revert("tool", 0, original), STATUS_OK) << "nothing left to put back";
  EXPECT_EQ(ReadFile("tool"), "program");
}

// A rollback over a file that was replaced by one with other bits brings the old file back, bits
// included; a backup whose original was never removed is just dropped.
TEST_F(BackupTest, RevertReplacesWhatStandsThereNow) {
  WriteFile("tool", "old program", 0755);
  const ino_t original = Inode("tool");
  ASSERT_EQ(backup_link("tool", 3), STATUS_OK);
  EXPECT_TRUE(FileExists("tool.zel-backup.3"));
  ASSERT_EQ(unlink("tool"), 0);
  WriteFile("tool", "new data that is longer", 0644);
  EXPECT_EQ(backup_revert("tool", 3, original), STATUS_OK);
  EXPECT_EQ(ReadFile("tool"), "old program");
  EXPECT_EQ(FileMode("tool"), Mode(0755));
  EXPECT_FALSE(FileExists("tool.zel-backup.3"));

  ASSERT_EQ(backup_link("tool", 0), STATUS_OK);
  EXPECT_EQ(backup_revert("tool", 0, original), STATUS_OK);
  EXPECT_EQ(Inode("tool"), original);
  EXPECT_FALSE(FileExists("tool.zel-backup"));
}

// Only the backup that this update made is touched: a file at the backup's name with another inode
// is somebody else's.
TEST_F(BackupTest, ForeignFileAtTheBackupNameIsNeverUsed) {
  WriteFile("f", "installed");
  WriteFile("f.zel-backup", "left by an earlier run");
  EXPECT_EQ(backup_link("f", 0), STATUS_WRITE_ERROR) << "an existing backup is never replaced";
  EXPECT_EQ(backup_revert("f", 0, Inode("f")), STATUS_OK);
  EXPECT_EQ(backup_drop("f", 0, Inode("f")), STATUS_OK);
  EXPECT_EQ(ReadFile("f.zel-backup"), "left by an earlier run");
  EXPECT_EQ(ReadFile("f"), "installed");

  ASSERT_EQ(backup_link("f", 1), STATUS_OK);
  EXPECT_EQ(backup_drop("f", 1, Inode("f")), STATUS_OK);
  EXPECT_FALSE(FileExists("f.zel-backup.1"));
  EXPECT_EQ(backup_drop("f", 1, Inode("f")), STATUS_OK) << "nothing left to drop";
  EXPECT_EQ(Log(), "");
}

// Where hard links are refused, a copy stands in: content, exact bits (a umask does not reduce
// them), owner and group where the process may set them, and a symbolic link as a link.
TEST_F(BackupTest, CopiedBackupKeepsContentBitsOwnerAndLinks) {
  WriteFile("tool", "program", 04751);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown("tool", 65534, 65534), 0);
    ASSERT_EQ(chmod("tool", 04751), 0);  // chown cleared the set-user-id bit
  }
  ASSERT_EQ(symlink("tool", "link"), 0);
  const mode_t old_mask = umask(077);
  ino_t copy = 0;
  EXPECT_EQ(backup_copy("tool", 0, &copy), STATUS_OK);
  ino_t link_copy = 0;
  EXPECT_EQ(backup_copy("link", 0, &link_copy), STATUS_OK);
  umask(old_mask);

  struct stat st;
  ASSERT_EQ(lstat("tool.zel-backup", &st), 0);
  EXPECT_EQ(st.st_ino, copy);
  EXPECT_NE(st.st_ino, Inode("tool")) << "a copy, not a link";
  EXPECT_EQ(ReadFile("tool.zel-backup"), "program");
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 04751u);
  } else {
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "no set-user-id bit without the owner";
  }
  ASSERT_EQ(lstat("link.zel-backup", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_ino, link_copy);
  char target[16] = {};
  EXPECT_EQ(readlink("link.zel-backup", target, sizeof target - 1), 4);
  EXPECT_STREQ(target, "tool");
}

// A failed copy leaves nothing at the backup's name, so that no later rollback can put an
// incomplete copy over the file; neither a directory nor a FIFO is copied (or waited for).
TEST_F(BackupTest, FailedCopyLeavesNoIncompleteBackup) {
  mkdir("dir", 0755);
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ino_t ino;
  EXPECT_EQ(backup_copy("dir", 0, &ino), STATUS_READ_ERROR);
  EXPECT_FALSE(FileExists("dir.zel-backup"));
  EXPECT_EQ(backup_copy("fifo", 0, &ino), STATUS_READ_ERROR);
  EXPECT_FALSE(FileExists("fifo.zel-backup"));
  EXPECT_EQ(backup_copy("missing", 0, &ino), STATUS_READ_ERROR);
}

}  // namespace
