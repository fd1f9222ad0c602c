// Locks that say "an updater is at work here", shared by the updater and the client library.
//
// The installation's lock is a file of its own, ".updater-lock", that only the updater's user can
// open (mode 0600): a lock on the directory itself could be taken, and held for ever, by anyone who
// may read the directory. The file exists only while an updater holds it; the holder removes it
// before it lets go, and a waiter that then finds its file unlinked starts over with a new one.
// Locks are flock(2) locks, so they go with the process, however it ends.
#pragma once

#include <sys/types.h>

#include "common/contract.h"  // kInstallationLockName

// A lock file held by this process.
class LockFile {
 public:
  LockFile() = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { Release(); }

  enum Result {
    kTaken,        // held, without waiting
    kWaited,       // held, after another process let go
    kTimedOut,     // another process held it for the whole wait (`holder()` names it)
    kUnavailable,  // the file cannot be made (a read-only installation) or locked: not held
  };

  // Takes the lock file `name` in the directory `dir_fd`, creating it (0600, never through a
  // link). A file there that is not a regular file of this process's user, or that others may
  // open, is taken for debris and replaced, unless another process holds it. Waits at most
  // `timeout_seconds` for another holder (LockWithin).
  Result Take(int dir_fd, const char* name, int timeout_seconds, void (*on_wait)());
  // Removes the file's name, so that the next updater takes a lock file of its own at once; the
  // lock on the unnamed file is held until Release.
  void Drop();
  // Removes the file (unless dropped) and lets go of the lock.
  void Release();
  // The process that held the lock when a Take timed out: its id, or 0 when it cannot be told.
  pid_t holder() const { return holder_; }

 private:
  int fd_ = -1;
  int dir_fd_ = -1;
  const char* name_ = nullptr;
  pid_t holder_ = 0;
};

// Takes an exclusive flock on `fd`, waiting for another holder at most `timeout_seconds` (in the
// kernel's queue, interrupted once a second by SIGALRM to call `on_wait`, when given). Returns
// kTaken, kWaited, kTimedOut or kUnavailable (a file system without locks). Not for a process
// that uses SIGALRM or the real-time interval timer for anything else.
LockFile::Result LockWithin(int fd, double timeout_seconds, void (*on_wait)());

// Whether a process holds a lock on the file `name` in the directory `dir_fd`, read from the
// kernel's table of locks (so no access to the file itself is needed). False when there is no such
// file. The holder's id goes to *holder (0 when it cannot be told), if given.
bool LockFileHeld(int dir_fd, const char* name, pid_t* holder = nullptr);

// The process id holding a flock(2) or POSIX lock on the file (`dev`, `ino`), or 0 when none is
// known (or the kernel's table of locks cannot be read).
pid_t LockHolder(dev_t dev, ino_t ino);
