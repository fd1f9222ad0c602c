// An update is all or nothing, end to end through the real updater binary: a rollback undoes
// exactly what the run did, two updaters on one installation take turns, termination signals
// never stop an update half-way, nothing that is not a regular file is read or waited for, and an
// update of thousands of patches needs no more open files than one.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/guards.h"
#include "robustness_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace robustness;
using Clock = std::chrono::steady_clock;

// Runs the updater in `install`; returns "update.status".
std::string Update(const std::string& update_dir, const std::string& install,
                   int timeout_seconds = 60) {
  UpdaterRun how;
  how.timeout_seconds = timeout_seconds;
  RunUpdater(update_dir, install, how);
  return UpdateStatus(update_dir);
}

// ---------------------------------------------------------------------------------------------
// Rollbacks

const char kOld[] = "the installed version of the file\n";
const char kNew[] = "the first new version\n";
const char kNewer[] = "the second new version, longer\n";
// A line that fails while it executes: its item is no bzip2 stream.
const char kFailingLine[] = "add \"zz-broken\"\n";
const PackageItem kBrokenItem = {"zz-broken", "not bzip2 data", 0644, true};

struct RollbackCase {
  const char* name;
  std::string lines;                 // before the failing line
  std::vector<PackageItem> items;
  int status;                        // the status the run ends with
};

TEST(RollbackTest, EachCaseEndsExactlyAsBefore) {
  const std::string to_new = PatchBetween(kOld, kNew);
  const RollbackCase cases[] = {
      {"stale backup beside a file", "patch \"p\" \"x\"\n", {{"p", to_new}}, 8},
      {"add then patch", "add \"x\"\npatch \"p\" \"x\"\n", {{"x", kNew}, {"p", to_new}}, 4},
      {"patch then patch", "patch \"p\" \"x\"\npatch \"q\" \"x\"\n",
       {{"p", to_new}, {"q", PatchBetween(kOld, kNewer)}}, 4},
      {"add then remove", "add \"x\"\nremove \"x\"\n", {{"x", kNew}}, 8},
      {"remove then add", "remove \"x\"\nadd \"x\"\n", {{"x", kNew}}, 8},
      {"add then add", "add \"x\"\nadd \"x\"\n", {{"x", kNew}}, 8},
      {"patch then remove", "patch \"p\" \"x\"\nremove \"x\"\n", {{"p", to_new}}, 8},
      {"new files in new directories", "add \"n1/n2/new\"\nadd \"top-new\"\nadd \"sub/new\"\n",
       {{"n1/n2/new", kNew}, {"top-new", kNew}, {"sub/new", kNew}}, 8},
      {"new file, then removed", "add \"fresh\"\nremove \"fresh\"\n", {{"fresh", kNew}}, 8},
      {"file becomes a directory", "remove \"x\"\nadd \"x/inside\"\n", {{"x/inside", kNew}}, 8},
      {"every kind at once",
       "remove \"sub/y\"\nadd \"x\"\npatch \"p\" \"sub/z\"\nadd \"sub/y/deep/new\"\n",
       {{"x", kNew}, {"p", to_new}, {"sub/y/deep/new", kNew}}, 8},
  };
  for (const RollbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    // A backup that an earlier, interrupted run left, and files the installation itself names
    // like backups: the update must neither restore nor delete any of them.
    WriteFile(install / "x", kOld, 0750);
    WriteFile(install / "x.zel-backup", "left by an interrupted run of an older updater\n", 0600);
    WriteFile(install / "keep.zel-backup", "the installation's own file\n");
    WriteFile(install / "sub/y", kOld);
    WriteFile(install / "sub/z", kOld, 0755);
    std::vector<PackageItem> items = c.items;
    items.push_back(kBrokenItem);
    WritePackage(update.path(), c.lines + kFailingLine, items);
    const Entries before = AllEntries(install.path());

    EXPECT_EQ(Update(update.path(), install.path()), StatusLine(c.status));
    const std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(Difference(before, AllEntries(install.path())), "") << log;
    EXPECT_NE(log.find("### execution failed\n"), std::string::npos) << log;
  }
  std::printf("[ robustness ] rollback cases: %zu\n", sizeof cases / sizeof cases[0]);
}

// Without the failing line the same stale backup stays untouched by a successful update too.
TEST(RollbackTest, StaleBackupOutlivesASuccessfulUpdate) {
  TempDir update, install;
  WriteFile(install / "x", kOld);
  WriteFile(install / "x.zel-backup", "stale\n");
  WritePackage(update.path(), "patch \"p\" \"x\"\n", {{"p", PatchBetween(kOld, kNew)}});
  EXPECT_EQ(Update(update.path(), install.path()), "succeeded\n");
  EXPECT_EQ(ReadFile(install / "x"), kNew);
  EXPECT_EQ(ReadFile(install / "x.zel-backup"), "stale\n");
  EXPECT_EQ(ListTree(install.path()), (std::vector<std::string>{"x", "x.zel-backup"}));
}

// The updater's own names are not for packages: a manifest that names a backup or the journal is
// malformed.
TEST(RollbackTest, ManifestPathsTakenByTheUpdaterAreRefused) {
  for (const char* line : {"add \"x.zel-backup\"", "remove \"sub/x.zel-backup\"",
                           "patch \"p\" \"x.zel-backup.2\"", "add \".updater-journal\""}) {
    SCOPED_TRACE(line);
    TempDir update, install;
    WriteFile(install / "x.zel-backup", "kept\n");
    WritePackage(update.path(), std::string(line) + "\n", {{"x.zel-backup", "new\n"}});
    const Entries before = AllEntries(install.path());
    EXPECT_EQ(Update(update.path(), install.path()), "failed: 5\n");
    EXPECT_EQ(Difference(before, AllEntries(install.path())), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Two updaters at once

// Waits until each of `pids` waits for a lock (a "->" line of /proc/locks names it).
bool WaitForLockWaiters(const std::vector<pid_t>& pids, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::string locks = ReadFile("/proc/locks");
    size_t waiting = 0;
    for (pid_t pid : pids) {
      const std::string needle = " " + std::to_string(pid) + " ";
      for (size_t at = locks.find("->"); at != std::string::npos; at = locks.find("->", at + 2)) {
        const size_t end = locks.find('\n', at);
        if (locks.substr(at, end - at).find(needle) != std::string::npos) {
          ++waiting;
          break;
        }
      }
    }
    if (waiting == pids.size()) return true;
    if (Clock::now() >= deadline) return false;
    usleep(1000);
  }
}

// The application started twice starts two updaters on one installation and update directory:
// the second waits for the first and takes its outcome instead of applying the package again.
TEST(ConcurrencyTest, TwoUpdatersAtOnceEndAsTheNewRelease) {
  const int rounds = 12;
  TempDir update, root;
  const std::string install = root / "install";
  const TreePair pair = MakeTreePackage(update.path(), 25, 3);
  Snapshot expected;
  for (const auto& [path, state] : pair.new_tree) expected[path] = {state.content, state.mode};
  int second_waited = 0;
  for (int k = 0; k < rounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    RemoveTree(install);
    WriteTree(install, pair.old_tree);
    for (const char* f : {"update.status", "update.log", "update.manifest"}) {
      std::remove((update / f).c_str());
    }
    // The test holds the update directory's lock until both updaters wait for it, so that they
    // meet there however loaded the machine is; then both go at once.
    UniqueFd held(open(update.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    pid_t first = StartUpdater(update.path(), install);
    pid_t second = StartUpdater(update.path(), install);
    EXPECT_TRUE(WaitForLockWaiters({first, second}, 30)) << "the updaters never waited";
    held.reset();
    const int first_status = Reap(first), second_status = Reap(second);
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);
    const std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << log;
    EXPECT_EQ(DescribeDifference(expected, TakeSnapshot(install)), "") << log;
    const std::string tail = "succeeded\ncalling QuitProgressUI\n";
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), tail.size())), tail);
    // One of them ran the update: its log has each line once.
    EXPECT_EQ(log.find("PREPARE REMOVE old/gone0\n"), log.rfind("PREPARE REMOVE old/gone0\n"));
    ++second_waited;
  }
  std::printf("[ robustness ] concurrent updaters: %d pairs\n", second_waited);
}

// ---------------------------------------------------------------------------------------------
// Termination signals

// A signal that would end the process (a closed terminal, a logout, Ctrl-C) during the execute
// phase: the update runs to its end, the outcome is recorded, and the callback is not started.
TEST(SignalTest, TerminationSignalsNeverStopAnUpdateHalfWay) {
  TempDir update, root;
  const std::string install = root / "install";
  const TreePair pair = MakeTreePackage(update.path(), 40, 5);
  Snapshot expected;
  for (const auto& [path, state] : pair.new_tree) expected[path] = {state.content, state.mode};
  WriteFile(root / "callback.sh", "#!/bin/sh\necho started > " + (root / "callback-ran") + "\n",
            0755);
  std::mt19937 gen(1234);
  int delivered = 0;
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    RemoveTree(install);
    WriteTree(install, pair.old_tree);
    std::remove((root / "callback-ran").c_str());
    pid_t pid = StartUpdater(update.path(), install, {root.path(), root / "callback.sh"});
    // Strike once the journal exists, that is in the middle of the update.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!FileExists(install + "/" + kJournalName) && Clock::now() < deadline) usleep(200);
    usleep(std::uniform_int_distribution<unsigned>(0, 20000)(gen));
    if (kill(pid, signal) == 0) ++delivered;
    const int wait_status = Reap(pid);
    ASSERT_TRUE(WIFEXITED(wait_status)) << "ended by signal " << WTERMSIG(wait_status);
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);
    const std::string log = ReadFile(update / "update.log");
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << log;
    EXPECT_EQ(DescribeDifference(expected, TakeSnapshot(install)), "") << log;
    EXPECT_NE(log.find("signal " + std::to_string(signal) + " received"), std::string::npos)
        << log;
    EXPECT_FALSE(FileExists(root / "callback-ran")) << "no callback after a termination signal";
  }
  EXPECT_EQ(delivered, 6);
}

// ---------------------------------------------------------------------------------------------
// Files that are not regular files

TEST(NonRegularFileTest, NothingBlocksAndEachEndsWithItsStatus) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& update, const TempDir& install)> setup;
    const char* status;
  };
  const std::string valid_manifest = "add \"a\"\n";
  const Case cases[] = {
      {"package is a FIFO",
       [](const TempDir& update, const TempDir&) {
         ASSERT_EQ(mkfifo((update / "update.tov").c_str(), 0644), 0);
       },
       "failed: 6\n"},
      {"package is a link to a valid package",
       [&](const TempDir& update, const TempDir&) {
         WritePackage(update.path(), valid_manifest, {{"a", "new\n"}});
         ASSERT_EQ(rename((update / "update.tov").c_str(), (update / "real.tov").c_str()), 0);
         ASSERT_EQ(symlink("real.tov", (update / "update.tov").c_str()), 0);
       },
       "failed: 6\n"},
      {"package is a link to an endless device",
       [](const TempDir& update, const TempDir&) {
         ASSERT_EQ(symlink("/dev/zero", (update / "update.tov").c_str()), 0);
       },
       "failed: 6\n"},
      {"file to remove is a FIFO",
       [](const TempDir& update, const TempDir& install) {
         ASSERT_EQ(mkfifo((install / "pipe").c_str(), 0644), 0);
         WritePackage(update.path(), "remove \"pipe\"\n", {});
       },
       "failed: 6\n"},
      {"file to replace is a FIFO",
       [](const TempDir& update, const TempDir& install) {
         ASSERT_EQ(mkfifo((install / "pipe").c_str(), 0644), 0);
         WritePackage(update.path(), "add \"pipe\"\n", {{"pipe", "new\n"}});
       },
       "failed: 6\n"},
      {"file to patch is a FIFO",
       [](const TempDir& update, const TempDir& install) {
         ASSERT_EQ(mkfifo((install / "pipe").c_str(), 0644), 0);
         WritePackage(update.path(), "patch \"p\" \"pipe\"\n", {{"p", PatchBetween("", "x")}});
       },
       "failed: 6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir update, install;
    WriteFile(install / "a", "old\n");
    c.setup(update, install);
    const Entries before = AllEntries(install.path());
    EXPECT_EQ(Update(update.path(), install.path(), 20), c.status);
    EXPECT_EQ(Difference(before, AllEntries(install.path())), "");
  }
}

// A manifest item with read-only flags: the copy of the manifest left in the update directory is
// an ordinary file all the same, and the next update in that directory is not stopped by it.
TEST(NonRegularFileTest, ReadOnlyManifestItemDoesNotBlockTheNextUpdate) {
  TempDir update, install;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string content = "version " + std::to_string(round) + "\n";
    WriteArchive(update / "update.tov",
                 {{"update.manifest", Bzip2Compress("add \"a\"\n"), 0444, true},
                  {"a", Bzip2Compress(content), 0644, true}});
    EXPECT_EQ(Update(update.path(), install.path()), "succeeded\n");
    EXPECT_EQ(ReadFile(install / "a"), content);
    EXPECT_EQ(FileMode(update / "update.manifest") & 0200, 0200);
  }
}

// ---------------------------------------------------------------------------------------------
// Thousands of patches

// No descriptor is held from one phase to the next: 5,000 patched files under the usual limit of
// 1,024 open files.
TEST(ManyPatchesTest, FiveThousandPatchesUnderTheUsualOpenFileLimit) {
  const int kFiles = 5000;
  TempDir update, install;
  std::string manifest;
  std::vector<PackageItem> items;
  Snapshot expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    const std::string old_content = "old " + std::to_string(i) + "\n";
    const std::string new_content = "new content " + std::to_string(i) + "\n";
    WriteFile(install / path, old_content);
    manifest += "patch \"p" + std::to_string(i) + "\" \"" + path + "\"\n";
    items.push_back({"p" + std::to_string(i), PatchBetween(old_content, new_content)});
    expected[path] = {new_content, 0644};
  }
  WritePackage(update.path(), manifest, items);
  UpdaterRun how;
  how.prefix = {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\""};
  how.timeout_seconds = 300;
  RunUpdater(update.path(), install.path(), how);
  const std::string log = ReadFile(update / "update.log");
  EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << log.substr(log.size() - 500);
  EXPECT_EQ(DescribeDifference(expected, TakeSnapshot(install.path())), "");
}

}  // namespace
