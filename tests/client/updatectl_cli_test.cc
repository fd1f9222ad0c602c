// updatectl as a shell application would run it: help and usage errors, then check, download,
// apply and status against a real HTTP server and the real updater.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace client_support;

RunResult RunUpdatectl(std::vector<std::string> args) {
  args.insert(args.begin(), client_support::Updatectl());
  return RunProgram(args);
}

TEST(UpdatectlTest, HelpAndUsageErrors) {
  RunResult r = RunUpdatectl({"-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("usage: updatectl check    [--update-dir DIR] APP VERSION FEED\n"),
            std::string::npos)
      << r.out;
  for (const char* command :
       {"check", "download", "apply", "status", "state", "clean", "forget", "recover",
        "can-apply"}) {
    SCOPED_TRACE(command);
    r = RunUpdatectl({command, "-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find(std::string("usage: updatectl ") + command + " "), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"status", "--version"}}) {
    r = RunUpdatectl(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("updatectl ", 0), 0u) << r.out;
  }
  struct Case {
    std::vector<std::string> args;
    const char* words;
  };
  const std::vector<Case> cases = {
      {{}, "updatectl: no command given\nusage: updatectl check"},
      {{"frob"}, "updatectl: unknown command frob\n"},
      {{"check", "greeter"}, "updatectl: check needs APP VERSION FEED\nusage: updatectl check"},
      {{"download", "--bogus", "a", "b", "c", "d"}, "updatectl: unknown option --bogus\n"},
      {{"download", "a", "b", "c", "d", "--key"}, "updatectl: --key needs a value\n"},
      {{"download", "--quiet=yes", "a", "b", "c", "d"}, "updatectl: --quiet takes no value\n"},
      {{"apply", "--pid=x", "u", "d", "i"}, "updatectl: --pid needs a process id, not x\n"},
      {{"apply", "--pid", "x", "u", "d", "i"}, "updatectl: --pid needs a process id, not x\n"},
      {{"apply", "u", "d", "i", "r"}, "updatectl: apply needs UPDATER UPDATE_DIR INSTALL_DIR"},
      {{"status", "d"}, "updatectl: needs UPDATE_DIR INSTALL_DIR\nusage: updatectl status"},
      {{"can-apply", "u"}, "updatectl: can-apply needs UPDATER INSTALL_DIR\nusage: updatectl "
                           "can-apply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    r = RunUpdatectl(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err.find(c.words), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(UpdatectlTest, AShellApplicationUpdatesItself) {
  const Release& release = SignedRelease();
  HttpServer server(release.out);
  TempDir work;
  const std::string install = MakeInstallation(work / "install", release.tree_1_0,
                                               release.keys.public_key);
  const std::string update = work / "update", feed = server.Url("release.json");
  const std::string delta_size = std::to_string(ReadFile(release.out + "/" + release.delta).size());

  RunResult r = RunUpdatectl({"check", "greeter", "1.0", feed});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "update greeter 1.0 2.0 delta greeter-1.0-to-2.0.tov " + delta_size + "\n");
  r = RunUpdatectl({"check", "greeter", "2.0", feed});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "up-to-date greeter 2.0 2.0\n");
  r = RunUpdatectl({"status", update, install});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "none\nNo update is waiting.\n");

  r = RunUpdatectl({"download", "--key", release.keys.public_key, "greeter", "1.0", feed, update});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "downloaded greeter 1.0 2.0\n");
  EXPECT_EQ(r.err, "") << "no progress when standard error is not a terminal";
  r = RunUpdatectl({"status", update, install});
  EXPECT_EQ(r.out, "not-finished\nThe update to version 2.0 has not finished: the updater must "
                   "run again.\n");

  // The shell application hands over and exits; the updater waits for it (its parent), applies
  // the update and runs the restart command: here updatectl itself, to report and clean, with
  // its output into a file (the updater gives it no terminal).
  const std::string report = work / "report";
  r = RunAll({"/bin/sh", "-c",
              "\"$0\" apply \"$1\" \"$2\" \"$3\" \"$3\" /bin/sh -c '\"$0\" status --clean \"$1\" "
              "\"$2\" > \"$3\"' \"$0\" \"$2\" \"$3\" \"$4\" && echo handed over",
              Updatectl(), install + "/updater", update, install, report});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "handed over\n");
  EXPECT_EQ(ReadFile(report), "succeeded\nThe update to version 2.0 succeeded.\n");
  EXPECT_TRUE(SameFiles(install, release.tree_2_0));
  // What the client keeps: what it learned, and the newest feed it accepted with the key.
  EXPECT_EQ(Names(update), (std::vector<std::string>{"update.log.1", "updater-client.feed",
                                                     "updater-client.state"}));

  // Nothing waits any more: apply refuses, and a download failure says why.
  r = RunUpdatectl({"apply", install + "/updater", update, install});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("updatectl: nothing to apply in " + update), 0u) << r.err;
  server.SetFaults("*.tov corrupt 3\n");
  r = RunUpdatectl({"download", "greeter", "1.0", feed, work / "other"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("its SHA-256 is "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// A restart command that records how it was started: its arguments, where its standard
// descriptors lead, its umask and its session.
const char kRecorder[] =
    "#!/bin/sh\n"
    "std=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done | tr '\\n' ' ')\n"
    "{ for a in \"$@\"; do echo \"arg $a\"; done; echo \"std $std\"; echo \"umask $(umask)\"\n"
    "  echo \"session $(cut -d' ' -f6 /proc/$$/stat)\"; } > \"$0.new\"\n"
    "mv \"$0.new\" \"$0.out\"\n";

pid_t StartSleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Moves the modification time of `path` a minute into the past.
void MakeOlder(const std::string& path) {
  struct timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// `updatectl apply` inside a script's out=$(...) returns at once: the updater keeps nothing of
// the script's (no output, no terminal, no session, no umask), waits for the process it was given,
// and then runs the update to its end and the restart command with its arguments as given.
TEST(UpdatectlTest, ApplyHandsOverAtOnceAndTheUpdateRunsToItsEnd) {
  const Release& release = SignedRelease();
  TempDir work;
  const std::string install = MakeInstallation(work / "install", release.tree_1_0, "");
  const std::string update = work / "update", record = work / "record";
  const std::string delta = ReadFile(release.out + "/" + release.delta);
  WriteFile(update + "/update.tov", delta);
  WriteFile(record, kRecorder, 0755);
  const std::string script =
      "umask 077; out=$(\"$0\" apply --pid \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"$6\" "
      "--name x --display y -- z) && echo \"returned [$out]\"";

  pid_t app = StartSleeper();
  RunOptions quick;
  quick.timeout_seconds = 30;
  RunResult r = RunProgram({"/bin/sh", "-c", script, Updatectl(), std::to_string(app),
                            install + "/updater", update, install, work.path(), record},
                           quick);
  EXPECT_FALSE(r.timed_out) << "updatectl apply kept the script's output open";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "returned []\n");
  EXPECT_FALSE(FileExists(update + "/update.status"));
  EXPECT_TRUE(SameFiles(install, release.tree_1_0, true)) << "the updater did not wait for " << app;
  Stop(app);
  ASSERT_TRUE(WaitForFile(record + ".out"));
  const std::string started = ReadFile(record + ".out");
  EXPECT_EQ(started.substr(0, started.find("session ")),
            "arg --name\narg x\narg --display\narg y\narg --\narg z\n"
            "std /dev/null /dev/null /dev/null \numask 0022\n");
  size_t session = started.find("session ");
  ASSERT_NE(session, std::string::npos) << started;
  EXPECT_NE(std::stol(started.substr(session + 8)), static_cast<long>(getsid(0))) << started;
  EXPECT_EQ(ReadFile(update + "/update.status"), "succeeded\n");
  EXPECT_TRUE(SameFiles(install, release.tree_2_0));

  // A package put into the update directory after that run: the status is an earlier run's. It
  // goes before the updater starts, while the log stays until the updater starts its own.
  MakeOlder(update + "/update.status");
  WriteFile(update + "/update.tov", delta);
  r = RunUpdatectl({"status", update, install});
  EXPECT_EQ(r.out.substr(0, 13), "not-finished\n") << r.out;
  const std::string log = ReadFile(update + "/update.log");
  app = StartSleeper();
  r = RunUpdatectl({"apply", "--pid", std::to_string(app), install + "/updater", update, install});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(FileExists(update + "/update.status")) << "a stale status stayed";
  const std::string log_now = ReadFile(update + "/update.log");
  EXPECT_TRUE(log_now == log || log_now.empty()) << log_now;
  // While the updater waits (holding its locks), the update reads as busy, not as the stale
  // "succeeded".
  for (int i = 0; i < 1000 && !FileExists(install + "/.updater-lock"); ++i) usleep(10 * 1000);
  r = RunUpdatectl({"status", update, install});
  EXPECT_EQ(r.out.substr(0, 5), "busy\n") << r.out;
  Stop(app);
  ASSERT_TRUE(WaitForFile(update + "/update.status"));
  // The delta is for 1.0, and the installation is at 2.0 now: it fails, and nothing changes.
  r = RunUpdatectl({"status", update, install});
  EXPECT_EQ(r.out.substr(0, 7), "failed ") << r.out;
  EXPECT_NE(ReadFile(update + "/update.log"), log);
  EXPECT_TRUE(SameFiles(install, release.tree_2_0));

  // --pid 0: the updater waits for no process. A status newer than the package is final.
  r = RunUpdatectl({"apply", "--pid", "0", install + "/updater", update, install});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("nothing to apply in " + update + ": the last update failed"),
            std::string::npos) << r.err;
  MakeOlder(update + "/update.status");
  WriteFile(update + "/update.tov", delta);
  RunResult applied =
      RunAll({Updatectl(), "apply", "--pid", "0", install + "/updater", update, install});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_FALSE(applied.timed_out);
  EXPECT_EQ(ReadFile(update + "/update.status").substr(0, 8), "failed: ");
  struct stat st;
  ASSERT_EQ(stat((update + "/update.status").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, time(nullptr) - 30) << "the status is the earlier run's";
  EXPECT_TRUE(SameFiles(install, release.tree_2_0));
}

// An update cut short (the updater killed right after its journal's first records reached the
// disk), and no package any more: `updatectl recover` puts the installation back as it was, with
// nothing of the updater's left, and says what it did; a second recover has nothing to do.
TEST(UpdatectlTest, RecoverFinishesACutShortUpdateWithoutAPackage) {
  const char kStrace[] = "/usr/bin/strace";
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "NOT run: strace is not installed";
  const Release& release = SignedRelease();
  TempDir work;
  const std::string install = MakeInstallation(work / "install", release.tree_1_0, "");
  const std::string update = work / "update";
  WriteFile(update + "/update.tov", ReadFile(release.out + "/" + release.delta));
  RunOptions in_install;
  in_install.cwd = install;
  RunProgram({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e",
              "inject=fdatasync:signal=SIGKILL:when=2", install + "/updater", update, "0"},
             in_install);
  ASSERT_TRUE(FileExists(install + "/.updater-journal")) << "the update was not cut short";
  RemoveTree(update);

  RunResult r = RunUpdatectl({"state", update, install});
  EXPECT_EQ(r.out.substr(0, 12), "interrupted\n") << r.out;
  r = RunUpdatectl({"recover", "--updater", install + "/updater", install});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("an interrupted update was rolled back"), std::string::npos) << r.out;
  EXPECT_TRUE(SameFiles(install, release.tree_1_0));
  EXPECT_FALSE(FileExists(install + "/.updater-journal"));
  EXPECT_FALSE(FileExists(install + "/.updater-lock"));
  r = RunUpdatectl({"recover", install});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("nothing to recover"), std::string::npos) << r.out;
}

}  // namespace

