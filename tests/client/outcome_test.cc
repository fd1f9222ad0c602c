// After the restart: the outcome of the last update read from update.status and the updater's
// journal, the cleaning of the update directory, and how the updater is started.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "common/status.h"
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;

// The text is the same wherever a test plants a journal. What varies between cases is whether the
// file exists and how old it is, so the expected states follow from those two things.
const char kJournal[] =
    "updater journal 1\n"
    "package 0000000000000000000000000000000000000000000000000000000000000000\n";

// One starting position on disk: files for the update directory, plus a flag for a journal in the
// installation. A default Layout stands for two empty directories.
struct Layout {
  std::vector<std::pair<std::string, std::string>> update_files;  // name, content
  bool journal = false;
};

// Removes nothing, so both directories must be fresh. Files are written in list order, which
// matters for their times: a status older than the package counts as an earlier run's, so the
// cases name update.tov before update.status.
void Lay(const Layout& layout, const std::string& update, const std::string& install) {
  for (const auto& f : layout.update_files) WriteFile(update + "/" + f.first, f.second);
  if (layout.journal) WriteFile(install + "/.updater-journal", kJournal);
}

// Each row is laid out in new directories and read once through updater_read_outcome. The state,
// code and version must match exactly, the message only in part.
TEST(OutcomeTest, ReadsTheStateOfTheLastUpdate) {
  // A real signature is needed because the expected version comes from it: the package in these
  // cases is the single byte "p". With the signature beside it the outcome says 2.0, and without
  // it the version is an empty string.
  const std::string signature = ReadFile(SignedRelease().out + "/" + SignedRelease().delta +
                                         ".minisig");
  struct Case {
    const char* name;
    Layout layout;
    int state;
    int code;
    const char* version;
    // A fragment that the message must contain, not the whole text, so "has not finished" is
    // enough for the journal cases.
    const char* message;
  };
  // The number after "failed: " is passed on even when no meaning is known for it: "failed: 77",
  // here also without its newline, gives FAILED with code 77 and "an unknown failure". A journal
  // outranks a finished status: "succeeded" beside one is still NOT_FINISHED.
  const std::vector<Case> cases = {
      {"nothing", {{}, false}, UPDATER_STATE_NONE, 0, "", "No update is waiting."},
      {"only a log", {{{"update.log", "x\n"}}, false}, UPDATER_STATE_NONE, 0, "",
       "No update is waiting."},
      {"succeeded",
       {{{"update.tov", "p"}, {"update.tov.minisig", signature}, {"update.status", "succeeded\n"}},
        false},
       UPDATER_STATE_SUCCEEDED, 0, "2.0", "The update to version 2.0 succeeded."},
      {"succeeded, unsigned", {{{"update.status", "succeeded\n"}}, false},
       UPDATER_STATE_SUCCEEDED, 0, "", "The update succeeded."},
      {"failed: 4",
       {{{"update.tov", "p"}, {"update.tov.minisig", signature}, {"update.status", "failed: 4\n"}},
        false},
       UPDATER_STATE_FAILED, 4, "2.0",
       "The update to version 2.0 failed: a file to be patched is not the version the patch was "
       "made for (checksum mismatch) (code 4). The installation was left as it was; "},
      {"failed: 9", {{{"update.status", "failed: 9\n"}}, false}, UPDATER_STATE_FAILED, 9, "",
       "The update failed: the package's signature is missing or wrong, or the trusted key is "
       "unusable (code 9)."},
      {"failed: 77", {{{"update.status", "failed: 77"}}, false}, UPDATER_STATE_FAILED, 77, "",
       "an unknown failure (code 77)"},
      {"a package and no status", {{{"update.tov", "p"}, {"update.tov.minisig", signature}}, false},
       UPDATER_STATE_NOT_FINISHED, 0, "2.0",
       "The update to version 2.0 has not finished: the updater must run again."},
      {"a status and the journal",
       {{{"update.tov", "p"}, {"update.status", "succeeded\n"}}, true},
       UPDATER_STATE_NOT_FINISHED, 0, "", "The update has not finished"},
      {"the journal without a package", {{}, true}, UPDATER_STATE_NOT_FINISHED, 0, "",
       "has not finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    Lay(c.layout, update.path(), install.path());
    updater_outcome outcome = UPDATER_OUTCOME_INIT;
    updater_error err = UPDATER_ERROR_INIT;
    ASSERT_EQ(updater_read_outcome(update.path().c_str(), install.path().c_str(), &outcome, &err),
              UPDATER_OK)
        << err.message;
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_STREQ(outcome.version, c.version);
    EXPECT_NE(std::string(outcome.message).find(c.message), std::string::npos)
        << outcome.message;
    if (c.state == UPDATER_STATE_FAILED) {
      EXPECT_NE(std::string(outcome.message).find(c.message), std::string::npos);
      // The meaning must appear word for word within the message, so the two texts cannot drift
      // apart.
      EXPECT_NE(std::string(outcome.message).find(outcome.meaning), std::string::npos);
    } else {
      // Must be an empty string and not a null pointer: EXPECT_STREQ tells the two apart.
      EXPECT_STREQ(outcome.meaning, "");
    }
  }

  // A missing update directory: nothing waits.
  TempDir install;
  updater_outcome outcome = UPDATER_OUTCOME_INIT;
  updater_error err = UPDATER_ERROR_INIT;
  // A directory that does not exist is a normal answer, UPDATER_OK with state NONE, and not an
  // error.
  ASSERT_EQ(updater_read_outcome((install / "none").c_str(), install.path().c_str(), &outcome,
                                 &err),
            UPDATER_OK);
  EXPECT_EQ(outcome.state, UPDATER_STATE_NONE);

  // A status that the updater does not write.
  TempDir update;
  WriteFile(update / "update.status", "done\n");
  // Unlike an unknown failure code, an unknown word makes the whole call fail. The message is
  // compared in full, path included, so rewording it in the library breaks this test.
  EXPECT_EQ(updater_read_outcome(update.path().c_str(), install.path().c_str(), &outcome, &err),
            UPDATER_ERR_STATUS);
  EXPECT_EQ(std::string(err.message),
            update / "update.status" + " is neither \"succeeded\" nor \"failed: N\"");
}

// Sets the modification time of `path` to `seconds` after the epoch.
void SetTime(const std::string& path, time_t seconds) {
  // Access and modification time both get whole seconds with no nanoseconds, so two files given
  // the same value are exactly equal in age. The cases about "the same second" depend on that.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A failed ASSERT in a helper leaves the helper, not the test that called it. The test would go
  // on with the file's real time, but is still reported as failed.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An update that has not finished is STUCK in a process that the updater started after its run
// (NO_EM_RESTART is in its environment), with the cause that the files tell; elsewhere it is
// NOT_FINISHED, as before. A status older than the waiting package is an earlier run's.
TEST(OutcomeTest, AnUpdateTheUpdaterCouldNotFinishIsStuckWhereTheUpdaterStartedTheCaller) {
  struct Case {
    const char* name;
    // update.status (none: ""), with its time; the journal's and the package's times (0: none).
    const char* status;
    // Only the order of the times matters, not their distance from the present.
    time_t status_time, journal_time, package_time;
    bool started_by_updater;
    int state, code;
    std::vector<std::string> words;  // in the message
  };
  // The age of the status decides whose run it describes. With "failed: 8" at 2000 and the journal
  // at 1000, the run that left the journal wrote the status, so the state is STUCK with code 8.
  // With the times swapped, a later run was cut short: the state is still STUCK, but the code is 0
  // because the old status no longer counts. Equal times count as the same run, against the
  // journal and against the package.
  const std::vector<Case> cases = {
      {"a run failed and left the journal", "failed: 8\n", 2000, 1000, 500, true,
       UPDATER_STATE_STUCK, 8,
       {"The update could not finish: the updater failed: corrupt data", "(code 8)",
        "/.updater-journal is still there", "/update.log tells more.",
        "Starting the updater again now would end the same way"}},
      {"the same, at the same second", "failed: 7\n", 1000, 1000, 500, true, UPDATER_STATE_STUCK,
       7, {"a file or directory cannot be created, written or removed (code 7)"}},
      {"the same, started by the user", "failed: 8\n", 2000, 1000, 500, false,
       UPDATER_STATE_NOT_FINISHED, 0,
       {"has not finished: the updater must run again. The last run failed: corrupt data"}},
      {"a run succeeded and left the journal", "succeeded\n", 2000, 1000, 500, true,
       UPDATER_STATE_STUCK, 0, {"reported success but could not remove its journal"}},
      {"a status older than the journal: cut short", "failed: 8\n", 1000, 2000, 500, false,
       UPDATER_STATE_NOT_FINISHED, 0, {"has not finished: the updater must run again."}},
      {"the same, started by the updater", "failed: 8\n", 1000, 2000, 500, true,
       UPDATER_STATE_STUCK, 0,
       {"the updater left no outcome in ", ", and ", "/.updater-journal is still there."}},
      {"no status after a run", "", 0, 0, 500, true, UPDATER_STATE_STUCK, 0,
       {"The update could not finish: the updater left no outcome in "}},
      {"a package that waits", "", 0, 0, 500, false, UPDATER_STATE_NOT_FINISHED, 0,
       {"has not finished"}},
      {"a status older than the package", "succeeded\n", 1000, 0, 2000, false,
       UPDATER_STATE_NOT_FINISHED, 0, {"has not finished"}},
      {"the same, started by the updater", "failed: 4\n", 1000, 0, 2000, true,
       UPDATER_STATE_STUCK, 0, {"the updater left no outcome in "}},
      {"a status of the package's second", "succeeded\n", 1000, 0, 1000, true,
       UPDATER_STATE_SUCCEEDED, 0, {"The update succeeded."}},
      {"a status newer than the package", "failed: 4\n", 2000, 0, 1000, true,
       UPDATER_STATE_FAILED, 4, {"The update failed: "}},
      {"nothing, started by the updater", "", 0, 0, 0, true, UPDATER_STATE_NONE, 0,
       {"No update is waiting."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    // The time is set after the write, since writing the file would stamp it with the present. As
    // all times are set explicitly, the order in which the three files are created has no effect
    // here.
    if (c.package_time) {
      WriteFile(update / "update.tov", "p");
      SetTime(update / "update.tov", c.package_time);
    }
    if (*c.status) {
      WriteFile(update / "update.status", c.status);
      SetTime(update / "update.status", c.status_time);
    }
    if (c.journal_time) {
      WriteFile(install / ".updater-journal", kJournal);
      SetTime(install / ".updater-journal", c.journal_time);
    }
    // The environment belongs to the whole process, so the variable is set for this one call and
    // removed before the ASSERT on the result. An early return with it still set would turn later
    // NOT_FINISHED cases into STUCK ones.
    if (c.started_by_updater) setenv("NO_EM_RESTART", "", 1);
    updater_outcome outcome = UPDATER_OUTCOME_INIT;
    updater_error err = UPDATER_ERROR_INIT;
    int rc = updater_read_outcome(update.path().c_str(), install.path().c_str(), &outcome, &err);
    unsetenv("NO_EM_RESTART");
    ASSERT_EQ(rc, UPDATER_OK) << err.message;
    EXPECT_EQ(outcome.state, c.state) << outcome.message;
    EXPECT_EQ(outcome.code, c.code);
    // The meaning follows the code, not the state: STUCK with code 8 carries one, while STUCK with
    // code 0 has an empty string.
    EXPECT_STREQ(outcome.meaning, c.code ? StatusMeaning(c.code) : "");
    for (const std::string& words : c.words) {
      EXPECT_NE(std::string(outcome.message).find(words), std::string::npos)
          << "\"" << words << "\" is not in: " << outcome.message;
    }
  }
}

// While an updater holds its locks (on the update directory and on the installation), the
// update is busy: not to be started again, and not to be cleaned.
TEST(OutcomeTest, AnUpdaterAtWorkIsBusy) {
  // Two rounds, each with a single lock held, show that either lock alone is enough to make the
  // update busy.
  for (bool lock_installation : {false, true}) {
    SCOPED_TRACE(lock_installation ? "installation locked" : "update directory locked");
    TempDir update, install;
    // Without a lock this package would read as NOT_FINISHED, so the BUSY expected below can come
    // from the lock alone.
    WriteFile(update / "update.tov", "p");
    // The updater locks the update directory itself, and the installation's lock file.
    int fd = lock_installation
                 ? open((install / ".updater-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                 : open(update.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock belongs to the open file description, so a lock taken here also conflicts with a
    // descriptor the library opens itself, although both are in one process. If the open above
    // failed, fd is -1 and this assertion stops the test.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    updater_outcome outcome = UPDATER_OUTCOME_INIT;
    updater_error err = UPDATER_ERROR_INIT;
    // For a reader, busy is a state and the call succeeds. For cleaning and launching, below, the
    // same condition is an error code.
    ASSERT_EQ(updater_read_outcome(update.path().c_str(), install.path().c_str(), &outcome, &err),
              UPDATER_OK);
    EXPECT_EQ(outcome.state, UPDATER_STATE_BUSY);
    EXPECT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err), UPDATER_ERR_BUSY);
    EXPECT_TRUE(FileExists(update / "update.tov"));
    // A restart program that exists and can be run, so that the launch is not refused on its
    // account.
    const char* restart[] = {"/bin/true", nullptr};
    EXPECT_EQ(updater_launch(UpdaterBinary().c_str(), update.path().c_str(),
                             install.path().c_str(), nullptr, restart, &err),
              UPDATER_ERR_BUSY);
    // Closing the one descriptor releases the lock. The file that was locked is not removed here.
    close(fd);
  }
}

// The names mix what an update leaves with near misses. Numbered patches such as 3.patch and
// 12.patch go but a.patch stays, and the .part files go but update.tov.old stays.
TEST(OutcomeTest, CleaningRemovesWhatAnUpdateLeftAndNothingElse) {
  TempDir update, install;
  for (const char* name : {"update.tov", "update.tov.minisig", "update.status", "update.log",
                           "update.status.new", "update.manifest", "3.patch", "12.patch",
                           "update.tov.minisig.part", "update.tov.0123abcd.part", "notes.txt",
                           "a.patch", "update.tov.old"}) {
    // The status thus holds "x", which is neither of the two valid forms. Cleaning has to cope
    // with that, and does not take the package beside it for an unfinished update.
    WriteFile(update / name, "x");
  }
  WriteFile(install / "app", "app");
  // The file is there but nobody holds a lock on it. Its presence must not be read as busy, and
  // cleaning removes it, which leaves "app" alone in the installation.
  WriteFile(install / ".updater-lock", "", 0600);  // left by a killed updater
  updater_error err = UPDATER_ERROR_INIT;
  ASSERT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err), UPDATER_OK)
      << err.message;
  EXPECT_EQ(Names(update.path()),
            (std::vector<std::string>{"a.patch", "notes.txt", "update.log.1", "update.tov.old"}))
      << "the log is kept as update.log.1";
  EXPECT_EQ(Names(install.path()), std::vector<std::string>{"app"});
  // Again, and on a directory that is not there: nothing to do.
  EXPECT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err), UPDATER_OK);
  EXPECT_EQ(updater_clean((update / "none").c_str(), install.path().c_str(), &err), UPDATER_OK);

  // An update that has not finished keeps everything it needs.
  WriteFile(update / "update.tov", "p");
  // The journal is what blocks cleaning: the first call above removed a package that had none.
  WriteFile(install / ".updater-journal", kJournal);
  EXPECT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err),
            UPDATER_ERR_NOT_FINISHED);
  EXPECT_NE(std::string(err.message).find("has not finished (it holds the updater's journal)"),
            std::string::npos)
      << err.message;
  EXPECT_TRUE(FileExists(update / "update.tov"));
}

// A stand-in for the updater that records how it was started: its working directory, its
// arguments, its descriptors and where the standard ones lead, its umask and session, and its
// blocked and ignored signals.
const char kRecorder[] =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/started\"\n"
    "std=$(for fd in 0 1 2; do echo \"fd $fd $(readlink /proc/$$/fd/$fd)\"; done)\n"
    // Listed with no pipeline running: the shell would hold the pipes' descriptors meanwhile.
    "ls /proc/$$/fd > \"$out.fds\"\n"
    "{ pwd; for a in \"$@\"; do echo \"arg $a\"; done\n"
    "  sort -n \"$out.fds\" | tr '\\n' ' '; echo\n"
    "  echo \"$std\"\n"
    "  echo \"umask $(umask)\"; echo \"session $(cut -d' ' -f6 /proc/$$/stat)\"\n"
    "  echo \"trial ${UPDATER_TRIAL_FD-none}\"\n"
    // Read by the shell itself: while it forks a command, dash blocks every signal for a moment,
    // and a command reading the shell's status then could see that mask.
    "  while IFS= read -r line; do case $line in Sig[BI][lg][kn]:*) echo \"$line\";; esac\n"
    "  done < /proc/$$/status; } > \"$out.new\"\n"
    "mv \"$out.new\" \"$out\"\n";

// Runs the recording script in the updater's place, then compares what it wrote with what the
// launch promises. The caller's own state is made awkward first, so that anything inherited by
// mistake shows up in the record.
TEST(OutcomeTest, StartsTheUpdaterInTheInstallationWithTheRestartCommand) {
  TempDir tools, update, install;
  // Named and marked executable like a real updater, because a launch refuses a file that cannot
  // be run. The script writes its record next to itself, in tools.
  WriteFile(tools / "updater", kRecorder, 0755);
  WriteFile(update / "update.tov", "p");
  WriteFile(install / "bin/app", "#!/bin/sh\n", 0755);

  // What the application may have that the updater must not get: a descriptor without
  // close-on-exec, a blocked signal, an ignored one.
  int leaked = open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC, so it would survive an exec unless the launch closes it.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal stays blocked across fork and exec, so the launch has to clear the mask
  // itself. The old mask is kept for restoring.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore = {}, old_usr2;
  ignore.sa_handler = SIG_IGN;
  // exec resets caught signals to their default but leaves ignored ones ignored, which is why
  // SIG_IGN is used here and not a handler.
  sigaction(SIGUSR2, &ignore, &old_usr2);

  // Relative paths are made absolute for the updater, which runs elsewhere.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Makes "." mean the update directory for the call below. The record must then show the full
  // path, as the updater runs in the installation.
  ASSERT_EQ(chdir(update.path().c_str()), 0);
  // Options of the updater's toolkit and "--" reach the application as they are.
  const char* restart[] = {"bin/app",   "--updated", "two words", "--name", "x",
                           "--display", ":9",        "--",        "--name", nullptr};
  // Differs from the 0022 expected in the record, so an inherited umask would be noticed.
  const mode_t old_umask = umask(077);
  // A new version on trial that hands over an update: its trial's descriptor is its own.
  setenv("UPDATER_TRIAL_FD", "3", 1);
  updater_error err = UPDATER_ERROR_INIT;
  int rc = updater_launch((tools / "updater").c_str(), ".", install.path().c_str(),
                          install.path().c_str(), restart, &err);
  // From here on the process-wide settings are put back before the result is checked, so a failed
  // launch does not disturb the tests that follow.
  unsetenv("UPDATER_TRIAL_FD");
  ASSERT_EQ(chdir(cwd), 0);
  umask(old_umask);
  close(leaked);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_EQ(rc, UPDATER_OK) << err.message;
  EXPECT_STREQ(err.message, "");

  // The launch does not wait for the updater to end. The script writes to a temporary name and
  // renames it last, so once this file exists it is complete.
  ASSERT_TRUE(WaitForFile(tools / "started"));
  // The first line is the working directory, followed by the arguments in order: "--", the update
  // directory, the caller's process id, the installation, then the restart command unchanged, with
  // "two words" still one argument.
  std::string expected = install.path() + "\n" + "arg --\narg " + update.path() + "\n" + "arg " +
                         std::to_string(getpid()) + "\n" + "arg " + install.path() + "\n" +
                         "arg bin/app\narg --updated\narg two words\narg --name\narg x\n"
                         "arg --display\narg :9\narg --\narg --name\n";
  std::string started = ReadFile(tools / "started");
  EXPECT_EQ(started.substr(0, expected.size()), expected) << started;
  // The shell keeps descriptors of its own from 10 up; below that only 0, 1 and 2 are open.
  ASSERT_LT(leaked, 10);
  EXPECT_NE(started.find("\n0 1 2 "), std::string::npos) << started;
  // The spaces on both sides keep a digit from matching inside a longer number: a leaked 1 would
  // not be found in "10".
  EXPECT_EQ(started.find(" " + std::to_string(leaked) + " "), std::string::npos)
      << "the application's descriptor " << leaked << " reached the updater: " << started;
  // No terminal, no caller's output: /dev/null, a session of its own, the documented umask.
  EXPECT_NE(started.find("fd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\n"), std::string::npos)
      << started;
  EXPECT_NE(started.find("\numask 0022\n"), std::string::npos) << started;
  // The script prints "none" only if the variable is unset. One that is set but empty would give
  // an empty word and fail here.
  EXPECT_NE(started.find("\ntrial none\n"), std::string::npos) << started;
  size_t session_at = started.find("\nsession ");
  ASSERT_NE(session_at, std::string::npos) << started;
  // The 9 skips the newline and "session ", and stol stops at the end of the line. A number equal
  // to the caller's session would mean the updater is still tied to it.
  EXPECT_NE(std::stol(started.substr(session_at + 9)), static_cast<long>(getsid(0))) << started;
  // Reads the 16 hex digits after a label such as "SigBlk:" and its tab, 8 characters in all. If
  // the label is missing the result has all bits set, so the checks below fail and do not pass by
  // accident.
  auto mask = [&](const char* name) {
    size_t at = started.find(name);
    return at == std::string::npos ? ~0ull : std::stoull(started.substr(at + 8, 16), nullptr, 16);
  };
  // Signal n is bit n-1 of the mask. Where SIGUSR1 is 10, that is bit 9, or 0x200.
  EXPECT_EQ(mask("SigBlk:\t") & (1ull << (SIGUSR1 - 1)), 0u) << "SIGUSR1 is still blocked";
  EXPECT_EQ(mask("SigIgn:\t") & (1ull << (SIGUSR2 - 1)), 0u) << "SIGUSR2 is still ignored";
}

TEST(OutcomeTest, RefusesToStartWhatCannotWork) {
  TempDir update, install;
  WriteFile(install / "bin/app", "#!/bin/sh\n", 0755);
  WriteFile(install / "data.txt", "not a program");
  const std::string updater = UpdaterBinary();
  struct Case {
    const char* name;
    std::string updater;
    std::vector<const char*> restart;  // empty: none
    bool package;
    int code;
    std::string words;
  };
  // Each row spoils one thing and leaves the rest valid. The code is the same for all of them, so
  // the words are what shows which check refused. Relative restart paths are looked up in the
  // installation: "bin/none" is reported as a path below it.
  const std::vector<Case> cases = {
      {"no package waits", updater, {"bin/app"}, false, UPDATER_ERR_ARGUMENT,
       "nothing to apply in " + update.path() + ": no package waits there"},
      {"no updater", install / "updater", {"bin/app"}, true, UPDATER_ERR_ARGUMENT,
       "can't find the updater program " + install / "updater"},
      {"an updater that is no program", install / "data.txt", {"bin/app"}, true,
       UPDATER_ERR_ARGUMENT, " is not an executable file"},
      {"no restart program", updater, {"bin/none"}, true, UPDATER_ERR_ARGUMENT,
       "can't find the restart program " + install / "bin/none"},
      {"a restart program that is no program", updater, {"data.txt"}, true, UPDATER_ERR_ARGUMENT,
       "the restart program " + install / "data.txt" + " is not an executable file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directories are shared by all rows, so a package from the row before must go first. On
    // the first round there is nothing to remove and the failure is ignored.
    unlink((update / "update.tov").c_str());
    if (c.package) WriteFile(update / "update.tov", "p");
    std::vector<const char*> restart = c.restart;
    // The restart command is passed as a list ended by a null pointer. The row is const, so the
    // end marker is added to a copy.
    restart.push_back(nullptr);
    updater_error err = UPDATER_ERROR_INIT;
    EXPECT_EQ(updater_launch(c.updater.c_str(), update.path().c_str(), install.path().c_str(),
                             nullptr, restart.data(), &err),
              c.code);
    EXPECT_NE(std::string(err.message).find(c.words), std::string::npos) << err.message;
  }
  // A finished update is not started again before it is cleaned.
  WriteFile(update / "update.status", "succeeded\n");
  updater_error err = UPDATER_ERROR_INIT;
  // The last row left its package in place, and the status was written after it, so it counts as
  // the outcome of that package. The refusal therefore names the status and not a lack of anything
  // to apply.
  EXPECT_EQ(updater_launch(updater.c_str(), update.path().c_str(), install.path().c_str(),
                           nullptr, nullptr, &err),
            UPDATER_ERR_ARGUMENT);
  EXPECT_NE(std::string(err.message).find("the last update succeeded"), std::string::npos)
      << err.message;
  EXPECT_EQ(updater_launch_for(0, updater.c_str(), update.path().c_str(), install.path().c_str(),
                               nullptr, nullptr, &err),
            UPDATER_ERR_ARGUMENT);
  EXPECT_STREQ(updater_result_name(UPDATER_ERR_HASH), "UPDATER_ERR_HASH");
  // A code without a name still yields a usable text that contains the number.
  EXPECT_STREQ(updater_result_name(99), "UPDATER_ERR_99");
}

// updater_read_state tells apart what updater_read_outcome reports as one state, and reports the
// older state there; an unreadable status is a state of its own that cleaning removes.
TEST(OutcomeTest, ReadStateTellsTheFinerStates) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> update_files;
    bool journal;
    // state is what updater_read_state must give and old_state what updater_read_outcome must give
    // for the same files. An old_state of -1 means that the older call fails with
    // UPDATER_ERR_STATUS.
    int state, old_state, code;
    const char* version;
    std::vector<std::string> words;  // in the message of updater_read_state
  };
  // The first line decides whether the file is believed: the last row has the same "failed" line
  // under a different first line, and it is ignored.
  const std::string lessons = "updater-client-state 1\nfailed 2.0 full 10\n";
  // The cause is taken from the line just before "failed: 10", not from the start or the end of
  // the log. Another row has a line after "failed: 8", and that one must not be taken for the
  // cause.
  const std::string old_log =
      "PREPARE PATCH lib/x\nversion check failed: the record is damaged\nfailed: 10\n";
  // In the reinstall row no status is left, so the version 2.0 and code 10 can come only from the
  // state file, and the cause from update.log.1. The older call sees nothing there and says NONE.
  const std::vector<Case> cases = {
      {"a package waits", {{"update.tov", "p"}}, false, UPDATER_STATE_PENDING,
       UPDATER_STATE_NOT_FINISHED, 0, "", {"is waiting: restart the application to update."}},
      {"the journal", {{"update.tov", "p"}}, true, UPDATER_STATE_INTERRUPTED,
       UPDATER_STATE_NOT_FINISHED, 0, "", {"has not finished: the updater must run again."}},
      {"the journal without a package", {}, true, UPDATER_STATE_INTERRUPTED,
       UPDATER_STATE_NOT_FINISHED, 0, "", {"has not finished"}},
      {"an empty status", {{"update.status", ""}}, false, UPDATER_STATE_UNREADABLE, -1, 0, "",
       {"/update.status is neither \"succeeded\" nor \"failed: N\"",
        "Cleaning the update directory removes it."}},
      {"a garbage status beside a package", {{"update.tov", "p"}, {"update.status", "\x01zz"}},
       false, UPDATER_STATE_UNREADABLE, -1, 0, "", {"is neither"}},
      {"a failure with its cause in the log",
       {{"update.status", "failed: 8\n"},
        {"update.log", "PREPARE PATCH bin/a\nthe file to patch has 9 bytes, the patch was made "
                       "for 7\nfailed: 8\ncalling QuitProgressUI\n"}},
       false, UPDATER_STATE_FAILED, UPDATER_STATE_FAILED, 8, "",
       {"failed: corrupt data", "(code 8): the file to patch has 9 bytes, the patch was made for 7.",
        "/update.log tells more."}},
      {"a full package failed, cleaned since", {{"updater-client.state", lessons},
                                                {"update.log.1", old_log}},
       false, UPDATER_STATE_NEEDS_REINSTALL, UPDATER_STATE_NONE, 10, "2.0",
       {"This installation cannot be updated to 2.0: reinstall.",
        "(code 10): version check failed: the record is damaged.", "/update.log.1 tells more."}},
      {"a damaged lessons file is no lessons", {{"updater-client.state", "garbage\nfailed 2.0 full 10\n"}},
       false, UPDATER_STATE_NONE, UPDATER_STATE_NONE, 0, "", {"No update is waiting."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    Lay({c.update_files, c.journal}, update.path(), install.path());
    updater_outcome outcome = UPDATER_OUTCOME_INIT;
    updater_error err = UPDATER_ERROR_INIT;
    ASSERT_EQ(updater_read_state(update.path().c_str(), install.path().c_str(), &outcome, &err),
              UPDATER_OK)
        << err.message;
    EXPECT_EQ(outcome.state, c.state) << outcome.message;
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_STREQ(outcome.version, c.version);
    for (const std::string& words : c.words) {
      EXPECT_NE(std::string(outcome.message).find(words), std::string::npos)
          << "\"" << words << "\" is not in: " << outcome.message;
    }
    // Reads the same untouched files again, into the same outcome. This relies on
    // updater_read_state having changed nothing that the older call looks at.
    int rc = updater_read_outcome(update.path().c_str(), install.path().c_str(), &outcome, &err);
    if (c.old_state == -1) {
      EXPECT_EQ(rc, UPDATER_ERR_STATUS) << "as before: an error";
    } else {
      ASSERT_EQ(rc, UPDATER_OK) << err.message;
      EXPECT_EQ(outcome.state, c.old_state);
    }
    // The documented flow: a final state is cleaned, and then nothing waits.
    if (c.state == UPDATER_STATE_UNREADABLE || c.state == UPDATER_STATE_FAILED) {
      // Covers the unreadable status too, so a damaged file cannot block the application for good.
      ASSERT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err), UPDATER_OK)
          << err.message;
      ASSERT_EQ(updater_read_state(update.path().c_str(), install.path().c_str(), &outcome, &err),
                UPDATER_OK);
      // In the row with a log, its kept copy update.log.1 must not bring the failure back as a
      // state.
      EXPECT_EQ(outcome.state, UPDATER_STATE_NONE) << outcome.message;
    }
  }
}

}  // namespace
