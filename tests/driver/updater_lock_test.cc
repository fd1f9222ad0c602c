// The update's locks and its update directory, through the real updater: nobody else can hold an
// update up, no lock is waited for without bound, a link placed by another user does not lead the
// updater's log and status elsewhere, and a full disk does not leave them empty.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/guards.h"
#include "test_support.h"

namespace {

using namespace testing_support;

const char kManifest[] = "add \"a.txt\"\n";

// An installation with one file and an update directory with the package that replaces it.
void Prepare(const TempDir& install, const std::string& update_dir) {
  WriteFile(install / "a.txt", "old\n");
  WritePackage(update_dir, kManifest, {{"a.txt", "new\n"}});
}

// Starts `argv` in the background (in `cwd`, when given); the caller reaps it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd = "") {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // a group of its own, which Stop ends whole
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Whether some process holds a lock on `path` (tried without waiting, as the updater would).
bool Locked(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    flock(fd.get(), LOCK_UN);
    return false;
  }
  return true;
}

// The process name that the kernel keeps for this process (/proc/self/comm).
std::string OwnName() {
  std::string name = ReadFile("/proc/self/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Another user who may read the installation could lock the directory itself, and hold an update
// up for ever. The updater's lock is a file of its own that only its user can open.
TEST(UpdaterLockTest, NobodyElseCanHoldAnUpdateUp) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: needs root, to act as another user";
  TempDir install, update;
  Prepare(install, update.path());
  OpenUpForOthers(install.path());
  chmod(install.path().c_str(), 0755);

  std::vector<std::string> hold = UnprivilegedPrefix();
  hold.insert(hold.end(), {"/usr/bin/flock", "-x", install.path(), "/bin/sleep", "60"});
  const pid_t holder = Spawn(hold);
  for (int i = 0; i < 500 && !Locked(install.path()); ++i) usleep(10 * 1000);
  ASSERT_TRUE(Locked(install.path())) << "the other user never locked the installation";

  // The updater, waiting for its application, holds its lock file meanwhile: 0600, the updater's.
  const pid_t application = Spawn({"/bin/sleep", "60"});
  const pid_t updater = Spawn({UpdaterBinary(), update.path(), std::to_string(application)},
                              install.path());
  const std::string lock = install / ".updater-lock";
  for (int i = 0; i < 500 && !FileExists(lock); ++i) usleep(10 * 1000);
  struct stat st;
  ASSERT_EQ(lstat(lock.c_str(), &st), 0) << "the updater took no lock file";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  std::vector<std::string> read_lock = UnprivilegedPrefix();
  read_lock.insert(read_lock.end(), {"/bin/cat", lock});
  EXPECT_NE(RunProgram(read_lock).exit_code, 0) << "another user could open the lock file";

  Stop(application);
  int wait_status;
  ASSERT_EQ(waitpid(updater, &wait_status, 0), updater);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  Stop(holder);
  EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << ReadFile(update / "update.log");
  EXPECT_EQ(ReadFile(install / "a.txt"), "new\n");
  EXPECT_FALSE(FileExists(lock)) << "the lock file outlived the run";
}

// Another updater (here: the test) that holds a lock for longer than the updater waits: the
// updater gives up and says who holds it. A held installation ends the run with "failed: 7" and the
// callback, as after any failed update; a held update directory belongs to the run that holds it,
// so nothing is written there and no callback is started.
TEST(UpdaterLockTest, AHeldLockIsWaitedForButNotForEver) {
  struct Case {
    const char* name;
    bool installation;
  };
  for (const Case& c : {Case{"the installation", true}, Case{"the update directory", false}}) {
    SCOPED_TRACE(c.name);
    TempDir install, update, scratch;
    Prepare(install, update.path());
    UniqueFd held(c.installation ? open((install / ".updater-lock").c_str(),
                                        O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                                 : open(update.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    UpdaterRun how;
    how.binary = SHORT_LOCK_WAIT_UPDATER;
    const std::string called = scratch / "called";
    how.args = {scratch.path(), "/bin/sh", "-c", "echo called > " + called};
    RunResult r = RunUpdater(update.path(), install.path(), how);
    const std::string holder = "is locked by process " + std::to_string(getpid()) + " (" +
                               OwnName() + "); gave up after 2 s\n";
    EXPECT_EQ(ReadFile(install / "a.txt"), "old\n");
    if (c.installation) {
      const std::string log = ReadFile(update / "update.log");
      EXPECT_EQ(log, "the installation " + holder + "failed: 7\n");
      EXPECT_EQ(ReadFile(update / "update.status"), "failed: 7\n");
      EXPECT_TRUE(FileExists(called)) << "the callback was not started";
      EXPECT_TRUE(FileExists(install / ".updater-lock")) << "the holder's lock file was taken away";
    } else {
      EXPECT_EQ(r.err, "updater: " + update.path() + " " + holder);
      EXPECT_FALSE(FileExists(update / "update.status"));
      EXPECT_FALSE(FileExists(update / "update.log"));
      EXPECT_FALSE(FileExists(called)) << "the callback was started";
    }
  }
}

// What stands under the lock file's name when no updater holds it (a kill or a power cut left
// it, or someone placed it) is taken over: the update runs, and the name is free afterwards. A
// link is never followed.
TEST(UpdaterLockTest, WhatStandsUnderTheLockFileNameIsTakenOver) {
  struct Case {
    const char* name;
    void (*make)(const std::string& lock, const std::string& outside);
    bool needs_root;
  };
  const Case cases[] = {
      {"an empty file a killed run left",
       [](const std::string& lock, const std::string&) { WriteFile(lock, "", 0600); }, false},
      {"a link to a file elsewhere",
       [](const std::string& lock, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), lock.c_str()), 0);
       },
       false},
      {"a directory", [](const std::string& lock, const std::string&) { mkdir(lock.c_str(), 0700); },
       false},
      {"a FIFO", [](const std::string& lock, const std::string&) { mkfifo(lock.c_str(), 0600); },
       false},
      {"another user's file",
       [](const std::string& lock, const std::string&) {
         WriteFile(lock, "", 0644);
         ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    TempDir install, update, elsewhere;
    Prepare(install, update.path());
    const std::string outside = elsewhere / "file";
    WriteFile(outside, "not the updater's\n", 0644);
    c.make(install / ".updater-lock", outside);
    RunUpdater(update.path(), install.path());
    EXPECT_EQ(ReadFile(update / "update.status"), "succeeded\n") << ReadFile(update / "update.log");
    EXPECT_EQ(ReadFile(install / "a.txt"), "new\n");
    struct stat st;
    EXPECT_NE(lstat((install / ".updater-lock").c_str(), &st), 0) << "the lock file stayed";
    EXPECT_EQ(ReadFile(outside), "not the updater's\n");
  }
}

// An updater with more privilege than the owner of the update directory's path follows only the
// links of root or of its own user on the way there: a link that the owner placed does not send the
// log and status into a directory of the owner's choosing.
TEST(UpdaterLockTest, TheUpdateDirectoryIsReachedOnlyThroughTrustedLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: needs root, to act as another user";
  struct Case {
    const char* name;
    uid_t link_owner;
    bool followed;
  };
  for (const Case& c : {Case{"a link of the user's", 65534, false}, Case{"a link of root's", 0, true}}) {
    SCOPED_TRACE(c.name);
    TempDir install, cache, target;
    Prepare(install, target.path());
    ASSERT_EQ(chown(cache.path().c_str(), 65534, 65534), 0);
    const std::string link = cache / "update";
    ASSERT_EQ(symlink(target.path().c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    RunUpdater(link, install.path());
    if (c.followed) {
      EXPECT_EQ(ReadFile(target / "update.status"), "succeeded\n");
      EXPECT_EQ(ReadFile(install / "a.txt"), "new\n");
    } else {
      EXPECT_FALSE(FileExists(target / "update.status"));
      EXPECT_FALSE(FileExists(target / "update.log"));
      EXPECT_EQ(ReadFile(install / "a.txt"), "old\n");
    }
  }
}

// The update directory's disk fills up while the updater waits for the application: the status and
// the log still say what happened, whole, since their space was taken when the run began.
TEST(UpdaterLockTest, AFullDiskLeavesTheStatusAndTheLogWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "NOT run: needs root, to mount a small file system";
  TempDir install, scratch;
  const std::string disk = scratch / "disk";
  mkdir(disk.c_str(), 0755);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "NOT run: cannot mount a tmpfs here";
  }
  Prepare(install, disk);
  const pid_t application = Spawn({"/bin/sleep", "60"});
  const pid_t updater =
      Spawn({UpdaterBinary(), disk, std::to_string(application)}, install.path());
  for (int i = 0; i < 500 && !FileExists(disk + "/update.status.new"); ++i) usleep(10 * 1000);
  EXPECT_TRUE(FileExists(disk + "/update.status.new")) << "no status was prepared";
  {
    // Every block that is left goes to a file of someone else's.
    UniqueFd filler(open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string block(4096, 'x');
    while (write(filler.get(), block.data(), block.size()) > 0) {
    }
  }
  Stop(application);
  int wait_status;
  ASSERT_EQ(waitpid(updater, &wait_status, 0), updater);
  const std::string status = ReadFile(disk + "/update.status");
  const std::string log = ReadFile(disk + "/update.log");
  EXPECT_TRUE(status == "succeeded\n" || status.rfind("failed: ", 0) == 0) << "[" << status << "]";
  EXPECT_EQ(status.back(), '\n');
  EXPECT_NE(log.find(status + "calling QuitProgressUI\n"), std::string::npos) << log;
  EXPECT_FALSE(FileExists(disk + "/update.status.new"));
  EXPECT_EQ(ReadFile(install / "a.txt"), status == "succeeded\n" ? "new\n" : "old\n");
  umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
