// Trial updates end to end: the example application (examples/app) hands 2.0 over on trial, the
// real updater applies it and starts the new version as its child, and keeps the update only when
// that version confirms; a 2.0 that crashes, exits or hangs at start is undone, 1.0 is started
// again and reports it, and 2.0 is not downloaded again. A trial cut short by a kill of the updater
// is undone by the next run, or by updatectl recover.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace client_support;

// What the updater leaves in the installation while it works or after it was cut short.
std::vector<std::string> UpdaterLeftovers(const std::string& install) {
  std::vector<std::string> found;
  for (const std::string& f : ListFiles(install)) {
    if (f == ".updater-journal" || f == ".updater-lock" ||
        f.find(".zel-backup") != std::string::npos) {
      found.push_back(f);
    }
  }
  return found;
}

class TrialTest : public ::testing::Test {
 protected:
  TrialTest() : release_(SignedRelease()) {}

  // The release 2.0 of `fault` (see examples/app: "" for none), made from 1.0 once per test
  // program: the signed one of SignedRelease for no fault.
  std::string ReleaseWith(const std::string& fault) {
    if (fault.empty()) return release_.out;
    static std::map<std::string, std::unique_ptr<TempDir>> made;
    auto& dir = made[fault];
    if (dir) return *dir / "out";
    dir.reset(new TempDir);
    const std::string tree = *dir / "2.0";
    CopyTree(release_.tree_2_0, tree);
    WriteFile(tree + "/share/start-fault", fault + "\n");
    RunOptions options;
    options.timeout_seconds = 300;
    RunResult r = RunProgram({TovProgram(), "release", "--name", "greeter", "--sign",
                              release_.keys.secret_key, "2.0", tree, *dir / "out", "1.0",
                              release_.tree_1_0},
                             options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return *dir / "out";
  }

  // Runs the greeter (and all it starts) with `args` after its own; its output is in out.
  RunResult RunApp(const TempDir& work, const std::string& install,
                   const std::vector<std::string>& args) {
    RunOptions options;
    options.timeout_seconds = 120;
    const std::string log = work / "app.log";
    unlink(log.c_str());
    std::vector<std::string> argv = {install + "/bin/greeter-app", "--update-dir",
                                     work / "update", "--log", log};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunAll(argv, options);
    EXPECT_FALSE(r.timed_out) << r.err;
    r.out = FileExists(log) ? ReadFile(log) : "";
    return r;
  }

  const Release& release_;
};

TEST_F(TrialTest, TheNewVersionIsKeptOnlyWhenItConfirms) {
  struct Case {
    const char* name;
    std::string fault;  // share/start-fault of 2.0
    bool sign;          // the installation trusts the release key: signed, versioned packages
    int seconds;
    std::string cause;  // why 2.0 was undone; "" when it is kept
  };
  const std::vector<Case> cases = {
      {"a 2.0 that confirms", "", true, 30, ""},
      {"a 2.0 that crashes at start", "crash", true, 30,
       "it was killed by signal 11 (Segmentation fault) before it confirmed"},
      {"a 2.0 that exits at start", "exit", true, 30,
       "it exited with status 3 before it confirmed"},
      {"a 2.0 that hangs", "hang", true, 2, "it did not confirm within 2 s"},
      {"a 2.0 that confirms, unsigned", "", false, 30, ""},
      {"a 2.0 that crashes at start, unsigned", "crash", false, 30,
       "it was killed by signal 11 (Segmentation fault) before it confirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(ReleaseWith(c.fault));
    TempDir work;
    const std::string install = MakeInstallation(
        work / "install", release_.tree_1_0, c.sign ? release_.keys.public_key : "");
    const std::string feed = server.Url("release.json");
    const auto start = std::chrono::steady_clock::now();
    RunResult r = RunApp(work, install, {"--feed", feed, "--trial", std::to_string(c.seconds)});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string update = "The update to version 2.0";
    // 1.0, started again after an undone update, cleans up: the log is kept as update.log.1.
    const std::string log = ReadFile(work / (c.cause.empty() ? "update/update.log"
                                                             : "update/update.log.1"));
    EXPECT_TRUE(InOrder(log, {"the update is on trial: ", "trying the new version: ",
                              "has " + std::to_string(c.seconds) + " s to confirm"}));
    EXPECT_TRUE(UpdaterLeftovers(install).empty()) << ReadFile(work / "update/update.log");
    if (c.cause.empty()) {
      EXPECT_TRUE(InOrder(r.out, {"greeter-app 1.0\n", "the updater takes over on trial; ",
                                  "greeter-app 2.0\n", update + " is on trial: ",
                                  "hello, world of version 2\n",
                                  "greeter-app 2.0 runs: the update is kept\n"}));
      EXPECT_TRUE(SameFiles(install, release_.tree_2_0));
      EXPECT_EQ(ReadFile(work / "update/update.status"), "succeeded\n");
      EXPECT_TRUE(InOrder(log, {"the new version confirmed that it runs: the update is kept\n",
                                "succeeded\n", "the new version runs on: no callback\n"}));
      EXPECT_EQ(FileExists(install + "/.updater-version"), c.sign);
      // The next start reports it and cleans up; 2.0 is up to date.
      r = RunApp(work, install, {"--feed", feed});
      EXPECT_TRUE(InOrder(r.out, {"greeter-app 2.0\n", update + " succeeded.\n",
                                  "greeter 2.0 is up to date\n"}));
      continue;
    }
    // Undone: 1.0 runs again and says why, exactly as it was installed (no version record).
    EXPECT_TRUE(InOrder(r.out, {"greeter-app 1.0\n", "the updater takes over on trial; ",
                                "greeter-app 1.0\n",
                                update + " was undone: the new version did not start: " + c.cause +
                                    ". The installation is back at the version before it; ",
                                "bonjour, world (0)\n"}))
        << log;
    EXPECT_EQ(r.out.find("runs: the update is kept"), std::string::npos) << r.out;
    EXPECT_TRUE(SameFiles(install, release_.tree_1_0));
    EXPECT_FALSE(FileExists(install + "/.updater-version"));
    EXPECT_TRUE(InOrder(log, {"the new version is stopped: " + c.cause + "\n",
                              "undoing the update on trial\n",
                              "the update on trial was undone: ",
                              "the new version did not start: " + c.cause + "\n",
                              "failed: 11\n"}));
    if (c.fault == "hang") {
      EXPECT_GE(seconds, 2.0);
    }
    EXPECT_LT(seconds, 60.0);
    // The next start does not download 2.0 again: the client learned that it does not start here.
    const int fetched = CountRequests(server, "GET /greeter");
    r = RunApp(work, install, {"--feed", feed, "--trial", std::to_string(c.seconds)});
    EXPECT_TRUE(InOrder(r.out, {"greeter-app 1.0\n", "bonjour, world (0)\n",
                                "greeter-app: can't update: version 2.0 was tried on this "
                                "installation and undone: the new version did not start here"}))
        << r.out;
    EXPECT_EQ(CountRequests(server, "GET /greeter"), fetched) << server.Requests();
    EXPECT_TRUE(SameFiles(install, release_.tree_1_0));
  }
}

// The process id of the new version on trial, from the updater's log line, once it is there.
pid_t NewVersionProcess(const std::string& log_path, double seconds) {
  const std::string words = " runs as process ";
  for (int i = 0; i < seconds * 20; ++i) {
    const std::string log = FileExists(log_path) ? ReadFile(log_path) : "";
    const size_t at = log.find(words);
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      return static_cast<pid_t>(std::atoi(log.c_str() + at + words.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  int ppid = 0;
  char state;
  std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
  return ppid;
}

// The updater killed while the new version runs on trial (and the new version gone with the
// machine): the installation holds 2.0 with the journal in its trial state and the backups of
// 1.0. The next run of the updater undoes it, as a trial that was never confirmed: through the
// application that hands the interrupted update back to it (which reports it, and does not try
// 2.0 again), or through updatectl recover.
TEST_F(TrialTest, ATrialCutShortIsUndoneByTheNextRun) {
  for (bool through_recover : {false, true}) {
    SCOPED_TRACE(through_recover ? "updatectl recover" : "the next start of the application");
    HttpServer server(ReleaseWith("hang"));
    TempDir work;
    const std::string install =
        MakeInstallation(work / "install", release_.tree_1_0, release_.keys.public_key);
    RunResult r;
    std::atomic<bool> done{false};
    std::thread app([&] {
      r = RunApp(work, install, {"--feed", server.Url("release.json"), "--trial", "60"});
      done = true;
    });
    const pid_t trial = NewVersionProcess(work / "update/update.log", 60);
    ASSERT_NE(trial, 0) << ReadFile(work / "update/update.log");
    const pid_t updater = ParentOf(trial);
    ASSERT_GT(updater, 1);
    EXPECT_EQ(kill(updater, SIGKILL), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(-trial, SIGKILL);
    app.join();
    ASSERT_TRUE(done);
    // 2.0 in place, on trial.
    EXPECT_EQ(ReadFile(install + "/VERSION"), "2.0\n");
    EXPECT_TRUE(FileExists(install + "/share/start-fault"));
    EXPECT_TRUE(FileExists(install + "/.updater-journal"));
    const std::string journal_tail = ReadFile(install + "/.updater-journal");
    EXPECT_NE(journal_tail.find("\ntrial\n"), std::string::npos) << journal_tail;
    EXPECT_FALSE(FileExists(work / "update/update.status"));

    if (through_recover) {
      RunResult recovered = RunProgram({Updatectl(), "recover", install});
      EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
      EXPECT_NE(recovered.out.find("an interrupted update was rolled back"), std::string::npos)
          << recovered.out;
      EXPECT_NE(recovered.out.find("the interrupted update was on trial"), std::string::npos)
          << recovered.out;
    } else {
      r = RunApp(work, install, {"--feed", server.Url("release.json"), "--trial", "60"});
      EXPECT_TRUE(InOrder(r.out, {"greeter-app 2.0\n", "has not finished",
                                  "the updater takes over on trial; greeter-app 2.0 exits\n",
                                  "greeter-app 1.0\n",
                                  "The update to version 2.0 was undone: the new version did not "
                                  "start: the update on trial was cut short before the new "
                                  "version confirmed that it runs. ",
                                  "bonjour, world (0)\n"}));
      const int fetched = CountRequests(server, "GET /greeter");
      r = RunApp(work, install, {"--feed", server.Url("release.json"), "--trial", "60"});
      EXPECT_NE(r.out.find("version 2.0 was tried on this installation and undone"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(CountRequests(server, "GET /greeter"), fetched) << server.Requests();
    }
    EXPECT_TRUE(SameFiles(install, release_.tree_1_0));
    EXPECT_FALSE(FileExists(install + "/.updater-version"));
    EXPECT_TRUE(UpdaterLeftovers(install).empty());
  }
}

// A termination signal during the trial (a logout, a shutdown) ends it at once: the new version is
// stopped, the update undone, and, as after any signal, nothing is started afterwards.
TEST_F(TrialTest, ATerminationSignalUndoesTheTrialAndStartsNothing) {
  HttpServer server(ReleaseWith("hang"));
  TempDir work;
  const std::string install =
      MakeInstallation(work / "install", release_.tree_1_0, release_.keys.public_key);
  RunResult r;
  std::thread app([&] {
    r = RunApp(work, install, {"--feed", server.Url("release.json"), "--trial", "60"});
  });
  const pid_t trial = NewVersionProcess(work / "update/update.log", 60);
  ASSERT_NE(trial, 0);
  EXPECT_EQ(kill(ParentOf(trial), SIGTERM), 0);
  app.join();
  EXPECT_TRUE(SameFiles(install, release_.tree_1_0));
  EXPECT_TRUE(UpdaterLeftovers(install).empty());
  EXPECT_EQ(ReadFile(work / "update/update.status"), "failed: 11\n");
  const std::string log = ReadFile(work / "update/update.log");
  EXPECT_TRUE(InOrder(log, {"the new version is stopped: the updater received signal 15 before "
                            "the new version confirmed\n",
                            "failed: 11\n",
                            "signal 15 received: the update ran to its end; no callback\n"}));
  EXPECT_EQ(r.out.rfind("greeter-app 1.0\n"), 0u) << "1.0 is not started again: " << r.out;
}

// A shell application hands its update over with "updatectl apply --trial", and its new version
// confirms with "updatectl confirm", which inherits the trial's descriptor through the shell.
TEST_F(TrialTest, AShellApplicationConfirmsWithUpdatectl) {
  const char kShellApp[] =
      "#!/bin/sh\n"
      "# $0 UPDATECTL UPDATE_DIR INSTALL_DIR OUT\n"
      "state=$(\"$1\" state \"$2\" \"$3\" | head -n 1)\n"
      "echo \"shell-app $(cat \"$3/VERSION\"): $state\" >> \"$4\"\n"
      "case \"$state\" in\n"
      "  pending) \"$1\" apply --trial 20 \"$3/updater\" \"$2\" \"$3\" \"$3\" \"$0\" \"$@\" &&\n"
      "           echo 'shell-app: handed over' >> \"$4\" ;;\n"
      "  trial) \"$1\" confirm >> \"$4\" 2>&1 ;;\n"
      "esac\n";
  TempDir work;
  const std::string install =
      MakeInstallation(work / "install", release_.tree_1_0, release_.keys.public_key);
  const std::string update = work / "update", out = work / "out.log";
  const std::string package = release_.out + "/" + release_.delta;
  WriteFile(update + "/update.tov", ReadFile(package));
  WriteFile(update + "/update.tov.minisig", ReadFile(package + ".minisig"));
  WriteFile(work / "shell-app", kShellApp, 0755);
  RunResult r = RunAll({work / "shell-app", Updatectl(), update, install, out});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(ReadFile(out),
            "shell-app 1.0: pending\nshell-app: handed over\nshell-app 2.0: trial\n"
            "confirmed: the update is kept\n");
  EXPECT_TRUE(SameFiles(install, release_.tree_2_0));
  EXPECT_EQ(ReadFile(update + "/update.status"), "succeeded\n");
  EXPECT_TRUE(UpdaterLeftovers(install).empty());
}

// Only a process that holds the trial's socket confirms: updatectl confirm elsewhere, or with a
// descriptor number that names something else, refuses and changes nothing.
TEST_F(TrialTest, ConfirmOutsideATrialIsRefused) {
  for (const std::string fd : {"", "3", "0", "garbage"}) {
    SCOPED_TRACE("UPDATER_TRIAL_FD=" + fd);
    RunOptions options;
    if (!fd.empty()) options.env = {"UPDATER_TRIAL_FD=" + fd};
    RunResult r = RunProgram({Updatectl(), "confirm"}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("this process is no new version on trial"), std::string::npos) << r.err;
  }
}

}  // namespace
