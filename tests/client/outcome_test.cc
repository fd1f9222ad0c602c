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
#include "test_support.h"
#include "updater_client.h"

namespace {

using namespace testing_support;
using namespace client_support;

const char kJournal[] =
    "updater journal 1\n"
    "package 0000000000000000000000000000000000000000000000000000000000000000\n";

struct Layout {
  std::vector<std::pair<std::string, std::string>> update_files;  // name, content
  bool journal = false;
};

void Lay(const Layout& layout, const std::string& update, const std::string& install) {
  for (const auto& f : layout.update_files) WriteFile(update + "/" + f.first, f.second);
  if (layout.journal) WriteFile(install + "/.updater-journal", kJournal);
}

TEST(OutcomeTest, ReadsTheStateOfTheLastUpdate) {
  const std::string signature = ReadFile(SignedRelease().out + "/" + SignedRelease().delta +
                                         ".minisig");
  struct Case {
    const char* name;
    Layout layout;
    int state;
    int code;
    const char* version;
    const char* message;
  };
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
    updater_outcome outcome;
    updater_error err;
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
      EXPECT_NE(std::string(outcome.message).find(outcome.meaning), std::string::npos);
    } else {
      EXPECT_STREQ(outcome.meaning, "");
    }
  }

  // A missing update directory: nothing waits.
  TempDir install;
  updater_outcome outcome;
  updater_error err;
  ASSERT_EQ(updater_read_outcome((install / "none").c_str(), install.path().c_str(), &outcome,
                                 &err),
            UPDATER_OK);
  EXPECT_EQ(outcome.state, UPDATER_STATE_NONE);

  // A status that the updater does not write.
  TempDir update;
  WriteFile(update / "update.status", "done\n");
  EXPECT_EQ(updater_read_outcome(update.path().c_str(), install.path().c_str(), &outcome, &err),
            UPDATER_ERR_STATUS);
  EXPECT_EQ(std::string(err.message),
            update / "update.status" + " is neither \"succeeded\" nor \"failed: N\"");
}

// While an updater holds its locks (on the update directory and on the installation), the
// update is busy: not to be started again, and not to be cleaned.
TEST(OutcomeTest, AnUpdaterAtWorkIsBusy) {
  for (bool lock_installation : {false, true}) {
    SCOPED_TRACE(lock_installation ? "installation locked" : "update directory locked");
    TempDir update, install;
    WriteFile(update / "update.tov", "p");
    // The updater locks the update directory itself, and the installation's lock file.
    int fd = lock_installation
                 ? open((install / ".updater-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                 : open(update.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    updater_outcome outcome;
    updater_error err;
    ASSERT_EQ(updater_read_outcome(update.path().c_str(), install.path().c_str(), &outcome, &err),
              UPDATER_OK);
    EXPECT_EQ(outcome.state, UPDATER_STATE_BUSY);
    EXPECT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err), UPDATER_ERR_BUSY);
    EXPECT_TRUE(FileExists(update / "update.tov"));
    const char* restart[] = {"/bin/true", nullptr};
    EXPECT_EQ(updater_launch(UpdaterBinary().c_str(), update.path().c_str(),
                             install.path().c_str(), nullptr, restart, &err),
              UPDATER_ERR_BUSY);
    close(fd);
  }
}

TEST(OutcomeTest, CleaningRemovesWhatAnUpdateLeftAndNothingElse) {
  TempDir update, install;
  for (const char* name : {"update.tov", "update.tov.minisig", "update.status", "update.log",
                           "update.manifest", "3.patch", "12.patch", "update.tov.minisig.part",
                           "update.tov.0123abcd.part", "notes.txt", "a.patch", "update.tov.old"}) {
    WriteFile(update / name, "x");
  }
  WriteFile(install / "app", "app");
  updater_error err;
  ASSERT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err), UPDATER_OK)
      << err.message;
  EXPECT_EQ(Names(update.path()),
            (std::vector<std::string>{"a.patch", "notes.txt", "update.tov.old"}));
  EXPECT_EQ(Names(install.path()), std::vector<std::string>{"app"});
  // Again, and on a directory that is not there: nothing to do.
  EXPECT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err), UPDATER_OK);
  EXPECT_EQ(updater_clean((update / "none").c_str(), install.path().c_str(), &err), UPDATER_OK);

  // An update that has not finished keeps everything it needs.
  WriteFile(update / "update.tov", "p");
  WriteFile(install / ".updater-journal", kJournal);
  EXPECT_EQ(updater_clean(update.path().c_str(), install.path().c_str(), &err),
            UPDATER_ERR_NOT_FINISHED);
  EXPECT_NE(std::string(err.message).find("has not finished (it holds the updater's journal)"),
            std::string::npos)
      << err.message;
  EXPECT_TRUE(FileExists(update / "update.tov"));
}

// A stand-in for the updater that records how it was started: its working directory, its
// arguments, its descriptors, and its blocked and ignored signals.
const char kRecorder[] =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/started\"\n"
    "{ pwd; for a in \"$@\"; do echo \"arg $a\"; done\n"
    "  ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo\n"
    "  grep -E '^Sig(Blk|Ign)' /proc/$$/status; } > \"$out.new\"\n"
    "mv \"$out.new\" \"$out\"\n";

TEST(OutcomeTest, StartsTheUpdaterInTheInstallationWithTheRestartCommand) {
  TempDir tools, update, install;
  WriteFile(tools / "updater", kRecorder, 0755);
  WriteFile(update / "update.tov", "p");
  WriteFile(install / "bin/app", "#!/bin/sh\n", 0755);

  // What the application may have that the updater must not get: a descriptor without
  // close-on-exec, a blocked signal, an ignored one.
  int leaked = open("/dev/null", O_RDONLY);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore = {}, old_usr2;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_usr2);

  // Relative paths are made absolute for the updater, which runs elsewhere.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(update.path().c_str()), 0);
  const char* restart[] = {"bin/app", "--updated", "two words", "--", "--name", nullptr};
  updater_error err;
  int rc = updater_launch((tools / "updater").c_str(), ".", install.path().c_str(),
                          install.path().c_str(), restart, &err);
  ASSERT_EQ(chdir(cwd), 0);
  close(leaked);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_EQ(rc, UPDATER_OK) << err.message;
  EXPECT_STREQ(err.message, "");

  ASSERT_TRUE(WaitForFile(tools / "started"));
  std::string expected = install.path() + "\n" + "arg " + update.path() + "\n" + "arg " +
                         std::to_string(getpid()) + "\n" + "arg " + install.path() + "\n" +
                         "arg bin/app\narg --updated\narg two words\narg --\narg --name\n";
  std::string started = ReadFile(tools / "started");
  EXPECT_EQ(started.substr(0, expected.size()), expected) << started;
  // The shell keeps descriptors of its own from 10 up; below that only 0, 1 and 2 are open.
  ASSERT_LT(leaked, 10);
  EXPECT_NE(started.find("\n0 1 2 "), std::string::npos) << started;
  EXPECT_EQ(started.find(" " + std::to_string(leaked) + " "), std::string::npos)
      << "the application's descriptor " << leaked << " reached the updater: " << started;
  auto mask = [&](const char* name) {
    size_t at = started.find(name);
    return at == std::string::npos ? ~0ull : std::stoull(started.substr(at + 8, 16), nullptr, 16);
  };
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
      {"a toolkit option", updater, {"bin/app", "--display=:9"}, true, UPDATER_ERR_ARGUMENT,
       "the restart argument \"--display=:9\" would be taken by the updater's toolkit"},
      {"another toolkit option", updater, {"bin/app", "--name", "x"}, true, UPDATER_ERR_ARGUMENT,
       "\"--name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((update / "update.tov").c_str());
    if (c.package) WriteFile(update / "update.tov", "p");
    std::vector<const char*> restart = c.restart;
    restart.push_back(nullptr);
    updater_error err;
    EXPECT_EQ(updater_launch(c.updater.c_str(), update.path().c_str(), install.path().c_str(),
                             nullptr, restart.data(), &err),
              c.code);
    EXPECT_NE(std::string(err.message).find(c.words), std::string::npos) << err.message;
  }
  // A finished update is not started again before it is cleaned.
  WriteFile(update / "update.status", "succeeded\n");
  updater_error err;
  EXPECT_EQ(updater_launch(updater.c_str(), update.path().c_str(), install.path().c_str(),
                           nullptr, nullptr, &err),
            UPDATER_ERR_ARGUMENT);
  EXPECT_NE(std::string(err.message).find("the last update succeeded"), std::string::npos)
      << err.message;
  EXPECT_EQ(updater_launch_for(0, updater.c_str(), update.path().c_str(), install.path().c_str(),
                               nullptr, nullptr, &err),
            UPDATER_ERR_ARGUMENT);
  EXPECT_STREQ(updater_result_name(UPDATER_ERR_HASH), "UPDATER_ERR_HASH");
  EXPECT_STREQ(updater_result_name(99), "UPDATER_ERR_99");
}

}  // namespace
