// What the hand-over needs from the updater: it waits for the application's process whether or
// not it is the updater's child (an application that starts the updater and exits is its
// parent, not its child), never for an id that names no process, and a relaunch that cannot be
// started is logged in the update directory.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace client_support;

class UpdaterWaitTest : public ::testing::Test {
 protected:
  UpdaterWaitTest() : release_(SignedRelease()) {
    install_ = MakeInstallation(work_ / "install", release_.tree_1_0, "");
    WriteFile(work_ / "update/update.tov", ReadFile(release_.out + "/" + release_.delta));
  }
  RunResult RunUpdater(const std::string& pid, const std::vector<std::string>& callback = {}) {
    std::vector<std::string> args = {install_ + "/updater", work_ / "update", pid};
    args.insert(args.end(), callback.begin(), callback.end());
    RunOptions options;
    options.cwd = install_;
    options.timeout_seconds = 60;
    return RunProgram(args, options);
  }

  const Release& release_;
  TempDir work_;
  std::string install_;
};

TEST_F(UpdaterWaitTest, WaitsForAnApplicationThatIsNotItsChild) {
  // The application: a process of the test's, not of the updater's.
  pid_t app = fork();
  if (app == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(app, 0);
  RunResult r;
  std::atomic<bool> done{false};
  std::thread updater([&] {
    r = RunUpdater(std::to_string(app));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(done) << "the updater did not wait for the running application";
  EXPECT_FALSE(FileExists(work_ / "update/update.status"));
  // The installation is locked meanwhile (by a file that is gone once the update has ended).
  EXPECT_TRUE(FileExists(install_ + "/.updater-lock"));
  EXPECT_TRUE(SameFiles(install_, release_.tree_1_0, true))
      << "files changed while the application ran";
  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  updater.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(work_ / "update/update.status"), "succeeded\n");
  EXPECT_TRUE(SameFiles(install_, release_.tree_2_0));
}

TEST_F(UpdaterWaitTest, DoesNotWaitForAnIdThatNamesNoProcess) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);  // reaped: the id names no process now
  auto start = std::chrono::steady_clock::now();
  RunResult r = RunUpdater(std::to_string(gone));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out) << "the updater waited for an id that names no process";
  EXPECT_LT(seconds, 30) << "the updater waited for an id that names no process";
  EXPECT_EQ(ReadFile(work_ / "update/update.status"), "succeeded\n");
  EXPECT_TRUE(SameFiles(install_, release_.tree_2_0));
}

TEST_F(UpdaterWaitTest, ARelaunchThatCannotStartIsLogged) {
  RunResult r = RunUpdater("0", {install_, "./bin/not-there", "--updated"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(work_ / "update/update.status"), "succeeded\n");
  EXPECT_TRUE(SameFiles(install_, release_.tree_2_0));
  const std::string log = ReadFile(work_ / "update/update.log");
  size_t line = log.find("./bin/not-there");
  ASSERT_NE(line, std::string::npos) << "the log does not name the callback that failed:\n" << log;
  EXPECT_GT(line, log.find("succeeded\n")) << "logged after the outcome:\n" << log;
}

}  // namespace
