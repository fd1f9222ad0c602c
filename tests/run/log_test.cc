#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/log.h"
#include "run/shared_state.h"
#include "test_support.h"

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(OpenUpdateDirectory(dir_.path().c_str())); }
  void TearDown() override {
    LogClose();
    CloseUpdateDirectory();
  }
  std::string LogText() { return ReadFile(dir_ / "update.log"); }
  TempDir dir_;
};

TEST_F(LogTest, WritesNothingWhileClosed) {
  LogWrite("before %d\n", 1);
  LogOpen();
  LogWrite("inside %s\n", "x");
  LogClose();
  LogWrite("after\n");
  LogClose();  // a second close is harmless
  EXPECT_EQ(LogText(), "inside x\n");
}

TEST_F(LogTest, SecondOpenNeitherReopensNorTruncates) {
  LogOpen();
  LogWrite("first\n");
  LogOpen();
  LogWrite("second\n");
  LogClose();
  EXPECT_EQ(LogText(), "first\nsecond\n");
}

TEST_F(LogTest, EarlierLogIsEmptiedByTheNextRun) {
  WriteFile(dir_ / "update.log", "an old log that is longer than the new one\n");
  LogOpen();
  LogWrite("new\n");
  LogClose();
  EXPECT_EQ(LogText(), "new\n");
}

// Whoever can write the update directory may put a link where the log goes: the log is created
// anew in its place, and the file the link points to stays as it was.
TEST_F(LogTest, LinkInPlaceOfTheLogIsReplacedNotFollowed) {
  TempDir elsewhere;
  WriteFile(elsewhere / "victim", "not the updater's\n");
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir_ / "update.log").c_str()), 0);
  LogOpen();
  LogWrite("new\n");
  LogClose();
  EXPECT_EQ(ReadFile(elsewhere / "victim"), "not the updater's\n");
  struct stat st;
  ASSERT_EQ(lstat((dir_ / "update.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(LogText(), "new\n");
}

TEST_F(LogTest, MissingDirectoryLeavesLoggingOff) {
  std::string missing = dir_ / "missing";
  EXPECT_FALSE(OpenUpdateDirectory(missing.c_str()));
  LogOpen();
  LogWrite("dropped\n");
  LogClose();
  EXPECT_FALSE(FileExists(missing));
}

}  // namespace
