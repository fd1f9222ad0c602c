#include "common/lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/guards.h"

namespace {

// Whether the file open at `fd` is one that only this process's user can open: a regular file of
// its own with no bits for the group and others.
bool Private(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Whether `fd` is still the file named `name` in `dir_fd`: a holder that let go removed it.
bool StillNamed(int dir_fd, const char* name, int fd) {
  struct stat named, held;
  return fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Wake(int) {}

}  // namespace

LockFile::Result LockWithin(int fd, double timeout_seconds, void (*on_wait)()) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockFile::kTaken;
  if (errno != EWOULDBLOCK) return LockFile::kUnavailable;  // a file system without locks
  if (timeout_seconds <= 0) return LockFile::kTimedOut;
  const double deadline = Now() + timeout_seconds;
  // A blocking wait, in the kernel's queue of waiters; a timer interrupts it every second to see
  // the time (and lets `on_wait` see the signals that arrived).
  struct sigaction wake = {}, before;
  wake.sa_handler = Wake;
  sigemptyset(&wake.sa_mask);
  sigaction(SIGALRM, &wake, &before);
  struct itimerval every_second = {{1, 0}, {1, 0}}, stopped = {};
  setitimer(ITIMER_REAL, &every_second, nullptr);
  LockFile::Result result = LockFile::kWaited;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      result = LockFile::kUnavailable;
      break;
    }
    if (on_wait) on_wait();
    if (Now() >= deadline) {
      result = LockFile::kTimedOut;
      break;
    }
  }
  setitimer(ITIMER_REAL, &stopped, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  return result;
}

LockFile::Result LockFile::Take(int dir_fd, const char* name, int timeout_seconds,
                                void (*on_wait)()) {
  Release();
  holder_ = 0;
  const double deadline = Now() + timeout_seconds;
  bool waited = false;
  for (int debris = 0;;) {
    UniqueFd fd(openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    const bool known = fd.valid() ? fstat(fd.get(), &st) == 0
                                  : fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!fd.valid() || !known || !Private(st)) {
      // Not a lock file of this user's. While another user's updater holds it, it is waited for;
      // otherwise it is debris (a link, a directory, a stale file): removed, and made anew.
      if (known && S_ISREG(st.st_mode) && LockHolder(st.st_dev, st.st_ino) != 0) {
        if (Now() >= deadline) {
          holder_ = LockHolder(st.st_dev, st.st_ino);
          return kTimedOut;
        }
        waited = true;
        if (on_wait) on_wait();
        usleep(100 * 1000);
        continue;
      }
      if (!known || ++debris > 2) return kUnavailable;  // a read-only installation, say
      if (unlinkat(dir_fd, name, 0) != 0 && unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
        return kUnavailable;
      }
      continue;
    }
    const Result locked = LockWithin(fd.get(), deadline - Now(), on_wait);
    if (locked == kTimedOut) holder_ = LockHolder(st.st_dev, st.st_ino);
    if (locked == kTimedOut || locked == kUnavailable) return locked;
    waited |= locked == kWaited;
    // A holder removes its file before it lets go: the lock goes with the file that has the name.
    if (!StillNamed(dir_fd, name, fd.get())) continue;
    fd_ = fd.release();
    dir_fd_ = dir_fd;
    name_ = name;
    return waited ? kWaited : kTaken;
  }
}

void LockFile::Drop() {
  // Removed while still held: whoever opened it meanwhile finds it unlinked and starts over.
  if (fd_ != -1 && StillNamed(dir_fd_, name_, fd_)) unlinkat(dir_fd_, name_, 0);
}

void LockFile::Release() {
  if (fd_ == -1) return;
  Drop();
  close(fd_);
  fd_ = -1;
  dir_fd_ = -1;
  name_ = nullptr;
}

pid_t LockHolder(dev_t dev, ino_t ino) {
  UniqueFile locks(std::fopen("/proc/locks", "re"));
  if (!locks) return 0;
  char line[256];
  while (std::fgets(line, sizeof line, locks.get())) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
    char kind[16], mode[16], access[16];
    long pid;
    unsigned major_number, minor_number;
    uintmax_t inode;
    int index;
    if (std::strstr(line, "->") != nullptr) continue;
    if (std::sscanf(line, "%d: %15s %15s %15s %ld %x:%x:%ju", &index, kind, mode, access, &pid,
                    &major_number, &minor_number, &inode) != 8) {
      continue;
    }
    if (major_number == major(dev) && minor_number == minor(dev) && inode == ino) {
      return pid > 0 ? static_cast<pid_t>(pid) : 0;
    }
  }
  return 0;
}

bool LockFileHeld(int dir_fd, const char* name, pid_t* holder) {
  if (holder) *holder = 0;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // Where the file can be opened, the lock itself answers; otherwise the kernel's table does.
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  bool held;
  if (fd.valid()) {
    held = flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held) flock(fd.get(), LOCK_UN);
    if (held && holder) *holder = LockHolder(st.st_dev, st.st_ino);
    return held;
  }
  const pid_t pid = LockHolder(st.st_dev, st.st_ino);
  if (holder) *holder = pid;
  return pid != 0;
}
