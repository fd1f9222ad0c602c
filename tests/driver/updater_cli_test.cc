// The updater's command line and process lifecycle, run as a user would: the real binary in
// scratch directories.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "test_support.h"

namespace {

using namespace testing_support;

const char kUsage[] = "Usage: updater <dir-path> <parent-pid> [working-dir callback args...]\n";

// A callback that records where and how it was started, into "callback.txt" in its working
// directory: the working directory, each argument on its own line, and NO_EM_RESTART's state.
const char kCallbackScript[] =
    "#!/bin/sh\n"
    "{\n"
    "  echo \"cwd=$(pwd)\"\n"
    "  for a in \"$@\"; do echo \"arg=$a\"; done\n"
    "  if [ \"${NO_EM_RESTART+set}\" = set ]; then echo \"NO_EM_RESTART=[$NO_EM_RESTART]\";"
    "  else echo NO_EM_RESTART=unset; fi\n"
    "  if [ -e marker ]; then echo marker=present; else echo marker=absent; fi\n"
    "} > callback.txt\n";

class UpdaterCliTest : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), UpdaterBinary());
    RunOptions options;
    options.cwd = cwd.empty() ? install_.path() : cwd;
    return RunProgram(args, options);
  }
  TempDir update_;
  TempDir install_;
};

TEST_F(UpdaterCliTest, TooFewArgumentsPrintUsageAndTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {update_.path()},
      {"--sync", update_.path()},  // a GTK option is taken out before counting
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ListFiles(update_.path()).empty());
    EXPECT_TRUE(ListFiles(install_.path()).empty());
  }
}

// "--trial=SECONDS" is the updater's own option, before its arguments (among the toolkit's): a
// value that is not a whole number from 1 to 3600 is a usage error that touches nothing; a good
// one is never taken for an argument, and without a callback to try, the update is an ordinary
// one.
TEST_F(UpdaterCliTest, TheTrialOptionIsTheUpdatersOwn) {
  for (const std::string bad : {"--trial=0", "--trial=3601", "--trial=", "--trial=5s",
                                "--trial=-1", "--trial=99999999999"}) {
    SCOPED_TRACE(bad);
    RunResult r = Run({bad, "--", update_.path(), "0"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "updater: --trial takes a number of seconds from 1 to 3600\n" +
                         std::string(kUsage));
    EXPECT_TRUE(ListFiles(update_.path()).empty());
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--trial=5", "--", update_.path(), "0"},
        std::vector<std::string>{"--display", "--trial=5", update_.path(), "0"},
        std::vector<std::string>{"--", "--trial=5", "0"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RemoveTree(update_.path());
    mkdir(update_.path().c_str(), 0755);
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (args[0] != "--") {
      // No package, no callback: the run fails as any other, and nothing was tried. (With
      // "--trial=5" as the display's name, the run still finds its update directory.)
      EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 6\n");
      EXPECT_EQ(ReadFile(update_ / "update.log").find("trial"), std::string::npos);
    } else {
      // After "--" it is the update directory's name.
      EXPECT_FALSE(FileExists(update_ / "update.status"));
    }
  }
}

// A new version on trial that cannot be started is not kept: the update is undone, with the cause
// before the status, and the old version (which cannot be started either) is tried as the callback.
TEST_F(UpdaterCliTest, ATrialWhoseNewVersionCannotStartIsUndone) {
  WriteFile(install_ / "a.txt", "old\n");
  WritePackage(update_.path(), "add \"a.txt\"\n", {{"a.txt", "new\n"}});
  RunResult r = Run({"--trial=5", "--", update_.path(), "0", install_.path(), "./no-such-program"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 11\n");
  EXPECT_EQ(ReadFile(install_ / "a.txt"), "old\n");
  EXPECT_EQ(ListFiles(install_.path()), std::vector<std::string>{"a.txt"});
  const std::string log = ReadFile(update_ / "update.log");
  const std::string cause = "the new version did not start: starting ./no-such-program failed: " +
                            std::string(std::strerror(ENOENT)) + "\nfailed: 11\n";
  EXPECT_NE(log.find("starting the new version ./no-such-program failed: " +
                     std::to_string(ENOENT) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(cause), std::string::npos) << log;
  EXPECT_NE(log.find("starting the callback ./no-such-program failed: "), std::string::npos) << log;
}

TEST_F(UpdaterCliTest, MissingPackageFailsWithReadError) {
  WriteFile(update_ / "update.status", "a much longer status line from an earlier run\n");
  RunResult r = Run({update_.path(), "0", install_.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 6\n");
  EXPECT_EQ(ReadFile(update_ / "update.log"), "failed: 6\ncalling QuitProgressUI\n");
  EXPECT_EQ(FileMode(update_ / "update.status") & 0777, 0644 & ~CurrentUmask());
  EXPECT_TRUE(ListFiles(install_.path()).empty());
}

TEST_F(UpdaterCliTest, InvalidPackageFailsWithReadError) {
  WriteFile(update_ / "update.tov", "TOV1 but nothing sensible after it");
  RunResult r = Run({update_.path(), "0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 6\n");
}

TEST_F(UpdaterCliTest, CallbackRunsInItsDirectoryWithItsArguments) {
  TempDir app;
  WriteFile(app / "app.sh", kCallbackScript, 0755);
  RunResult r = Run({update_.path(), "0", app.path(), "./app.sh", "one", "two words"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(app / "callback.txt"),
            "cwd=" + app.path() +
                "\narg=one\narg=two words\nNO_EM_RESTART=[]\nmarker=absent\n");
  // The log is complete and the status written before the callback starts.
  EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 6\n");
  EXPECT_EQ(ReadFile(update_ / "update.log"), "failed: 6\ncalling QuitProgressUI\n");
}

TEST_F(UpdaterCliTest, BareCallbackNameIsFoundInWorkingDirNotInPath) {
  TempDir app, bin;
  WriteFile(app / "myapp", kCallbackScript, 0755);
  WriteFile(bin / "myapp", "#!/bin/sh\necho from-path > \"$HOME/wrong\"\n", 0755);
  RunOptions options;
  options.cwd = install_.path();
  options.env = {"PATH=" + bin.path() + ":/usr/bin:/bin", "HOME=" + bin.path()};
  RunResult r = RunProgram({UpdaterBinary(), update_.path(), "0", app.path(), "myapp"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(FileExists(app / "callback.txt"));
  EXPECT_FALSE(FileExists(bin / "wrong"));
  EXPECT_FALSE(FileExists(install_ / "callback.txt"));
}

TEST_F(UpdaterCliTest, CallbackThatCannotRunStillExitsZeroWithStatusWritten) {
  RunResult r = Run({update_.path(), "0", install_.path(), "./no-such-program", "x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 6\n");
  EXPECT_EQ(ReadFile(update_ / "update.log"),
            "failed: 6\ncalling QuitProgressUI\nstarting the callback ./no-such-program failed: " +
                std::to_string(ENOENT) + "\n");
}

TEST_F(UpdaterCliTest, ThreeArgumentsRunTheUpdateAndStartNothing) {
  TempDir app;
  WriteFile(app / "app.sh", kCallbackScript, 0755);
  RunResult r = Run({update_.path(), "0", app.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 6\n");
  EXPECT_FALSE(FileExists(app / "callback.txt"));
}

// The updater waits for a child of its own: a shell forks a child that creates "marker" after a
// moment, then replaces itself with the updater, which inherits that child.
TEST_F(UpdaterCliTest, WaitsForItsOwnChild) {
  TempDir app;
  WriteFile(app / "app.sh", kCallbackScript, 0755);
  std::string script = "(sleep 1; touch '" + app.path() + "/marker') & exec '" + UpdaterBinary() +
                       "' '" + update_.path() + "' $! '" + app.path() + "' ./app.sh";
  RunResult r = RunProgram({"/bin/sh", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(ReadFile(app / "callback.txt").find("marker=present"), std::string::npos);
}

// A zero, a text that is not a number and an id that names no process never make it wait.
// (A process that is not its child is waited for: see the client tests, where the application
// starts the updater and exits.)
TEST_F(UpdaterCliTest, NeverWaitsWhenNoProcessIsNamed) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  for (const std::string& pid : {std::to_string(gone), std::string("0"), std::string("abc"),
                                std::string("-1")}) {
    SCOPED_TRACE(pid);
    RunOptions options;
    options.cwd = install_.path();
    options.timeout_seconds = 30;
    RunResult r = RunProgram({UpdaterBinary(), update_.path(), pid}, options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(ReadFile(update_ / "update.status"), "failed: 6\n");
  }
}

// A number that waitpid would take for "any child" (-1, or one that pid_t cuts to 0 or -1) never
// makes the updater wait: a child of its own that is still running does not hold it up.
TEST_F(UpdaterCliTest, OnlyAPositiveProcessIdThatFitsIsWaitedFor) {
  for (const char* id : {"-1", "4294967296", "4294967295", "2147483648", "-4294967297", "+0"}) {
    SCOPED_TRACE(id);
    // The child holds none of the test's pipes (the run ends with the updater, not with the
    // child), and its late marker falls into this case's own directory, gone by then.
    TempDir app;
    WriteFile(app / "app.sh", kCallbackScript, 0755);
    std::string script = "(sleep 2; touch '" + app.path() + "/marker') </dev/null >/dev/null 2>&1 & "
                         "exec '" + UpdaterBinary() + "' '" + update_.path() + "' '" + id + "' '" +
                         app.path() + "' ./app.sh";
    RunResult r = RunProgram({"/bin/sh", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(ReadFile(app / "callback.txt").find("marker=absent"), std::string::npos)
        << "the updater waited";
  }
}

// GTK takes its options only before the updater's own arguments: the callback's arguments reach it
// exactly as given, and a module named among them is never loaded.
TEST_F(UpdaterCliTest, CallbackArgumentsReachItExactly) {
  TempDir app;
  WriteFile(app / "app.sh", kCallbackScript, 0755);
  const std::vector<std::string> callback_args = {
      "--name", "n", "--class=c", "--display", ":42", "--gtk-module=/nonexistent/evil.so",
      "--sync", "--g-fatal-warnings", "--", "plain"};
  std::vector<std::string> args = {"--sync", update_.path(), "0", app.path(), "./app.sh"};
  args.insert(args.end(), callback_args.begin(), callback_args.end());
  RunResult r = Run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("evil.so"), std::string::npos) << r.err;
  std::string expected;
  for (const std::string& a : callback_args) expected += "arg=" + a + "\n";
  const std::string record = ReadFile(app / "callback.txt");
  EXPECT_NE(record.find("\n" + expected), std::string::npos) << record;
}

TEST_F(UpdaterCliTest, MissingUpdateDirectoryStillStartsTheCallback) {
  TempDir app;
  WriteFile(app / "app.sh", kCallbackScript, 0755);
  std::string missing = update_ / "missing";
  RunResult r = Run({missing, "0", app.path(), "./app.sh"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(FileExists(missing));
  EXPECT_TRUE(FileExists(app / "callback.txt"));
}

TEST_F(UpdaterCliTest, ReadOnlyUpdateDirectoryGetsNoFilesAndStillStartsTheCallback) {
  TempDir app;
  WriteFile(app / "app.sh", kCallbackScript, 0755);
  chmod(update_.path().c_str(), 0555);
  OpenUpForOthers(app.path());
  chmod(app.path().c_str(), 0777);  // the callback writes its record here
  OpenUpForOthers(update_.path());
  OpenUpForOthers(install_.path());
  std::vector<std::string> argv = UnprivilegedPrefix();
  for (const std::string& a : {UpdaterBinary(), update_.path(), std::string("0"), app.path(),
                              std::string("./app.sh")}) {
    argv.push_back(a);
  }
  RunOptions options;
  options.cwd = install_.path();
  RunResult r = RunProgram(argv, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ListFiles(update_.path()).empty());
  EXPECT_TRUE(FileExists(app / "callback.txt"));
}

}  // namespace
