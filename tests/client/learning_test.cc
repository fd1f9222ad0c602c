// The client learns from outcomes, with the real updater, a real HTTP server on 127.0.0.1 and a
// release signed by the real minisign: a delta that failed to apply is followed by the full
// package, a full package that failed by "needs reinstall" and no further download; and the
// states an updater at work shows (waiting for the application, busy).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;

class LearningTest : public ::testing::Test {
 protected:
  LearningTest() : release_(SignedRelease()) {
    CopyTree(release_.out, work_ / "served");
    server_.reset(new HttpServer(work_ / "served"));
    update_ = work_ / "update";
  }

  // Opens the feed, takes the package that updater_feed_find (`learned`: updater_feed_find_for)
  // offers and downloads it. Returns the download's code; *file is the package fetched.
  int Download(bool learned, std::string* file, int* fell_back, std::string* message) {
    updater_error err = UPDATER_ERROR_INIT;
    updater_feed* feed = nullptr;
    if (updater_feed_open(server_->Url("release.json").c_str(), "greeter", &feed, &err) != 0) {
      ADD_FAILURE() << err.message;
      return -1;
    }
    const updater_package* package = nullptr;
    int rc = learned ? updater_feed_find_for(feed, "1.0", update_.c_str(), &package, &err)
                     : updater_feed_find(feed, "1.0", &package, &err);
    if (rc == UPDATER_OK && package) {
      updater_download_result result = UPDATER_DOWNLOAD_RESULT_INIT;
      rc = updater_download_with_result(feed, package, update_.c_str(),
                                        release_.keys.public_key.c_str(), nullptr, nullptr,
                                        &result, &err);
      *file = result.package ? result.package->file : "";
      *fell_back = result.fell_back;
    }
    *message = err.message;
    updater_feed_free(feed);
    return rc;
  }

  // Runs the real updater on the waiting package, without waiting for any process.
  std::string RunUpdater() {
    RunOptions options;
    options.cwd = install_;
    RunResult r = RunProgram({install_ + "/updater", update_, "0"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return ReadFile(update_ + "/update.status");
  }

  updater_outcome State() {
    updater_outcome outcome = UPDATER_OUTCOME_INIT;
    updater_error err = UPDATER_ERROR_INIT;
    EXPECT_EQ(updater_read_state(update_.c_str(), install_.c_str(), &outcome, &err), UPDATER_OK)
        << err.message;
    return outcome;
  }

  int PackageRequests() {
    int n = 0;
    for (const std::string& line : server_->RequestLines()) {
      if (line.find(".tov ") != std::string::npos) ++n;
    }
    return n;
  }

  const Release& release_;
  TempDir work_;
  std::unique_ptr<HttpServer> server_;
  std::string update_, install_;
};

TEST_F(LearningTest, ADeltaThatFailedIsFollowedByTheFullPackageAndAFullOneByNeedsReinstall) {
  struct Case {
    const char* name;
    // What is wrong with the installation: a file the delta patches changed, or a damaged
    // version record that refuses every signed package.
    const char* file;
    const char* content;
    const char* delta_status;
    const char* full_status;
  };
  const std::vector<Case> cases = {
      {"a patched file changed", "lib/greetings.txt", "changed by hand\n", "failed: 8\n",
       "succeeded\n"},
      {"a damaged version record", ".updater-version", "garbage", "failed: 10\n",
       "failed: 10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveTree(work_ / "install");
    RemoveTree(update_);
    install_ = MakeInstallation(work_ / "install", release_.tree_1_0, release_.keys.public_key);
    WriteFile(install_ + "/" + c.file, c.content);

    // The delta first; it fails to apply.
    std::string file, message;
    int fell_back = -1;
    ASSERT_EQ(Download(true, &file, &fell_back, &message), UPDATER_OK) << message;
    EXPECT_EQ(file, release_.delta);
    EXPECT_EQ(fell_back, 0);
    ASSERT_EQ(RunUpdater(), c.delta_status);
    updater_outcome outcome = State();
    EXPECT_EQ(outcome.state, UPDATER_STATE_FAILED) << outcome.message;
    const std::string code = std::to_string(std::atoi(c.delta_status + 8));
    EXPECT_NE(std::string(outcome.message).find("(code " + code + "): "), std::string::npos)
        << "the cause from the log: " << outcome.message;
    updater_error err = UPDATER_ERROR_INIT;
    ASSERT_EQ(updater_clean(update_.c_str(), install_.c_str(), &err), UPDATER_OK) << err.message;
    EXPECT_TRUE(FileExists(update_ + "/update.log.1"));

    // The next check offers the full package, and a download asked for the delta fetches it.
    ASSERT_EQ(Download(false, &file, &fell_back, &message), UPDATER_OK) << message;
    EXPECT_EQ(file, release_.full);
    EXPECT_EQ(fell_back, 1) << "the fallback is reported";
    ASSERT_EQ(RunUpdater(), c.full_status);
    if (std::string(c.full_status) == "succeeded\n") {
      EXPECT_TRUE(SameFiles(install_, release_.tree_2_0));
      EXPECT_EQ(State().state, UPDATER_STATE_SUCCEEDED);
      continue;
    }

    // The full package failed too: this installation needs a reinstall, now and after cleaning.
    outcome = State();
    EXPECT_EQ(outcome.state, UPDATER_STATE_NEEDS_REINSTALL) << outcome.message;
    EXPECT_EQ(outcome.code, 10);
    EXPECT_STREQ(outcome.version, "2.0");
    EXPECT_NE(std::string(outcome.message).find("This installation cannot be updated to 2.0: "
                                                "reinstall."),
              std::string::npos)
        << outcome.message;
    EXPECT_NE(std::string(outcome.message).find("version check failed"), std::string::npos)
        << outcome.message;
    ASSERT_EQ(updater_read_outcome(update_.c_str(), install_.c_str(), &outcome, &err), UPDATER_OK);
    EXPECT_EQ(outcome.state, UPDATER_STATE_FAILED) << "the older state for older callers";
    ASSERT_EQ(updater_clean(update_.c_str(), install_.c_str(), &err), UPDATER_OK) << err.message;
    outcome = State();
    EXPECT_EQ(outcome.state, UPDATER_STATE_NEEDS_REINSTALL) << outcome.message;
    EXPECT_NE(std::string(outcome.message).find(update_ + "/update.log.1 tells more."),
              std::string::npos)
        << outcome.message;

    // Nothing of 2.0 is fetched again, whichever way it is asked for.
    const int fetched = PackageRequests();
    EXPECT_EQ(Download(true, &file, &fell_back, &message), UPDATER_ERR_REINSTALL);
    EXPECT_NE(message.find("this installation cannot be updated to 2.0: reinstall"),
              std::string::npos)
        << message;
    EXPECT_EQ(Download(false, &file, &fell_back, &message), UPDATER_ERR_REINSTALL) << message;
    RunResult r = RunProgram({Updatectl(), "check", "--update-dir", update_, "greeter", "1.0",
                              server_->Url("release.json")});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("reinstall"), std::string::npos) << r.err;
    r = RunProgram({Updatectl(), "state", update_, install_});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "needs-reinstall 10") << r.out;
    EXPECT_EQ(PackageRequests(), fetched) << server_->Requests();

    // Until the application clears it.
    r = RunProgram({Updatectl(), "forget", update_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(State().state, UPDATER_STATE_NONE);
    ASSERT_EQ(Download(true, &file, &fell_back, &message), UPDATER_OK) << message;
    EXPECT_EQ(file, release_.delta);
  }
}

// An updater that waits for the application holds its locks: the state is "waiting", a second
// apply is refused as busy, and once the application has gone the update runs.
TEST_F(LearningTest, AnUpdaterWaitingForTheApplicationIsWaitingAndRefusesASecondApply) {
  install_ = MakeInstallation(work_ / "install", release_.tree_1_0, release_.keys.public_key);
  std::string file, message;
  int fell_back;
  ASSERT_EQ(Download(true, &file, &fell_back, &message), UPDATER_OK) << message;
  RunResult r = RunProgram({Updatectl(), "state", update_, install_});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "pending") << r.out;

  pid_t app = fork();
  if (app == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(app, 0);
  r = RunProgram({Updatectl(), "apply", "--pid", std::to_string(app), install_ + "/updater",
                  update_, install_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(WaitForFile(install_ + "/.updater-lock"));
  r = RunProgram({Updatectl(), "state", update_, install_});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "waiting") << r.out;
  EXPECT_NE(r.out.find("is waiting for the application to exit"), std::string::npos) << r.out;
  r = RunProgram({Updatectl(), "status", update_, install_});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "busy") << "the older state: " << r.out;
  r = RunProgram({Updatectl(), "apply", "--pid", "0", install_ + "/updater", update_, install_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("busy: an updater (process "), std::string::npos) << r.err;
  EXPECT_TRUE(SameFiles(install_, release_.tree_1_0, true)) << "nothing changed meanwhile";

  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  ASSERT_TRUE(WaitForFile(update_ + "/update.status"));
  for (int i = 0; i < 200 && FileExists(install_ + "/.updater-lock"); ++i) usleep(50 * 1000);
  r = RunProgram({Updatectl(), "state", update_, install_});
  EXPECT_EQ(r.out, "succeeded\nThe update to version 2.0 succeeded.\n");
  EXPECT_TRUE(SameFiles(install_, release_.tree_2_0));
}

}  // namespace
