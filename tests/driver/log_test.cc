/*
 * Checks when log text reaches update.log: the fixture points the shared update_directory at a
 * scratch directory, and the tests open, write and close the log there, then read the file back.
 */
#include <gtest/gtest.h>

#include "driver/log.h"
#include "driver/shared_state.h"
#include "test_support.h"

using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { update_directory = dir_.path().c_str(); }
  // Closes a log that a test left open and clears the pointer before dir_, which owns the path, is
  // destroyed.
  void TearDown() override {
    LogClose();
    update_directory = nullptr;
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
  // The old text is longer on purpose: overwriting without truncating would leave its tail behind
  // "new".
  WriteFile(dir_ / "update.log", "an old log that is longer than the new one\n");
  LogOpen();
  LogWrite("new\n");
  LogClose();
  EXPECT_EQ(LogText(), "new\n");
}

TEST_F(LogTest, MissingDirectoryLeavesLoggingOff) {
  std::string missing = dir_ / "missing";
  update_directory = missing.c_str();
  LogOpen();
  LogWrite("dropped\n");
  LogClose();
  EXPECT_FALSE(FileExists(missing));
}

}  // namespace
